/*
 * Checks probeBus against a real dbus-daemon, a socket that stays mute, a path with no socket and
 * an address kind it does not speak, and checks that WriteInhibitor does not hold its caller up
 * while the bus is mute. initTestCase puts both sockets into one temporary directory before the
 * tests run. The daemon's address is known only then, so rows in probe_data may carry
 * placeholders, which probe replaces before it calls probeBus.
 */
#include "../support/logcapture.h"
#include "app/busprobe.h"
#include "app/desktop.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket that takes connections (the kernel does, up to its queue) and never answers.
class SilentBus {
public:
    // A constructor cannot report a failed test step, so the outcome goes into ok, which
    // initTestCase verifies.
    explicit SilentBus(const QString &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        qstrncpy(address.sun_path, encoded.constData(), sizeof address.sun_path);
        // Nothing here calls accept: a client's connect succeeds through the listen queue, and its
        // wait for an answer then gets nothing.
        ok = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
             ::listen(fd, 8) == 0;
    }
    ~SilentBus() { ::close(fd); }
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;
    bool ok = false;

private:
    int fd = -1;
};

} // namespace

class TestBusProbe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void probe_data();
    void probe();
    void inhibitorDoesNotWait();

private:
    // Declared first and so destroyed last: the daemon and the silent socket are gone before their
    // directory is removed.
    QTemporaryDir dir;
    QProcess daemon;
    QByteArray daemonAddress;
    std::unique_ptr<SilentBus> silent;
};

void TestBusProbe::initTestCase() {
    silent = std::make_unique<SilentBus>(dir.filePath(QStringLiteral("silent")));
    QVERIFY(silent->ok);
    // With --nofork the daemon stays the process that QProcess started, so kill in cleanupTestCase
    // reaches it. Its address goes to descriptor 1, where readLine picks it up.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:path=") + dir.filePath(QStringLiteral("bus"))});
    QVERIFY2(daemon.waitForStarted(10000), qPrintable(daemon.errorString()));
    // A started process need not have printed its address yet, so this waits for a whole line.
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 10000);
    daemonAddress = daemon.readLine().trimmed();
}

void TestBusProbe::cleanupTestCase() {
    daemon.kill();
    daemon.waitForFinished();
}

void TestBusProbe::probe_data() {
    QTest::addColumn<QByteArray>("address"); // "BUS" and "SILENT" stand for the test's sockets
    QTest::addColumn<int>("answer");
    QTest::newRow("a bus daemon") << QByteArray("BUS") << int(BusAnswer::Answers);
    QTest::newRow("a socket that never answers") << QByteArray("SILENT") << int(BusAnswer::Silent);
    QTest::newRow("no socket") << QByteArray("unix:path=/nonexistent/bus")
                               << int(BusAnswer::Unreachable);
    // An address may list several entries split by semicolons; a dead first entry must not end the
    // search.
    QTest::newRow("the first that connects counts")
        << QByteArray("unix:path=/nonexistent/bus;BUS") << int(BusAnswer::Answers);
    QTest::newRow("a kind the probe does not speak")
        << QByteArray("tcp:host=localhost,port=1") << int(BusAnswer::Unknown);
    QTest::newRow("%-escaped path") << QByteArray("ESCAPED") << int(BusAnswer::Answers);
}

void TestBusProbe::probe() {
    QFETCH(QByteArray, address);
    QFETCH(int, answer);
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("bus")));
    address.replace("BUS", daemonAddress);
    address.replace("SILENT",
                    "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("silent"))));
    // toPercentEncoding also escapes the slashes, so /tmp/x becomes %2Ftmp%2Fx, and the probe has
    // to decode the path before it can connect.
    address.replace("ESCAPED", "unix:path=" + path.toPercentEncoding());
    const BusProbe result = probeBus(address, 1000);
    const QByteArray why = address + ": " + result.detail.toUtf8();
    QVERIFY2(int(result.answer) == answer, why.constData());
}

void TestBusProbe::inhibitorDoesNotWait() {
    // A system bus that never answers: the request goes on without the caller.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("silent"))));
    LogCapture log;
    WriteInhibitor inhibitor;
    inhibitor.acquire();
    QVERIFY(!inhibitor.settle(0)); // still asking after acquire returned
    // Released while the request is still unanswered. The request must still come to an end, with
    // no lock held and exactly one line in the log.
    inhibitor.release();
    QVERIFY(inhibitor.settle(10000));
    QVERIFY(!inhibitor.held());
    QCOMPARE(log.matching(QStringLiteral("No lock against sleep and shutdown during the write: "
                                         "the system bus did not answer"))
                 .size(),
             1);
}

QTEST_GUILESS_MAIN(TestBusProbe)
#include "tst_busprobe.moc"
