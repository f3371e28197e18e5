/*
 * Turns the terminal face's command line into a CliOptions value and builds its help text.
 * terminalFaceRequested scans the raw strings without a parser, so it can choose the face before
 * an application object exists. parseCliOptions then stops at the first outcome that settles the
 * action: parse error, help, version, bad usage; otherwise the action stays Run. It prints nothing
 * and leaves output and exit status to the caller. Parsing and help build the same Parser, so both
 * work from one set of options.
 */
#include "cli/clioptions.h"

#include "cli/exitstatus.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

// Inclusive limit: --wait 86400 is accepted, 86401 is refused.
const int longestWaitSeconds = 24 * 3600;

// The options are members with initialisers, so they are complete when the constructor body
// registers them. The same objects serve later as keys for isSet() and value(), which avoids
// repeating option names.
struct Parser {
    QCommandLineParser parser;
    const QCommandLineOption cli{QStringLiteral("cli"),
                                 QStringLiteral("Run in the terminal, without a window.")};
    const QCommandLineOption simulator{
        QStringList{QStringLiteral("s"), QStringLiteral("use-simulator")},
        QStringLiteral("Use simulated device interaction.")};
    const QCommandLineOption noSimulator{
        QStringList{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
        QStringLiteral("Disable use of simulated device interaction.")};
    const QCommandLineOption log{QStringList{QStringLiteral("l"), QStringLiteral("use-log-window")},
                                 QStringLiteral("Write every log line to standard error too.")};
    const QCommandLineOption yes{QStringList{QStringLiteral("y"), QStringLiteral("yes")},
                                 QStringLiteral("Write without asking for confirmation.")};
    const QCommandLineOption force{
        QStringLiteral("force"),
        QStringLiteral("Write even when the device already holds the tool's firmware.")};
    const QCommandLineOption check{
        QStringLiteral("check"),
        QStringLiteral("Read the device and report, never write: a device with the tool's "
                       "firmware is read back and compared.")};
    // The default is text that value() returns when the option is absent, so it passes through the
    // same number and range check as a typed value.
    const QCommandLineOption wait{
        QStringLiteral("wait"),
        QStringLiteral("Look for a device and read it for at most <seconds> (default 120)."),
        QStringLiteral("seconds"), QStringLiteral("120")};
    const QCommandLineOption json{
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object per line (events device, view, question, "
                       "progress, message, outcome) instead of text.")};
    const QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Print this help, with the exit statuses.")};
    const QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Print the version.")};

    Parser() {
        parser.setApplicationDescription(
            QStringLiteral("Upgrades the firmware of a Kelvane Flux-8 Linkwave from a terminal: "
                           "waits for the device in boot-loader mode, asks before it writes "
                           "(unless --yes), writes, reads back and compares."));
        parser.addOptions(
            {cli, simulator, noSimulator, log, yes, force, check, wait, json, help, version});
    }
};

} // namespace

// Starts at 1 to skip the program name and matches whole arguments only: "-s --cli" gives true,
// "-- --cli" gives false.
bool terminalFaceRequested(const QStringList &arguments) {
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--"))
            return false;
        if (arguments.at(i) == QLatin1String("--cli"))
            return true;
    }
    return false;
}

CliOptions parseCliOptions(const QStringList &arguments) {
    Parser p;
    CliOptions options;
    // parse() reports an error through its result, where process() would end the program itself.
    // An unknown option therefore yields Usage even beside --help.
    if (!p.parser.parse(arguments)) {
        options.action = CliOptions::Action::Usage;
        options.error = p.parser.errorText();
        return options;
    }
    // Comes before the value checks, so "--help --wait abc" still gives help; with --version as
    // well, help wins.
    if (p.parser.isSet(p.help)) {
        options.action = CliOptions::Action::Help;
        return options;
    }
    if (p.parser.isSet(p.version)) {
        options.action = CliOptions::Action::Version;
        return options;
    }
    const auto usage = [&options](const QString &why) {
        options.action = CliOptions::Action::Usage;
        options.error = why;
        return options;
    };
    if (!p.parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("Unexpected argument: %1")
                         .arg(p.parser.positionalArguments().constFirst()));
    // toInt() clears number for "1.5", "abc" or a value too large for int, so none of these passes
    // as 0; a real 0 is valid.
    bool number = false;
    const int wait = p.parser.value(p.wait).toInt(&number);
    if (!number || wait < 0 || wait > longestWaitSeconds)
        return usage(QStringLiteral("--wait takes whole seconds from 0 to %1, not \"%2\"")
                         .arg(longestWaitSeconds)
                         .arg(p.parser.value(p.wait)));
    if (p.parser.isSet(p.check) && p.parser.isSet(p.force))
        return usage(QStringLiteral("--check never writes; it cannot go with --force"));
    // -S wins whatever the order: both "-s -S" and "-S -s" leave the simulator off.
    options.useSimulator = p.parser.isSet(p.simulator) && !p.parser.isSet(p.noSimulator);
    options.logToStderr = p.parser.isSet(p.log);
    options.yes = p.parser.isSet(p.yes);
    options.force = p.parser.isSet(p.force);
    options.check = p.parser.isSet(p.check);
    options.json = p.parser.isSet(p.json);
    options.waitSeconds = wait;
    return options;
}

QString cliHelpText() {
    Parser p;
    QString text = p.parser.helpText();
    // The generated usage line does not show that --cli is needed to get here, so it is inserted.
    text.replace(QCoreApplication::applicationName() + QStringLiteral(" [options]"),
                 QCoreApplication::applicationName() + QStringLiteral(" --cli [options]"));
    text += QStringLiteral("\nExit status:\n");
    // The width of 3 right-aligns the statuses, keeping one- and two-digit numbers in one column.
    for (const auto &row : exitStatusTable())
        text += QStringLiteral("  %1  %2\n").arg(row.first, 3).arg(row.second);
    return text;
}
