/*
 * Pins down the three modes of ProgressBar: a timed run whose value follows a clock, real progress
 * reported by the caller, and a restarting display that stands full for a limited time. Each start
 * must end the mode before it, which the tests see through the value, the caption, the bar's timer
 * and the signals finished and restartingOver. Some tests let the event loop tick the timer;
 * others block the loop and call increase() themselves, so that the moment of the tick is known.
 */
#include "ui/progressbar.h"

#include <QtTest>
#include <cmath>
#include <limits>

class TestProgressBar : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void durationRules_data();
    void durationRules();
    void valueFollowsTime();
    void runEndsFullOnce();
    void restartResetsValue();
    void zeroDurationEndsOnFirstTick();
    void realProgressTakesOverAndNeverGoesBack();
    void realProgressFromTheStart();
    void aBurstOfValuesPaintsOnce();
    void restartingStandsFullUntilItsLimit();
    void aStartEndsRestarting();
};

namespace {
// Reaches the bar's internal timer through the object tree, as findChild() searches the children
// by type. It gives null when there is no such child, which construction() rules out before the
// other tests rely on it.
QTimer *timerOf(const ProgressBar &bar) {
    return bar.findChild<QTimer *>();
}
} // namespace

void TestProgressBar::construction() {
    ProgressBar bar;
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.duration(), 10000);
    QCOMPARE(bar.minimumInterval(), 50);
    QVERIFY(timerOf(bar));
    QVERIFY(!timerOf(bar)->isActive());
    QCOMPARE(bar.styleSheet(), QStringLiteral("\nQProgressBar {\n    border: 2px solid grey;\n    "
                                              "border-radius: 5px;\n    text-align: center;\n}\n"
                                              "\nQProgressBar::chunk {\n    background-color: "
                                              "rgba(160,240,140,100%);\n    width: 5px;\n}\n"));
}

void TestProgressBar::durationRules_data() {
    QTest::addColumn<double>("first");  // seconds of a first start; NaN: none
    QTest::addColumn<double>("second"); // seconds of the start under test; NaN: one-arg form
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("interval");

    // NaN marks an absent argument because -1 is itself a value under test. It never compares
    // equal to anything, itself included, so the test has to ask std::isnan().
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The interval is a hundredth of the duration but at least 50 ms: 60000 / 100 gives 600, while
    // 500 / 100 gives 5 and is raised to 50.
    QTest::newRow("upgrading 60 s") << none << 60.0 << 60000 << 600;
    QTest::newRow("verifying 0.5 s: interval raised") << none << 0.5 << 500 << 50;
    QTest::newRow("3 s: 30 ms raised") << none << 3.0 << 3000 << 50;
    QTest::newRow("-1 keeps the fresh 10 s") << none << -1.0 << 10000 << 100;
    QTest::newRow("one-argument form keeps the fresh 10 s") << none << none << 10000 << 100;
    QTest::newRow("-1 keeps an earlier 20 s") << 20.0 << -1.0 << 20000 << 200;
    QTest::newRow("one-argument form keeps an earlier 20 s") << 20.0 << none << 20000 << 200;
    // 0.0004 s is 0.4 ms, which truncates to 0 and is then lifted to the smallest duration, 1 ms,
    // the same as for 0 s below.
    QTest::newRow("0.0004 s truncates to 1 ms") << none << 0.0004 << 1 << 50;
    QTest::newRow("0 s becomes 1 ms") << none << 0.0 << 1 << 50;
    QTest::newRow("1.2345 s truncates") << none << 1.2345 << 1234 << 50;
}

