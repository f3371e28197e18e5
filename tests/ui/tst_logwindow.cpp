/*
 * Checks the log window from Qt's message functions through to the view, standard error, a saved
 * file and the clipboard. Tests that log with qInfo() and the like hold a HandlerScope, which
 * sends messages to a fresh LogWindow, and a QueuedStderrCapture, which collects the echo; others
 * call outputMessage() directly and need no handler. Saving runs through runSave(), which clicks
 * the button and answers the dialogs from a timer. The message handler, logWindow and the run log
 * are shared by the whole process, so a test must put back what it sets. A fatal message ends the
 * process, so it is tried in a child: this same program started with --fatal.
 */
#include "../support/streamcapture.h"
#include "device/product.h"
#include "ui/guisettings.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/runlog.h"
#include "ui/standarderror.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <sys/resource.h>

namespace {

// A log object in logWindow and the handler installed, both undone on destruction.
class HandlerScope {
public:
    // The window has to exist before the handler is installed, since a message may arrive from
    // that moment on.
    HandlerScope()
        : window(new LogWindow) {
        logWindow = window.get();
        previous = qInstallMessageHandler(forwardToLogWindow);
    }
    // The old handler goes back first, so that later messages no longer come here. The LogWindow
    // itself is destroyed after this body, with the members, when logWindow no longer points to
    // it.
    ~HandlerScope() {
        qInstallMessageHandler(previous);
        logWindow = nullptr;
    }
    LogWindowDialog *dialog() const { return window->dialog(); }
    // Asking for the text browser builds the dialog's widgets if they are not there yet, so this
    // works on a dialog that was never shown. A test that checks for missing widgets must not call
    // it first.
    QString text() const { return dialog()->textBrowser()->toPlainText(); }

