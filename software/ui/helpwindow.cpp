#include "ui/helpwindow.h"

#include <QDebug>
#include <QFile>
#include <QKeySequence>
#include <QLocale>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

const QString english = QStringLiteral("en");

// English is the guide's root; every other language has a folder of its own beside it, so a
// translation is one more folder and one more line in the resource list.
QString guidePath(const QString &language) {
    return language == english ? QStringLiteral(":/guide/index.html")
                               : QStringLiteral(":/guide/%1/index.html").arg(language);
}

bool hasGuide(const QString &language) {
    return !language.isEmpty() && QFile::exists(guidePath(language));
}

} // namespace

HelpWindow::HelpWindow(const QString &language, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , guideLanguage(language.isEmpty()   ? languageFor(QLocale().uiLanguages())
                    : hasGuide(language) ? language
                                         : english)
    , view(new QTextBrowser(this)) {
    setObjectName(QStringLiteral("helpWindow"));
    view->setObjectName(QStringLiteral("guide"));
    // Links are followed here, never handed to a web browser.
    view->setOpenLinks(false);
    view->setOpenExternalLinks(false);
    connect(view, &QTextBrowser::anchorClicked, this, &HelpWindow::follow);
    connect(view, &QTextBrowser::sourceChanged, this,
            [this] { setWindowTitle(view->documentTitle()); });
    const double scale = logicalDpiX() / 96.0;
    // Room between the text and the window's edges; the guide's style cannot give the page one.
    view->document()->setDocumentMargin(14 * scale);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    resize(static_cast<int>(720 * scale), static_cast<int>(640 * scale));

    auto *close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);

    showSection(QString());
}

void HelpWindow::showSection(const QString &anchor) {
    QUrl url = guideUrl(guideLanguage);
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    // A window not yet shown scrolls there once it is.
    view->setSource(url);
}

QString HelpWindow::languageFor(const QStringList &uiLanguages) {
    for (const QString &tag : uiLanguages) {
        // "de-DE", "de_AT", "de": the language is the part before the region.
        QString language =
            tag.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
        if (hasGuide(language))
            return language;
    }
    return english;
}

QUrl HelpWindow::guideUrl(const QString &language) {
    return QUrl(QStringLiteral("qrc") + guidePath(hasGuide(language) ? language : english));
}

void HelpWindow::follow(const QUrl &link) {
    const QUrl target = view->source().resolved(link);
    if (target.scheme() == QLatin1String("qrc") &&
        target.path().startsWith(QLatin1String("/guide/"))) {
        view->setSource(target);
        return;
    }
    // The guide is read offline; a link that leaves it goes nowhere.
    qInfo().noquote() << "Help: a link outside the guide is not followed:" << target.toString();
}
