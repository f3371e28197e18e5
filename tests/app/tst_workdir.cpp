/*
 * Checks the program's working directory from creation to removal, along with the platform names.
 * The directory is one for the whole process and exists before the first test, so files that one
 * test extracts are still there for the next, and the declaration order of the tests matters. The
 * last test instead points the environment at a temporary place and plays an earlier run that
 * still holds its lock. Many checks compare whole log messages, so a change of wording or spacing
 * in the program shows up here.
 */
#include "../support/logcapture.h"
#include "app/buildinfo.h"
#include "app/workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Sets an environment variable for its lifetime.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char *name, const QByteArray &value)
        : name(name)
        , wasSet(qEnvironmentVariableIsSet(name))
        , before(qgetenv(name)) {
        // The old state is read in the initialiser list, before this line replaces it.
        qputenv(name, value);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;
    ~EnvironmentOverride() {
        if (wasSet)
            qputenv(name, before);
        else
            qunsetenv(name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used
    // below do.
    const char *name;
    // An unset variable and an empty one both read as an empty array, so this flag decides between
    // restoring and unsetting.
    bool wasSet;
    QByteArray before;
};

} // namespace

class TestWorkDir : public QObject {
    Q_OBJECT

private slots:
    void createdBeforeMain();
    // Must run before extractRequireAll(), which leaves firmware files behind: the first
    // extraction here succeeds only while none of its three files exist.
    void extractNeverOverwrites();
    void extractRequireAll_data();
    void extractRequireAll();
    void makeExecutable();
    void platformNames_data();
    void platformNames();
    void earlierRunStillWorking();
};

void TestWorkDir::createdBeforeMain() {
    QVERIFY(workingDirectoryValid());
    const QFileInfo dir(workingDirectoryPath());
    QVERIFY(dir.isDir());
    QVERIFY(QRegularExpression(QStringLiteral("^upgrade_.{6}$")).match(dir.fileName()).hasMatch());
    // absolutePath() of the directory's own entry is its parent: for /tmp/upgrade_Earl1r it gives
    // /tmp.
    QCOMPARE(dir.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    QCOMPARE(dfuUtilPath(), workingDirectoryPath() + QStringLiteral("/dfu-util.exe"));
    QCOMPARE(workingPath(WorkFile::UploadedOtp),
             workingDirectoryPath() + QStringLiteral("/uploaded_OTP.bin"));
}

void TestWorkDir::extractNeverOverwrites() {
    LogCapture log;
    QVERIFY(
        extractResources({WorkFile::FirmwareDfu, WorkFile::FirmwareBin, WorkFile::DfuUtil}, true));
    // The messages come in the order of the requested list. The two spaces are part of the logged
    // text.
    QCOMPARE(log.messages(), (QStringList{QStringLiteral("debug: Extracted  \"firmware.dfu\""),
                                          QStringLiteral("debug: Extracted  \"firmware.bin\""),
                                          QStringLiteral("debug: Extracted  \"dfu-util.exe\"")}));
    QCOMPARE(QFileInfo(workingPath(WorkFile::FirmwareBin)).size(),
             QFileInfo(QStringLiteral(":resources/firmware.bin")).size());
    // Copies carry the resource's permissions: readable, not executable.
    QVERIFY(!QFileInfo(dfuUtilPath()).isExecutable());

    // Cleared so that the next comparison sees the second call alone. firmware.bin is there from
    // the first call, so the copy fails and the file is left as it was.
    log.clear();
    QVERIFY(!extractResources({WorkFile::FirmwareBin}, true));
    QCOMPARE(log.messages(),
             QStringList{QStringLiteral("info: Failed to extract  \"firmware.bin\"")});
}

// Both rows meet the same failed copy; only requireAll decides whether the call as a whole reports
// failure.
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
    // In a full run this file is left over from extractNeverOverwrites(). It is created here so
    // that the test also works when run by itself.
    QFile blocker(workingPath(WorkFile::FirmwareBin));
    if (!blocker.exists()) {
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
    }
    LogCapture log;
    QCOMPARE(extractResources({WorkFile::FirmwareBin, WorkFile::FirmwareDfu}, requireAll), result);
    QVERIFY(QFile::exists(workingPath(WorkFile::FirmwareDfu)));
    // Exactly one failure: firmware.bin was in the way, while firmware.dfu had been removed and
    // could be copied.
    QCOMPARE(log.matching(QStringLiteral("Failed to extract")).size(), 1);
}

void TestWorkDir::makeExecutable() {
    LogCapture log;
    const QString missing = workingDirectoryPath() + QStringLiteral("/nothing-here");
    // The leading :: is needed because the test slot of the same name hides the function under
    // test.
    QVERIFY(!::makeExecutable(missing));
    QCOMPARE(log.messages(),
             QStringList{
                 QStringLiteral("warning: Failed to mark file (doesn't exist) as executable: \"") +
                 missing + QStringLiteral("\"")});

    const QString tool = workingDirectoryPath() + QStringLiteral("/tool");
    QFile file(tool);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Starts without any execute bit, so the bits found below can only come from the call.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser));
    log.clear();
    QVERIFY(::makeExecutable(tool));
    QCOMPARE(
        log.messages(),
        QStringList{QStringLiteral("debug: Changing file permissions to make it executable: \"") +
                    tool + QStringLiteral("\"")});
    // Read afresh from the file system by path, not taken from the QFile object above.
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
    // A number without a name gives an empty string, which differs from 3, whose name is
    // "unknown".
    QTest::newRow("out of range") << 5 << "";
}