    std::unique_ptr<LogWindow> window;

private:
    // The handler that was in force before, kept so that scopes leave the process as they found
    // it.
    QtMessageHandler previous;
};

// Finds a button by its exact label and gives null when there is none. Callers that click the
// result at once rely on the label being right.
QPushButton *button(LogWindowDialog *dialog, const QString &text) {
    dialog->textBrowser(); // made with the buttons
    for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// Runs save() through the "save output" button; a timer drives the file dialog (answer
// typed in, or cancelled when empty) and any message box, as a user would.
void runSave(LogWindowDialog *dialog, const QString &answer, QString *boxTitle, QString *boxText) {
    // Modal dialogs run an event loop of their own inside click(), so this timer goes on firing
    // while the click below has not returned. It looks every 20 ms at whichever modal widget is on
    // top.
    QTimer user;
    user.setInterval(20);
    QString proposed, caption;
    QStringList filters;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // The lambda writes to locals of runSave() by reference. That holds because the timer is a
    // local too and stops with the function.
    QObject::connect(&user, &QTimer::timeout, &user, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            proposed = files->selectedFiles().value(0);
            caption = files->windowTitle();
            filters = files->nameFilters();
            if (answer.isEmpty()) {
                files->reject();
            } else {
                // Typed into the name field, as a user would; the field has the focus, so
                // selectFile() would leave its text alone.
                QLineEdit *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                // In here a failed check leaves the lambda and not runSave(), and a failed check
                // in runSave() does not leave the test. The callers therefore ask
                // QTest::currentTestFailed() afterwards.
                QVERIFY(name);
                name->setText(answer);
                // Queued: accepting may ask "replace?" in a box of its own, which this
                // timer must still be free to answer.
                QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
            }
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // A box that belongs to the file dialog is its own question about an existing file. It
            // is answered with Yes and not reported, so boxTitle and boxText stay empty unless the
            // log dialog itself complains.
            if (qobject_cast<QFileDialog *>(box->parentWidget())) {
                box->button(QMessageBox::Yes)->click(); // "replace the existing file?"
                return;
            }
            *boxTitle = box->windowTitle();
            *boxText = box->text();
            // Icon and buttons are noted before the click, because the box may be gone once it has
            // been answered.
            icon = box->icon();
            buttons = box->standardButtons();
            box->buttons().first()->click();
        }
    });
    user.start();
    button(dialog, QStringLiteral("save output"))->click();
    QCOMPARE(caption, QStringLiteral("Save Log Output"));
    // The proposal is the same whatever answer is typed in later: logfile.txt in the home folder.
    QCOMPARE(proposed, QDir::homePath() + QStringLiteral("/logfile.txt"));
    QCOMPARE(filters,
             QStringList({QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")}));
    // An empty title means that no box came up, which is right for a save that worked or was
    // cancelled.
    if (!boxTitle->isEmpty()) {
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    // Saving leaves the log dialog open, whether it worked, failed or was cancelled.
    QVERIFY(dialog->isVisible());
}

} // namespace

// Standard error's own thread writes out what was queued before the capture begins, and
// before it is read.
struct QueueWrittenOut {
    QueueWrittenOut() { standardError::flush(10000); }
};
// Base classes are constructed in the order listed, so QueueWrittenOut has to come first: its
// flush is over before StderrCapture starts. The other way round, lines from an earlier step could
// land in this capture.
class QueuedStderrCapture : QueueWrittenOut, public StderrCapture {};

// Reads what was captured, after a flush. Without the flush a line could still be queued for the
// writing thread and be missed.
static QByteArray takeStderr(QueuedStderrCapture &capture) {
    standardError::flush(10000);
    return capture.take();
}

// QtTest runs these slots in the order declared, with initTestCase() before the tests. A slot
// ending in _data fills the rows for the test of the same name, which then runs once per row.
class TestLogWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void installClicked();
    void markupShownAsLogged();
    void droppedWithoutLogWindow();
    void workerWarningThroughEventLoop();
    void fatalReachesStderr_data();
    void fatalReachesStderr();
    void dialogLayout();
    void escapeKeepsDialogOpen();
    void toggleVisibility();
    void saveWrites();
    void saveCancelled();
    void saveError_data();
    void saveError();
    void saveAndCopyTheRunLog();
    void noDefaultButton();
    void placedOnScreen_data();
    void placedOnScreen();
    void toolOutputAsLines();
    void hiddenLinesShownInOrder();
    void withoutEcho();
    void keepsTheNewestLines();
};

void TestLogWindow::initTestCase() {
    // runSave() looks for the QFileDialog's own name field, which a native dialog of the platform
    // would not offer.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QVERIFY(logWindow.isNull());
}

// The view and standard error word the same message differently. An info line has no prefix in the
// view but "Info: " on standard error, and a critical one reads "CRITICAL: " in the view and
// "Critical: " on standard error. The place in the source is given on standard error alone.
void TestLogWindow::formats_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("written");

    // A null array, not merely an empty one: formats() turns it into a null pointer, which is then
    // printed as "(null)".
    const QByteArray none;
    QTest::newRow("debug") << int(QtDebugMsg) << none << 0 << none << "Debug: hello"
                           << QByteArray("Debug: hello ((null):0, (null))\n");
    QTest::newRow("info") << int(QtInfoMsg) << none << 0 << none << "hello"
                          << QByteArray("Info: hello ((null):0, (null))\n");
    QTest::newRow("warning") << int(QtWarningMsg) << none << 0 << none << "Warning: hello"
                             << QByteArray("Warning: hello ((null):0, (null))\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << none << 0 << none << "CRITICAL: hello"
                              << QByteArray("Critical: hello ((null):0, (null))\n");
    QTest::newRow("warning with location")
        << int(QtWarningMsg) << QByteArray("scan.cpp") << 42 << QByteArray("void poll()")
        << "Warning: hello" << QByteArray("Warning: hello (scan.cpp:42, void poll())\n");
}

void TestLogWindow::formats() {
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    QFETCH(QString, shown);
    QFETCH(QByteArray, written);

    HandlerScope scope;
    QueuedStderrCapture err;
    QVERIFY(err.active());
    // The logger is built by hand so that the row decides file, line and function. With the usual
    // macros they would depend on how the test was compiled.
    const QMessageLogger logger(file.isNull() ? nullptr : file.constData(), line,
                                function.isNull() ? nullptr : function.constData());
    switch (type) {
    case QtDebugMsg:
        logger.debug("hello");
        break;
    case QtInfoMsg:
        logger.info("hello");
        break;
    case QtWarningMsg:
        logger.warning("hello");
        break;
    case QtCriticalMsg:
        logger.critical("hello");
        break;
    }
    // Logged on the GUI thread: shown and written before the call returns.
    QCOMPARE(takeStderr(err), written);
    QCOMPARE(scope.text(), shown);
}

// The main window is made before the handler is installed, so what it logs while being built does
// not reach this log. The button starts out disabled and would ignore the mouse, hence
// enableDownload().
void TestLogWindow::installClicked() {
    const std::unique_ptr<MainWindow> window(
        createMainWindow(GuiSettings(QStringLiteral(":resources/settings_GUI.json")),
                         longModelName(3), QStringLiteral("C5"), false));
    HandlerScope scope;
    window->enableDownload();
    // The capture starts after enableDownload(), and its flush writes out those lines first. So
    // standard error shows the click alone, while the view holds the "Download  enabled" line as
    // well.
    QueuedStderrCapture err;
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCOMPARE(takeStderr(err), QByteArray("Info: Install clicked ((null):0, (null))\n"));
    QVERIFY(scope.text().endsWith(QStringLiteral("\nInstall clicked")));
    QVERIFY(scope.text().contains(QStringLiteral("Download  enabled")));
}

// Tags, an entity and double spaces must come back from the view as they were logged. Read as
// HTML, the tags would vanish, "&amp;" would turn into "&" and the spaces would collapse.
void TestLogWindow::markupShownAsLogged() {
    HandlerScope scope;
    QueuedStderrCapture err;
    const QString line = QStringLiteral("rev \"<b>C5</b> &amp; <i>x</i>\"  two  spaces");
    // Without noquote() QDebug would put quotes around the string and escape the ones inside, and
    // the comparison would fail.
    qInfo().noquote() << line;
    qInfo().noquote() << QStringLiteral("<br>");
    QCOMPARE(scope.text(), line + QStringLiteral("\n<br>"));
}

void TestLogWindow::droppedWithoutLogWindow() {
    HandlerScope scope;
    // The handler stays installed but finds no window. The message must then reach neither
    // standard error nor the LogWindow, which scope still owns and can read.
    logWindow = nullptr;
    QueuedStderrCapture err;
    qInfo() << "nobody listens";
    QCOMPARE(takeStderr(err), QByteArray());
    QCOMPARE(scope.text(), QString());
}

void TestLogWindow::workerWarningThroughEventLoop() {
    HandlerScope scope;
    QueuedStderrCapture err;
    std::unique_ptr<QThread> worker(QThread::create([] { qWarning() << "device gone"; }));
    worker->start();
    // wait() blocks the GUI thread without running its event loop, so a line passed over from the
    // worker cannot appear yet.
    QVERIFY(worker->wait(10000));
    // The call has returned; the message waits in the GUI thread's queue.
    QCOMPARE(scope.text(), QString());
    // QTRY_COMPARE processes events while it waits, and that is what delivers the queued message.
    QTRY_COMPARE(scope.text(), QStringLiteral("Warning: device gone"));
    QCOMPARE(takeStderr(err), QByteArray("Warning: device gone ((null):0, (null))\n"));
}

void TestLogWindow::fatalReachesStderr_data() {
    QTest::addColumn<QString>("thread");
    QTest::newRow("GUI thread") << "gui";
    QTest::newRow("worker thread") << "worker";
}

void TestLogWindow::fatalReachesStderr() {
    QFETCH(QString, thread);
    QProcess child;
    // The child is this same executable. Its main() sees --fatal and goes to fatalChild() before
    // any test is set up.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--fatal"), thread});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray err = child.readAllStandardError();
    // Exactly one such line: the message must not get lost in the abort, nor be written twice.
    QCOMPARE(err.count("Fatal: gave up ((null):0, (null))\n"), 1);
    // fatalChild() logs "still running" if it gets past the fatal message, so finding it would
    // mean the process had gone on.
    QVERIFY2(!err.contains("still running"), err.constData());
}

// The checks on the untouched dialog must come first, because textBrowser() builds the view and
// the buttons.
void TestLogWindow::dialogLayout() {
    LogWindow window;
    LogWindowDialog *dialog = window.dialog();
    QVERIFY(dialog->isHidden());
    QVERIFY(!dialog->parent());
    QCOMPARE(dialog->size(), QSize(600, 400));
    // Hidden and never asked for, it has no widgets yet.
    QVERIFY(!dialog->findChild<QTextBrowser *>());
    QVERIFY(dialog->findChildren<QPushButton *>().isEmpty());
    QTextBrowser *view = dialog->textBrowser();
    QVERIFY(view);
    QVERIFY(view->isReadOnly());

    QPushButton *clear = button(dialog, QStringLiteral("clear"));
    QPushButton *save = button(dialog, QStringLiteral("save output"));
    QPushButton *hide = button(dialog, QStringLiteral("hide log"));
    QVERIFY(clear && save && hide);
    dialog->show();
    // Buttons at the right, in this order.
    QVERIFY(clear->x() < save->x() && save->x() < hide->x());
    // In a dialog 600 pixels wide the last button has to end beyond pixel 570, that is, close to
    // the right edge.
    QVERIFY(hide->geometry().right() > dialog->width() - 30);

    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("kept"));
    QCOMPARE(view->toPlainText(), QStringLiteral("kept"));
    clear->click();
    QCOMPARE(view->toPlainText(), QString());
    hide->click();
    QVERIFY(dialog->isHidden());
    dialog->show();
    QVERIFY(dialog->close());
    QVERIFY(dialog->isHidden());
    // Closing hides the dialog and must not delete it, since the LogWindow shows the same one
    // again later.
    QVERIFY(!window.dialog()->testAttribute(Qt::WA_DeleteOnClose));
}

// A QDialog by default hides on Escape and presses its default button on Return. Neither may
// happen to the log, so after both keys it has to be visible still.
void TestLogWindow::escapeKeepsDialogOpen() {
    LogWindow window;
    window.dialog()->show();
    QTest::keyClick(window.dialog(), Qt::Key_Escape);
    QVERIFY(window.dialog()->isVisible());
    QTest::keyClick(window.dialog(), Qt::Key_Return);
    QVERIFY(window.dialog()->isVisible());
}

void TestLogWindow::toggleVisibility() {
    // The offscreen screen is 800 pixels wide: room for the dialog at the window's right.
    QMainWindow main;
    main.setGeometry(40, 60, 150, 200);
    main.show();
    LogWindow window;
    LogWindowDialog *dialog = window.dialog();
    // The dialog's left edge falls on the main window's last pixel column: 40 + 150 - 1 = 189.
    // With 600 pixels of width it ends at 788, inside a screen of 800.
    const QPoint place(40 + 150 - 1, 60);

    window.toggle_visibility(&main);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->geometry(), QRect(place, QSize(600, 400)));

