#pragma once

#include <QJsonObject>
#include <QString>

// Where the terminal face prints. It owns the process's standard output: the file behind
// it is moved to a descriptor of its own, and descriptor 1 goes to standard error (with -l)
// or nowhere, so that no other part's stray print mixes into what a script parses. A
// reader that went away (EPIPE) ends the printing, never the program or its write. Texts are
// printed with their control characters made visible (line feeds kept, except in the
// progress line); the JSON is printed as the JSON writer escapes it.
class TerminalOutput {
public:
    // Takes descriptor 1 over; traceToStderr: what others print there goes to standard error.
    static TerminalOutput claimStandardOutput(bool traceToStderr);
    // Prints to fd as it is (tests).
    explicit TerminalOutput(int fd, bool terminal);

    bool terminal() const { return isTerminal; }

    // A whole line; a progress line being redrawn is ended first.
    void line(const QString &text);
    // On a terminal, the one line redrawn in place; elsewhere a line of its own.
    void progress(const QString &text);
    // Ends the redrawn line, leaving its last state on screen.
    void endProgress();
    // A question, on the line where the answer is typed.
    void prompt(const QString &text);
    // One JSON object on a line of its own.
    void json(const QJsonObject &object);
    // A notice for the person at the terminal, on standard error.
    static void notice(const QString &text);

private:
    void put(const QByteArray &bytes);

    int fd = -1;
    bool isTerminal = false;
    bool progressOpen = false;
    bool gone = false; // the reader went away
};
