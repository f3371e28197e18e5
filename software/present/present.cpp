#include "present/present.h"

#include "device/product.h"

namespace {

using Tone = StatusView::Tone;
using Bar = StatusView::Bar;

// Text that begins a sentence of the view, with its first letter capitalised.
QString sentence(const QString &text) {
    if (text.isEmpty())
        return text;
    return text.left(1).toUpper() + text.mid(1);
}

// Two sentences in a row; a first without its full stop (a status template) gets one.
QString joined(const QString &first, const QString &second) {
    if (first.isEmpty() || second.isEmpty())
        return first + second;
    const QChar last = first.back();
    const bool ended = last == QLatin1Char('.') || last == QLatin1Char('!') ||
                       last == QLatin1Char('?') || last == QLatin1Char(':');
    return first + (ended ? QLatin1String(" ") : QLatin1String(". ")) + second;
}

struct Builder {
    const Moment &m;
    const ViewTexts &t;

    QString text(TextId id) const { return t.text(id); }

    // What the identity record of the device at hand says it is.
    enum class Identity {
        None,       // no device has been read
        Known,      // a product of the table
        Blank,      // never written
        NotProduct, // a product byte that names no known product
        Unreadable, // no record found, cut short, or a product byte of 0 ("invalid")
    };
    Identity identity() const {
        if (!m.device.valid)
            return Identity::None;
        if (m.device.otp.blank)
            return Identity::Blank;
        const uint8_t type = m.device.otp.product.type;
        if (isKnownProductType(type) && !shortModelName(type).isEmpty())
            return Identity::Known;
        // The parser keeps the byte it read; without a record it has read none.
        return m.device.otp.product.rawType != 0 ? Identity::NotProduct : Identity::Unreadable;
    }

    // The model of the device at hand when its record names one, else of the firmware the
    // tool brings: never a placeholder of the product table.
    QString model() const {
        return identity() == Identity::Known ? shortModelName(m.device.otp.product.type)
                                             : ownModel();
    }
    QString ownModel() const { return shortModelName(m.expectedType); }
    // The device at hand as "Connected to a %1." names it: a model only when its record
    // names a known one.
    QString connectedDevice() const {
        switch (identity()) {
        case Identity::Blank:
            return text(TextId::DeviceBlank);
        case Identity::NotProduct:
            return text(TextId::DeviceNotProduct).arg(ownModel());
        case Identity::Unreadable:
            return text(TextId::DeviceUnreadableRecord);
        case Identity::Known:
        case Identity::None:
            break;
        }
        return model();
    }
    QString connected() const { return text(TextId::Connected).arg(connectedDevice()); }
    QString revisionHeadline() const {
        // A revision is told only of a known product; of any other nothing is read.
        const Identity id = identity();
        if (id != Identity::Known && id != Identity::None)
            return connected();
        if (m.device.FW_revision.isEmpty())
            return text(TextId::RevisionUnknown).arg(model());
        return text(TextId::Revision).arg(model(), m.device.FW_revision);
    }

    StatusView otherProduct() const {
        switch (identity()) {
        case Identity::Blank:
            return blank();
        case Identity::Unreadable:
        case Identity::None:
            return make(text(TextId::Connected).arg(text(TextId::DeviceUnreadableRecord)),
                        text(TextId::BlankDetail), text(TextId::UnreadableRecordNext),
                        Tone::NeedsUser);
        case Identity::Known:
        case Identity::NotProduct:
            break;
        }
        return make(connected(), text(TextId::OtherProductDetail).arg(ownModel()),
                    text(TextId::OtherProductNext).arg(ownModel()), Tone::NeedsUser);
    }

    StatusView blank() const {
        return make(text(TextId::Blank), text(TextId::BlankDetail), text(TextId::BlankNext),
                    Tone::Failure);
    }

    StatusView make(const QString &headline, const QString &detail, const QString &next,
                    Tone tone) const {
        StatusView v;
        v.headline = headline;
        v.detail = detail;
        v.nextStep = next;
        v.tone = tone;
        v.barCaption = text(TextId::BarHidden);
        return v;
    }

