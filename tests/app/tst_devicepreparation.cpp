// The window's device work: what it gives before dfu-util's self-test, when the test runs, and
// the order in which its lines and the GUI thread's reach the log.
#include "../support/logcapture.h"
#include "app/logsink.h"
#include "app/startup.h"
#include "device/fwinfo.h"

#include <QtTest>

class TestDevicePreparation : public QObject {
    Q_OBJECT

private slots:
    void testWaitsForItsTurn();
    void endingRunCallsNothing();
};

namespace {

// The index of the first captured line holding text, or -1.
int lineOf(const QStringList &lines, const QString &text) {
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).contains(text))
            return i;
    }
    return -1;
}

} // namespace

void TestDevicePreparation::testWaitsForItsTurn() {
    LogCapture capture;
    // The program's handler, which holds lines, in front of the capture.
    routeLogMessages(LogRoute::DefaultOutputOnly);

    DevicePreparation preparation;
    preparation.begin(true);
    DeviceAccess access;
    const FwInfo desired = preparation.desiredFirmware(true, &access);
    QCOMPARE(::toString(desired),
             ::toString(readFwInfoFile(qEnvironmentVariable("KELVANE_FIRMWARE"))));
    QVERIFY(!access.otpDumpPath.isEmpty());

    preparation.holdGuiLines();
    qInfo() << "built the window";
    int calls = 0;
    preparation.whenCompleted([&calls] { ++calls; });
    // Without the go-ahead the work waits before its test: it never ends, nothing is written.
    QTest::qWait(300);
    QCOMPARE(calls, 0);
    QCOMPARE(lineOf(capture.lines(), QStringLiteral("Will use simulator")), -1);
    QCOMPARE(lineOf(capture.lines(), QStringLiteral("built the window")), -1);

    // Allowed, the work ends by itself and completes on this thread.
    preparation.allowTest();
    QTRY_COMPARE(calls, 1);
    const QStringList lines = capture.lines();
    int last = -1;
    for (const QString &step :
         {QStringLiteral("Will use simulator"), QStringLiteral("Result of execution test"),
          QStringLiteral("Reading desired FW_Info"), QStringLiteral("Desired (embedded)"),
          QStringLiteral("built the window")}) {
        const int at = lineOf(lines, step);
        QVERIFY2(at > last, qPrintable(step + QStringLiteral(" out of order or missing")));
        last = at;
    }

    // The hold has ended; a later wish is granted at once, the earlier ones stay granted once.
    qInfo() << "after";
    QCOMPARE(capture.lines().constLast(), QStringLiteral("after"));
    preparation.whenCompleted([&calls] { ++calls; });
    QCOMPARE(calls, 2);
    preparation.complete();
    QCOMPARE(calls, 2);
    qInstallMessageHandler(nullptr);
}

void TestDevicePreparation::endingRunCallsNothing() {
    LogCapture capture;
    DevicePreparation preparation;
    bool called = false;
    preparation.whenCompleted([&called] { called = true; });
    preparation.complete(DevicePreparation::Then::RunIsEnding);
    preparation.whenCompleted([&called] { called = true; });
    QVERIFY(!called);
}

QTEST_GUILESS_MAIN(TestDevicePreparation)
#include "tst_devicepreparation.moc"
