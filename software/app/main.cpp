#include "app/cmdline.h"
#include "app/desktop.h"
#include "app/lifecycle.h"
#include "app/logsink.h"
#include "app/startup.h"
#include "app/terminalmode.h"
#include "ui/standarderror.h"

#include <QApplication>

int main(int argc, char **argv) {
    // Widgets only: without this Qt's X platform plugin loads the OpenGL driver stack
    // (with Mesa's software renderer some 50 MB resident and a third of the start-up).
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    setApplicationIdentity();
    // The terminal face needs no display: chosen before any window object exists.
    if (terminalModeRequested(argc, argv))
        return runTerminalMode(argc, argv);
    answerHelpOrVersion(argc, argv);
    // The window's start; a terminal mode would skip these two.
    if (!checkDisplay(argc, argv))
        return 1;
    // From the first message on, standard error is written by its own thread.
    routeLogMessages(LogRoute::DefaultOutputOnly);
    keepSilentSessionBusAway();
    int exitCode = 0;
    {
        // The device work starts while the toolkit loads and waits for its turn in setup.
        // Arguments that do not parse here (the toolkit's own options among them) leave it
        // to setup.
        DevicePreparation preparation;
        bool parsed = false;
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        const bool useSimulator = simulatorRequested(arguments, &parsed);
        if (parsed)
            preparation.begin(useSimulator);
        QApplication app(argc, argv);
        exitCode = setup(preparation) ? shutdown(QApplication::exec()) : alreadyRunningExitStatus;
    }
    // What is still queued for standard error goes out, if it can; from here on messages are
    // written at once.
    standardError::flush(2000);
    qInstallMessageHandler(nullptr);
    return exitCode;
}
