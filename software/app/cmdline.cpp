#include "app/cmdline.h"

#include "app/startup.h"
#include "app/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

void setApplicationIdentity() {
    QCoreApplication::setApplicationName(QStringLiteral("kelvane-upgrade"));
    QCoreApplication::setApplicationVersion(toolVersion());
}

void answerHelpOrVersion(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Help and version are answered here; everything else is judged by the real parse
    // later, once the toolkit has taken its own arguments (-platform, -display, ...).
    QCommandLineParser probe;
    const QCommandLineOption help = probe.addHelpOption();
    const QCommandLineOption version = probe.addVersionOption();
    probe.addOptions(
        {QCommandLineOption(QStringList{QStringLiteral("s"), QStringLiteral("use-simulator")}),
         QCommandLineOption(QStringList{QStringLiteral("S"), QStringLiteral("no-use-simulator")}),
         QCommandLineOption(QStringList{QStringLiteral("l"), QStringLiteral("use-log-window")})});
    probe.parse(arguments);
    // Without a display the toolkit would abort before the real parse: an unknown option
    // is refused here instead, with the same message and status. With a display, or a
    // platform named, the toolkit's own arguments may be there, so the real parse judges.
    const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY") &&
                           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
                           !arguments.contains(QStringLiteral("-platform"));
    const bool refuse = noDisplay && !probe.unknownOptionNames().isEmpty();
    if (!refuse && !probe.isSet(help) && !probe.isSet(version) &&
        !probe.isSet(QStringLiteral("help-all")))
        return;
    QCoreApplication console(argc, argv);
    parseCommandLine(console); // prints the answer or the refusal and ends the process
}