    StatusView looking() const {
        switch (m.problem) {
        case ListingProblem::severalDevices:
            return make(text(TextId::TwoDevices), QString(), text(TextId::TwoDevicesNext),
                        Tone::NeedsUser);
        case ListingProblem::cannotOpen:
            return make(text(TextId::NoPermission), text(TextId::NoPermissionDetail),
                        text(TextId::NoPermissionNext), Tone::Failure);
        case ListingProblem::helperCannotRun:
            return helperCannotRun();
        case ListingProblem::serialUnusable:
            return make(text(TextId::SerialUnusable), QString(), text(TextId::SerialUnusableNext),
                        Tone::Failure);
        case ListingProblem::none:
            break;
        }
        QString detail = text(TextId::NoDevice);
        const int hint = lookingHint(m.lookingSeconds);
        if (hint >= 0) {
            static const TextId hints[] = {TextId::HintCable, TextId::HintSteps, TextId::HintHub};
            detail = joined(joined(detail, text(hints[hint])), text(TextId::HintHelp));
        }
        return make(text(TextId::Looking).arg(ownModel()), detail, text(TextId::LookingNext),
                    Tone::Working);
    }

    // The serial of the device the view is about: the one at hand, else the one written.
    QString deviceSerial() const {
        return m.device.serial.isEmpty() ? m.writtenSerial : m.device.serial;
    }

    // A view of a device names it by its serial's end, first in the detail, unless it names
    // it already; the detail and its next step stay together.
    StatusView named(StatusView v) const {
        const QString serial = shortSerial(deviceSerial());
        if (serial.isEmpty() || v.headline.contains(serial) || v.fullDetail().contains(serial))
            return v;
        v.detail = joined(text(TextId::SerialEnd).arg(serial), v.detail);
        return v;
    }

    StatusView helperCannotRun() const {
        return make(text(TextId::HelperCannotRun), m.problemText, text(TextId::HelperCannotRunNext),
                    Tone::Failure);
    }

    StatusView afterWrite() const {
        const QString written = shortSerial(m.writtenSerial);
        const QString other = shortSerial(m.otherSerial);
        if (!m.otherSerial.isEmpty()) {
            StatusView v =
                make(text(TextId::Waiting).arg(model()), text(TextId::WaitingDetail).arg(other),
                     text(TextId::WaitingNext).arg(written), Tone::NeedsUser);
            if (!m.writeCut()) {
                v.bar = Bar::Restarting;
                v.barCaption = text(TextId::BarRestarting);
            }
            return v;
        }
        if (m.writeCut())
            return cut();
        StatusView v = make(text(TextId::Restarting).arg(model()), text(TextId::RestartingDetail),
                            QString(), Tone::Working);
        v.bar = Bar::Restarting;
        v.barCaption = text(TextId::BarRestarting);
        return v;
    }

    StatusView cut() const {
        return make(text(TextId::Cut), text(TextId::CutDetail).arg(model()), text(TextId::CutNext),
                    Tone::Failure);
    }

    StatusView notBack() const {
        if (m.writeCut())
            return cut();
        if (!m.otherSerial.isEmpty())
            return make(text(TextId::Replaced),
                        text(TextId::ReplacedDetail)
                            .arg(shortSerial(m.otherSerial), shortSerial(m.writtenSerial)),
                        text(TextId::ReplacedNext), Tone::NeedsUser);
        return make(text(TextId::NotBack).arg(model()), text(TextId::NotBackDetail),
                    text(TextId::NotBackNext), Tone::NeedsUser);
    }

    StatusView verified() const {
        const QString revision =
            m.device.FW_revision.isEmpty() ? m.desiredRevision : m.device.FW_revision;
        QString headline;
        if (!m.wrote)
            headline = text(TextId::Current).arg(revision);
        else if (m.fromRevision.isEmpty() || m.fromRevision == revision)
            headline = text(TextId::UpgradedTo).arg(revision);
        else
            headline = text(TextId::Upgraded).arg(m.fromRevision, revision);
        StatusView v = make(headline, revisionHeadline(), text(TextId::DoneNext), Tone::Success);
        v.bar = Bar::Done;
        v.barCaption = text(TextId::BarDone);
        return v;
    }

