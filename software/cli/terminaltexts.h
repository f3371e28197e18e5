#pragma once

#include "control/moment.h"
#include "present/viewtexts.h"
#include "view/statusview.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// The settings file's text entries, id -> text, read with Qt's JSON reader alone (the
// window's settings reader lives in ui, which the terminal face never links). Empty when
// the text is not a settings file.
QHash<QString, QString> settingsEntries(const QByteArray &json);

// The caption of the progress line: the bar's caption with its percentage and the time left,
// said as the window's bar says it ("Upgrading firmware · about 20 s left").
// secondsLeft < 0: no time known yet.
QString progressCaption(const QHash<QString, QString> &entries, const QString &caption, int percent,
                        int secondsLeft);

// The view texts as the terminal says them. The window's texts speak of its button, of the
// steps 1 to 4 drawn beside it and of the window itself; a terminal has none of these, and a
// run that has ended finds no device by itself. Those texts are the terminal's own, the
// rest are the window's.
class TerminalTexts {
public:
    // check: the run only reads and reports (--check).
    TerminalTexts(const QHash<QString, QString> &entries, bool check);

    // The view of moment as the terminal shows it.
    StatusView view(const Moment &moment) const;
    QString text(TextId id) const { return texts.text(id); }

    // Each text the terminal says in its own words, with its words.
    static QList<QPair<TextId, QString>> ownWords();

    // The result when the wait ended while the device's identity was still being read.
    static QString readNotAnswered(int waitSeconds);

private:
    const ViewTexts texts;
    const bool check;
};