void TestProgressBar::durationRules() {
    QFETCH(double, first);
    QFETCH(double, second);
    QFETCH(int, duration);
    QFETCH(int, interval);

    ProgressBar bar;
    // The earlier start leaves its duration behind, which is what -1 and the one-argument form
    // must pick up: after 20 s they give 20000 ms and an interval of 200.
    if (!std::isnan(first))
        bar.startAutoProgress(QStringLiteral("earlier"), first);
    if (std::isnan(second))
        bar.startAutoProgress(QStringLiteral("Upgrading firmware"));
    else
        bar.startAutoProgress(QStringLiteral("Upgrading firmware"), second);

    QCOMPARE(bar.duration(), duration);
    QCOMPARE(timerOf(bar)->interval(), interval);
    QVERIFY(timerOf(bar)->isActive());
    QVERIFY(!timerOf(bar)->isSingleShot());
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.value(), 0);
    // The caption is the format itself: no placeholder, so no percentage.
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QCOMPARE(bar.text(), QStringLiteral("Upgrading firmware"));
}

void TestProgressBar::valueFollowsTime() {
    // The value is elapsed / duration * 100, bounded by clocks read around the bar's own.
    ProgressBar bar;
    // This clock starts before the bar's own and the inner one after it, so the bar's elapsed time
    // lies between the two whatever the load on the machine.
    QElapsedTimer outer;
    outer.start();
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60.0);
    QElapsedTimer inner;
    inner.start();
    // qSleep() blocks without running the event loop, so no timer tick arrives and the value
    // changes through the explicit increase() below.
    QTest::qSleep(1300);
    const qint64 atLeast = inner.elapsed();
    bar.increase();
    const qint64 atMost = outer.elapsed();
    QVERIFY2(
        bar.value() >= int(atLeast * 100 / 60000) && bar.value() <= int(atMost * 100 / 60000),
        qPrintable(
            QStringLiteral("value %1 for %2..%3 ms").arg(bar.value()).arg(atLeast).arg(atMost)));
    // Guards against a lower bound that is trivially met: 1300 * 100 / 60000 is 2 in whole
    // numbers.
    QVERIFY(bar.value() >= 2);
    QVERIFY(timerOf(bar)->isActive());
}

void TestProgressBar::runEndsFullOnce() {
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.2);
    QCOMPARE(timerOf(bar)->interval(), 50);
    // With a tick every 50 ms and a run of 200 ms the end takes about four ticks, so the test
    // waits for the signal and not for a fixed time.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!timerOf(bar)->isActive());
    // The timer is stopped: nothing more arrives.
    QTest::qWait(300);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
}

void TestProgressBar::restartResetsValue() {
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("first"), 0.05);
    QTRY_COMPARE(bar.value(), 100);
    // The end of the run is told on the tick that reaches it; under load that may come later.
    QTRY_COMPARE(finished.count(), 1);
    bar.startAutoProgress(QStringLiteral("second"), 60.0);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("second"));
    // A tick straight after the restart shows that the clock began anew; measured from the first
    // run's start, its 50 ms would long be over, but against 60 s the value must stay below 100.
    bar.increase();
    QVERIFY(bar.value() < 100);
    QCOMPARE(finished.count(), 1);
    // Hiding does not stop a run.
    bar.hide();
    QVERIFY(timerOf(bar)->isActive());
}

void TestProgressBar::zeroDurationEndsOnFirstTick() {
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("quick"), 0.0);
    // Longer than the 1 ms that a zero duration becomes, so the tick made by hand on the next line
    // is already past the end.
    QTest::qSleep(5);
    bar.increase();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!timerOf(bar)->isActive());
}

void TestProgressBar::realProgressTakesOverAndNeverGoesBack() {
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    // The run is short so that the 400 ms wait further down would outlast it: had it gone on, the
    // value would reach 100 and finished() would be emitted.
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 0.2);
    QVERIFY(!bar.followsRealProgress());
    bar.setRealProgress(30, QStringLiteral("Upgrading firmware \u00b7 about 20 s left"));
    QVERIFY(bar.followsRealProgress());
    QVERIFY(!timerOf(bar)->isActive());
    QCOMPARE(bar.value(), 30);
    QCOMPARE(bar.text(), QStringLiteral("Upgrading firmware \u00b7 about 20 s left"));
    // Less than before keeps the value, and the timed run does not come back.
    bar.setRealProgress(20, QStringLiteral("Upgrading firmware"));
    QCOMPARE(bar.value(), 30);
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QTest::qWait(400);
    QCOMPARE(bar.value(), 30);
    QCOMPARE(finished.count(), 0);
    // Values above the maximum are cut to it, so 250 shows as 100.
    bar.setRealProgress(250, QStringLiteral("Upgrading firmware"));
    QCOMPARE(bar.value(), 100);
    // A timed start leaves the real progress.
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    QVERIFY(!bar.followsRealProgress());
    QCOMPARE(bar.value(), 0);
}

