/*
 * Feeds UpgradeProgress made-up reports and checks the percentage, the seconds left, the
 * completion flags and the estimate between two reports. The times come from the test as
 * milliseconds, so results do not depend on how fast it runs. In the table test apply() turns a
 * line of text into a report and state() turns the outcome back into text, one state for each
 * event. A stage has to be started before reports count, and starting one again clears the earlier
 * figures.
 */
#include "control/upgradeprogress.h"

#include <QTest>

// The bar's share of a stage, from dfu-util's reports with the times they arrived.
class TestUpgradeProgress : public QObject {
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
    void writeComplete();
    void movesOnBetweenReports();
};

namespace {

// "write 50/100 @3000" -> the report and its time.
bool apply(UpgradeProgress &progress, const QString &event) {
    // The position in this list becomes the DfuPhase value, so the words must keep the order of
    // the enum. A word that is not listed would give -1.
    static const QStringList phases{QStringLiteral("erase"), QStringLiteral("write"),
                                    QStringLiteral("read")};
    const QStringList parts = event.split(QLatin1Char(' '));
    const QStringList counts = parts[1].split(QLatin1Char('/'));
    return progress.report(static_cast<DfuPhase>(phases.indexOf(parts[0])), counts[0].toLongLong(),
                           counts[1].toLongLong(), parts[2].mid(1).toLongLong());
}

// "58% 25s", "58% -" while no rate is known, "ignored" for a report that changes nothing.
QString state(const UpgradeProgress &progress, bool changed) {
    if (!changed)
        return QStringLiteral("ignored");
    const int left = progress.secondsLeft();
    return QStringLiteral("%1% %2")
        .arg(progress.percent())
        .arg(left < 0 ? QStringLiteral("-") : QString::number(left) + QLatin1Char('s'));
}

} // namespace

void TestUpgradeProgress::reports_data() {
    QTest::addColumn<int>("stage");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("states");
    const int upgrading = int(UpgradeProgress::Stage::Upgrading);
    const int verifying = int(UpgradeProgress::Stage::Verifying);

    // The rate runs from the first report at 500, not from the start at 0: 25 % in 5 s leaves 75 %
    // at 5 % a second, which is 15 s. A total of 0 is accepted and gives 0 %.
    QTest::newRow("0.9: the write is the whole stage")
        << upgrading
        << QStringList{QStringLiteral("write 0/0 @500"), QStringLiteral("write 100/400 @5500"),
                       QStringLiteral("write 200/400 @10500"),
                       QStringLiteral("write 400/400 @20500")}
        << QStringList{QStringLiteral("0% -"), QStringLiteral("25% 15s"), QStringLiteral("50% 10s"),
                       QStringLiteral("100% -")};
    // A finished erase is worth 16 % and the write fills the other 84, so half the write gives 16
    // + 42 = 58. At 4 s the remaining 84 % needs 21 s and is told as 25; at 14 s about 10.1 s is
    // told as 15, so these times go up to the next multiple of five. The first write report still
    // means 16 % and therefore changes nothing.
    QTest::newRow("0.11: erase first, then the write in the rest")
        << upgrading
        << QStringList{QStringLiteral("erase 0/100 @0"), QStringLiteral("erase 100/100 @4000"),
                       QStringLiteral("write 0/100 @4100"), QStringLiteral("write 50/100 @14000"),
                       QStringLiteral("write 100/100 @24000")}
        << QStringList{QStringLiteral("0% -"), QStringLiteral("16% 25s"), QStringLiteral("ignored"),
                       QStringLiteral("58% 15s"), QStringLiteral("100% -")};
    QTest::newRow("never back within the stage")
        << upgrading
        << QStringList{QStringLiteral("write 60/100 @0"), QStringLiteral("write 40/100 @100"),
                       QStringLiteral("write 61/100 @200")}
        << QStringList{QStringLiteral("60% -"), QStringLiteral("ignored"), QStringLiteral("61% -")};
    // 49 % left after 51 % in 2 s comes to 1.92 s, told as 2: so short a time is not raised to
    // five.
    QTest::newRow("no time left before two seconds of reports")
        << upgrading
        << QStringList{QStringLiteral("write 0/100 @0"), QStringLiteral("write 50/100 @1999"),
                       QStringLiteral("write 51/100 @2000")}
        << QStringList{QStringLiteral("0% -"), QStringLiteral("50% -"), QStringLiteral("51% 2s")};
    // 95 % left at 0.5 % a second is 190 s, raised to four minutes.
    QTest::newRow("a long time left is told in whole minutes")
        << upgrading
        << QStringList{QStringLiteral("write 0/100 @0"), QStringLiteral("write 5/100 @10000")}
        << QStringList{QStringLiteral("0% -"), QStringLiteral("5% 240s")};
    QTest::newRow("upgrading takes no read")
        << upgrading << QStringList{QStringLiteral("read 50/100 @0")}
        << QStringList{QStringLiteral("ignored")};
    // A complete read-back stops at 98 %, which leaves two points for the comparison.
    QTest::newRow("verifying: the read-back, then the comparison")
        << verifying
        << QStringList{QStringLiteral("read 0/100 @0"), QStringLiteral("write 50/100 @10"),
                       QStringLiteral("read 100/100 @20")}
        << QStringList{QStringLiteral("0% -"), QStringLiteral("ignored"), QStringLiteral("98% -")};
    QTest::newRow("before any stage nothing counts")
        << int(UpgradeProgress::Stage::None) << QStringList{QStringLiteral("write 50/100 @0")}
        << QStringList{QStringLiteral("ignored")};
}

