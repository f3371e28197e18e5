#include "../support/logcapture.h"
#include "ui/helpwindow.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

namespace {

// The anchors the window's views and the documents point to.
const QStringList stableAnchors = {QStringLiteral("statuses"),      QStringLiteral("no-device"),
                                   QStringLiteral("permissions"),   QStringLiteral("fw-differs"),
                                   QStringLiteral("other-product"), QStringLiteral("blank-record"),
                                   QStringLiteral("log-file")};

QString guideText(const QString &language) {
    QFile file(QLatin1Char(':') + HelpWindow::guideUrl(language).path());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Every fragment of the document, as the browser sees it.
template <typename Visit> void eachFragment(const QTextDocument &document, Visit visit) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            visit(block, it.fragment());
    }
}

bool blockHoldsAnchor(const QTextBlock &block, const QString &anchor) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        if (it.fragment().charFormat().anchorNames().contains(anchor))
            return true;
    }
    return false;
}

} // namespace

class TestHelpWindow : public QObject {
    Q_OBJECT

private slots:
    void languageFor_data();
    void languageFor();
    void guideByLanguage_data();
    void guideByLanguage();
    void localeChoosesTheGuide_data();
    void localeChoosesTheGuide();
    void guideContents_data();
    void guideContents();
    void opensAtSection_data();
    void opensAtSection();
    void links_data();
    void links();
};

void TestHelpWindow::languageFor_data() {
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<QString>("language");
    QTest::newRow("German, Germany") << QStringList{QStringLiteral("de-DE")} << "de";
    QTest::newRow("German, Switzerland") << QStringList{QStringLiteral("de-CH")} << "de";
    QTest::newRow("German, underscore") << QStringList{QStringLiteral("de_AT")} << "de";
    QTest::newRow("English") << QStringList{QStringLiteral("en-US")} << "en";
    QTest::newRow("no guide: English") << QStringList{QStringLiteral("fr-FR")} << "en";
    QTest::newRow("first with a guide")
        << QStringList{QStringLiteral("fr-FR"), QStringLiteral("de-DE")} << "de";
    QTest::newRow("preference kept")
        << QStringList{QStringLiteral("en-GB"), QStringLiteral("de-DE")} << "en";
    QTest::newRow("none") << QStringList() << "en";
}

void TestHelpWindow::languageFor() {
    QFETCH(QStringList, uiLanguages);
    QFETCH(QString, language);
    QCOMPARE(HelpWindow::languageFor(uiLanguages), language);
}

void TestHelpWindow::guideByLanguage_data() {
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    const QString english = QStringLiteral("Kelvane Firmware Upgrade Tool: user guide");
    const QString german = QStringLiteral("Kelvane Firmware Upgrade Tool: Benutzerhandbuch");
    QTest::newRow("English") << "en"
                             << "en" << english;
    QTest::newRow("German") << "de"
                            << "de" << german;
    QTest::newRow("no guide: English") << "fr"
                                       << "en" << english;
}

void TestHelpWindow::guideByLanguage() {
    QFETCH(QString, asked);
    QFETCH(QString, language);
    QFETCH(QString, title);
    HelpWindow window(asked);
    QCOMPARE(window.language(), language);
    QCOMPARE(window.browser()->source(), HelpWindow::guideUrl(language));
    QCOMPARE(window.browser()->documentTitle(), title);
    QCOMPARE(window.windowTitle(), title);
    QVERIFY(window.isWindow());
}

void TestHelpWindow::localeChoosesTheGuide_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("language");
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << "de";
    QTest::newRow("de_AT") << QLocale(QLocale::German, QLocale::Austria) << "de";
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << "en";
    QTest::newRow("fr_FR") << QLocale(QLocale::French, QLocale::France) << "en";
}

void TestHelpWindow::localeChoosesTheGuide() {
    QFETCH(QLocale, locale);
    QFETCH(QString, language);
    const QLocale before;
    QLocale::setDefault(locale);
    const HelpWindow window;
    QLocale::setDefault(before);
    QCOMPARE(window.language(), language);
    QCOMPARE(window.browser()->source(), HelpWindow::guideUrl(language));
}

void TestHelpWindow::guideContents_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << "en";
    QTest::newRow("German") << "de";
}

