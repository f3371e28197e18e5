#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The settings file's text entries, id -> text, read with Qt's JSON reader alone (the
// window's settings reader lives in ui, which the terminal face never links). Empty when
// the text is not a settings file.
QHash<QString, QString> settingsEntries(const QByteArray &json);

// The caption of the progress line: the bar's caption with the time left, as the window's
// bar says it ("Upgrading firmware · about 20 s left"), with its percentage.
// secondsLeft < 0: no time known yet.
QString progressCaption(const QHash<QString, QString> &entries, const QString &caption, int percent,
                        int secondsLeft);
