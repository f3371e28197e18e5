#include "app/cmdline.h"

#include "app/startup.h"
#include "app/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace {

// The parser prints the help and ends the process itself; this line follows it from there.
void printGuideLine() {
    std::fputs("\nUser guide: press F1 in the window, or open " KELVANE_GUIDE_PATH "\n", stdout);
}

QStringList argumentList(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

void setApplicationIdentity() {
    QCoreApplication::setApplicationName(QStringLiteral("kelvane-upgrade"));
    QCoreApplication::setApplicationVersion(toolVersion());
}

void answerHelpOrVersion(int argc, char **argv) {
    const QStringList arguments = argumentList(argc, argv);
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
    const bool noDisplay =
        !displayAvailable(arguments, [](const char *name) { return qgetenv(name); });
    const bool refuse = noDisplay && !probe.unknownOptionNames().isEmpty();
    if (!refuse && !probe.isSet(help) && !probe.isSet(version) &&
        !probe.isSet(QStringLiteral("help-all")))
        return;
    if (!refuse && probe.unknownOptionNames().isEmpty() && !probe.isSet(version))
        std::atexit(printGuideLine);
    QCoreApplication console(argc, argv);
    parseCommandLine(console); // prints the answer or the refusal and ends the process
}

bool displayAvailable(const QStringList &arguments,
                      const std::function<QByteArray(const char *)> &environment) {
    // The toolkit's own -platform argument (also written --platform) wins over the variable.
    QString platforms = QString::fromLocal8Bit(environment("QT_QPA_PLATFORM"));
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("-platform") ||
            arguments.at(i) == QLatin1String("--platform"))
            platforms = arguments.at(i + 1);
    }
    const bool x11 = !environment("DISPLAY").isEmpty();
    const bool wayland = !environment("WAYLAND_DISPLAY").isEmpty();
    if (platforms.isEmpty())
        return x11 || wayland;
    // A list tried in order ("wayland;xcb"): one that can start is enough.
    for (const QString &entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        if (name == QLatin1String("xcb")                ? x11
            : name.startsWith(QLatin1String("wayland")) ? wayland
                                                        : true)
            return true;
    }
    return false;
}

bool checkDisplay(int argc, char **argv) {
    if (displayAvailable(argumentList(argc, argv), [](const char *name) { return qgetenv(name); }))
        return true;
    std::fprintf(stderr, "kelvane-upgrade: no display to show the window on (neither DISPLAY "
                         "nor WAYLAND_DISPLAY is set); start it in a desktop session\n");
    std::fflush(stderr);
    return false;
}
