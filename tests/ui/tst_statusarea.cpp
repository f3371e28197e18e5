// The status area's headline takes the colour of the view's tone, each time the tone changes
// and whatever came before.
#include "ui/statusarea.h"

#include <QApplication>
#include <QtTest>

class TestStatusArea : public QObject {
    Q_OBJECT

private slots:
    void headlineColourFollowsTheTone_data();
    void headlineColourFollowsTheTone();
};

// Lets the tone, and with it a QList of tones, be stored in a QVariant, which is how the data
// table hands its columns to QFETCH.
Q_DECLARE_METATYPE(StatusView::Tone)

namespace {

// Asks the palette for the role the label draws its text with, so the result is the colour in
// effect and not the one that was requested.
QColor shownColour(const QLabel *label) {
    return label->palette().color(label->foregroundRole());
}

} // namespace

void TestStatusArea::headlineColourFollowsTheTone_data() {
    QTest::addColumn<QList<StatusView::Tone>>("tones");
    QTest::addColumn<QColor>("expected");
    using T = StatusView::Tone;
    QTest::newRow("working") << QList<T>{T::Working} << QColor(Qt::black);
    QTest::newRow("failure") << QList<T>{T::Failure} << QColor(0xb0, 0x1e, 0x1e);
    // The list is applied in order to one and the same area, and the expected colour belongs to
    // the last tone; the failure before it must leave no trace.
    QTest::newRow("success after failure")
        << QList<T>{T::Failure, T::Success} << QColor(0x1e, 0x7b, 0x34);
    QTest::newRow("needs the user, twice")
        << QList<T>{T::NeedsUser, T::NeedsUser} << QColor(0x9a, 0x5b, 0x00);
    QTest::newRow("working again after success")
        << QList<T>{T::Success, T::Working} << QColor(Qt::black);
}

void TestStatusArea::headlineColourFollowsTheTone() {
    QFETCH(QList<StatusView::Tone>, tones);
    QFETCH(QColor, expected);
    StatusArea area;
    area.resize(400, 100);
    area.show();
    StatusView view;
    for (const StatusView::Tone tone : tones) {
        view.tone = tone;
        view.headline = QStringLiteral("Headline %1").arg(int(tone));
        view.detail = QStringLiteral("Detail");
        area.apply(view);
    }
    // A pending style change may not have reached the palette yet, so the label is polished before
    // its colour is read.
    area.headline()->ensurePolished();
    QCOMPARE(shownColour(area.headline()), expected);
    QCOMPARE(shownColour(area.detail()), QColor(Qt::black));
}

QTEST_MAIN(TestStatusArea)
#include "tst_statusarea.moc"
