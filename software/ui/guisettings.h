#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <optional>

// One entry of "labels": a text of the window or a message template.
struct LabelSettings {
    QString id;
    int x = -1;
    int y = -1;
    int size = -1;
    QString font;
    QString text;
    bool create = true;
    bool white = true;
};

// One entry of "circles": a ring drawn over the background.
struct CircleSettings {
    QString name;
    int x = 0; // centre
    int y = 0;
    int radius = 0;
    int pen_width = 0;
    QColor color; // invalid unless the file gives a colour that parses
};

// The parsed settings file: every text of the window with its position.
class GuiSettings {
public:
    GuiSettings() = default;
    // Reads the file with readTextFile, so a file that cannot be opened raises
    // FileOpenError; a text that is not JSON gives empty lists.
    explicit GuiSettings(const QString &path);

    static GuiSettings fromText(const QString &text);

    // First entry with exactly this id; none (and a warning) when there is none.
    std::optional<LabelSettings> findLabel(const QString &id) const;
    // Text of findLabel(id); empty when there is none.
    QString labelText(const QString &id) const;
    // Text of the entry with this id, or fallback when there is none or it is empty (an
    // older settings file without the entry keeps working, without a warning).
    QString textOr(const QString &id, const QString &fallback) const;

    QList<CircleSettings> circles;
    QList<LabelSettings> labels;
};

// The process-wide settings: empty until start-up assigns the file's contents, read-only
// afterwards.
GuiSettings &guiSettings();