    // Showing the dialog with a main window given places it anew, so a position chosen by hand
    // does not outlast hiding it.
    dialog->move(5, 5); // the user drags it away
    window.toggle_visibility(&main);
    QVERIFY(dialog->isHidden());
    window.toggle_visibility(&main);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->geometry().topLeft(), place);

    // Without a main window the call still toggles, but there is nothing to place the dialog by.
    window.toggle_visibility(nullptr);
    QVERIFY(dialog->isHidden());
    window.toggle_visibility(nullptr);
    QVERIFY(dialog->isVisible());

    // No room at the right: moved left until it lies wholly on the screen.
    window.toggle_visibility(nullptr);
    // The right edge is now at 699, and 699 + 600 is well past 800. The dialog has to move left,
    // while its size and its top at 60 stay.
    main.setGeometry(400, 60, 300, 200);
    window.toggle_visibility(&main);
    const QRect screen = main.windowHandle()->screen()->availableGeometry();
    QVERIFY(screen.contains(dialog->frameGeometry()));
    QCOMPARE(dialog->size(), QSize(600, 400));
    QCOMPARE(dialog->geometry().top(), 60);
}

// The file exists beforehand with longer contents, so a save that did not cut it to length would
// leave a tail behind. It also brings up the "replace?" question that runSave() answers. With no
// run log set, the view's text is saved, without a line break at the end.
void TestLogWindow::saveWrites() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older and longer contents that must go");
    }
    LogWindow window;
    window.outputMessage(QtWarningMsg, LogContext(), QStringLiteral("one"));
    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("two"));
    window.dialog()->show();
    QString title, text;
    runSave(window.dialog(), path, &title, &text);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(title, QString());
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("Warning: one\ntwo"));
}

