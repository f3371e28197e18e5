#include "app/cmdline.h"
#include "app/desktop.h"
#include "app/lifecycle.h"
#include "app/logsink.h"
#include "app/startup.h"
#include "app/terminalmode.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/pixmappreload.h"
#include "ui/standarderror.h"

#include <QApplication>
#include <memory>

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
    // The font configuration is read on a thread of its own while the toolkit connects to
    // the display, so registering the fonts in setup finds it ready instead of waiting.
    beginFontConfiguration();
    {
        QApplication app(argc, argv);
        // Work that setup and the window would otherwise do on this thread starts here on
        // others, in the order it is needed: the brand faces' registration, the decoding of
        // the window's picture (its style sheet's), the device work. With arguments that do
        // not parse, setup reports them and ends the process: no such thread may be running
        // then, so none starts.
        DevicePreparation preparation;
        std::unique_ptr<FontRegistrationAhead> fonts;
        std::unique_ptr<PixmapPreload> background;
        bool parsed = false;
        const bool useSimulator = simulatorRequested(QCoreApplication::arguments(), &parsed);
        if (parsed) {
            fonts = std::make_unique<FontRegistrationAhead>();
            background = std::make_unique<PixmapPreload>(windowBackgroundPath);
            preparation.begin(useSimulator);
        }
        if (setup(preparation, background.get())) {
            const int loopExit = QApplication::exec();
            // Ended before the device work: its lines and the window's are written first.
            preparation.complete(DevicePreparation::Then::RunIsEnding);
            exitCode = shutdown(loopExit);
        } else {
            exitCode = alreadyRunningExitStatus;
        }
    }
    // What is still queued for standard error goes out, if it can; from here on messages are
    // written at once.
    standardError::flush(2000);
    qInstallMessageHandler(nullptr);
    return exitCode;
}
