/*
 * Checks the terminal side of the upgrade program: how a moment and the given flags become a
 * decision, how arguments are parsed, how captions and texts read, and which bytes reach a
 * descriptor. Most tests are table-driven: a slot ending in _data fills named columns with rows,
 * and the slot of the same name fetches them, so a column's name and type have to agree in both.
 * The tests share no state; each builds its own inputs. Output goes into a pipe that is read back
 * only after the writer has gone and the write end is closed. The window-word tests take their
 * texts from the settings file named at build time, so a change of wording there can fail them.
 */
#include "../support/moments.h"
#include "../support/streamcapture.h"
#include "cli/clioptions.h"
#include "cli/decision.h"
#include "cli/terminaloutput.h"
#include "cli/terminaltexts.h"
#include "present/present.h"

#include <QFile>
#include <QtTest>
#include <unistd.h>

// The test tables carry these types inside a QVariant, which needs them declared as metatypes. The
// macro specialises a Qt template and has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(Decision)
Q_DECLARE_METATYPE(Moment::State)

namespace {

// Leaves forced at the value a fresh Decision has. decides() compares that field for exits too, so
// an exit row also claims that nothing is forced.
Decision exitWith(ExitStatus status) {
    Decision d;
    d.step = Decision::Exit;
    d.status = status;
    return d;
}

// Leaves status untouched, which is why decides() looks at the status only when the expected step
// is Exit.
Decision step(Decision::Step s, bool forced = false) {
    Decision d;
    d.step = s;
    d.forced = forced;
    return d;
}

// The program's own texts, from the settings file as compiled in.
QHash<QString, QString> programEntries() {
    // A file that cannot be opened gives an empty hash, not a failure. A test that uses the result
    // has to notice that for itself.
    QFile file(QStringLiteral(KELVANE_SETTINGS_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return settingsEntries(file.readAll());
}

// The words of a text that speak of the window, or empty. The device's own MODEL button is
// one the terminal names too.
QString windowWords(QString text) {
    // Taken out before the search, since it contains "button" itself. "keep the left MODEL button
    // pressed" then yields nothing, while "press the button" still yields "button". The removal is
    // case-sensitive: a "model button" would stay in and be reported. The text is passed by value,
    // so the caller's string keeps its words.
    text.remove(QLatin1String("MODEL button"));
    // The first word found in this order is returned, so a text with both "click" and "window"
    // reports "click". It is a substring search without regard to case: "Clicking" counts as well.
    for (const char *words : {"click", "button", "steps 1 to 4", "window"}) {
        if (text.contains(QLatin1String(words), Qt::CaseInsensitive))
            return QLatin1String(words);
    }
    return QString();
}

// Reads until read() gives 0 or an error, in pieces of up to 256 bytes: 600 bytes arrive as 256,
// 256 and 88. On a pipe the 0 comes only once no write end is open, so callers must close theirs
// first or this blocks forever.
QByteArray readAll(int fd) {
    QByteArray bytes;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, int(n));
    return bytes;
}

} // namespace

// QtTest finds the private slots through the meta-object and runs them in the order declared here.
// A slot ending in _data is not a test of its own; it is called before its partner to fill the
// rows.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    void decides_data();
    void decides();
    void waitEnds_data();
    void waitEnds();
    void options_data();
    void options();
    void settingsEntriesKeepLineFeeds();
    void progressCaptions_data();
    void progressCaptions();
    void printsLinesAndProgress_data();
    void printsLinesAndProgress();
    void terminalViewsSpeakOfNoWindow_data();
    void terminalViewsSpeakOfNoWindow();
    void terminalTextsSpeakOfNoWindow();
    void printsOutsideTextVisibly_data();
    void printsOutsideTextVisibly();
};

