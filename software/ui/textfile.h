#pragma once

#include <QString>
#include <stdexcept>

// The one failure of the program that is raised rather than returned: a text file
// (the settings) that cannot be opened.
class FileOpenError : public std::runtime_error {
public:
    explicit FileOpenError(const QString &message)
        : std::runtime_error(message.toStdString())
        , text(message) {}
    QString message() const { return text; }

private:
    QString text;
};

// Whole file as UTF-8 text, up to the first NUL byte. Throws FileOpenError
// ("Couldn't open file: <path>") when the file cannot be opened.
QString readTextFile(const QString &path);
