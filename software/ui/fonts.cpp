#include "ui/fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

const QString regularFontPath = QStringLiteral(":resources/KelvaneSans-Regular.otf");
const QString boldFontPath = QStringLiteral(":resources/KelvaneSans-Bold.otf");

// Set once, by the first loadApplicationFonts on the GUI thread.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
QString defaultFontFamily;

QString loadFont(const QString &path) {
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) {
        qWarning() << "Unable to load font from " << path;
        return QString();
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

QString loadApplicationFonts() {
    // Once: registering the files again would add the faces again.
    static const bool loaded = [] {
        defaultFontFamily = loadFont(regularFontPath);
        // The bold face joins the regular one's family; its own name is not needed.
        loadFont(boldFontPath);
        return true;
    }();
    Q_UNUSED(loaded)
    return defaultFontFamily;
}

void setDefaultFont(const QString &family) {
    if (family.isEmpty())
        return;
    QApplication::setFont(QFont(family, 11, -1, false));
}

void setupDefaultFont() {
    defaultFontFamily = loadApplicationFonts();
    if (defaultFontFamily.isEmpty()) {
        qWarning() << "Unable to load/set the Kelvane font as default";
        return;
    }
    setDefaultFont(defaultFontFamily);
    qInfo() << "Load/set default font:" << defaultFontFamily;
}
