#include "../support/moments.h"
#include "device/otpinfo.h"
#include "present/present.h"
#include "present/timeleft.h"
#include "present/viewtexts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The program's own texts, from the settings file as compiled in.
QHash<QString, QString> programEntries() {
    QFile file(QStringLiteral(KELVANE_SETTINGS_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file keeps line breaks inside its texts, as the program's reader allows.
    QByteArray bytes = file.readAll();
    bytes.replace('\n', ' ').replace('\r', ' ');
    QHash<QString, QString> entries;
    const QJsonArray labels =
        QJsonDocument::fromJson(bytes).object().value(QLatin1String("labels")).toArray();
    for (const QJsonValue &label : labels)
        entries.insert(label.toObject().value(QLatin1String("id")).toString(),
                       label.toObject().value(QLatin1String("text")).toString());
    return entries;
}

using Tone = StatusView::Tone;
using Bar = StatusView::Bar;

} // namespace

class TestPresent : public QObject {
    Q_OBJECT

private slots:
    void everyTextExists();
    void views_data();
    void views();
    void everyViewIsWholeAndSaysWhatNext_data();
    void everyViewIsWholeAndSaysWhatNext();
    void serialsAreShortened();
    void deviceViewsNameTheSerial_data();
    void deviceViewsNameTheSerial();
    void lookingHelpGrows_data();
    void lookingHelpGrows();
    void onlyKnownProductIsNamed_data();
    void onlyKnownProductIsNamed();
    void timeLeftCaptions_data();
    void timeLeftCaptions();
};

void TestPresent::everyTextExists() {
    const QHash<QString, QString> entries = programEntries();
    QVERIFY(!entries.isEmpty());
    const ViewTexts texts(entries);
    for (TextId id : ViewTexts::all()) {
        QVERIFY2(entries.contains(ViewTexts::key(id)), qPrintable(ViewTexts::key(id)));
        QVERIFY2(!texts.text(id).isEmpty(), qPrintable(ViewTexts::key(id)));
    }
}

void TestPresent::views_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<int>("tone");
    QTest::addColumn<int>("bar");
    QTest::addColumn<bool>("button");
    auto row = [](const char *name, const char *headline, Tone tone, Bar bar, bool button) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(headline) << int(tone)
                            << int(bar) << button;
    };
    row("looking", "Looking for a Flux-8 in boot-loader mode", Tone::Working, Bar::Hidden, false);
    row("two devices", "Two devices are connected", Tone::NeedsUser, Bar::Hidden, false);
    row("no access", "This user may not open the device", Tone::Failure, Bar::Hidden, false);
    row("helper cannot run", "The tool cannot run its device helper", Tone::Failure, Bar::Hidden,
        false);
    row("reading", "Reading the connected device", Tone::Working, Bar::Hidden, false);
    row("upgradable", "Connected to a Flux-8 with firmware version C4", Tone::NeedsUser,
        Bar::Hidden, true);
    row("upgradable, unknown revision", "Connected to a Flux-8 with unknown firmware version.",
        Tone::NeedsUser, Bar::Hidden, true);
    row("writing", "Writing firmware C5 to the Flux-8", Tone::Working, Bar::Writing, false);
    row("restarting", "The Flux-8 restarts with the new firmware. Do not disconnect it.",
        Tone::Working, Bar::Restarting, false);
    row("another device in its place", "Waiting for the upgraded Flux-8", Tone::NeedsUser,
        Bar::Restarting, false);
    row("write cut off", "The write was cut off", Tone::Failure, Bar::Hidden, false);
    row("write whole, dfu-util failed on the leave",
        "The Flux-8 restarts with the new firmware. Do not disconnect it.", Tone::Working,
        Bar::Restarting, false);
    row("not back", "The upgraded Flux-8 did not come back", Tone::NeedsUser, Bar::Hidden, false);
    row("replaced", "Another device came in place of the upgraded one", Tone::NeedsUser,
        Bar::Hidden, false);
    row("cut off, not back", "The write was cut off", Tone::Failure, Bar::Hidden, false);
    row("verifying", "Connected to a Flux-8.", Tone::Working, Bar::Verifying, false);
    row("upgraded", "Upgraded from C4 to C5 and checked", Tone::Success, Bar::Done, false);
    row("already up to date", "Already up to date (C5): nothing written", Tone::Success, Bar::Done,
        false);
    row("upgraded, back late", "Upgraded from C4 to C5 and checked", Tone::Success, Bar::Done,
        false);
    row("check failed", "Check failed: the firmware read back differs", Tone::Failure, Bar::Hidden,
        true);
    row("read-back failed", "The firmware could not be read back", Tone::Failure, Bar::Hidden,
        true);
    // Writing again cannot help a full disk: the button stays off and the folder is named.
    row("read-back failed, disk full", "The firmware could not be read back", Tone::Failure,
        Bar::Hidden, false);
    row("read-back of a device replaced", "Another device came in place of the one being checked",
        Tone::NeedsUser, Bar::Hidden, false);
    row("write failed", "Writing the firmware failed", Tone::Failure, Bar::Hidden, true);
    row("another product", "Connected to a Flux-9.", Tone::NeedsUser, Bar::Hidden, false);
    row("record naming no known product", "Connected to a device that is not a Flux-8.",
        Tone::NeedsUser, Bar::Hidden, false);
    row("unreadable identity record", "Connected to a device with an unreadable identity record.",
        Tone::NeedsUser, Bar::Hidden, false);
    row("verifying a device with an unreadable identity record",
        "Connected to a device with an unreadable identity record.", Tone::Working, Bar::Verifying,
        false);
    row("upgraded, identity record unreadable", "Upgraded from C4 to C5 and checked", Tone::Success,
        Bar::Done, false);
    row("blank identity record", "This device has no identity record", Tone::Failure, Bar::Hidden,
        false);
    row("unreadable", "The device could not be read", Tone::Failure, Bar::Hidden, false);
    row("no working folder", "The tool cannot run its device helper", Tone::Failure, Bar::Hidden,
        false);
    row("earlier start's write", "A firmware write from an earlier start is still going on",
        Tone::Working, Bar::Hidden, false);
}

