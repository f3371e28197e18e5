/*
 * Tries five ways out of one shown window while a predicate says a write is running, and checks
 * the question asked, whether finished was emitted and whether the window is still visible. The
 * rows share one window and one flag, so they depend on each other and on their order. Closing or
 * pressing a key is expected to block in a modal box, so a timer started beforehand has to answer
 * it.
 */
#include "app/lifecycle.h"
#include "app/startup.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// The ways out of the main window while a firmware write runs.
class TestLifecycle : public QObject {
    Q_OBJECT

private slots:
    void duringWriteAskFirst_data();
    void duringWriteAskFirst();
};

void TestLifecycle::duringWriteAskFirst_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ends");
    // In this order: the last row stops the machines for good.
    QTest::newRow("close button, keep") << "close"
                                        << "Keep the window open" << false;
    QTest::newRow("Q, keep") << "Q"
                             << "Keep the window open" << false;
    QTest::newRow("Escape, keep") << "Escape"
                                  << "Keep the window open" << false;
    // A null answer stands for the default button, which has to keep the window open.
    QTest::newRow("Escape, default button") << "Escape" << QString() << false;
    QTest::newRow("close button, quit") << "close"
                                        << "Quit when the write is done" << true;
}

void TestLifecycle::duringWriteAskFirst() {
    QFETCH(QString, way);
    QFETCH(QString, answer);
    QFETCH(bool, ends);
    // Static, so the captureless lambda given to watchWaysOut can read it and every row switches
    // the same flag.
    static bool writing = false;
    static MainWindow *window = [] {
        auto *w = new MainWindow;
        mainWindow = w;
        watchWaysOut(w, [] { return writing; });
        return w;
    }();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QSignalSpy finished(window, &MainWindow::finished);
    writing = true;

    QString asked;
    QTimer answering;
    connect(&answering, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before the click, so that no later tick answers a second box.
        answering.stop();
        asked = box->text();
        QPushButton *chosen = box->defaultButton();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == answer)
                chosen = qobject_cast<QPushButton *>(b);
        chosen->click();
    });
    answering.start(20);
    if (way == QLatin1String("close"))
        window->close();
    else
        QTest::keyClick(window, way == QLatin1String("Q") ? Qt::Key_Q : Qt::Key_Escape);
    // Reached only once the box has been answered, so the write counts as running throughout the
    // question.
    writing = false;

    QVERIFY2(asked.startsWith(QStringLiteral("A firmware write is running.")), qPrintable(asked));
    QCOMPARE(finished.count(), ends ? 1 : 0);
    QCOMPARE(window->isVisible(), !ends);
}

QTEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
