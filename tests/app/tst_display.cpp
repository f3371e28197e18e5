/*
 * Runs displayAvailable over pairs of command line and environment and compares its yes or no with
 * the row's. The environment is a list of NAME=value texts that available() wraps in a lookup
 * function, so a row describes its variables without touching those of the test process.
 */
#include "app/cmdline.h"

#include <QtTest>

class TestDisplay : public QObject {
    Q_OBJECT

private slots:
    void available_data();
    void available();
};

void TestDisplay::available_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<bool>("available");
    const QStringList program{QStringLiteral("kelvane-upgrade")};
    QTest::newRow("nothing") << program << QStringList() << false;
    QTest::newRow("X") << program << QStringList{QStringLiteral("DISPLAY=:0")} << true;
    QTest::newRow("Wayland") << program << QStringList{QStringLiteral("WAYLAND_DISPLAY=wayland-0")}
                             << true;
    // A variable that is set but empty counts as no display.
    QTest::newRow("empty DISPLAY") << program << QStringList{QStringLiteral("DISPLAY=")} << false;
    QTest::newRow("offscreen") << program
                               << QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen")} << true;
    // The options after the colon must not hide the platform's name.
    QTest::newRow("vnc with options")
        << program << QStringList{QStringLiteral("QT_QPA_PLATFORM=vnc:size=800x600")} << true;
    QTest::newRow("xcb named, no X")
        << program << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb")} << false;
    QTest::newRow("xcb named, X there")
        << program
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=:1")} << true;
    // One usable entry in the list is enough: wayland has no display here, but xcb does.
    QTest::newRow("wayland;xcb, only X")
        << program
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=wayland;xcb"), QStringLiteral("DISPLAY=:1")}
        << true;
    // An X display does not help when only wayland is named.
    QTest::newRow("wayland named, no Wayland")
        << program
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("DISPLAY=:1")}
        << false;
    QTest::newRow("-platform offscreen")
        << program + QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}
        << QStringList() << true;
    // The command line wins: the variable alone would give true, but xcb without DISPLAY gives
    // false.
    QTest::newRow("--platform over the variable")
        << program + QStringList{QStringLiteral("--platform"), QStringLiteral("xcb")}
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen")} << false;
}

void TestDisplay::available() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(bool, available);
    const auto lookup = [&environment](const char *name) {
        for (const QString &pair : environment) {
            // Only the first equals sign splits name from value, so
            // QT_QPA_PLATFORM=vnc:size=800x600 yields vnc:size=800x600 whole.
            if (pair.section(QLatin1Char('='), 0, 0) == QLatin1String(name))
                return pair.section(QLatin1Char('='), 1).toLocal8Bit();
        }
        // A name the row does not list reads as empty.
        return QByteArray();
    };
    QCOMPARE(displayAvailable(arguments, lookup), available);
}

QTEST_GUILESS_MAIN(TestDisplay)
#include "tst_display.moc"
