/*
 * Supplies the sentences the terminal shows by laying the tool's own wording over texts read from
 * JSON settings. The labels become a table from id to text; TerminalTexts copies it, replaces the
 * entries that need other words at a terminal, and builds each view from the result. Progress
 * captions are made from the table they are handed, for the time-left phrases alone.
 */
#include "cli/terminaltexts.h"

#include "present/present.h"
#include "present/timeleft.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// How the device gets into its boot-loader, as a clause; the window shows it as its steps.
const char bootLoaderSteps[] = "disconnect the power cable, wait 2 minutes, keep the left MODEL "
                               "button pressed while you connect the power cable, then connect "
                               "the USB cable";

// The format needs a %1 where the steps belong. That place is used up here, so the finished text
// has none left for the view to fill.
QString withSteps(const char *format) {
    return QString::fromLatin1(format).arg(QLatin1String(bootLoaderSteps));
}

// Works on its own copy, so the caller's table keeps the original wording. insert() replaces an
// entry that exists and adds one that does not.
QHash<QString, QString> withOwnWords(QHash<QString, QString> entries) {
    for (const auto &own : TerminalTexts::ownWords())
        entries.insert(ViewTexts::key(own.first), own.second);
    return entries;
}

} // namespace

// Unreadable JSON, or JSON without a labels array, yields an empty table and no error, because
// Qt's accessors return empty values for what is absent.
QHash<QString, QString> settingsEntries(const QByteArray &json) {
    QHash<QString, QString> entries;
    // Qt's reader keeps raw line feeds inside strings, as the program's own file has them.
    const QJsonArray labels =
        QJsonDocument::fromJson(json).object().value(QLatin1String("labels")).toArray();
    for (const QJsonValue &value : labels) {
        const QJsonObject label = value.toObject();
        const QString id = label.value(QLatin1String("id")).toString();
        // The first label with an id wins and later duplicates are ignored; labels without an id
        // are skipped.
        if (!id.isEmpty() && !entries.contains(id))
            entries.insert(id, label.value(QLatin1String("text")).toString());
    }
    return entries;
}

// An id missing from the table gives an empty phrase here. Mind the order of the two numbers: this
// function takes percent first, timeLeftCaption() takes the seconds first.
QString progressCaption(const QHash<QString, QString> &entries, const QString &caption, int percent,
                        int secondsLeft) {
    const TimeLeftTexts texts{
        ViewTexts::plain(entries.value(QStringLiteral("progress_secondsLeft"))),
        ViewTexts::plain(entries.value(QStringLiteral("progress_minutesLeft")))};
    return timeLeftCaption(texts, caption, secondsLeft, percent);
}

TerminalTexts::TerminalTexts(const QHash<QString, QString> &entries, bool check)
    : texts(withOwnWords(entries))
    , check(check) {}

// With --check no question follows, so the next step stays and tells the user to run the tool
// without that option.
StatusView TerminalTexts::view(const Moment &moment) const {
    StatusView view = viewOf(moment, texts);
    // The question, or --yes, stands in for the window's button.
    if (moment.state == Moment::Upgradable && !check)
        view.nextStep.clear();
    return view;
}

// Two kinds of %1 occur. In texts passed through withSteps() it is replaced here by the
// boot-loader steps; in the plain ones, such as UpgradableNext, it stays for the view.
// OtherProductNext needs both, so it fills %1 with itself and %2 with the steps in a single arg()
// call. Two chained calls would put the steps in the model's place, since each call replaces the
// lowest number left.
QList<QPair<TextId, QString>> TerminalTexts::ownWords() {
    return {
        {TextId::LookingNext,
         withSteps("To bring it into boot-loader mode, %1; the tool finds the device by itself.")},
        {TextId::UpgradableNext,
         QStringLiteral("Run the tool without --check to upgrade it to %1.")},
        {TextId::WritingDetail,
         QStringLiteral("Disconnect nothing until the tool says it is done.")},
        {TextId::CutNext, withSteps("Bring it into boot-loader mode again (%1), then run the "
                                    "upgrade again.")},
        {TextId::NotBackNext, withSteps("Bring it into boot-loader mode again (%1), then run the "
                                        "tool with --check to have it checked.")},
        {TextId::ReplacedNext,
         QStringLiteral("Disconnect it, connect only the upgraded device, "
                        "then run the tool with --check to have it checked.")},
        {TextId::CheckFailedNext,
         QStringLiteral("Run the upgrade again; if it fails again, contact Kelvane support.")},
        {TextId::ReadBackFailedNext, QStringLiteral("Connect the device again and run the tool "
                                                    "with --check, or run the upgrade again.")},
        {TextId::DiskFullDetail, QStringLiteral("%1. Free some space there, then run the tool with "
                                                "--check to have the device checked.")},
        {TextId::CheckGoneNext, withSteps("Connect only the device to check, in boot-loader mode "
                                          "(%1), then run the tool with --check.")},
        {TextId::WriteFailedNext,
         QStringLiteral("Run the upgrade again, and disconnect nothing while it writes.")},
        // %1 stays for the model, which the view fills in.
        {TextId::OtherProductNext,
         QStringLiteral("Disconnect this device, bring a %1 into boot-loader mode (%2), then run "
                        "the tool again.")
             .arg(QStringLiteral("%1"), QLatin1String(bootLoaderSteps))},
        {TextId::UnreadableNext, withSteps("Disconnect it, bring it into boot-loader mode again "
                                           "(%1), then run the tool again.")},
        {TextId::UnreadableRecordNext,
         withSteps("Disconnect it and bring it into boot-loader mode again (%1). If it is still "
                   "not recognised, contact Kelvane support.")},
        {TextId::HintSteps,
         withSteps("Still no device: bring it into boot-loader mode again, in this order: %1.")},
        {TextId::HintHelp, QStringLiteral("The user guide (see --help) tells more under \"No "
                                          "device found\".")},
        {TextId::SerialUnusableNext,
         withSteps("The tool cannot address it safely. Bring it into boot-loader mode again (%1); "
                   "if this stays, contact Kelvane support.")},
    };
}

// Static, because it needs no table: a wait of 30 gives "within 30 s (--wait)". waitOver() uses it
// as the result when the time ends during the identity read.
QString TerminalTexts::readNotAnswered(int waitSeconds) {
    return QStringLiteral("The device did not answer within %1 s (--wait): it could not be read. "
                          "Nothing written.")
        .arg(waitSeconds);
}
