#include "ui/fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <condition_variable>
#include <mutex>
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

// A face registered, or not, and its first family.
struct Registration {
    bool registered = false;
    QString family;
};

// Quiet, so that it may run on any thread; loadFont tells.
Registration registerFont(const QString &path) {
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0)
        return {};
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return {true, families.isEmpty() ? QString() : families.first()};
}

void tell(const QString &path, const Registration &registration) {
    if (!registration.registered)
        qWarning() << "Unable to load font from " << path;
}

// The thread of beginFontConfiguration. Once it has read the configuration it waits to hear
// whether it registers the brand faces too (see FontRegistrationAhead); it is joined before
// the faces are needed, or at exit when the run ends before that.
struct Reader {
    enum class Next { Undecided, Register, Stop };

    std::thread thread;
    std::mutex mutex;
    std::condition_variable decided;
    Next next = Next::Undecided;
    // Written by the thread, read after the join.
    bool registeredAhead = false;
    Registration regular;
    Registration bold;

    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { join(); }

    void run() {
#ifdef KELVANE_HAVE_FONTCONFIG
        FcInit();
#endif
        std::unique_lock<std::mutex> lock(mutex);
        decided.wait(lock, [this] { return next != Next::Undecided; });
        if (next != Next::Register)
            return;
        lock.unlock();
        regular = registerFont(regularFontPath);
        bold = registerFont(boldFontPath);
        // A registration empties the toolkit's list of fonts, and the first lookup after it
        // reads them all in again: that lookup is made here, not on the window's thread.
        QFontDatabase().families();
        registeredAhead = true;
    }

    void decide(Next what) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (next == Next::Undecided)
                next = what;
        }
        decided.notify_one();
    }

    void join() {
        decide(Next::Stop);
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
        reader.thread = std::thread([&reader] { reader.run(); });
#endif
}

FontRegistrationAhead::FontRegistrationAhead() {
    fontConfigurationReader().decide(Reader::Next::Register);
}

FontRegistrationAhead::~FontRegistrationAhead() {
    fontConfigurationReader().join();
}

QString loadFont(const QString &path) {
    const Registration registration = registerFont(path);
    tell(path, registration);
    return registration.family;
}

QString loadApplicationFonts() {
    // Once: registering the files again would add the faces again.
    static const bool loaded = [] {
        // Usually done by now; waited for so that the configuration is not read twice.
        Reader &reader = fontConfigurationReader();
        reader.join();
        if (reader.registeredAhead) {
            // Told here, in the order of the run's other lines.
            tell(regularFontPath, reader.regular);
            tell(boldFontPath, reader.bold);
            defaultFontFamily = reader.regular.family;
        } else {
            defaultFontFamily = loadFont(regularFontPath);
            // The bold face joins the regular one's family; its own name is not needed.
            loadFont(boldFontPath);
        }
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