void TestCli::decides_data() {
    QTest::addColumn<Moment::State>("state");
    QTest::addColumn<bool>("wrote");
    // Carried as an int and turned back into a ListingProblem in decides(), so that type needs no
    // metatype here.
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("flags"); // y: --yes, f: --force, c: --check, b: forced write begun
    QTest::addColumn<Decision>("expected");

    const int none = int(ListingProblem::none);
    QTest::newRow("looking") << Moment::Looking << false << none << "y" << step(Decision::Wait);
    // Two devices do not end the run at once, even with --yes: one of them may still be unplugged.
    // What such a problem means once the waiting is over is checked in waitEnds().
    QTest::newRow("looking, two devices")
        << Moment::Looking << false << int(ListingProblem::severalDevices) << "y"
        << step(Decision::Wait);
    // Unlike two devices, a helper that cannot run ends the wait immediately, with the same status
    // as the HelperCannotRun state further down.
    QTest::newRow("looking, helper cannot run")
        << Moment::Looking << false << int(ListingProblem::helperCannotRun) << "y"
        << exitWith(ExitStatus::HelperCannotRun);
    QTest::newRow("reading") << Moment::Reading << false << none << "" << step(Decision::Wait);
    QTest::newRow("upgradable, asked")
        << Moment::Upgradable << false << none << "" << step(Decision::Ask);
    QTest::newRow("upgradable, --yes")
        << Moment::Upgradable << false << none << "y" << step(Decision::Write);
    // --check outranks --yes: with both given the run must report the older firmware and exit,
    // never write.
    QTest::newRow("upgradable, --check")
        << Moment::Upgradable << false << none << "yc" << exitWith(ExitStatus::OlderFirmware);
    QTest::newRow("writing") << Moment::Writing << true << none << "y" << step(Decision::Wait);
    QTest::newRow("restarting") << Moment::Restarting << true << none << "y"
                                << step(Decision::Wait);
    QTest::newRow("verifying") << Moment::Verifying << true << none << "y" << step(Decision::Wait);
    QTest::newRow("verified, written")
        << Moment::Verified << true << none << "y" << exitWith(ExitStatus::Verified);
    QTest::newRow("verified, already current")
        << Moment::Verified << false << none << "y" << exitWith(ExitStatus::Verified);
    // The same moment as the row before, yet --force turns the exit into a question. The second
    // argument expects forced to be set, so the caller can tell this write from an ordinary
    // upgrade.
    QTest::newRow("already current, --force")
        << Moment::Verified << false << none << "f" << step(Decision::Ask, true);
    QTest::newRow("already current, --force --yes")
        << Moment::Verified << false << none << "fy" << step(Decision::Write, true);
    // The b flag is what ends a forced run. The device is verified before and after the forced
    // write, so without it "fy" would ask for the same write again and again; with "fyb" the run
    // exits as verified.
    QTest::newRow("forced write verified")
        << Moment::Verified << true << none << "fyb" << exitWith(ExitStatus::Verified);
    QTest::newRow("check failed") << Moment::CheckFailed << true << none << "y"
                                  << exitWith(ExitStatus::CheckFailed);
    QTest::newRow("read-back failed")
        << Moment::ReadBackFailed << true << none << "y" << exitWith(ExitStatus::ReadBackFailed);
    QTest::newRow("write failed") << Moment::WriteFailed << true << none << "y"
                                  << exitWith(ExitStatus::WriteFailed);
    QTest::newRow("not back") << Moment::NotBack << true << none << "y"
                              << exitWith(ExitStatus::NotVerified);
    QTest::newRow("other product")
        << Moment::OtherProduct << false << none << "y" << exitWith(ExitStatus::NotThisProduct);
    QTest::newRow("blank identity")
        << Moment::BlankIdentity << false << none << "y" << exitWith(ExitStatus::NotThisProduct);
    QTest::newRow("unreadable") << Moment::Unreadable << false << none << "y"
                                << exitWith(ExitStatus::Unreadable);
    // The state is the one of the row before; only wrote differs. Before a write the device is
    // merely unreadable, after one the outcome is unknown, so the status becomes NotVerified.
    QTest::newRow("unreadable after the write")
        << Moment::Unreadable << true << none << "y" << exitWith(ExitStatus::NotVerified);
    QTest::newRow("helper cannot run")
        << Moment::HelperCannotRun << false << none << "y" << exitWith(ExitStatus::HelperCannotRun);
    QTest::newRow("earlier start's write")
        << Moment::EarlierWrite << false << none << "y" << step(Decision::Wait);
}

void TestCli::decides() {
    QFETCH(Moment::State, state);
    QFETCH(bool, wrote);
    QFETCH(int, problem);
    QFETCH(QString, flags);
    QFETCH(Decision, expected);
    Moment moment;
    moment.state = state;
    moment.wrote = wrote;
    moment.problem = ListingProblem(problem);
    Policy policy;
    // Each letter switches one field and their order does not matter: "fyb" sets force, yes and
    // forcedWriteBegun and leaves check false.
    policy.yes = flags.contains(QLatin1Char('y'));
    policy.force = flags.contains(QLatin1Char('f'));
    policy.check = flags.contains(QLatin1Char('c'));
    policy.forcedWriteBegun = flags.contains(QLatin1Char('b'));
    const Decision got = decide(moment, policy);
    QCOMPARE(int(got.step), int(expected.step));
    QCOMPARE(got.forced, expected.forced);
    // For Wait, Ask and Write the status has no meaning and the expected value was never filled
    // in, so it is compared for exits alone.
    if (expected.step == Decision::Exit)
        QCOMPARE(int(got.status), int(expected.status));
}

