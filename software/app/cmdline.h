#pragma once

#include <QStringList>
#include <functional>

// Sets the program's name and version for the command line, the log and the desktop.
void setApplicationIdentity();

// With --help, -h, -?, --help-all, --version or -v among the arguments: prints the answer
// through the program's own command-line parser on a console-only application object, so
// no display is needed, and ends the process with status 0 (with status 1 when another
// argument is wrong). Without a display, an unknown option is refused the same way, with
// status 1, before the toolkit would abort. Otherwise returns at once.
void answerHelpOrVersion(int argc, char **argv);

// Whether the toolkit finds a screen to show the window on: a platform named by -platform or
// QT_QPA_PLATFORM that needs no display (offscreen, minimal, vnc, ...), or else an X display
// (DISPLAY) or a Wayland one (WAYLAND_DISPLAY). environment gives a variable's value.
bool displayAvailable(const QStringList &arguments,
                      const std::function<QByteArray(const char *)> &environment);
// For the window's start (a terminal mode would skip it): without a display, one line on
// standard error and false, where the toolkit would abort.
bool checkDisplay(int argc, char **argv);
