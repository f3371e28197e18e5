#include "device/product.h"
#include "ui/accessibility.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {

struct Announced {
    QObject *object;
    QAccessible::Event type;
};
QList<Announced> announced;

void catchEvent(QAccessibleEvent *event) {
    announced.append({event->object(), event->type()});
}

QString accessibleText(QWidget *widget, QAccessible::Text kind) {
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(kind) : QStringLiteral("(no interface)");
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void namesAndDescriptions();
    void keysPressTheFocusedButton_data();
    void keysPressTheFocusedButton();
    void focusRing();
    void changesAreAnnounced();

private:
    std::unique_ptr<MainWindow> window;
};

void TestAccessibility::init() {
    window.reset(createMainWindow(GuiSettings(QStringLiteral(":resources/settings_GUI.json")),
                                  longModelName(3), QStringLiteral("C5"), false));
    makeAccessible(window.get());
    announced.clear();
    setAccessibleEventSink(catchEvent);
    window->show();
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
}

void TestAccessibility::cleanup() {
    setAccessibleEventSink(nullptr);
    window.reset();
}

void TestAccessibility::namesAndDescriptions() {
    QCOMPARE(accessibleText(window->installButton, QAccessible::Name),
             QStringLiteral("5. Click here to start upgrade"));
    QVERIFY(accessibleText(window->installButton, QAccessible::Description)
                .startsWith(QStringLiteral("Writes the firmware")));
    QCOMPARE(accessibleText(window->progressBar, QAccessible::Name),
             QStringLiteral("Upgrade progress"));
    QVERIFY(!accessibleText(window->progressBar, QAccessible::Description).isEmpty());
    window->statusLabel->setText(QStringLiteral("Connected to a Flux-8."));
    QCOMPARE(accessibleText(window->statusLabel, QAccessible::Name),
             QStringLiteral("Connected to a Flux-8."));
    QVERIFY(accessibleText(window->statusLabel, QAccessible::Description)
                .startsWith(QStringLiteral("Status of")));
}

void TestAccessibility::keysPressTheFocusedButton_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("clicks");
    QTest::newRow("Return") << int(Qt::Key_Return) << true << 1;
    QTest::newRow("Enter") << int(Qt::Key_Enter) << true << 1;
    QTest::newRow("Space") << int(Qt::Key_Space) << true << 1;
    QTest::newRow("Return, button disabled") << int(Qt::Key_Return) << false << 0;
}

void TestAccessibility::keysPressTheFocusedButton() {
    QFETCH(int, key);
    QFETCH(bool, enabled);
    QFETCH(int, clicks);
    InstallButton *button = window->installButton;
    button->setEnabled(true);
    button->setFocus();
    QTRY_VERIFY(button->hasFocus());
    button->setEnabled(enabled);
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    QTest::keyClick(button, Qt::Key(key));
    QTest::qWait(300); // animateClick releases after 100 ms
    QCOMPARE(clicked.count(), clicks);
}

void TestAccessibility::focusRing() {
    InstallButton *button = window->installButton;
    QWidget *ring = window->findChild<QWidget *>(QStringLiteral("installButtonFocusRing"));
    QVERIFY(ring);
    QVERIFY(ring->isHidden());
    button->setEnabled(true);
    button->setFocus();
    QTRY_VERIFY(ring->isVisible());
    QVERIFY(ring->geometry().contains(button->geometry()));
    QVERIFY(ring->geometry() != button->geometry());
    // Painted: the ring's pixels differ from what lies beneath when it is hidden.
    const QImage with = window->grab(ring->geometry()).toImage();
    button->clearFocus();
    QTRY_VERIFY(ring->isHidden());
    const QImage without = window->grab(ring->geometry()).toImage();
    QVERIFY(with != without);
}

void TestAccessibility::changesAreAnnounced() {
    QLabel *status = window->statusLabel;
    ProgressBar *bar = window->progressBar;
    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 0); // nothing changed since makeAccessible

    status->setText(QStringLiteral("Connected to a Flux-8."));
    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 2);
    QCOMPARE(announced.at(0).object, status);
    QCOMPARE(announced.at(0).type, QAccessible::NameChanged);
    QCOMPARE(announced.at(1).object, status);
    QCOMPARE(announced.at(1).type, QAccessible::Alert);

    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 2); // said once

    bar->setFormat(QStringLiteral("Upgrading firmware"));
    bar->show();
    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 3);
    QCOMPARE(announced.at(2).object, bar);
    QCOMPARE(announced.at(2).type, QAccessible::NameChanged);
    QCOMPARE(accessibleText(bar, QAccessible::Name),
             QStringLiteral("Upgrade progress: Upgrading firmware"));

    bar->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 4);
    QCOMPARE(announced.at(3).object, bar);

    // A hidden bar says nothing; its name goes back to the plain one.
    bar->hide();
    announceWhatIsShown(window.get());
    QCOMPARE(announced.size(), 4);
    QCOMPARE(accessibleText(bar, QAccessible::Name), QStringLiteral("Upgrade progress"));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
