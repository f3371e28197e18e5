#include "guisettings.h"
#include "mainwindow.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "status.h"

#include <QTest>
#include <QTextDocumentFragment>

// Texts from the device are plain text inside the rich-text status templates.
class TestStatus : public QObject {
    Q_OBJECT

private slots:
    void deviceTextsStayPlain();
};

void TestStatus::deviceTextsStayPlain() {
    guiSettings() = GuiSettings(QStringLiteral(":resources/settings_GUI.json"));
    MainWindow window;
    window.statusLabel = new QLabel(&window);
    mainWindow = &window;
    SM_A worker{QString(), QString()};
    SM_B machine(&worker, 3, QStringLiteral("C5"));
    sm_B = &machine;
    machine.deviceInfo.otp.product.type = 3;
    const QString revision = QStringLiteral("<b>C6</b> & %1 %2");
    machine.deviceInfo.FW_revision = revision;

    showRevision();
    const QString shown =
        QTextDocumentFragment::fromHtml(window.statusLabel->text()).toPlainText().trimmed();
    QCOMPARE(shown, QStringLiteral("Connected to a Flux-8 with firmware version ") + revision);
    sm_B = nullptr;
    mainWindow = nullptr;
}

QTEST_MAIN(TestStatus)
#include "tst_status.moc"
