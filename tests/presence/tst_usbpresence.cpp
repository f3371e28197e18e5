#include "../support/logcapture.h"
#include "presence/usbpresence.h"

#include <QAtomicInt>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestUsbPresence : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void look_data();
    void look();
    void accessDeniedIsSaidOnce();
    void hotplugWakes_data();
    void hotplugWakes();
    void noLibusbNoPresence();

private:
    void emu(const QStringList &arguments);

    QTemporaryDir *state = nullptr;
};

void TestUsbPresence::init() {
    state = new QTemporaryDir;
    qputenv("KELVANE_USBEMU_STATE", QFile::encodeName(state->path()));
    qunsetenv("KELVANE_USBEMU_HOTPLUG");
    qunsetenv("KELVANE_USBEMU_INIT_FAILS");
}

void TestUsbPresence::cleanup() {
    delete state;
    state = nullptr;
}

void TestUsbPresence::emu(const QStringList &arguments) {
    QProcess p;
    p.start(QString::fromLocal8Bit(qgetenv("KELVANE_USBEMU_TOOL")), arguments);
    QVERIFY(p.waitForFinished(10000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

void TestUsbPresence::look_data() {
    QTest::addColumn<QStringList>("commands"); // each "cmd arg arg"
    QTest::addColumn<int>("answer");
    QTest::newRow("empty bus") << QStringList{} << int(PresenceLook::None);
    QTest::newRow("one boot-loader")
        << QStringList{QStringLiteral("add 1A2B")} << int(PresenceLook::Some);
    QTest::newRow("two boot-loaders")
        << QStringList{QStringLiteral("add 1A2B"), QStringLiteral("add 3C4D")}
        << int(PresenceLook::Some);
    QTest::newRow("unplugged") << QStringList{QStringLiteral("add 1A2B"),
                                              QStringLiteral("unplug 1A2B")}
                               << int(PresenceLook::None);
    QTest::newRow("known, never plugged in")
        << QStringList{QStringLiteral("add 1A2B --unplugged")} << int(PresenceLook::None);
}

void TestUsbPresence::look() {
    QFETCH(QStringList, commands);
    QFETCH(int, answer);
    for (const QString &command : qAsConst(commands))
        emu(command.split(QLatin1Char(' ')));
    const auto presence = UsbPresence::create();
    QVERIFY(presence);
    const PresenceLook seen = presence->look();
    QCOMPARE(int(seen.answer), answer);
    QVERIFY(!seen.accessDenied);
}

void TestUsbPresence::accessDeniedIsSaidOnce() {
    emu({QStringLiteral("add"), QStringLiteral("1A2B")});
    emu({QStringLiteral("set"), QStringLiteral("1A2B"), QStringLiteral("open_denied=1")});
    const auto presence = UsbPresence::create();
    QVERIFY(presence);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        const PresenceLook seen = presence->look();
        QCOMPARE(int(seen.answer), int(PresenceLook::Some));
        QVERIFY(seen.accessDenied);
    }
    QCOMPARE(log.messages(),
             QStringList{QStringLiteral(
                 "warning: A device 0483:df11 is on the bus, but this user may not open "
                 "it: LIBUSB_ERROR_ACCESS")});
    // Access granted a moment later: seen at the next look.
    emu({QStringLiteral("unset"), QStringLiteral("1A2B"), QStringLiteral("open_denied")});
    QVERIFY(!presence->look().accessDenied);
    QCOMPARE(log.messages().size(), 1);
}

void TestUsbPresence::hotplugWakes_data() {
    QTest::addColumn<bool>("offered");
    QTest::newRow("hot-plug") << true;
    QTest::newRow("hot-plug switched off") << false;
}

void TestUsbPresence::hotplugWakes() {
    QFETCH(bool, offered);
    if (!offered)
        qputenv("KELVANE_USBEMU_HOTPLUG", "0");
    emu({QStringLiteral("add"), QStringLiteral("1A2B"), QStringLiteral("--unplugged")});
    auto presence = UsbPresence::create();
    QVERIFY(presence);
    QCOMPARE(presence->hotplug(), offered);
    QAtomicInt changes;
    presence->setChangeHandler([&changes] { changes.ref(); });

    emu({QStringLiteral("plug"), QStringLiteral("1A2B")});
    if (offered) {
        QTRY_COMPARE(changes.loadAcquire(), 1);
        emu({QStringLiteral("unplug"), QStringLiteral("1A2B")});
        QTRY_COMPARE(changes.loadAcquire(), 2);
        // A change that is no arrival or departure (a knob) wakes nobody.
        emu({QStringLiteral("set"), QStringLiteral("1A2B"), QStringLiteral("poll_ms=1")});
        QTest::qWait(300);
        QCOMPARE(changes.loadAcquire(), 2);
    } else {
        QTest::qWait(500);
        QCOMPARE(changes.loadAcquire(), 0);
    }
    QCOMPARE(int(presence->look().answer), int(offered ? PresenceLook::None : PresenceLook::Some));
    // Ends its event thread and leaves no callback behind.
    presence.reset();
    emu({QStringLiteral("plug"), QStringLiteral("1A2B")});
    QTest::qWait(200);
    QCOMPARE(changes.loadAcquire(), offered ? 2 : 0);
}

void TestUsbPresence::noLibusbNoPresence() {
    qputenv("KELVANE_USBEMU_INIT_FAILS", "tst_usbpresence");
    LogCapture log;
    QVERIFY(!UsbPresence::create());
    QCOMPARE(log.messages(),
             QStringList{QStringLiteral("info: libusb cannot be initialised: LIBUSB_ERROR_OTHER - "
                                        "every poll lists with dfu-util")});
}

QTEST_GUILESS_MAIN(TestUsbPresence)
#include "tst_usbpresence.moc"
