#pragma once

#include <QString>

// Resource names of the brand font's two faces.
extern const QString regularFontPath; // ":resources/KelvaneSans-Regular.otf"
extern const QString boldFontPath;    // ":resources/KelvaneSans-Bold.otf"

// Family of the regular face once loaded; empty before, or when it failed to register.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern QString defaultFontFamily;

// Starts reading the system's font configuration on a thread of its own, so that the first
// use of fonts on the window's thread finds it read. Where there is no such configuration to
// read, nothing.
void beginFontConfiguration();

// While one lives, the thread of beginFontConfiguration goes on to register the brand faces,
// off the window's thread; loadApplicationFonts then takes them as registered. Made once the
// application object exists, and gone before it goes: its end waits for the thread.
class FontRegistrationAhead {
public:
    FontRegistrationAhead();
    ~FontRegistrationAhead();
    FontRegistrationAhead(const FontRegistrationAhead &) = delete;
    FontRegistrationAhead &operator=(const FontRegistrationAhead &) = delete;
};

// Registers one font file; returns its first family, or empty (with a warning) on failure.
QString loadFont(const QString &path);
// Registers both faces on the first call only; every call returns defaultFontFamily.
QString loadApplicationFonts();
// Makes family the application's font at 11 points; an empty family changes nothing.
void setDefaultFont(const QString &family);
// Loads the faces and makes the regular one the application's font.
void setupDefaultFont();