void TestLogWindow::saveCancelled() {
    // The proposed file lies in the home folder: make that an empty one.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray realHome = qgetenv("HOME");
    // QDir::homePath() follows HOME on Unix, so the proposed file now lies in the temporary
    // folder. A file written in spite of the cancel would show up there.
    qputenv("HOME", QFile::encodeName(home.path()));
    LogWindow window;
    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("unsaved"));
    window.dialog()->show();
    QString title, text;
    runSave(window.dialog(), QString(), &title, &text);
    // Put back before the check for failure, so that the early return does not leave later tests
    // with a folder that has been removed.
    qputenv("HOME", realHome);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(title, QString());
    QCOMPARE(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestLogWindow::saveError_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder without write permission") << "read-only";
    QTest::newRow("folder that is a file") << "file";
}

void TestLogWindow::saveError() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.filePath(QStringLiteral("folder"));
    if (kind == QLatin1String("read-only")) {
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        // Root may write in spite of the permissions, so the test tries it first. The skip ends
        // this row alone.
        QFile probe(folder + QStringLiteral("/probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            QSKIP("this user writes into read-only folders (root); the next row covers it");
        }
    } else {
        // With a plain file in the folder's place, no user can create anything below it. This row
        // needs no permissions to fail the save.
        QFile plain(folder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    const QString path = folder + QStringLiteral("/logfile.txt");

    LogWindow window;
    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("kept"));
    window.dialog()->show();
    QString title, text;
    runSave(window.dialog(), path, &title, &text);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(title, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The "
                                  "log output could <b>not</b> be saved!</nobr>")
                       .arg(path));
    QVERIFY(!QFile::exists(path));
    // A failed save must leave the log in place, so that the user can try another file.
    QCOMPARE(window.dialog()->textBrowser()->toPlainText(), QStringLiteral("kept"));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// With a run log set, save and copy take their lines from it, with time and type, and not from the
// view. The test records straight into the RunLog, so the view has no part in the result.
void TestLogWindow::saveAndCopyTheRunLog() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RunLog log;
    const QDateTime when(QDate(2026, 12, 17), QTime(7, 5, 12, 345));
    log.record(QtInfoMsg, QStringLiteral("before clear"), when);
    setRunLog(&log);
    LogWindow window;
    LogWindowDialog *dialog = window.dialog();
    dialog->show();

    button(dialog, QStringLiteral("copy to clipboard"))->click();
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("2026-12-17 07:05:12.345 info     before clear\n"));

    // "clear" starts what save and copy give afresh, as it does the view.
    button(dialog, QStringLiteral("clear"))->click();
    // The message holds a backslash and an "n", not a line break. It is split there, and both
    // parts get the time and type in front. The type fills nine characters: "warning" plus two
    // spaces, "info" plus five.
    log.record(QtWarningMsg, QStringLiteral("kept: \"a\\nb\""), when);
    const QByteArray expected = "2026-12-17 07:05:12.345 warning  kept: \"a\n"
                                "2026-12-17 07:05:12.345 warning  b\"\n";
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    QString title, text;
    runSave(dialog, path, &title, &text);
    // The log is a local of this test, so the shared pointer has to be cleared before any way out
    // that follows. It is set again below just for the copy.
    setRunLog(nullptr);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(title, QString());
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), expected);
    setRunLog(&log);
    button(dialog, QStringLiteral("copy to clipboard"))->click();
    setRunLog(nullptr);
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(), expected);
}