void TestHelpWindow::guideContents() {
    QFETCH(QString, language);
    const QString text = guideText(language);
    QVERIFY(!text.isEmpty());
    // For the device's owner: nothing of how the program is built.
    for (const QString &word :
         {QStringLiteral("cmake"), QStringLiteral("ctest"), QStringLiteral("layer")})
        QVERIFY2(!text.contains(word, Qt::CaseInsensitive), qPrintable(word));

    HelpWindow window(language);
    const QTextDocument &document = *window.browser()->document();
    QStringList anchors;
    QStringList links;
    QStringList pictures;
    eachFragment(document, [&](const QTextBlock &, const QTextFragment &fragment) {
        const QTextCharFormat format = fragment.charFormat();
        anchors << format.anchorNames();
        if (format.isAnchor() && !format.anchorHref().isEmpty())
            links << format.anchorHref();
        if (format.isImageFormat())
            pictures << format.toImageFormat().name();
    });
    for (const QString &anchor : stableAnchors)
        QVERIFY2(anchors.contains(anchor), qPrintable(anchor));
    QVERIFY(!links.isEmpty());
    for (const QString &link : qAsConst(links)) {
        QVERIFY2(link.startsWith(QLatin1Char('#')), qPrintable(link));
        QVERIFY2(anchors.contains(link.mid(1)), qPrintable(link));
    }
    // The document drops a link it cannot read; the text itself must agree with it.
    const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    for (auto match = href.globalMatch(text); match.hasNext();) {
        const QString written = match.next().captured(1);
        QVERIFY2(links.contains(written), qPrintable(written));
    }

    QVERIFY(!pictures.isEmpty());
    const QRegularExpression source(QStringLiteral("<img [^>]*src=\"([^\"]*)\""));
    int inText = 0;
    for (auto match = source.globalMatch(text); match.hasNext(); match.next())
        ++inText;
    QCOMPARE(pictures.size(), inText);
    for (const QString &picture : qAsConst(pictures)) {
        const QUrl url = HelpWindow::guideUrl(language).resolved(QUrl(picture));
        const QString path = QLatin1Char(':') + url.path();
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QVERIFY2(!QImage(path).isNull(), qPrintable(path));
    }
}

void TestHelpWindow::opensAtSection_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("anchor");
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("de")}) {
        for (const QString &anchor : stableAnchors)
            QTest::addRow("%s %s", qPrintable(language), qPrintable(anchor)) << language << anchor;
    }
}

void TestHelpWindow::opensAtSection() {
    QFETCH(QString, language);
    QFETCH(QString, anchor);
    HelpWindow window(language);
    window.resize(640, 400);
    // Asked for before the window is shown, as F1 does.
    window.showSection(anchor);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTextBrowser *browser = window.browser();
    QCOMPARE(browser->source().fragment(), anchor);
    QVERIFY(browser->verticalScrollBar()->value() > 0);
    // The first line in view is the section's heading.
    const QTextBlock top = browser->cursorForPosition(QPoint(8, 4)).block();
    QVERIFY2(blockHoldsAnchor(top, anchor), qPrintable(top.text()));
    QCOMPARE(top.blockFormat().headingLevel(), 2);

    window.showSection(QString());
    QCOMPARE(browser->verticalScrollBar()->value(), 0);
}

void TestHelpWindow::links_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<bool>("followed");
    QTest::newRow("a section") << "#fw-differs"
                               << "fw-differs" << true;
    QTest::newRow("the German guide") << "de/index.html#permissions"
                                      << "permissions" << true;
    QTest::newRow("the web") << "https://www.example.com/"
                             << "" << false;
    QTest::newRow("a local file") << "file:///etc/passwd"
                                  << "" << false;
}

void TestHelpWindow::links() {
    QFETCH(QString, link);
    QFETCH(QString, fragment);
    QFETCH(bool, followed);
    HelpWindow window(QStringLiteral("en"));
    const QUrl before = window.browser()->source();
    LogCapture log;
    emit window.browser()->anchorClicked(QUrl(link));
    const QUrl after = window.browser()->source();
    if (followed) {
        QCOMPARE(after, before.resolved(QUrl(link)));
        QCOMPARE(after.fragment(), fragment);
        QVERIFY(log.lines().isEmpty());
    } else {
        QCOMPARE(after, before);
        QCOMPARE(
            log.lines(),
            QStringList(QStringLiteral("Help: a link outside the guide is not followed: ") + link));
    }
}

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    TestHelpWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_helpwindow.moc"