void TestProgressBar::realProgressFromTheStart() {
    ProgressBar bar;
    // Leaves a value behind that the start has to reset; real progress otherwise never goes down,
    // so 70 would hold back the first reports.
    bar.setValue(70);
    bar.startRealProgress(QStringLiteral("Uploading & verifying"));
    QVERIFY(bar.isVisible());
    QVERIFY(bar.followsRealProgress());
    QVERIFY(!timerOf(bar)->isActive());
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
}

namespace {

// Counts the paint events sent to the object it is installed on as an event filter.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on, so the bar still paints itself; true would swallow it.
        return false;
    }
};

} // namespace

// Values reported within one turn of the event loop (a fast read-back) each change the bar at
// once, but are put on screen together, with one paint.
void TestProgressBar::aBurstOfValuesPaintsOnce() {
    ProgressBar bar;
    bar.startRealProgress(QStringLiteral("Uploading & verifying"));
    // The paints that come with showing the window must be over before the counter is installed,
    // or they would be counted with the burst.
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    PaintCounter counter;
    bar.installEventFilter(&counter);
    for (int value = 10; value <= 90; value += 10) {
        bar.setRealProgress(value, QStringLiteral("Uploading & verifying"));
        QCOMPARE(bar.value(), value);
    }
    // The loop above never returned to the event loop, so an update that was merely scheduled
    // cannot have painted yet. A count above 0 would mean that setRealProgress() paints directly.
    QCOMPARE(counter.paints, 0);
    QTRY_COMPARE(counter.paints, 1);
    // Leaves time for a second, late paint, which the check above would miss because it succeeds
    // at the first.
    QTest::qWait(50);
    QCOMPARE(counter.paints, 1);
}

void TestProgressBar::restartingStandsFullUntilItsLimit() {
    ProgressBar bar;
    QSignalSpy over(&bar, &ProgressBar::restartingOver);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60.0);
    // The limit is in milliseconds, unlike the seconds of the timed run that it replaces here.
    bar.showRestarting(QStringLiteral("Device restarting"), 200);
    QVERIFY(bar.isRestarting());
    QVERIFY(bar.isVisible());
    QVERIFY(!timerOf(bar)->isActive());
    QCOMPARE(bar.value(), 100);
    QCOMPARE(bar.format(), QStringLiteral("Device restarting"));
    QTRY_COMPARE(over.count(), 1);
    QVERIFY(!bar.isRestarting());
    QVERIFY(!bar.isVisible());
    // Waits longer than the 200 ms limit once more, so a limit that repeated itself would show up
    // as a second signal.
    QTest::qWait(300);
    QCOMPARE(over.count(), 1);
}

void TestProgressBar::aStartEndsRestarting() {
    ProgressBar bar;
    QSignalSpy over(&bar, &ProgressBar::restartingOver);
    bar.showRestarting(QStringLiteral("Device restarting"), 100);
    // Comes before the 100 ms limit has passed, so the limit has to be called off along with the
    // display.
    bar.startRealProgress(QStringLiteral("Uploading & verifying"));
    QVERIFY(!bar.isRestarting());
    bar.showRestarting(QStringLiteral("Device restarting"), 100);
    bar.endRestarting();
    QVERIFY(!bar.isRestarting());
    // Ending the display by a call leaves the bar on screen, whereas reaching the limit hides it.
    QVERIFY(bar.isVisible());
    // Outlasts both 100 ms limits, the one ended by a start and the one ended by endRestarting();
    // neither may still report restartingOver().
    QTest::qWait(300);
    QCOMPARE(over.count(), 0);
}

QTEST_MAIN(TestProgressBar)
#include "tst_progressbar.moc"
