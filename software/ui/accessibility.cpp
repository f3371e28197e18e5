/*
 * Gives the main window's widgets names and descriptions for assistive technology, lets Return and
 * Enter press the install button, and reports changes of status and progress. makeAccessible is
 * the set-up: it describes the widgets, attaches a key filter and focus ring to the button, and
 * records the starting texts. announceWhatIsShown then compares the present texts with those
 * recorded as a property on each widget, and raises events for differences. Without the set-up
 * first, the starting status would be announced as news.
 */
#include "ui/accessibility.h"

#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTextDocumentFragment>

namespace {

// A test hook: offscreen, Qt has no accessibility back-end to hand events to.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
AccessibleEventSink eventSink = nullptr;

// The events passed in live on their caller's stack, so a sink must copy what it needs before it
// returns.
void announce(QAccessibleEvent *event) {
    if (eventSink)
        eventSink(event);
    else
        QAccessible::updateAccessibility(event);
}

// A thick two-colour ring around the focused button: visible on light and dark parts of
// the background alike.
class FocusRing : public QWidget {
public:
    // The strokes drawn in paintEvent fill exactly this width; change them together.
    static constexpr int margin = 5;

    explicit FocusRing(QWidget *parent)
        : QWidget(parent) {
        // The ring is raised above the button, so clicks have to pass through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("installButtonFocusRing"));
        // An explicit hide keeps the ring from appearing together with its parent before the
        // button has the focus.
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pens are centred on their lines. The dark one, 3 wide at 1.5, covers 0 to 3 from the
        // edge; the yellow one, 2 wide at 1.5 + 2.5 = 4, covers 3 to 5, so they meet without
        // overlapping.
        const QRectF outer = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        painter.setPen(QPen(QColor(0x10, 0x10, 0x10), 3));
        painter.drawRoundedRect(outer, 6, 6);
        painter.setPen(QPen(QColor(0xff, 0xd0, 0x00), 2));
        painter.drawRoundedRect(outer.adjusted(2.5, 2.5, -2.5, -2.5), 4, 4);
    }
};

// Follows the install button: Return and Enter click it; the ring shows while it has the
// focus.
class InstallButtonHelper : public QObject {
public:
    // The button owns this filter and the window owns the ring, so neither needs deleting by hand.
    InstallButtonHelper(QPushButton *button, FocusRing *ring)
        : QObject(button)
        , button(button)
        , ring(ring) {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != button)
            return false;
        switch (event->type()) {
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if ((key == Qt::Key_Return || key == Qt::Key_Enter) && button->isEnabled()) {
                // The click follows after a short pressed animation, so it has not happened yet
                // when this returns.
                button->animateClick();
                // Consumes the key; with the button disabled it takes the usual way instead.
                return true;
            }
            break;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::EnabledChange:
            // The event still goes on to the button, which needs it for its own work.
            follow();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Decides from the button's present state rather than from the event, so the order in which
    // events arrive does not matter.
    void follow() {
        const bool shown = button->hasFocus() && button->isVisible();
        if (!shown) {
            ring->hide();
            return;
        }
        const int m = FocusRing::margin;
        // geometry() is relative to the button's parent, so button and ring must share that
        // parent. A button at 100,50 of 80 by 30 gives a ring at 95,45 of 90 by 40.
        ring->setGeometry(button->geometry().adjusted(-m, -m, m, m));
        ring->show();
        ring->raise();
    }

    QPushButton *button;
    FocusRing *ring;
};

// Resolves markup and entities, then folds line breaks and blanks, so a mere change of layout is
// not taken for new text.
QString plainText(const QString &text) {
    return QTextDocumentFragment::fromHtml(text).toPlainText().simplified();
}

QString barName() {
    return guiSettings().textOr(QStringLiteral("a11y_bar_name"),
                                QStringLiteral("Upgrade progress"));
}

const char announcedProperty[] = "kelvaneAnnounced";

// True when text differs from what was last announced for widget; remembers it.
bool changed(QWidget *widget, const QString &text) {
    const QVariant last = widget->property(announcedProperty);
    // Asking also records: a second call with the same text answers false.
    widget->setProperty(announcedProperty, text);
    return !last.isValid() || last.toString() != text;
}

} // namespace

// The widgets may be null, the window may not. Call once per window, as each call adds another
// filter and ring.
void makeAccessible(MainWindow *window) {
    if (InstallButton *button = window->installButton) {
        button->setAccessibleName(plainText(button->text()));
        button->setAccessibleDescription(guiSettings().textOr(
            QStringLiteral("a11y_install"),
            QStringLiteral("Writes the firmware that comes with the tool to the connected "
                           "device, then reads it back and compares it")));
        button->setFocusPolicy(Qt::StrongFocus);
        new InstallButtonHelper(button, new FocusRing(window));
    }
    if (ProgressBar *bar = window->progressBar) {
        bar->setAccessibleName(barName());
        // Stands for a bar not yet shown, matching the empty caption announceWhatIsShown uses for
        // a hidden one.
        changed(bar, QString());
        bar->setAccessibleDescription(guiSettings().textOr(
            QStringLiteral("a11y_bar"),
            QStringLiteral("How far writing or verifying the firmware has come")));
    }
    if (QLabel *status = window->statusLabel) {
        // The name stays the label's own text, so that it changes with the text.
        status->setAccessibleDescription(guiSettings().textOr(
            QStringLiteral("a11y_status"),
            QStringLiteral("Status of the connected device and of the upgrade")));
        changed(status, plainText(status->text()));
    }
}

void announceWhatIsShown(MainWindow *window) {
    if (!window)
        return;
    if (QLabel *status = window->statusLabel) {
        if (changed(status, plainText(status->text()))) {
            QAccessibleEvent event(status, QAccessible::NameChanged);
            announce(&event);
            // A new headline is news: screen readers speak an alert even without focus.
            QAccessibleEvent alert(status, QAccessible::Alert);
            announce(&alert);
        }
    }
    if (ProgressBar *bar = window->progressBar) {
        // Hiding the bar resets the recorded caption, so the same caption is announced again when
        // the bar returns.
        const QString caption = bar->isVisible() ? bar->format() : QString();
        if (changed(bar, caption)) {
            bar->setAccessibleName(
                caption.isEmpty() ? barName() : QStringLiteral("%1: %2").arg(barName(), caption));
            // The name is set before the event, so a reader that asks for it in response gets the
            // new one. A bar that disappears raises no event.
            if (!caption.isEmpty()) {
                QAccessibleEvent event(bar, QAccessible::NameChanged);
                announce(&event);
            }
        }
    }
}

// One sink serves the whole program; null brings back Qt's own delivery.
void setAccessibleEventSink(AccessibleEventSink sink) {
    eventSink = sink;
}
