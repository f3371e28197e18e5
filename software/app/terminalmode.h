#pragma once

// True when the command line asks for the terminal face (--cli).
bool terminalModeRequested(int argc, char **argv);

// The terminal face as a whole program, without a display: a console-only application
// object, the command line, the start-up steps shared with the window, the run, and the
// end once the worker has ended. Returns the exit status.
int runTerminalMode(int argc, char **argv);
