#include "app/progresspresenter.h"
#include "ui/guisettings.h"
#include "ui/progressbar.h"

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

QTEST_MAIN(TestProgressPresenter)
#include "tst_progresspresenter.moc"