// The expected exit statuses are written as plain numbers on purpose of the comparison: they are
// what a calling script sees, so renumbering the enum must fail here instead of passing unnoticed.
void TestCli::waitEnds_data() {
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("status");
    QTest::newRow("nothing") << int(ListingProblem::none) << 8;
    QTest::newRow("two devices") << int(ListingProblem::severalDevices) << 10;
    QTest::newRow("no access") << int(ListingProblem::cannotOpen) << 11;
    QTest::newRow("helper") << int(ListingProblem::helperCannotRun) << 12;
}

void TestCli::waitEnds() {
    QFETCH(int, problem);
    QFETCH(int, status);
    QCOMPARE(int(waitEndedStatus(ListingProblem(problem))), status);
}

void TestCli::options_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("set"); // s y f c j l, then the wait
    QTest::addColumn<int>("wait");

    const int run = int(CliOptions::Action::Run);
    const int usage = int(CliOptions::Action::Usage);
    QTest::newRow("plain") << QStringList{QStringLiteral("--cli")} << run << "" << 120;
    // "-sl" packs two short options into one argument and must set both s and l. Here the wait
    // takes its value from the next argument; the "check" row uses the "--wait=7" form.
    QTest::newRow("all") << QStringList{QStringLiteral("--cli"),  QStringLiteral("-sl"),
                                        QStringLiteral("--yes"),  QStringLiteral("--force"),
                                        QStringLiteral("--json"), QStringLiteral("--wait"),
                                        QStringLiteral("3")}
                         << run << "syfjl" << 3;
    // The later -S takes back the -s before it, so only y is left in the expected set.
    QTest::newRow("-S wins") << QStringList{QStringLiteral("--cli"), QStringLiteral("-s"),
                                            QStringLiteral("-S"), QStringLiteral("-y")}
                             << run << "y" << 120;
    QTest::newRow("check") << QStringList{QStringLiteral("--cli"), QStringLiteral("--check"),
                                          QStringLiteral("--wait=7")}
                           << run << "c" << 7;
    QTest::newRow("help") << QStringList{QStringLiteral("--cli"), QStringLiteral("-h")}
                          << int(CliOptions::Action::Help) << "" << 120;
    QTest::newRow("version") << QStringList{QStringLiteral("--version"), QStringLiteral("--cli")}
                             << int(CliOptions::Action::Version) << "" << 120;
    QTest::newRow("unknown") << QStringList{QStringLiteral("--cli"), QStringLiteral("--frob")}
                             << usage << "" << 120;
    QTest::newRow("argument") << QStringList{QStringLiteral("--cli"), QStringLiteral("now")}
                              << usage << "" << 120;
    QTest::newRow("wait not a number")
        << QStringList{QStringLiteral("--cli"), QStringLiteral("--wait"), QStringLiteral("x")}
        << usage << "" << 120;
    // The value is attached with "=", so that "-1" is clearly the value of --wait and not an
    // option of its own.
    QTest::newRow("wait negative")
        << QStringList{QStringLiteral("--cli"), QStringLiteral("--wait=-1")} << usage << "" << 120;
    QTest::newRow("wait without value")
        << QStringList{QStringLiteral("--cli"), QStringLiteral("--wait")} << usage << "" << 120;
    QTest::newRow("check and force")
        << QStringList{QStringLiteral("--cli"), QStringLiteral("--check"),
                       QStringLiteral("--force")}
        << usage << "" << 120;
}

void TestCli::options() {
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, set);
    QFETCH(int, wait);
    // The rows leave out the program name. It is put first here, as it stands in a real argument
    // list.
    arguments.prepend(QStringLiteral("kelvane-upgrade"));
    // Holds for the faulty rows too: the terminal face has to be recognised before the rest is
    // parsed, or a usage error would have no terminal to go to.
    QVERIFY(terminalFaceRequested(arguments));
    const CliOptions options = parseCliOptions(arguments);
    QCOMPARE(int(options.action), action);
    // An error text goes with Usage and with nothing else: it must be present there and empty for
    // Run, Help and Version.
    QCOMPARE(options.error.isEmpty(), action != int(CliOptions::Action::Usage));
    // The flags and the wait are compared for a run alone, so the empty set and the 120 in the
    // other rows are placeholders that are not checked.
    if (action != int(CliOptions::Action::Run))
        return;
    QCOMPARE(options.useSimulator, set.contains(QLatin1Char('s')));
    QCOMPARE(options.yes, set.contains(QLatin1Char('y')));
    QCOMPARE(options.force, set.contains(QLatin1Char('f')));
    QCOMPARE(options.check, set.contains(QLatin1Char('c')));
    QCOMPARE(options.json, set.contains(QLatin1Char('j')));
    QCOMPARE(options.logToStderr, set.contains(QLatin1Char('l')));
    QCOMPARE(options.waitSeconds, wait);
}

