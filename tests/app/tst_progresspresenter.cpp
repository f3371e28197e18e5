#include "app/progresspresenter.h"
#include "cli/terminaltexts.h"
#include "control/upgradeprogress.h"
#include "ui/guisettings.h"
#include "ui/progressbar.h"

#include <QFile>
#include <QTest>
#include <QWidget>

// The bar through an upgrade, driven as the worker's signals drive it; every call of
// logShown is recorded as the bar stands at that moment.
class TestProgressPresenter : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void followsTheWrite();
    void timedWhereNothingReports();
    void verifyingFollowsTheReadBackOnceTheToolHasReported();
    void bothFacesSayTheSameTimeLeft_data();
    void bothFacesSayTheSameTimeLeft();

private:
    void report(DfuPhase phase, qint64 done, qint64 total) {
        presenter->showProgress(int(phase), done, total);
    }

    QWidget *window = nullptr;
    ProgressBar *bar = nullptr;
    ProgressPresenter *presenter = nullptr;
    QStringList logged; // "caption at value%"
};

void TestProgressPresenter::init() {
    window = new QWidget;
    bar = new ProgressBar(window);
    bar->hide();
    window->show();
    logged.clear();
    presenter = new ProgressPresenter(
        bar, GuiSettings(QStringLiteral(":resources/settings_GUI.json")),
        [this] { logged << QStringLiteral("%1 at %2%").arg(bar->format()).arg(bar->value()); },
        window);
}

void TestProgressPresenter::cleanup() {
    delete window;
}

void TestProgressPresenter::followsTheWrite() {
    presenter->startUpgrading();
    QVERIFY(bar->isVisible());
    report(DfuPhase::Write, 0, 0);
    QVERIFY(bar->followsRealProgress());
    report(DfuPhase::Write, 100, 400);
    report(DfuPhase::Write, 110, 400); // 27 %: no new tenth, no line
    report(DfuPhase::Write, 90, 400);  // never back
    QCOMPARE(bar->value(), 27);
    report(DfuPhase::Read, 400, 400); // not this stage's
    QCOMPARE(bar->value(), 27);
    report(DfuPhase::Write, 400, 400);
    QVERIFY(bar->isVisible());
    QCOMPARE(logged, QStringList({QStringLiteral("Upgrading firmware at 25%"),
                                  QStringLiteral("Upgrading firmware at 100%")}));
}

void TestProgressPresenter::timedWhereNothingReports() {
    presenter->startUpgrading();
    QVERIFY(!bar->followsRealProgress());
    QCOMPARE(bar->duration(), 60000);
    presenter->startVerifying();
    QVERIFY(!bar->followsRealProgress());
    QCOMPARE(bar->duration(), 500);
    QCOMPARE(bar->format(), QStringLiteral("Uploading & verifying"));
    // The timed run logs the tenths it passes too, and stops full.
    QTRY_COMPARE(bar->value(), 100);
    QVERIFY(!logged.isEmpty() && logged.size() <= 10);
    QCOMPARE(logged.last(), QStringLiteral("Uploading & verifying at 100%"));
}

void TestProgressPresenter::verifyingFollowsTheReadBackOnceTheToolHasReported() {
    presenter->startUpgrading();
    report(DfuPhase::Write, 10, 400);
    presenter->startVerifying();
    QVERIFY(bar->followsRealProgress());
    QCOMPARE(bar->value(), 0);
    QTest::qWait(600); // longer than the timed run would take
    QCOMPARE(bar->value(), 0);
    report(DfuPhase::Read, 200, 400);
    QCOMPARE(bar->value(), 49);
    report(DfuPhase::Read, 400, 400);
    QCOMPARE(bar->value(), 98); // the comparison is left
    // Its outcome is shown by the caller; the bar's full value is not a line of its own.
    presenter->finish();
    bar->setValue(100);
    QCOMPARE(logged, QStringList({QStringLiteral("Uploading & verifying at 49%"),
                                  QStringLiteral("Uploading & verifying at 98%")}));
}

void TestProgressPresenter::bothFacesSayTheSameTimeLeft_data() {
    QTest::addColumn<qint64>("quarterAtMs"); // when a quarter of the write has been reported
    QTest::addColumn<QString>("timeLeft");
    QTest::newRow("15 s") << qint64(5000) << QStringLiteral("about 15 s left");
    QTest::newRow("60 s") << qint64(20000) << QStringLiteral("about 60 s left");
    // 75 s, said in whole minutes from a minute on.
    QTest::newRow("75 s") << qint64(25000) << QStringLiteral("about 2 min left");
    QTest::newRow("150 s") << qint64(50000) << QStringLiteral("about 3 min left");
}

// The window's bar and the terminal's progress line, fed the same reports at the same times.
void TestProgressPresenter::bothFacesSayTheSameTimeLeft() {
    QFETCH(qint64, quarterAtMs);
    QFETCH(QString, timeLeft);
    qint64 nowMs = 0;
    presenter->useClock([&nowMs] { return nowMs; });
    UpgradeProgress terminal;

    presenter->startUpgrading();
    terminal.start(UpgradeProgress::Stage::Upgrading, nowMs);
    report(DfuPhase::Write, 0, 400);
    terminal.report(DfuPhase::Write, 0, 400, nowMs);
    nowMs = quarterAtMs;
    report(DfuPhase::Write, 100, 400);
    terminal.report(DfuPhase::Write, 100, 400, nowMs);

    QFile file(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString line =
        progressCaption(settingsEntries(file.readAll()), QStringLiteral("Upgrading firmware"),
                        terminal.percent(), terminal.secondsLeft());
    const QString separator = QStringLiteral(" \u00b7 ");
    QCOMPARE(bar->format(), QStringLiteral("Upgrading firmware") + separator + timeLeft);
    QCOMPARE(line, QStringLiteral("Upgrading firmware  25 %") + separator + timeLeft);
}

QTEST_MAIN(TestProgressPresenter)
#include "tst_progresspresenter.moc"