void TestPresent::views() {
    QFETCH(QString, row);
    QFETCH(QString, headline);
    QFETCH(int, tone);
    QFETCH(int, bar);
    QFETCH(bool, button);
    const ViewTexts texts(programEntries());
    Moment moment;
    bool found = false;
    for (const auto &sample : sampleMoments()) {
        if (sample.first == row) {
            moment = sample.second;
            found = true;
        }
    }
    QVERIFY(found);
    const StatusView view = viewOf(moment, texts);
    QCOMPARE(view.headline, headline);
    QCOMPARE(int(view.tone), tone);
    QCOMPARE(int(view.bar), bar);
    QCOMPARE(view.buttonEnabled, button);
}

void TestPresent::everyViewIsWholeAndSaysWhatNext_data() {
    QTest::addColumn<Moment>("moment");
    for (const auto &sample : sampleMoments())
        QTest::newRow(qPrintable(sample.first)) << sample.second;
}

// Every view has a headline and a caption for its bar; one that leaves the user anything to do
// says what; no placeholder or "N/A" reaches a sentence.
void TestPresent::everyViewIsWholeAndSaysWhatNext() {
    QFETCH(Moment, moment);
    const StatusView view = viewOf(moment, ViewTexts(programEntries()));
    QVERIFY(!view.headline.isEmpty());
    QVERIFY(!view.barCaption.isEmpty());
    if (view.tone == Tone::Failure || view.tone == Tone::NeedsUser)
        QVERIFY2(!view.fullDetail().isEmpty(), qPrintable(view.headline));
    for (const QString &text : {view.headline, view.fullDetail(), view.barCaption}) {
        QVERIFY2(!text.contains(QLatin1String("N/A")), qPrintable(text));
        QVERIFY2(!text.contains(QRegularExpression(QStringLiteral("%[0-9]"))), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1Char('<')), qPrintable(text));
    }
    // The whole serial stays in the log; the screen shows its end only.
    QVERIFY(!view.fullDetail().contains(QLatin1String("3276386F3235")));
}

void TestPresent::serialsAreShortened() {
    QCOMPARE(shortSerial(QStringLiteral("3276386F3235")), QStringLiteral("\u20263235"));
    QCOMPARE(shortSerial(QStringLiteral("S1")), QStringLiteral("S1"));
}

void TestPresent::deviceViewsNameTheSerial_data() {
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QString>("serial"); // as the view names it; empty: no device to name
    // Without a device at hand, or before its record is read, no serial is known.
    const QStringList unnamed = {QStringLiteral("looking"),
                                 QStringLiteral("looking, 1 min"),
                                 QStringLiteral("looking, 3 min"),
                                 QStringLiteral("looking, 5 min"),
                                 QStringLiteral("two devices"),
                                 QStringLiteral("no access"),
                                 QStringLiteral("helper cannot run"),
                                 QStringLiteral("reading"),
                                 QStringLiteral("unreadable"),
                                 QStringLiteral("no working folder"),
                                 QStringLiteral("earlier start's write")};
    for (const auto &sample : sampleMoments()) {
        const bool named = !unnamed.contains(sample.first);
        QTest::newRow(qPrintable(sample.first))
            << sample.second << (named ? QStringLiteral("\u20263235") : QString());
    }
}