void TestCli::settingsEntriesKeepLineFeeds() {
    // Raw line feeds inside strings, as the program's own settings file has them.
    const QByteArray json = "{ \"labels\": [ { \"id\": \"a\", \"text\": \"<b>one</b>\n two\" },"
                            " { \"id\": \"a\", \"text\": \"later\" }, { \"text\": \"no id\" } ] }";
    // Three objects go in and one entry comes out: the second "a" does not replace the first, and
    // the object without an id is dropped.
    const QHash<QString, QString> entries = settingsEntries(json);
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.value(QStringLiteral("a")), QStringLiteral("<b>one</b>\n two"));
    // Text that is no JSON gives an empty result, the same as a settings file without labels.
    QVERIFY(settingsEntries("not json").isEmpty());
    // After "--" the arguments are no longer options, so this "--cli" is an ordinary word and must
    // not select the terminal.
    QVERIFY(!terminalFaceRequested(
        {QStringLiteral("kelvane-upgrade"), QStringLiteral("--"), QStringLiteral("--cli")}));
}

void TestCli::progressCaptions_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("expected");
    // -1 stands for no estimate, and the caption then ends after the percentage. The number is
    // padded to three places, hence three spaces before 4 and two before 42, which keeps the text
    // after it from shifting.
    QTest::newRow("no rate yet") << 4 << -1 << QStringLiteral("Upgrading firmware   4 %");
    QTest::newRow("seconds") << 42 << 15
                             << QStringLiteral("Upgrading firmware  42 % \u00b7 about 15 s left");
    QTest::newRow("75 s, in seconds as the window says it")
        << 20 << 75 << QStringLiteral("Upgrading firmware  20 % \u00b7 about 75 s left");
    // 101 s is about 1.7 minutes and is shown as 2. With the 75 s row above, the change from
    // seconds to minutes must lie somewhere after 75 and no later than 101.
    QTest::newRow("minutes") << 10 << 101
                             << QStringLiteral("Upgrading firmware  10 % \u00b7 about 2 min left");
}

void TestCli::progressCaptions() {
    QFETCH(int, percent);
    QFETCH(int, seconds);
    QFETCH(QString, expected);
    // Patterns given here instead of read from the settings file keep this test independent of the
    // program's wording. %1 takes the label with its percentage, %2 the time.
    const QHash<QString, QString> entries{
        {QStringLiteral("progress_secondsLeft"), QStringLiteral("%1 \u00b7 about %2 s left")},
        {QStringLiteral("progress_minutesLeft"), QStringLiteral("%1 \u00b7 about %2 min left")}};
    QCOMPARE(progressCaption(entries, QStringLiteral("Upgrading firmware"), percent, seconds),
             expected);
}

void TestCli::printsLinesAndProgress_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("expected");
    // On a terminal each progress text starts with a carriage return, overwrites the last one and
    // erases what is left of it. The prompt first ends that line with a line feed, and stays open
    // after its space, so "two" follows on the same line as the answer would.
    QTest::newRow("terminal") << true << QByteArray("one\n\r10 %\033[K\r20 %\033[K\nQ? two\n");
    // Without a terminal there is nothing to overwrite: each progress text becomes a line of its
    // own, with no control characters.
    QTest::newRow("pipe") << false << QByteArray("one\n10 %\n20 %\nQ? two\n");
}

void TestCli::printsLinesAndProgress() {
    QFETCH(bool, terminal);
    QFETCH(QByteArray, expected);
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    {
        // The block ends the writer's life before the write end is closed, so it never holds a
        // closed descriptor. The few bytes written fit into the pipe's buffer, so writing and
        // reading in one thread does not block.
        TerminalOutput out(fds[1], terminal);
        out.line(QStringLiteral("one"));
        out.progress(QStringLiteral("10 %"));
        out.progress(QStringLiteral("20 %"));
        out.prompt(QStringLiteral("Q?"));
        out.line(QStringLiteral("two"));
    }
    ::close(fds[1]);
    QCOMPARE(readAll(fds[0]), expected);
    ::close(fds[0]);
}

