#include "../support/logcapture.h"
#include "app/buildinfo.h"
#include "workdir/workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

class TestWorkDir : public QObject {
    Q_OBJECT

private slots:
    void createdBeforeMain();
    void extractNeverOverwrites();
    void extractRequireAll_data();
    void extractRequireAll();
    void makeExecutable();
    void platformNames_data();
    void platformNames();
};

void TestWorkDir::createdBeforeMain() {
    QVERIFY(workingDirectoryValid());
    const QFileInfo dir(workingDirectoryPath());
    QVERIFY(dir.isDir());
    QVERIFY(QRegularExpression(QStringLiteral("^upgrade_.{6}$")).match(dir.fileName()).hasMatch());
    QCOMPARE(dir.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    QCOMPARE(dfuUtilPath(), workingDirectoryPath() + QStringLiteral("/dfu-util.exe"));
    QCOMPARE(workingPath(WorkFile::UploadedOtp),
             workingDirectoryPath() + QStringLiteral("/uploaded_OTP.bin"));
}

void TestWorkDir::extractNeverOverwrites() {
    LogCapture log;
    QVERIFY(
        extractResources({WorkFile::FirmwareDfu, WorkFile::FirmwareBin, WorkFile::DfuUtil}, true));
    QCOMPARE(log.messages(), (QStringList{QStringLiteral("debug: Extracted  \"firmware.dfu\""),
                                          QStringLiteral("debug: Extracted  \"firmware.bin\""),
                                          QStringLiteral("debug: Extracted  \"dfu-util.exe\"")}));
    QCOMPARE(QFileInfo(workingPath(WorkFile::FirmwareBin)).size(),
             QFileInfo(QStringLiteral(":resources/firmware.bin")).size());
    // Copies carry the resource's permissions: readable, not executable.
    QVERIFY(!QFileInfo(dfuUtilPath()).isExecutable());

    log.clear();
    QVERIFY(!extractResources({WorkFile::FirmwareBin}, true));
    QCOMPARE(log.messages(),
             QStringList{QStringLiteral("info: Failed to extract  \"firmware.bin\"")});
}

void TestWorkDir::extractRequireAll_data() {
    QTest::addColumn<bool>("requireAll");
    QTest::addColumn<bool>("result");
    QTest::newRow("require all") << true << false;
    QTest::newRow("directory is enough") << false << true;
}

void TestWorkDir::extractRequireAll() {
    QFETCH(bool, requireAll);
    QFETCH(bool, result);
    // The first copy already exists, so it fails; the next one still happens.
    QFile::remove(workingPath(WorkFile::FirmwareDfu));
    QFile blocker(workingPath(WorkFile::FirmwareBin));
    if (!blocker.exists()) {
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
    }
    LogCapture log;
    QCOMPARE(extractResources({WorkFile::FirmwareBin, WorkFile::FirmwareDfu}, requireAll), result);
    QVERIFY(QFile::exists(workingPath(WorkFile::FirmwareDfu)));
    QCOMPARE(log.matching(QStringLiteral("Failed to extract")).size(), 1);
}

void TestWorkDir::makeExecutable() {
    LogCapture log;
    const QString missing = workingDirectoryPath() + QStringLiteral("/nothing-here");
    QVERIFY(!::makeExecutable(missing));
    QCOMPARE(log.messages(),
             QStringList{
                 QStringLiteral("warning: Failed to mark file (doesn't exist) as executable: \"") +
                 missing + QStringLiteral("\"")});

    const QString tool = workingDirectoryPath() + QStringLiteral("/tool");
    QFile file(tool);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser));
    log.clear();
    QVERIFY(::makeExecutable(tool));
    QCOMPARE(
        log.messages(),
        QStringList{QStringLiteral("debug: Changing file permissions to make it executable: \"") +
                    tool + QStringLiteral("\"")});
    const QFile::Permissions p = QFile::permissions(tool);
    QVERIFY(p & QFile::ExeUser && p & QFile::ExeGroup && p & QFile::ExeOther);
}

void TestWorkDir::platformNames_data() {
    QTest::addColumn<int>("platform");
    QTest::addColumn<QString>("name");
    QTest::newRow("Linux") << 0 << "Linux";
    QTest::newRow("macOS") << 1 << "macOS";
    QTest::newRow("windows") << 2 << "windows";
    QTest::newRow("unknown") << 3 << "unknown";
    QTest::newRow("out of range") << 5 << "";
}

void TestWorkDir::platformNames() {
    QFETCH(int, platform);
    QFETCH(QString, name);
    QCOMPARE(platformName(platform), name);
    QCOMPARE(platformName(int(buildPlatform())), QStringLiteral("Linux"));
}

QTEST_GUILESS_MAIN(TestWorkDir)
#include "tst_workdir.moc"