// Two devices upgraded in turn look different: each view of one names its serial's end, once.
void TestPresent::deviceViewsNameTheSerial() {
    QFETCH(Moment, moment);
    QFETCH(QString, serial);
    const StatusView view = viewOf(moment, ViewTexts(programEntries()));
    const QString said = view.headline + QLatin1Char('\n') + view.fullDetail();
    if (serial.isEmpty()) {
        QVERIFY2(!said.contains(QLatin1String("Serial")), qPrintable(said));
        return;
    }
    QCOMPARE(said.count(serial), 1);
    // The headline stays as it was; the serial is the detail's.
    QVERIFY2(!view.headline.contains(serial), qPrintable(view.headline));
}

void TestPresent::lookingHelpGrows_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("hint"); // the settings entry of the cause offered; empty: none
    QTest::newRow("0 s") << 0 << QString();
    QTest::newRow("59 s") << 59 << QString();
    QTest::newRow("60 s") << 60 << QStringLiteral("view_hintCable");
    QTest::newRow("179 s") << 179 << QStringLiteral("view_hintCable");
    QTest::newRow("180 s") << 180 << QStringLiteral("view_hintSteps");
    QTest::newRow("300 s") << 300 << QStringLiteral("view_hintHub");
    QTest::newRow("10 min") << 600 << QStringLiteral("view_hintSteps");
}

// While nothing is found the view keeps its tip and adds one cause at a time, with the
// guide's section.
void TestPresent::lookingHelpGrows() {
    QFETCH(int, seconds);
    QFETCH(QString, hint);
    const QHash<QString, QString> entries = programEntries();
    Moment moment;
    moment.expectedType = 3;
    moment.lookingSeconds = seconds;
    const StatusView view = viewOf(moment, ViewTexts(entries));
    QCOMPARE(view.headline, QStringLiteral("Looking for a Flux-8 in boot-loader mode"));
    const QString tip = ViewTexts::plain(entries.value(QStringLiteral("status_noDev")));
    const QString help = ViewTexts::plain(entries.value(QStringLiteral("view_hintHelp")));
    QVERIFY(!tip.isEmpty() && !help.isEmpty());
    if (hint.isEmpty()) {
        QCOMPARE(view.detail, tip);
        return;
    }
    const QString cause = ViewTexts::plain(entries.value(hint));
    QVERIFY(!cause.isEmpty());
    QCOMPARE(view.detail, tip + QLatin1Char(' ') + cause + QLatin1Char(' ') + help);
    QVERIFY(help.contains(QLatin1String("F1")));

    // A problem's own view is not mixed with it.
    moment.problem = ListingProblem::severalDevices;
    QVERIFY(!viewOf(moment, ViewTexts(entries)).fullDetail().contains(cause));
}

void TestPresent::onlyKnownProductIsNamed_data() {
    QTest::addColumn<QByteArray>("dump"); // the OTP area as dfu-util leaves it
    QTest::addColumn<QString>("headline");
    const QByteArray marker("\x11\x47\x23\x01");
    auto record = [&marker](char type) -> QByteArray {
        QByteArray dump = marker + type + QByteArray(3, '\xFF') + QByteArray(8, '\0');
        return dump + QByteArray(512 - dump.size(), '\xFF');
    };
    QByteArray noise(512, '\0');
    quint32 x = 2463534242U;
    for (char &byte : noise) {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        byte = char(x);
    }
    const QString notProduct = QStringLiteral("Connected to a device that is not a Flux-8.");
    const QString unreadable =
        QStringLiteral("Connected to a device with an unreadable identity record.");
    QTest::newRow("product byte 0x63") << record('\x63') << notProduct;
    QTest::newRow("product byte 0xFF") << record('\xFF') << notProduct;
    // Type 0 is the table's "invalid": no product is named.
    QTest::newRow("product byte 0x00") << record('\0') << unreadable;
    QTest::newRow("random bytes") << noise << unreadable;
    QTest::newRow("short read of a Flux-8 record") << record('\x03').left(6) << unreadable;
    QTest::newRow("record off its place")
        << QByteArray(QByteArray(5, '\xFF') + record('\x03')) << unreadable;
    QTest::newRow("blank") << QByteArray(512, '\xFF')
                           << QStringLiteral("This device has no identity record");
    QTest::newRow("a Flux-9") << record('\x04') << QStringLiteral("Connected to a Flux-9.");
}