// Buttons in a QDialog get autoDefault unless told otherwise, and Return would then press one of
// them. The four are clear, save, copy and hide.
void TestLogWindow::noDefaultButton() {
    LogWindow window;
    window.dialog()->show();
    const QList<QPushButton *> buttons = window.dialog()->findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 4);
    for (QPushButton *b : buttons)
        QVERIFY2(!b->autoDefault() && !b->isDefault(), qPrintable(b->text()));
}

// The screen is 1280 x 800. A dialog at x 971 would end past it, so x becomes 1280 - 600 = 680;
// one at y 600 moves up to 800 - 400 = 400. Position gives way first, and the size shrinks just
// when the dialog is larger than the screen.
void TestLogWindow::placedOnScreen_data() {
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QRect>("placed");
    QTest::newRow("fits") << QRect(100, 50, 600, 400) << QRect(100, 50, 600, 400);
    QTest::newRow("off the right edge") << QRect(971, 50, 600, 400) << QRect(680, 50, 600, 400);
    QTest::newRow("off the bottom") << QRect(10, 600, 600, 400) << QRect(10, 400, 600, 400);
    QTest::newRow("larger than the screen") << QRect(500, 500, 1500, 900) << QRect(0, 0, 1280, 800);
    QTest::newRow("above and left") << QRect(-20, -5, 600, 400) << QRect(0, 0, 600, 400);
}

