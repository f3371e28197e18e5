/*
 * Shows one StatusView as a painted sign, a bold headline beside it and a wrapping detail below.
 * StatusArea::apply hands the view's parts to the two labels and the sign, then place sets the
 * three geometries by hand, as there is no layout object; resizeEvent places them again for a new
 * size. The headline's style sheet and the sign's disc both take their colour from toneColour, so
 * they agree. textsFit measures the texts against the same left margin that place uses.
 */
#include "ui/statusarea.h"

#include <QPainter>
#include <QPainterPath>

namespace {

// Working leaves the switch and gets black, which only the headline shows, as the sign paints
// nothing in that tone. Without a default case, a compiler that checks enum switches can report a
// tone added later.
QColor toneColour(StatusView::Tone tone) {
    switch (tone) {
    case StatusView::Tone::Success:
        return {0x1e, 0x7b, 0x34};
    case StatusView::Tone::Failure:
        return {0xb0, 0x1e, 0x1e};
    case StatusView::Tone::NeedsUser:
        return {0x9a, 0x5b, 0x00};
    case StatusView::Tone::Working:
        break;
    }
    return Qt::black;
}

QFont scaledFont(const QFont &base, double points, bool bold) {
    QFont font = base;
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

} // namespace

StatusSign::StatusSign(QWidget *parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("statusSign"));
}

void StatusSign::setTone(StatusView::Tone tone) {
    // The same tone may come again with each applied view; returning here saves a repaint.
    if (tone == current)
        return;
    current = tone;
    update();
}

void StatusSign::paintEvent(QPaintEvent *) {
    if (current == StatusView::Tone::Working)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    // The half-pixel inset keeps the smoothed edge inside the widget: a side of 18 gives a disc
    // from 0.5 to 17.5, centred on 9.
    const QRectF disc(0.5, 0.5, side - 1, side - 1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(toneColour(current));
    painter.drawEllipse(disc);
    // The mark's stroke grows with the sign, 2.25 wide at a side of 18, and stays at 1.5 for sides
    // under 12.
    QPen pen(Qt::white, qMax<qreal>(1.5, side / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c = disc.center();
    const qreal r = side / 4.2;
    switch (current) {
    case StatusView::Tone::Success: {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-r, 0));
        tick.lineTo(c + QPointF(-r / 3, r * 0.8));
        tick.lineTo(c + QPointF(r, -r * 0.7));
        painter.drawPath(tick);
        break;
    }
    case StatusView::Tone::Failure:
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    case StatusView::Tone::NeedsUser:
        painter.drawLine(c + QPointF(0, -r * 1.1), c + QPointF(0, r * 0.3));
        // A point drawn with the round-capped pen comes out as a dot as wide as the stroke.
        painter.drawPoint(c + QPointF(0, r));
        break;
    case StatusView::Tone::Working:
        break;
    }
}

StatusArea::StatusArea(QWidget *parent)
    : QWidget(parent)
    , signWidget(new StatusSign(this))
    , headlineLabel(new QLabel(this))
    , detailLabel(new QLabel(this)) {
    setObjectName(QStringLiteral("statusArea"));
    for (QLabel *label : {headlineLabel, detailLabel}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    detailLabel->setStyleSheet(
        QStringLiteral("QLabel { background-color: transparent; color: black; }"));
    // Also sets headlineColour, so the first apply has a real colour to compare with.
    showHeadlineIn(toneColour(StatusView::Tone::Working));
    headlineLabel->setObjectName(QStringLiteral("statusHeadline"));
    detailLabel->setObjectName(QStringLiteral("statusDetail"));
    headlineLabel->setFont(scaledFont(font(), 9.5, true));
    detailLabel->setFont(scaledFont(font(), 8.5, false));
    detailLabel->setWordWrap(true);
    // Screen readers may reach the status by keyboard: each new headline is also announced.
    headlineLabel->setFocusPolicy(Qt::TabFocus);
    headlineLabel->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
}

bool StatusArea::apply(const StatusView &view) {
    // Compared before setText, which would make the two equal.
    const bool changed = headlineLabel->text() != view.headline;
    headlineLabel->setText(view.headline);
    detailLabel->setText(view.fullDetail());
    signWidget->setTone(view.tone);
    // The sign has no text of its own, so assistive tools get the tone's name in words.
    signWidget->setAccessibleName(toneName(view.tone));
    // A style sheet set again restyles the label: only when its colour changes, not for each
    // step of the progress bar.
    const QColor colour = toneColour(view.tone);
    if (colour != headlineColour)
        showHeadlineIn(colour);
    place();
    return changed;
}

void StatusArea::showHeadlineIn(const QColor &colour) {
    headlineColour = colour;
    headlineLabel->setStyleSheet(
        QStringLiteral("QLabel { background-color: transparent; color: %1; }").arg(colour.name()));
}

int StatusArea::textLeft() const {
    // place keeps the sign to a third of the height at most, so at least 8 pixels stay free
    // between it and the texts.
    return height() / 3 + 8;
}

void StatusArea::place() {
    const int left = textLeft();
    const int width = qMax(1, this->width() - left);
    const int headlineHeight = QFontMetrics(headlineLabel->font()).height();
    // The sign is centred on the headline's line. With a height of 30 and a headline 16 high, the
    // side is 10, the sign starts at y = 3 and the texts at x = 18.
    const int side = qMin(headlineHeight, height() / 3);
    signWidget->setGeometry(0, (headlineHeight - side) / 2, side, side);
    headlineLabel->setGeometry(left, 0, width, headlineHeight);
    detailLabel->setGeometry(left, headlineHeight, width, qMax(1, height() - headlineHeight));
}

void StatusArea::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

bool StatusArea::textsFit() const {
    const int width = this->width() - textLeft();
    const QFontMetrics headlineMetrics(headlineLabel->font());
    // The headline does not wrap, so its full advance has to fit the width.
    if (headlineMetrics.horizontalAdvance(headlineLabel->text()) > width)
        return false;
    const int room = height() - headlineMetrics.height();
    // An empty detail needs no room; otherwise the height follows from the word wrap at this
    // width.
    return detailLabel->text().isEmpty() || detailLabel->heightForWidth(width) <= room;
}