void TestCli::terminalViewsSpeakOfNoWindow_data() {
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<bool>("check");
    // Each sample moment gives two rows, with and without --check, because the flag may change
    // what the terminal advises.
    for (const auto &row : sampleMoments()) {
        QTest::newRow(qPrintable(row.first)) << row.second << false;
        QTest::newRow(qPrintable(row.first + QStringLiteral(", --check"))) << row.second << true;
    }
}

void TestCli::terminalViewsSpeakOfNoWindow() {
    QFETCH(Moment, moment);
    QFETCH(bool, check);
    const QHash<QString, QString> entries = programEntries();
    // Checked first, so that a settings file that could not be read shows up as such and not as an
    // odd text further down.
    QVERIFY(!entries.isEmpty());
    const StatusView view = TerminalTexts(entries, check).view(moment);
    QVERIFY(!view.headline.isEmpty());
    for (const QString &text : {view.headline, view.detail, view.nextStep, view.barCaption})
        QVERIFY2(windowWords(text).isEmpty(), qPrintable(text));
    // Where the window points at its steps, the terminal writes them out.
    const StatusView window = viewOf(moment, ViewTexts(entries));
    // Applies only to moments whose window text refers to the numbered steps; for the others there
    // is nothing the terminal has to spell out.
    if (window.fullDetail().contains(QLatin1String("steps 1 to 4")))
        QVERIFY2(view.fullDetail().contains(QLatin1String("wait 2 minutes, keep the left MODEL "
                                                          "button pressed")),
                 qPrintable(view.fullDetail()));
    // The headline is the window's: the terminal only says differently what to do.
    QCOMPARE(view.headline, window.headline);
}

void TestCli::terminalTextsSpeakOfNoWindow() {
    const QHash<QString, QString> entries = programEntries();
    const ViewTexts window(entries);
    const TerminalTexts terminal(entries, false);
    int windowOnly = 0;
    // Goes through the ids themselves and not through sample moments, so texts that no sample
    // shows are covered too.
    for (TextId id : ViewTexts::all()) {
        // An empty text holds no window words and would pass the next check, so it is ruled out
        // first.
        QVERIFY2(!terminal.text(id).isEmpty(), qPrintable(ViewTexts::key(id)));
        QVERIFY2(windowWords(terminal.text(id)).isEmpty(), qPrintable(terminal.text(id)));
        if (!windowWords(window.text(id)).isEmpty())
            ++windowOnly;
    }
    // The window's texts do speak of it, so the check above has something to find.
    QVERIFY(windowOnly > 0);
}

void TestCli::printsOutsideTextVisibly_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("expected");
    // Only the writer's own \r and erase-to-end on a terminal; the device's are shown.
    QTest::newRow("terminal") << true
                              << QByteArray("Device: C4\\x1B[30;40m\nsecond line\n"
                                            "\r10 % \\r\\x1B[2K\\n\033[K\n"
                                            "Write? \\u009B2J\n");
    QTest::newRow("pipe") << false
                          << QByteArray("Device: C4\\x1B[30;40m\nsecond line\n"
                                        "10 % \\r\\x1B[2K\\n\n"
                                        "Write? \\u009B2J\n");
}

// Feeds the writer text with control characters, as a device might send it, and checks that they
// come out as readable escapes. line() and notice() let a line feed through, since their text may
// span lines; progress() escapes it too, because its text has to stay on one line to be
// overwritten.
void TestCli::printsOutsideTextVisibly() {
    QFETCH(bool, terminal);
    QFETCH(QByteArray, expected);
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    QByteArray notice;
    {
        TerminalOutput out(fds[1], terminal);
        out.line(QStringLiteral("Device: C4\x1b[30;40m\nsecond line"));
        out.progress(QStringLiteral("10 % \r\x1b[2K\n"));
        out.prompt(QStringLiteral("Write?"));
        // U+009B alone does what ESC and "[" do together, so it must be escaped as well. It is
        // built from a QChar because in a literal "\x9b2J" the digit 2 would become part of the
        // escape.
        out.line(QString(QChar(0x9B)) + QStringLiteral("2J"));
        // notice() is static and writes to standard error, not to the pipe, so it is captured
        // apart. The expected pipe bytes therefore contain nothing of it.
        StderrCapture capture;
        TerminalOutput::notice(QStringLiteral("\x1b]0;title\x07Waiting\nfor the write"));
        notice = capture.take();
    }
    ::close(fds[1]);
    QCOMPARE(readAll(fds[0]), expected);
    ::close(fds[0]);
    QCOMPARE(notice, QByteArray("\\x1B]0;title\\x07Waiting\nfor the write\n"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The generated moc code is
// included after it because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
