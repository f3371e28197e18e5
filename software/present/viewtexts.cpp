/*
 * Ties each text id to its settings entry and keeps the texts for a view with their markup already
 * removed. One table of id and entry-name pairs is the base: the constructor walks it to pick
 * entries out of the given hash and clean them, and the static lookups walk it to name an id's
 * entry or list the ids. Settings entries the table does not name are ignored. Cleaning happens
 * once, at construction, so reading a text later is a plain hash lookup.
 */
#include "present/viewtexts.h"

#include <QRegularExpression>
#include <array>
#include <utility>

namespace {

// The settings entry of each id, in the order of TextId.
const std::array<std::pair<TextId, const char *>, 75> keys = {{
    {TextId::NoDevice, "status_noDev"},
    {TextId::Connected, "status_devConn"},
    {TextId::Revision, "status_devRev"},
    {TextId::RevisionUnknown, "status_devRevUnknown"},
    {TextId::Restarting, "status_restarting"},
    {TextId::Looking, "view_looking"},
    {TextId::LookingNext, "view_lookingNext"},
    {TextId::Reading, "view_reading"},
    {TextId::ReadingDetail, "view_readingDetail"},
    {TextId::UpgradableNext, "view_upgradableNext"},
    {TextId::Writing, "view_writing"},
    {TextId::WritingDetail, "view_writingDetail"},
    {TextId::RestartingDetail, "view_restartingDetail"},
    {TextId::Cut, "view_cut"},
    {TextId::CutDetail, "view_cutDetail"},
    {TextId::CutNext, "view_cutNext"},
    {TextId::Waiting, "view_waiting"},
    {TextId::WaitingDetail, "view_waitingDetail"},
    {TextId::WaitingNext, "view_waitingNext"},
    {TextId::NotBack, "view_notBack"},
    {TextId::NotBackDetail, "view_notBackDetail"},
    {TextId::NotBackNext, "view_notBackNext"},
    {TextId::Replaced, "view_replaced"},
    {TextId::ReplacedDetail, "view_replacedDetail"},
    {TextId::ReplacedNext, "view_replacedNext"},
    {TextId::VerifyingDetail, "view_verifyingDetail"},
    {TextId::Upgraded, "view_upgraded"},
    {TextId::UpgradedTo, "view_upgradedTo"},
    {TextId::Current, "view_current"},
    {TextId::DoneNext, "view_doneNext"},
    {TextId::CheckFailed, "view_checkFailed"},
    {TextId::CheckFailedNext, "view_checkFailedNext"},
    {TextId::ReadBackFailed, "view_readBackFailed"},
    {TextId::ReadBackFailedDetail, "view_readBackFailedDetail"},
    {TextId::ReadBackFailedNext, "view_readBackFailedNext"},
    {TextId::DiskFullDetail, "view_diskFullDetail"},
    {TextId::CheckGone, "view_checkGone"},
    {TextId::CheckReplaced, "view_checkReplaced"},
    {TextId::CheckGoneNext, "view_checkGoneNext"},
    {TextId::WriteFailed, "view_writeFailed"},
    {TextId::WriteFailedDetail, "view_writeFailedDetail"},
    {TextId::WriteFailedNext, "view_writeFailedNext"},
    {TextId::OtherProductDetail, "view_otherProductDetail"},
    {TextId::OtherProductNext, "view_otherProductNext"},
    {TextId::Blank, "view_blank"},
    {TextId::BlankDetail, "view_blankDetail"},
    {TextId::BlankNext, "view_blankNext"},
    {TextId::Unreadable, "view_unreadable"},
    {TextId::UnreadableNext, "view_unreadableNext"},
    {TextId::TwoDevices, "view_twoDevices"},
    {TextId::TwoDevicesNext, "view_twoDevicesNext"},
    {TextId::NoPermission, "view_noPermission"},
    {TextId::NoPermissionDetail, "view_noPermissionDetail"},
    {TextId::NoPermissionNext, "view_noPermissionNext"},
    {TextId::HelperCannotRun, "view_helperCannotRun"},
    {TextId::HelperCannotRunNext, "view_helperCannotRunNext"},
    {TextId::SerialUnusable, "view_serialUnusable"},
    {TextId::SerialUnusableNext, "view_serialUnusableNext"},
    {TextId::BarUpgrading, "bar_upgrading"},
    {TextId::BarVerifying, "bar_verifying"},
    {TextId::BarDone, "bar_done"},
    {TextId::BarDiffers, "bar_differs"},
    {TextId::BarHidden, "bar_hidden"},
    {TextId::BarRestarting, "progress_restarting"},
    {TextId::DeviceNotProduct, "view_devNotProduct"},
    {TextId::DeviceUnreadableRecord, "view_devUnreadableRecord"},
    {TextId::DeviceBlank, "view_devBlank"},
    {TextId::UnreadableRecordNext, "view_unreadableRecordNext"},
    {TextId::EarlierWrite, "view_earlierWrite"},
    {TextId::EarlierWriteDetail, "view_earlierWriteDetail"},
    {TextId::SerialEnd, "view_serialEnd"},
    {TextId::HintCable, "view_hintCable"},
    {TextId::HintSteps, "view_hintSteps"},
    {TextId::HintHub, "view_hintHub"},
    {TextId::HintHelp, "view_hintHelp"},
}};

} // namespace

ViewTexts::ViewTexts(const QHash<QString, QString> &entries) {
    // A new id needs its pair in the table and the array's size raised with it. A size larger than
    // the list would leave trailing pairs with a null name, and this loop would look those up too.
    for (const auto &entry : keys) {
        const auto found = entries.constFind(QLatin1String(entry.second));
        // An entry that is present but empty is stored as an empty text, which text() returns just
        // as it does for an absent one.
        if (found != entries.constEnd())
            texts.insert(entry.first, plain(*found));
    }
}

// value() gives an empty string for an id not in the hash and inserts nothing, so a default-built
// object answers empty for every id.
QString ViewTexts::text(TextId id) const {
    return texts.value(id);
}

// Gives the name of the settings entry, not its text; useful for telling which entry is lacking.
QString ViewTexts::key(TextId id) {
    for (const auto &entry : keys) {
        if (entry.first == id)
            return QLatin1String(entry.second);
    }
    // Reached only by an id that has no pair in the table.
    return QString();
}

// Follows the table, not the enum, so an id without a pair is absent here too.
QList<TextId> ViewTexts::all() {
    QList<TextId> ids;
    for (const auto &entry : keys)
        ids << entry.first;
    return ids;
}

QString ViewTexts::plain(const QString &entry) {
    // A negated class also matches line breaks, so a tag may span lines. An opening bracket with
    // no closing one after it stays in the text.
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString text = entry;
    text.remove(tag);
    // Decoding comes after the tags are gone, so escaped angle brackets survive as characters. The
    // ampersand is decoded last: decoded first, "&amp;lt;" would become "&lt;" and then "<", where
    // the entry means the literal "&lt;".
    text.replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&nbsp;"), QLatin1String(" "))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    // Folding comes last so that it also takes the blanks decoding has made: "a&nbsp; b" has two
    // blanks by now and ends as "a b".
    return text.replace(blanks, QStringLiteral(" ")).trimmed();
}
