// The desired firmware when firmware.bin was never extracted. Its own process, since
// desiredFwInfo() keeps its first answer for the rest of the run.
#include "../support/logcapture.h"
#include "app/desiredfirmware.h"
#include "workdir/workdir.h"

#include <QtTest>

class TestDesiredFwInfoMissing : public QObject {
    Q_OBJECT

private slots:
    void missingFirmwareGivesInvalid();
};

void TestDesiredFwInfoMissing::missingFirmwareGivesInvalid() {
    QVERIFY(workingDirectoryValid());
    const QString path = workingPath(WorkFile::FirmwareBin);
    QVERIFY(!QFile::exists(path));
    const QString readingLine =
        QStringLiteral("debug: Reading desired FW_Info from  \"%1\"").arg(path);

    LogCapture capture;
    const FwInfo first = desiredFwInfo();
    const FwInfo second = desiredFwInfo();
    QCOMPARE(capture.messages(), QStringList{readingLine});
    for (const FwInfo &fw : {first, second}) {
        QVERIFY(!fw.valid);
        QCOMPARE(int(fw.product.type), 0);
        QVERIFY(fw.revision.isEmpty());
        QCOMPARE(::toString(fw), QStringLiteral("FW info:\n\tInvalid"));
    }
}

QTEST_APPLESS_MAIN(TestDesiredFwInfoMissing)
#include "tst_desiredfwinfo_missing.moc"