void TestUpgradeProgress::reports() {
    QFETCH(int, stage);
    QFETCH(QStringList, events);
    QFETCH(QStringList, states);
    UpgradeProgress progress;
    progress.start(static_cast<UpgradeProgress::Stage>(stage), 0);
    QStringList seen;
    // apply() runs before the body of state(), and progress is passed by reference, so the text
    // shows the figures after the report.
    for (const QString &event : events)
        seen << state(progress, apply(progress, event));
    QCOMPARE(seen, states);
}

void TestUpgradeProgress::writeComplete() {
    UpgradeProgress progress;
    progress.start(UpgradeProgress::Stage::Upgrading, 0);
    // 399 of 400 is 99.75 %, which must not pass for complete through rounding.
    apply(progress, QStringLiteral("write 399/400 @0"));
    QVERIFY(progress.reporting());
    QVERIFY(!progress.writeComplete());
    apply(progress, QStringLiteral("write 400/400 @10"));
    QVERIFY(progress.writeComplete());
    // A new stage forgets it all.
    progress.start(UpgradeProgress::Stage::Upgrading, 20);
    QVERIFY(!progress.writeComplete());
    QVERIFY(!progress.reporting());
    QCOMPARE(progress.percent(), 0);
}

void TestUpgradeProgress::movesOnBetweenReports() {
    UpgradeProgress progress;
    progress.start(UpgradeProgress::Stage::Upgrading, 0);
    apply(progress, QStringLiteral("write 0/100 @0"));
    QCOMPARE(progress.percentAt(1000), 0);                 // no rate yet
    apply(progress, QStringLiteral("write 20/100 @2000")); // 10 % a second
    // 100 ms at 10 % a second adds one point to the reported 20.
    QCOMPARE(progress.percentAt(2100), 21);
    QCOMPARE(progress.percentAt(5000), 22); // at most two points ahead of the last report
    // A report behind the estimate does not pull it back; one beyond it counts.
    apply(progress, QStringLiteral("write 21/100 @5100"));
    // percentAt() holds the 22 already reached, while percent() follows the report down to 21.
    QCOMPARE(progress.percentAt(5100), 22);
    QCOMPARE(progress.percent(), 21);
    apply(progress, QStringLiteral("write 40/100 @5200"));
    QCOMPARE(progress.percentAt(5200), 40);
    apply(progress, QStringLiteral("write 100/100 @9000"));
    // The lead of two points must not carry the estimate past 100.
    QCOMPARE(progress.percentAt(20000), 100);
}

QTEST_GUILESS_MAIN(TestUpgradeProgress)
#include "tst_upgradeprogress.moc"
