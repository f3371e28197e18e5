// The desired firmware's information block, read from the extracted firmware.bin.
#include "../support/logcapture.h"
#include "app/desiredfirmware.h"
#include "workdir/workdir.h"

#include <QtTest>

// The order of the steps matters: the first desiredFwInfo() call of the process fills the cache,
// so a call made earlier would take the reading line away from the capture.
class TestDesiredFirmware : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void desiredFwInfoReadsOnce();
};

void TestDesiredFirmware::initTestCase() {
    QVERIFY(workingDirectoryValid());
    // Takes the lines logged during extraction and is gone before the test sets up its own
    // capture.
    LogCapture quiet;
    QVERIFY(extractResources({WorkFile::FirmwareBin}, true));
}

void TestDesiredFirmware::desiredFwInfoReadsOnce() {
    const QString path = workingPath(WorkFile::FirmwareBin);
    const QString readingLine =
        QStringLiteral("debug: Reading desired FW_Info from  \"%1\"").arg(path);
    LogCapture capture;

    const FwInfo first = desiredFwInfo();
    QCOMPARE(capture.messages(), QStringList{readingLine});
    // These values belong to the extracted image and have to change along with it.
    QVERIFY(first.valid);
    QCOMPARE(int(first.product.type), 3);
    QCOMPARE(first.revision, QStringLiteral("C5"));
    QCOMPARE(first.name, QStringLiteral("FLUX8"));
    QCOMPARE(first.details.size(), 9);

    // Without the file, only the cache can still answer.
    QVERIFY(QFile::remove(path));
    const FwInfo second = desiredFwInfo();
    QCOMPARE(capture.messages(), QStringList{readingLine});
    QCOMPARE(::toString(second), ::toString(first));

    // readDesiredFwInfo itself reads every time.
    const FwInfo reread = readDesiredFwInfo();
    // The outer parentheses keep the macro from splitting its argument at the comma in the braces.
    // The second line shows that the attempt is logged even though the file is gone.
    QCOMPARE(capture.messages(), (QStringList{readingLine, readingLine}));
    QVERIFY(!reread.valid);
}

QTEST_APPLESS_MAIN(TestDesiredFirmware)
#include "tst_desiredfirmware.moc"