void TestWorkDir::platformNames() {
    QFETCH(int, platform);
    QFETCH(QString, name);
    QCOMPARE(platformName(platform), name);
    // Expects a Linux build; on another platform this line fails.
    QCOMPARE(platformName(int(buildPlatform())), QStringLiteral("Linux"));
}

// The working directory of an earlier start whose lock a process still holds (its write):
// found in use, not removed, and waited for until the lock is given back.
void TestWorkDir::earlierRunStillWorking() {
    // Declared first and so destroyed last: the variables are restored before the directory they
    // point to is removed.
    QTemporaryDir places;
    QVERIFY(places.isValid());
    // Every place a run may use is this test's own while it runs.
    const EnvironmentOverride tmp("TMPDIR", QFile::encodeName(places.path()));
    const EnvironmentOverride runtime("XDG_RUNTIME_DIR", QFile::encodeName(places.path()));
    const EnvironmentOverride cache("XDG_CACHE_HOME",
                                    QFile::encodeName(places.filePath(QStringLiteral("cache"))));
    // Follows the naming that createdBeforeMain() checks, "upgrade_" and six characters, so that
    // it is taken for a working directory.
    const QString earlier = places.filePath(QStringLiteral("upgrade_Earl1r"));
    QVERIFY(QDir().mkdir(earlier));
    const QByteArray lockPath = QFile::encodeName(earlier + QStringLiteral("/.lock"));
    // A lock of its own open file, as the earlier start's dfu-util holds it.
    const int holder = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(holder >= 0);
    // A flock() lock belongs to the open file, not to the process, so another open of the same
    // path conflicts with it even here, and one process can play both runs. LOCK_NB makes a
    // failure show at once instead of blocking.
    QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);

    QCOMPARE(earlierWorkingDirectoriesInUse(), QStringList{earlier});
    QVERIFY(removeAbandonedWorkingDirectories().isEmpty());
    QVERIFY(QFileInfo::exists(earlier));
    bool free = false;
    bool cancelledCalled = false;
    // Declared after the flags that the callbacks write to, so it is destroyed before them and no
    // callback can outlive its flag.
    QObject context;
    whenWorkingDirectoriesFree({earlier}, &context, [&free] { free = true; });
    {
        // Gone before the lock is given back: never called.
        QObject cancelled;
        whenWorkingDirectoriesFree({earlier}, &cancelled,
                                   [&cancelledCalled] { cancelledCalled = true; });
    }
    // Processes events for 300 ms, so a callback that came too early would have time to show
    // itself.
    QTest::qWait(300);
    QVERIFY(!free);
    ::close(holder);
    // The descriptor closed above was the only one for that open file, so closing it gave the lock
    // back. This waits with events running until the callback notices.
    QTRY_VERIFY(free);
    // Checked only once the other callback has run, since both waited for the same directory.
    QVERIFY(!cancelledCalled);
    QVERIFY(earlierWorkingDirectoriesInUse().isEmpty());
    // The call that removed nothing while the lock was held now removes the directory and returns
    // its path.
    QCOMPARE(removeAbandonedWorkingDirectories(), QStringList{earlier});
}

// No widgets are used, so a QCoreApplication without a display is enough; it still provides the
// event loop for the waits above.
QTEST_GUILESS_MAIN(TestWorkDir)
#include "tst_workdir.moc"
