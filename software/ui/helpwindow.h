#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

class QTextBrowser;

// The user guide, compiled in, in a window of the program's own: it needs no web browser and
// no network. Links within the guide are followed; links that leave it are not.
class HelpWindow : public QWidget {
    Q_OBJECT

public:
    // language: a guide's language ("en", "de"); empty picks it from the default locale's UI
    // languages. A language without a guide gets the English one.
    explicit HelpWindow(const QString &language = QString(), QWidget *parent = nullptr);

    // Shows the guide at the section with that anchor ("no-device"); empty for its top.
    void showSection(const QString &anchor);

    QString language() const { return guideLanguage; }
    QTextBrowser *browser() const { return view; }

    // The first of the preferred languages (as QLocale::uiLanguages lists them) that has a
    // guide, else English.
    static QString languageFor(const QStringList &uiLanguages);
    // The guide of a language in the resources; English for one without a guide.
    static QUrl guideUrl(const QString &language);

private:
    void follow(const QUrl &link);

    QString guideLanguage;
    QTextBrowser *view = nullptr;
};
