/*
 * Turns the JSON text of the settings into circles and labels, and finds labels by id. Small
 * converters give a neutral value for anything of the wrong type, so bad input yields emptier
 * settings rather than an error. Lookups go through the labels in file order, so the first of a
 * repeated id wins. guiSettings() hands out one shared object, which starts default-constructed
 * and holds a file's content only once that is assigned to it.
 */
#include "ui/guisettings.h"

#include "ui/textfile.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace {

// Whole numbers only; fractions, other types and numbers beyond 32 bits give 0.
int toInt(const QJsonValue &value) {
    // A missing key arrives as an undefined value and ends here too.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 3.0 counts as whole and gives 3; 3.5 and 3000000000 give 0. The range is tested before the
    // cast, which is undefined for a double that does not fit an int.
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

// Only a JSON true gives true; the string "true" and the number 1 do not.
bool toBool(const QJsonValue &value) {
    return value.toBool(false);
}

QString toText(const QJsonValue &value) {
    return value.isString() ? value.toString() : QString();
}

QColor toColor(const QJsonValue &value) {
    QColor color;
    const QString name = toText(value);
    if (QColor::isValidColor(name))
        color.setNamedColor(name);
    // Still invalid when the name was empty or unknown, which isValid() tells apart from black.
    return color;
}

CircleSettings readCircle(const QJsonObject &object) {
    CircleSettings circle;
    circle.name = toText(object.value(QLatin1String("name")));
    // Without a center this is an empty object, and both coordinates become 0.
    const QJsonObject center = object.value(QLatin1String("center")).toObject();
    circle.x = toInt(center.value(QLatin1String("x")));
    circle.y = toInt(center.value(QLatin1String("y")));
    circle.radius = toInt(object.value(QLatin1String("radius")));
    circle.pen_width = toInt(object.value(QLatin1String("pen_width")));
    circle.color = toColor(object.value(QLatin1String("color")));
    return circle;
}

// Keys the file leaves out keep the defaults of LabelSettings, hence contains() before each read;
// a circle's fields are set regardless. A key present with the wrong type still overwrites: a size
// of "big" gives 0.
LabelSettings readLabel(const QJsonObject &object) {
    LabelSettings label;
    if (object.contains(QLatin1String("id")))
        label.id = toText(object.value(QLatin1String("id")));
    if (object.contains(QLatin1String("position"))) {
        const QJsonObject position = object.value(QLatin1String("position")).toObject();
        if (position.contains(QLatin1String("x")))
            label.x = toInt(position.value(QLatin1String("x")));
        if (position.contains(QLatin1String("y")))
            label.y = toInt(position.value(QLatin1String("y")));
    }
    if (object.contains(QLatin1String("size")))
        label.size = toInt(object.value(QLatin1String("size")));
    if (object.contains(QLatin1String("font")))
        label.font = toText(object.value(QLatin1String("font")));
    if (object.contains(QLatin1String("create")))
        label.create = toBool(object.value(QLatin1String("create")));
    if (object.contains(QLatin1String("white")))
        label.white = toBool(object.value(QLatin1String("white")));
    if (object.contains(QLatin1String("text")))
        label.text = toText(object.value(QLatin1String("text")));
    return label;
}

} // namespace

GuiSettings::GuiSettings(const QString &path)
    : GuiSettings(fromText(readTextFile(path))) {}

GuiSettings GuiSettings::fromText(const QString &text) {
    // Qt's reader keeps raw CR and LF inside strings as characters of the text, which the
    // program's own file relies on.
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();
    // Malformed text has given an empty root by now, so both lists stay empty.
    GuiSettings settings;
    const QJsonArray circles = root.value(QLatin1String("circles")).toArray();
    // An element that is not an object still adds a circle, so list positions match the file's.
    for (const QJsonValue &circle : circles)
        settings.circles.append(readCircle(circle.toObject()));
    const QJsonArray labels = root.value(QLatin1String("labels")).toArray();
    for (const QJsonValue &label : labels)
        settings.labels.append(readLabel(label.toObject()));
    return settings;
}

std::optional<LabelSettings> GuiSettings::findLabel(const QString &id) const {
    for (const LabelSettings &label : labels) {
        if (label.id == id)
            return label;
    }
    qWarning() << "No matching label with id" << id << "found";
    return std::nullopt;
}

// Empty for a missing label and for one without text; only the missing one is logged.
QString GuiSettings::labelText(const QString &id) const {
    const std::optional<LabelSettings> label = findLabel(id);
    return label ? label->text : QString();
}

// Searches by itself because findLabel would log a warning for each id left out, an ordinary case
// here.
QString GuiSettings::textOr(const QString &id, const QString &fallback) const {
    for (const LabelSettings &label : labels) {
        // The search ends at the first match, even if its text is empty and a later duplicate has
        // one.
        if (label.id == id)
            return label.text.isEmpty() ? fallback : label.text;
    }
    return fallback;
}

GuiSettings &guiSettings() {
    // Built on the first call; the reference is mutable, so a change through it is seen by every
    // later caller.
    static GuiSettings settings;
    return settings;
}
