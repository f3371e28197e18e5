#pragma once

#include <QString>
#include <QStringList>

// What the terminal face was asked to do.
struct CliOptions {
    bool useSimulator = false; // -s (-S switches it off again)
    bool logToStderr = false;  // -l: every log line on standard error as well
    bool yes = false;          // write without asking
    bool force = false;        // write even a device that holds the tool's firmware
    bool check = false;        // read and report, never write
    bool json = false;         // one JSON object per line
    int waitSeconds = 120;     // how long to look for a device

    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    QString error; // why the command line is wrong (Action::Usage)
};

// True when the arguments ask for the terminal face (--cli among them, before any "--").
bool terminalFaceRequested(const QStringList &arguments);

// Parses the terminal face's command line (arguments[0] is the program).
CliOptions parseCliOptions(const QStringList &arguments);

// The text of --cli --help: the options and the exit statuses.
QString cliHelpText();
