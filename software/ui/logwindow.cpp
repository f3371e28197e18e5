#include "ui/logwindow.h"

#include "ui/runlog.h"
#include "ui/standarderror.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextStream>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>

// Start-up makes it; the message handler reaches it from every thread.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
QPointer<LogWindow> logWindow;

LogContext::LogContext(const QMessageLogContext &context)
    : file(context.file)
    , function(context.function)
    , category(context.category)
    , line(context.line) {}

namespace {

const char *nullable(const QByteArray &text) {
    return text.isNull() ? "(null)" : text.constData();
}

// Through standard error's own thread; a fatal message is the last word, written at once.
void writeStderr(const QByteArray &line, QtMsgType type) {
    if (type == QtFatalMsg)
        standardError::writeNow(line);
    else
        standardError::write(line);
}

// One plain paragraph: markup in a message is shown, and saved, exactly as it was logged.
void appendPlainParagraph(QTextBrowser *view, const QString &text) {
    QScrollBar *bar = view->verticalScrollBar();
    const bool followEnd = bar->value() == bar->maximum();
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    if (!view->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (followEnd)
        bar->setValue(bar->maximum());
}

} // namespace

QByteArray stderrLine(QtMsgType type, const LogContext &context, const QString &msg) {
    const char *prefix = nullptr;
    switch (type) {
    case QtDebugMsg:
        prefix = "Debug";
        break;
    case QtInfoMsg:
        prefix = "Info";
        break;
    case QtWarningMsg:
        prefix = "Warning";
        break;
    case QtCriticalMsg:
        prefix = "Critical";
        break;
    case QtFatalMsg:
        prefix = "Fatal";
        break;
    }
    if (!prefix)
        return QByteArray();
    QByteArray line(prefix);
    line += ": ";
    line += msg.toLocal8Bit();
    line += " (";
    line += nullable(context.file);
    line += ':';
    line += QByteArray::number(static_cast<uint>(context.line));
    line += ", ";
    line += nullable(context.function);
    line += ")\n";
    return line;
}

LogWindowDialog::LogWindowDialog() {
    // The widgets come when the dialog is first shown or its view is asked for: start-up
    // and a hidden log window pay for none of them.
    resize(600, 400);
    hide();
}

QTextBrowser *LogWindowDialog::textBrowser() {
    if (!textView)
        createWidgets();
    showPending();
    return textView;
}

void LogWindowDialog::setVisible(bool visible) {
    if (visible)
        textBrowser();
    QDialog::setVisible(visible);
}

void LogWindowDialog::createWidgets() {
    textView = new QTextBrowser(this);
    auto *clearButton = new QPushButton(tr("clear"), this);
    auto *saveButton = new QPushButton(tr("save output"), this);
    auto *hideButton = new QPushButton(tr("hide log"), this);
    auto *copyButton = new QPushButton(tr("copy to clipboard"), this);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(10);
    buttons->addWidget(clearButton);
    buttons->addWidget(saveButton);
    buttons->addWidget(copyButton);
    buttons->addWidget(hideButton);
    // No button is pressed by Enter, least of all "clear".
    for (QPushButton *b : {clearButton, saveButton, hideButton, copyButton}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(textView);
    layout->addLayout(buttons);
    // The newest lines only: a long run must not grow without end (the run log has all).
    textView->document()->setMaximumBlockCount(RunLog::keptLines);

    connect(clearButton, &QPushButton::clicked, textView, &QTextBrowser::clear);
    connect(clearButton, &QPushButton::clicked, this, [this] {
        pending.clear();
        if (RunLog *log = runLog())
            clearedAtLine = log->lineCount();
    });
    connect(copyButton, &QPushButton::clicked, this, &LogWindowDialog::copyToClipboard);
    connect(saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hideButton, &QPushButton::clicked, this, &LogWindowDialog::hide);
}

// The paragraphs that came while nobody could see them, in one insertion.
void LogWindowDialog::showPending() {
    if (pending.isEmpty())
        return;
    appendPlainParagraph(textView, pending.join(QLatin1Char('\n')));
    pending.clear();
}

void LogWindowDialog::outputMessage(QtMsgType type, const LogContext &context, const QString &msg) {
    QString text;
    switch (type) {
    case QtDebugMsg:
        text = tr("Debug: %1").arg(msg);
        break;
    case QtInfoMsg:
        text = tr("%1").arg(msg);
        break;
    case QtWarningMsg:
        text = tr("Warning: %1").arg(msg);
        break;
    case QtCriticalMsg:
        text = tr("CRITICAL: %1").arg(msg);
        break;
    case QtFatalMsg:
        text = tr("FATAL: %1").arg(msg);
        break;
    default:
        return;
    }
    // Quoted tool output shows as the lines it has; markup shows as written.
    const QString paragraph = logLines(text).join(QLatin1Char('\n'));
    if (textView && isVisible()) {
        appendPlainParagraph(textView, paragraph);
    } else {
        // Laid out when shown: a hidden view would lay out, and announce, every line.
        pending.append(paragraph);
        if (pending.size() > pendingLimit)
            pending.removeFirst();
    }
    if (echoToStderr)
        writeStderr(stderrLine(type, context, msg), type);
    if (type == QtFatalMsg)
        std::abort();
}

void LogWindowDialog::save() {
    const QString fileName = QFileDialog::getSaveFileName(
        this, tr("Save Log Output"), QStringLiteral("%1/logfile.txt").arg(QDir::homePath()),
        tr("Text Files (*.txt);;All Files (*)"));
    if (fileName.isEmpty())
        return;
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QMessageBox::warning(this, tr("Error"),
                             tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The "
                                "log output could <b>not</b> be saved!</nobr>")
                                 .arg(fileName),
                             QMessageBox::Ok);
        return;
    }
    QTextStream out(&file);
    out << logText();
    out.flush();
    if (out.status() != QTextStream::Ok || file.error() != QFileDevice::NoError)
        qWarning() << "Writing the log output failed:" << fileName << file.errorString();
    file.close();
}

