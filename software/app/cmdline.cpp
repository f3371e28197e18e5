#include "cmdline.h"

#include "startup.h"
#include "version.h"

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
    // Only these two options here: everything else is judged by the real parse later,
    // once the toolkit has taken its own arguments (-platform, -display, ...).
    QCommandLineParser probe;
    const QCommandLineOption help = probe.addHelpOption();
    const QCommandLineOption version = probe.addVersionOption();
    probe.parse(arguments);
    if (!probe.isSet(help) && !probe.isSet(version) && !probe.isSet(QStringLiteral("help-all")))
        return;
    QCoreApplication console(argc, argv);
    parseCommandLine(console); // prints the answer and ends the process
}
