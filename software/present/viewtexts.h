#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Every text a view uses, by a typed id; each is an entry of the settings file.
enum class TextId {
    NoDevice,        // "status_noDev": the cable tip
    Connected,       // "status_devConn"
    Revision,        // "status_devRev"
    RevisionUnknown, // "status_devRevUnknown"
    Restarting,      // "status_restarting"
    Looking,
    LookingNext,
    Reading,
    ReadingDetail,
    UpgradableNext,
    Writing,
    WritingDetail,
    RestartingDetail,
    Cut,
    CutDetail,
    CutNext,
    Waiting,
    WaitingDetail,
    WaitingNext,
    NotBack,
    NotBackDetail,
    NotBackNext,
    Replaced,
    ReplacedDetail,
    ReplacedNext,
    VerifyingDetail,
    Upgraded,
    UpgradedTo,
    Current,
    DoneNext,
    CheckFailed,
    CheckFailedNext,
    ReadBackFailed,
    ReadBackFailedDetail,
    ReadBackFailedNext,
    DiskFullDetail,
    CheckGone,
    CheckReplaced,
    CheckGoneNext,
    WriteFailed,
    WriteFailedDetail,
    WriteFailedNext,
    OtherProductDetail,
    OtherProductNext,
    Blank,
    BlankDetail,
    BlankNext,
    Unreadable,
    UnreadableNext,
    TwoDevices,
    TwoDevicesNext,
    NoPermission,
    NoPermissionDetail,
    NoPermissionNext,
    HelperCannotRun,
    HelperCannotRunNext,
    SerialUnusable,
    SerialUnusableNext,
    BarUpgrading,
    BarVerifying,
    BarDone,
    BarDiffers,
    BarHidden,
    BarRestarting,
    DeviceNotProduct,       // "a %1" for a record naming no known product
    DeviceUnreadableRecord, // "a %1" for a record that names nothing
    DeviceBlank,            // "a %1" for a blank record
    UnreadableRecordNext,
    EarlierWrite,
    EarlierWriteDetail,
    SerialEnd, // "Serial %1.": the device at hand, by the end of its serial
    HintCable, // the causes of finding nothing, in the order they are offered
    HintSteps,
    HintHub,
    HintHelp, // where the guide tells more of finding nothing
};

// The view's texts, as plain text. Built from the settings' entries (id -> text); markup in
// an entry is dropped, as a view is plain text.
class ViewTexts {
public:
    ViewTexts() = default;
    explicit ViewTexts(const QHash<QString, QString> &entries);

    // The text of id; empty when the settings lack it.
    QString text(TextId id) const;

    static QString key(TextId id);
    static QList<TextId> all();
    // The plain text of a settings entry: tags dropped, entities decoded, blanks folded.
    static QString plain(const QString &entry);

private:
    QHash<TextId, QString> texts;
};

inline uint qHash(TextId id, uint seed = 0) {
    return ::qHash(int(id), seed);
}