// A device is named only by a record that names a known product: never the tool's own model
// for a record that names none, and no placeholder of the product table.
void TestPresent::onlyKnownProductIsNamed() {
    QFETCH(QByteArray, dump);
    QFETCH(QString, headline);
    const ViewTexts texts(programEntries());
    // As the device read leaves its record.
    DeviceInfo device;
    device.valid = true;
    device.otp = parseOtp(dump);
    device.deviceType = device.otp.product.type;
    device.serial = QStringLiteral("3276386F3235");
    Moment moment;
    moment.device = device;
    moment.expectedType = 3;
    moment.desiredRevision = QStringLiteral("C5");
    moment.state = device.otp.blank ? Moment::BlankIdentity : Moment::OtherProduct;
    QCOMPARE(viewOf(moment, texts).headline, headline);

    // The same record on the written device's return, through its check.
    moment.wrote = true;
    moment.fromRevision = QStringLiteral("C4");
    moment.writtenSerial = device.serial;
    for (Moment::State state : {moment.state, Moment::Verifying, Moment::Verified,
                                Moment::CheckFailed, Moment::ReadBackFailed}) {
        moment.state = state;
        const StatusView view = viewOf(moment, texts);
        QString said = view.headline + QLatin1Char('\n') + view.fullDetail();
        QVERIFY2(!said.contains(QLatin1Char('?')), qPrintable(said));
        said.remove(QLatin1String("not a Flux-8"))
            .remove(QLatin1String("only the Flux-8"))
            .remove(QLatin1String("connect a Flux-8"));
        QVERIFY2(!said.contains(QLatin1String("Flux-8")), qPrintable(said));
    }
}

void TestPresent::timeLeftCaptions_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("expected");
    const QString bar = QStringLiteral("Upgrading firmware");
    QTest::newRow("no rate yet") << -1 << -1 << bar;
    QTest::newRow("no rate yet, percent") << -1 << 4 << QStringLiteral("Upgrading firmware   4 %");
    QTest::newRow("0") << 0 << -1 << bar + QStringLiteral(" \u00b7 about 0 s left");
    QTest::newRow("20") << 20 << -1 << bar + QStringLiteral(" \u00b7 about 20 s left");
    QTest::newRow("59") << 59 << -1 << bar + QStringLiteral(" \u00b7 about 59 s left");
    QTest::newRow("60") << 60 << -1 << bar + QStringLiteral(" \u00b7 about 60 s left");
    QTest::newRow("75") << 75 << -1 << bar + QStringLiteral(" \u00b7 about 75 s left");
    QTest::newRow("99") << 99 << -1 << bar + QStringLiteral(" \u00b7 about 99 s left");
    QTest::newRow("100") << 100 << -1 << bar + QStringLiteral(" \u00b7 about 2 min left");
    QTest::newRow("120") << 120 << -1 << bar + QStringLiteral(" \u00b7 about 2 min left");
    QTest::newRow("150") << 150 << -1 << bar + QStringLiteral(" \u00b7 about 3 min left");
    QTest::newRow("75, percent") << 75 << 40
                                 << QStringLiteral(
                                        "Upgrading firmware  40 % \u00b7 about 75 s left");
    QTest::newRow("150, percent") << 150 << 100
                                  << QStringLiteral(
                                         "Upgrading firmware 100 % \u00b7 about 3 min left");
}

void TestPresent::timeLeftCaptions() {
    QFETCH(int, seconds);
    QFETCH(int, percent);
    QFETCH(QString, expected);
    const QHash<QString, QString> entries = programEntries();
    const TimeLeftTexts texts{entries.value(QStringLiteral("progress_secondsLeft")),
                              entries.value(QStringLiteral("progress_minutesLeft"))};
    QCOMPARE(timeLeftCaption(texts, QStringLiteral("Upgrading firmware"), seconds, percent),
             expected);
    // Without its text the figure is not guessed at: the caption stands alone.
    QCOMPARE(timeLeftCaption({}, QStringLiteral("Upgrading firmware"), seconds, percent),
             expected.section(QStringLiteral(" \u00b7 "), 0, 0));
}

QTEST_GUILESS_MAIN(TestPresent)
#include "tst_present.moc"