QString LogWindowDialog::logText() const {
    if (RunLog *log = runLog())
        return log->text(clearedAtLine);
    QStringList parts;
    if (textView && !textView->document()->isEmpty())
        parts.append(textView->toPlainText());
    parts.append(pending);
    return parts.join(QLatin1Char('\n'));
}

void LogWindowDialog::copyToClipboard() {
    QGuiApplication::clipboard()->setText(logText());
}

void LogWindowDialog::keyPressEvent(QKeyEvent *event) {
    // Escape must not close the dialog, nor Enter press a button.
    event->ignore();
}

void LogWindowDialog::closeEvent(QCloseEvent *event) {
    // Closing from the title bar only hides; the contents are kept.
    event->accept();
}

LogWindow::LogWindow(QObject *parent)
    : QObject(parent)
    , logDialog(new LogWindowDialog) {
    qRegisterMetaType<QtMsgType>("QtMsgType");
    qRegisterMetaType<LogContext>("LogContext");
    connect(this, &LogWindow::sendMessage, logDialog, &LogWindowDialog::outputMessage);
}

LogWindow::~LogWindow() {
    delete logDialog;
}

void LogWindow::outputMessage(QtMsgType type, const LogContext &context, const QString &msg) {
    emit sendMessage(type, context, msg);
}

void LogWindow::toggle_visibility(QMainWindow *mainWindow) {
    if (logDialog->isVisible()) {
        logDialog->hide();
        return;
    }
    logDialog->show();
    if (mainWindow) {
        const QRect client = mainWindow->geometry();
        const QRect wanted(client.right(), client.top(), logDialog->width(), logDialog->height());
        const QWindow *handle = mainWindow->windowHandle();
        const QScreen *screen = handle ? handle->screen() : QGuiApplication::primaryScreen();
        // The window manager's frame must fit too.
        const QRect frame = logDialog->frameGeometry();
        const QRect inner = logDialog->geometry();
        const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(),
                               frame.right() - inner.right(), frame.bottom() - inner.bottom());
        logDialog->setGeometry(
            screen ? placeOnScreen(wanted, screen->availableGeometry().marginsRemoved(margins))
                   : wanted);
    }
}

QRect placeOnScreen(const QRect &wanted, const QRect &available) {
    if (!available.isValid())
        return wanted;
    QRect placed(wanted.topLeft(), wanted.size().boundedTo(available.size()));
    if (placed.right() > available.right())
        placed.moveRight(available.right());
    if (placed.bottom() > available.bottom())
        placed.moveBottom(available.bottom());
    if (placed.left() < available.left())
        placed.moveLeft(available.left());
    if (placed.top() < available.top())
        placed.moveTop(available.top());
    return placed;
}

void forwardToLogWindow(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
    const LogContext copy(context);
    LogWindow *target = logWindow.data();
    // Off the dialog's thread the message is queued, and a fatal one ends the process
    // before the queue runs: write that one here so the last word of a crash survives.
    const bool shownNow = target && QThread::currentThread() == target->dialog()->thread();
    if (type == QtFatalMsg && !shownNow)
        writeStderr(stderrLine(type, copy, msg), type);
    if (target)
        emit target->sendMessage(type, copy, msg);
}
