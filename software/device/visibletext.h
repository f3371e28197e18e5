#pragma once

#include <QByteArray>
#include <QString>

// Text from outside (a device's fields, a helper's output) is data: shown, never obeyed by
// the terminal or the log window it reaches.
enum class LineEnds {
    Show, // a line feed becomes \n too: the text stays on one line
    Keep, // a line feed stays a line end (log messages span lines)
};

// The text with every character that a terminal could take as a command written out as an
// escape: C0 controls and DEL as \xHH (tab, line feed and carriage return as \t, \n, \r),
// C1 controls, unpaired surrogates and U+FFFE/U+FFFF as \uHHHH. Everything else, other
// scripts and symbols included, is returned unchanged.
//
// A backslash stays a backslash. The result is for people to read, never decoded back, and
// log messages arrive with the toolkit's own escapes (\" and \\ in quoted values) that must
// not be doubled; so a literal "\x1B" typed by a device reads like an escaped ESC, which is
// harmless. The result holds no control character, so a second pass changes nothing.
QString visibleText(const QString &text, LineEnds lineEnds = LineEnds::Show);

// The same for UTF-8 bytes, where a byte that is not part of a valid sequence becomes \xHH
// (\x80 to \xFF, which no escaped character uses) instead of U+FFFD, so that what a helper
// really printed can be read.
QString visibleText(const QByteArray &utf8, LineEnds lineEnds = LineEnds::Show);
