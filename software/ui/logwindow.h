#pragma once

#include <QByteArray>
#include <QDialog>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QMainWindow;
class QTextBrowser;

// A copy of a QMessageLogContext that can travel through a queued signal. A null file or
// function stays null (written as "(null)" on standard error).
struct LogContext {
    LogContext() = default;
    explicit LogContext(const QMessageLogContext &context);

    QByteArray file;
    QByteArray function;
    QByteArray category;
    int line = 0;
};

Q_DECLARE_METATYPE(QtMsgType)
Q_DECLARE_METATYPE(LogContext)

// The standard-error form of a message, e.g. "Info: text ((null):0, (null))\n"; empty for
// an unknown type.
QByteArray stderrLine(QtMsgType type, const LogContext &context, const QString &msg);

class LogWindowDialog : public QDialog {
    Q_OBJECT

public:
    LogWindowDialog();

    Q_SLOT void outputMessage(QtMsgType type, const LogContext &context, const QString &msg);

    // Whether outputMessage also writes the standard-error form (true unless set).
    void setEchoToStderr(bool echo) { echoToStderr = echo; }
    // The text view, made (with the buttons) if it is not there yet, holding every message
    // so far.
    QTextBrowser *textBrowser();
    void setVisible(bool visible) override;

    // What save and copy give: the run log's time-stamped lines since the last "clear",
    // or the view's text when the process keeps no run log.
    QString logText() const;

protected:
    Q_SLOT void save();
    Q_SLOT void copyToClipboard();

    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createWidgets();
    void showPending();

    // Paragraphs kept while the dialog is hidden or not built; the oldest go beyond this.
    static constexpr int pendingLimit = 20000;

    QTextBrowser *textView = nullptr;
    QStringList pending;
    bool echoToStderr = true;
    int clearedAtLine = 0;
};

// The dialog's place: top-left corner at wanted, moved (and shrunk if need be) so that it
// lies wholly inside available.
QRect placeOnScreen(const QRect &wanted, const QRect &available);

// Relays messages from any thread to its dialog on the GUI thread.
class LogWindow : public QObject {
    Q_OBJECT

public:
    explicit LogWindow(QObject *parent = nullptr);
    ~LogWindow() override;

    LogWindowDialog *dialog() const { return logDialog; }

signals:
    void sendMessage(QtMsgType type, const LogContext &context, const QString &msg);

public slots:
    void outputMessage(QtMsgType type, const LogContext &context, const QString &msg);
    // Hides a visible dialog; shows a hidden one with its top-left corner on the last
    // column and first row of mainWindow's client area (just shown when it is null).
    void toggle_visibility(QMainWindow *mainWindow);

private:
    LogWindowDialog *logDialog;
};

// The log object that forwardToLogWindow feeds; null until start-up creates it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern QPointer<LogWindow> logWindow;

// Message handler: hands every message to logWindow (dropped while it is null). A fatal
// message that cannot be shown before the process ends is written to standard error here.
void forwardToLogWindow(QtMsgType type, const QMessageLogContext &context, const QString &msg);
