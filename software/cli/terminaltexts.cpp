#include "cli/terminaltexts.h"

#include "present/viewtexts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QHash<QString, QString> settingsEntries(const QByteArray &json) {
    QHash<QString, QString> entries;
    // Qt's reader keeps raw line feeds inside strings, as the program's own file has them.
    const QJsonArray labels =
        QJsonDocument::fromJson(json).object().value(QLatin1String("labels")).toArray();
    for (const QJsonValue &value : labels) {
        const QJsonObject label = value.toObject();
        const QString id = label.value(QLatin1String("id")).toString();
        if (!id.isEmpty() && !entries.contains(id))
            entries.insert(id, label.value(QLatin1String("text")).toString());
    }
    return entries;
}

QString progressCaption(const QHash<QString, QString> &entries, const QString &caption, int percent,
                        int secondsLeft) {
    QString withPercent = QStringLiteral("%1 %2 %").arg(caption).arg(percent, 3);
    if (secondsLeft < 0)
        return withPercent;
    const bool minutes = secondsLeft >= 60;
    const QString format = ViewTexts::plain(entries.value(
        minutes ? QStringLiteral("progress_minutesLeft") : QStringLiteral("progress_secondsLeft")));
    if (format.isEmpty())
        return withPercent;
    return format.arg(withPercent).arg(minutes ? (secondsLeft + 59) / 60 : secondsLeft);
}