    StatusView readBackFailed() const {
        // The device read was not the one served: nothing is known of either.
        if (m.readBackDeviceGone) {
            if (m.otherSerial.isEmpty())
                return make(text(TextId::CheckGone), QString(), text(TextId::CheckGoneNext),
                            Tone::NeedsUser);
            return make(text(TextId::CheckReplaced),
                        text(TextId::ReplacedDetail)
                            .arg(shortSerial(m.otherSerial), shortSerial(m.device.serial)),
                        text(TextId::CheckGoneNext), Tone::NeedsUser);
        }
        // A full disk is named with its folder: nothing on the device would help.
        const bool diskFull = m.readBackReason.contains(QLatin1String("disk is full")) ||
                              m.readBackReason.contains(QLatin1String("No space left"));
        StatusView v = make(text(TextId::ReadBackFailed),
                            diskFull ? text(TextId::DiskFullDetail).arg(sentence(m.readBackReason))
                                     : text(TextId::ReadBackFailedDetail),
                            diskFull ? QString() : text(TextId::ReadBackFailedNext), Tone::Failure);
        v.buttonEnabled = !diskFull;
        v.barCaption = text(TextId::BarDiffers);
        return v;
    }
};

} // namespace

QString shortSerial(const QString &serial) {
    if (serial.size() <= 6)
        return serial;
    return QStringLiteral("\u2026") + serial.right(4);
}

int lookingHint(int seconds) {
    if (seconds < 60)
        return -1;
    return (seconds - 60) / 120 % 3;
}

namespace {

// The view of moment's state, before the device is named.
StatusView stateView(const Builder &b) {
    const Moment &moment = b.m;
    switch (moment.state) {
    case Moment::Looking:
        return b.looking();
    case Moment::Reading:
        return b.make(b.text(TextId::Reading), b.text(TextId::ReadingDetail), QString(),
                      Tone::Working);
    case Moment::Upgradable: {
        StatusView v =
            b.make(b.revisionHeadline(), QString(),
                   b.text(TextId::UpgradableNext).arg(moment.desiredRevision), Tone::NeedsUser);
        v.buttonEnabled = true;
        return v;
    }
    case Moment::Writing: {
        StatusView v = b.make(b.text(TextId::Writing).arg(moment.desiredRevision, b.model()),
                              b.text(TextId::WritingDetail), QString(), Tone::Working);
        v.bar = Bar::Writing;
        v.barCaption = b.text(TextId::BarUpgrading);
        return v;
    }
    case Moment::Restarting:
        return b.afterWrite();
    case Moment::NotBack:
        return b.notBack();
    case Moment::Verifying: {
        StatusView v =
            b.make(b.connected(), b.text(TextId::VerifyingDetail), QString(), Tone::Working);
        v.bar = Bar::Verifying;
        v.barCaption = b.text(TextId::BarVerifying);
        return v;
    }
    case Moment::Verified:
        return b.verified();
    case Moment::CheckFailed: {
        StatusView v = b.make(b.text(TextId::CheckFailed), QString(),
                              b.text(TextId::CheckFailedNext), Tone::Failure);
        v.buttonEnabled = true;
        v.barCaption = b.text(TextId::BarDiffers);
        return v;
    }
    case Moment::ReadBackFailed:
        return b.readBackFailed();
    case Moment::WriteFailed: {
        StatusView v = b.make(b.text(TextId::WriteFailed), b.text(TextId::WriteFailedDetail),
                              b.text(TextId::WriteFailedNext), Tone::Failure);
        v.buttonEnabled = true;
        return v;
    }
    case Moment::OtherProduct:
        return b.otherProduct();
    case Moment::BlankIdentity:
        return b.blank();
    case Moment::Unreadable:
        return b.make(b.text(TextId::Unreadable), QString(), b.text(TextId::UnreadableNext),
                      Tone::Failure);
    case Moment::HelperCannotRun:
        return b.helperCannotRun();
    case Moment::EarlierWrite:
        return b.make(b.text(TextId::EarlierWrite), b.text(TextId::EarlierWriteDetail), QString(),
                      Tone::Working);
    }
    return b.looking();
}

} // namespace

StatusView viewOf(const Moment &moment, const ViewTexts &texts) {
    const Builder b{moment, texts};
    StatusView view = stateView(b);
    switch (moment.state) {
    // No device is at hand, or it is still being read: its record comes with the read.
    case Moment::Looking:
    case Moment::Reading:
    case Moment::HelperCannotRun:
    case Moment::EarlierWrite:
        return view;
    case Moment::Upgradable:
    case Moment::Writing:
    case Moment::Restarting:
    case Moment::NotBack:
    case Moment::Verifying:
    case Moment::Verified:
    case Moment::CheckFailed:
    case Moment::ReadBackFailed:
    case Moment::WriteFailed:
    case Moment::OtherProduct:
    case Moment::BlankIdentity:
    case Moment::Unreadable:
        break;
    }
    return b.named(view);
}
