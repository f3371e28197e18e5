#pragma once

// Sets the program's name and version for the command line, the log and the desktop.
void setApplicationIdentity();

// With --help, -h, -?, --help-all, --version or -v among the arguments: prints the answer
// through the program's own command-line parser on a console-only application object, so
// no display is needed, and ends the process with status 0 (with status 1 when another
// argument is wrong). Without a display, an unknown option is refused the same way, with
// status 1, before the toolkit would abort. Otherwise returns at once.
void answerHelpOrVersion(int argc, char **argv);
