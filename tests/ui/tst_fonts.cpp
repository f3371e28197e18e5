#include "ui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QtTest>

// Runs in this order: the first registrations of the process happen in loadsEachFileOnce.
class TestFonts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsEachFileOnce();
    void setupMakesItTheDefault();
    void missingFile();
    void emptyFamilyChangesNothing();
    void registeredAhead();
};

namespace {
const QString family = QStringLiteral("Cantarell"); // Debian's face behind the brand name
}

void TestFonts::initTestCase() {
    QVERIFY(defaultFontFamily.isEmpty());
    // The first registration below waits for this read, as the program's does.
    beginFontConfiguration();
}

void TestFonts::loadsEachFileOnce() {
    QCOMPARE(loadApplicationFonts(), family);
    QCOMPARE(defaultFontFamily, family);
    QCOMPARE(loadApplicationFonts(), family);
    // Font ids are handed out in order: two files registered means the next id is 2.
    const int next = QFontDatabase::addApplicationFont(boldFontPath);
    QCOMPARE(next, 2);
    QCOMPARE(QFontDatabase::applicationFontFamilies(0), QStringList(family));
    QCOMPARE(QFontDatabase::applicationFontFamilies(1), QStringList(family));
    QVERIFY(QFontDatabase::removeApplicationFont(next));
    QVERIFY(QFontDatabase().styles(family).contains(QStringLiteral("Bold")));
}

void TestFonts::setupMakesItTheDefault() {
    QTest::ignoreMessage(QtInfoMsg, "Load/set default font: \"Cantarell\"");
    setupDefaultFont();
    QCOMPARE(QApplication::font().family(), family);
    QCOMPARE(QApplication::font().pointSize(), 11);
    QCOMPARE(QApplication::font().italic(), false);
    QLabel label(QStringLiteral("Follow the steps below"));
    QCOMPARE(QFontInfo(label.font()).family(), family);
    QCOMPARE(label.font().pointSize(), 11);
}

void TestFonts::missingFile() {
    QTest::ignoreMessage(QtWarningMsg, "Unable to load font from  \":resources/none.otf\"");
    QCOMPARE(loadFont(QStringLiteral(":resources/none.otf")), QString());
}

void TestFonts::emptyFamilyChangesNothing() {
    const QFont before = QApplication::font();
    setDefaultFont(QString());
    QCOMPARE(QApplication::font(), before);
    setDefaultFont(QStringLiteral("DejaVu Sans"));
    QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVu Sans"));
    QApplication::setFont(before);
}

// Run alone (its own test entry): the first registrations of that process.
void TestFonts::registeredAhead() {
    if (!defaultFontFamily.isEmpty())
        QSKIP("the faces are registered already; run this function alone");
    {
        const FontRegistrationAhead ahead;
        // Registered by the reader's thread, without a call here.
        QTRY_COMPARE(QFontDatabase::applicationFontFamilies(1), QStringList(family));
        QCOMPARE(QFontDatabase::applicationFontFamilies(0), QStringList(family));
    }
    QCOMPARE(loadApplicationFonts(), family);
    QCOMPARE(defaultFontFamily, family);
    // Taken as registered: not registered a second time.
    const int next = QFontDatabase::addApplicationFont(boldFontPath);
    QCOMPARE(next, 2);
    QVERIFY(QFontDatabase::removeApplicationFont(next));
}

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
