#pragma once

#include "view/statusview.h"

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>

// The sign before the headline: a coloured disc with a mark (a tick, a cross, an
// exclamation mark), so success and failure never rest on colour alone. Empty while working.
class StatusSign : public QWidget {
    Q_OBJECT

public:
    explicit StatusSign(QWidget *parent = nullptr);
    void setTone(StatusView::Tone tone);
    StatusView::Tone tone() const { return current; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StatusView::Tone current = StatusView::Tone::Working;
};

// The status area at the foot of the window: a sign, a one-line headline and a detail that
// wraps. Texts are shown as plain text.
class StatusArea : public QWidget {
    Q_OBJECT

public:
    explicit StatusArea(QWidget *parent = nullptr);

    // Shows the view's headline, detail and tone. True when the headline changed.
    bool apply(const StatusView &view);
    // Whether the texts shown fit the area whole: the headline on one line, the detail in
    // the room below it.
    bool textsFit() const;

    QLabel *headline() const { return headlineLabel; }
    QLabel *detail() const { return detailLabel; }
    StatusSign *sign() const { return signWidget; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    int textLeft() const;
    void showHeadlineIn(const QColor &colour);

    StatusSign *signWidget;
    QLabel *headlineLabel;
    QLabel *detailLabel;
    QColor headlineColour;
};
