#include "../support/moments.h"
#include "app/statuspresentation.h"
#include "device/product.h"
#include "present/present.h"
#include "ui/fonts.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QDir>
#include <QtTest>
#include <memory>

// Every view, applied to the program's window as it is built for the screen's resolution
// (the test runs at 96 and at 144 dpi): its texts fit their place whole. With
// KELVANE_VIEW_SHOTS naming a folder, each view is also saved there as a picture.
class TestViewFit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void fits_data();
    void fits();

private:
    std::unique_ptr<MainWindow> window;
    ViewTexts texts;
    int shotCount = 0;
};

void TestViewFit::initTestCase() {
    // The program's own fonts, as it measures and shows its texts.
    setupDefaultFont();
    const GuiSettings settings(QStringLiteral(":resources/settings_GUI.json"));
    texts = viewTexts(settings);
    window.reset(createMainWindow(settings, longModelName(3), QStringLiteral("C5"), false));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestViewFit::cleanupTestCase() {
    window.reset();
}

void TestViewFit::fits_data() {
    QTest::addColumn<Moment>("moment");
    for (const auto &sample : sampleMoments())
        QTest::newRow(qPrintable(sample.first)) << sample.second;
}

void TestViewFit::fits() {
    QFETCH(Moment, moment);
    const StatusView view = viewOf(moment, texts);
    window->applyStatus(view);
    QCoreApplication::processEvents();
    StatusArea *area = window->statusArea;
    QVERIFY(area);
    QVERIFY2(area->textsFit(),
             qPrintable(QStringLiteral("%1 | %2").arg(view.headline, view.fullDetail())));
    // The area lies inside the window, under nothing else that would hide its texts.
    QVERIFY(window->rect().contains(area->geometry()));
    const QString shots = qEnvironmentVariable("KELVANE_VIEW_SHOTS");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        QString name = QString::fromLatin1(QTest::currentDataTag());
        name.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
        // Numbered in the order of the rows, which follows an upgrade.
        QVERIFY(window->grab().save(QStringLiteral("%1/%2-%3.png")
                                        .arg(shots)
                                        .arg(++shotCount, 2, 10, QLatin1Char('0'))
                                        .arg(name)));
    }
}

QTEST_MAIN(TestViewFit)
#include "tst_viewfit.moc"