void TestLogWindow::placedOnScreen() {
    QFETCH(QRect, wanted);
    QFETCH(QRect, placed);
    QCOMPARE(placeOnScreen(wanted, QRect(0, 0, 1280, 800)), placed);
}

// QDebug writes a line break inside a quoted string as a backslash and an "n". The view shows
// these as real breaks, so two in a row give an empty line, and the quotes stay.
void TestLogWindow::toolOutputAsLines() {
    LogWindow window;
    window.outputMessage(QtInfoMsg, LogContext(),
                         QStringLiteral("returned: \"dfu-util 0.9\\n\\nFound DFU\\n\""));
    QCOMPARE(window.dialog()->textBrowser()->toPlainText(),
             QStringLiteral("returned: \"dfu-util 0.9\n\nFound DFU\n\""));
}

// Lines that come while the dialog is hidden wait, and appear in order once it is shown.
void TestLogWindow::hiddenLinesShownInOrder() {
    LogWindow window;
    LogWindowDialog *dialog = window.dialog();
    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("first"));
    // findChild() is used because textBrowser() would create the very widget that must not exist
    // yet.
    QVERIFY(!dialog->findChild<QTextBrowser *>());
    dialog->show();
    QTextBrowser *view = dialog->findChild<QTextBrowser *>();
    QVERIFY(view);
    QCOMPARE(view->toPlainText(), QStringLiteral("first"));
    dialog->hide();
    window.outputMessage(QtWarningMsg, LogContext(), QStringLiteral("second"));
    window.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("third"));
    // logText() already counts the lines that are still waiting, before the view is shown again.
    QCOMPARE(dialog->logText(), QStringLiteral("first\nWarning: second\nthird"));
    dialog->show();
    QCOMPARE(view->toPlainText(), QStringLiteral("first\nWarning: second\nthird"));
}

// Turning the echo off silences standard error alone; the line still reaches the view.
void TestLogWindow::withoutEcho() {
    HandlerScope scope;
    scope.dialog()->setEchoToStderr(false);
    QueuedStderrCapture err;
    qInfo() << "quiet";
    QCOMPARE(takeStderr(err), QByteArray());
    QCOMPARE(scope.text(), QStringLiteral("quiet"));
}

void TestLogWindow::keepsTheNewestLines() {
    LogWindowDialog dialog;
    dialog.setEchoToStderr(false);
    for (int i = 0; i < RunLog::keptLines + 10; ++i)
        dialog.outputMessage(QtInfoMsg, LogContext(), QStringLiteral("line %1").arg(i));
    QTextBrowser *view = dialog.textBrowser();
    QVERIFY(view);
    QCOMPARE(view->document()->blockCount(), RunLog::keptLines);
    QVERIFY(view->toPlainText().startsWith(QStringLiteral("line 10\n")));
}

// Child mode: a fatal message logged through the handler, on the GUI thread or a worker.
static int fatalChild(int argc, char **argv) {
    // The abort is expected, so no core file should be left behind.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QApplication app(argc, argv);
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(forwardToLogWindow);
    if (qstrcmp(argv[2], "gui") == 0)
        qFatal("gave up");
    // The GUI thread sits in wait() and handles no events, so the worker's message must get out
    // without its help.
    std::unique_ptr<QThread> worker(QThread::create([] { qFatal("gave up"); }));
    worker->start();
    worker->wait();
    QCoreApplication::processEvents();
    // Back to Qt's own handler, so that "still running" reaches standard error whatever state the
    // log window is in.
    qInstallMessageHandler(nullptr);
    qWarning("still running");
    return 0;
}

int main(int argc, char **argv) {
    // Decided before QtTest sees the arguments, which it would not know. fatalChild() reads
    // argv[2], hence the check for more than two.
    if (argc > 2 && qstrcmp(argv[1], "--fatal") == 0)
        return fatalChild(argc, argv);
    QApplication app(argc, argv);
    TestLogWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logwindow.moc"
