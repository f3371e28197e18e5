#include "ui/fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <thread>

#ifdef KELVANE_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

const QString regularFontPath = QStringLiteral(":resources/KelvaneSans-Regular.otf");
const QString boldFontPath = QStringLiteral(":resources/KelvaneSans-Bold.otf");

// Set once, by the first loadApplicationFonts on the GUI thread.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
QString defaultFontFamily;

namespace {

// The thread of beginFontConfiguration, joined before the first font is registered, or at
// exit when the run ends before that.
struct Reader {
    std::thread thread;
    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { join(); }
    void join() {
        if (thread.joinable())
            thread.join();
    }
};

Reader &fontConfigurationReader() {
    static Reader reader;
    return reader;
}

} // namespace

void beginFontConfiguration() {
#ifdef KELVANE_HAVE_FONTCONFIG
    Reader &reader = fontConfigurationReader();
    if (!reader.thread.joinable())
        reader.thread = std::thread([] { FcInit(); });
#endif
}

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
        // Usually done by now; waited for so that the configuration is not read twice.
        fontConfigurationReader().join();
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
