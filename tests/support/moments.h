#pragma once

// One moment of every state of an attempt, with the records that change what is said (the
// longest serials a device reports among them): the rows of the view tests.

#include "control/moment.h"

#include <QList>
#include <QPair>
#include <QString>

inline DeviceInfo momentDevice(int type, const QString &revision, bool valid = true) {
    DeviceInfo info;
    info.valid = valid;
    info.deviceType = uint8_t(type);
    info.otp.product.type = uint8_t(type);
    info.FW_revision = revision;
    info.serial = QStringLiteral("3276386F3235");
    return info;
}

inline QList<QPair<QString, Moment>> sampleMoments() {
    const QString written = QStringLiteral("3276386F3235");
    const QString other = QStringLiteral("7BD71B3AB807");
    auto at = [](Moment::State state, const DeviceInfo &device = DeviceInfo()) {
        Moment m;
        m.state = state;
        m.device = device;
        m.expectedType = 3;
        m.desiredRevision = QStringLiteral("C5");
        return m;
    };
    auto wrote = [&](Moment m, int exitCode = 0) {
        m.wrote = true;
        m.writeExitCode = exitCode;
        m.fromRevision = QStringLiteral("C4");
        m.writtenSerial = written;
        return m;
    };
    const DeviceInfo c4 = momentDevice(3, QStringLiteral("C4"));
    const DeviceInfo c5 = momentDevice(3, QStringLiteral("C5"));
    QList<QPair<QString, Moment>> rows;
    auto add = [&rows](const char *name, const Moment &m) {
        rows.append({QLatin1String(name), m});
    };

    add("looking", at(Moment::Looking));
    // The help offered while nothing is found, each cause once.
    for (const int minutes : {1, 3, 5}) {
        Moment still = at(Moment::Looking);
        still.lookingSeconds = minutes * 60;
        rows.append({QStringLiteral("looking, %1 min").arg(minutes), still});
    }
    Moment two = at(Moment::Looking);
    two.problem = ListingProblem::severalDevices;
    add("two devices", two);
    Moment denied = at(Moment::Looking);
    denied.problem = ListingProblem::cannotOpen;
    add("no access", denied);
    Moment helper = at(Moment::Looking);
    helper.problem = ListingProblem::helperCannotRun;
    helper.problemText = QStringLiteral("execvp: Permission denied");
    add("helper cannot run", helper);
    add("reading", at(Moment::Reading));
    add("upgradable", at(Moment::Upgradable, c4));
    add("upgradable, unknown revision", at(Moment::Upgradable, momentDevice(3, QString())));
    add("writing", at(Moment::Writing, c4));
    add("restarting", wrote(at(Moment::Restarting, c4)));
    Moment waiting = wrote(at(Moment::Restarting, c4));
    waiting.otherSerial = other;
    add("another device in its place", waiting);
    add("write cut off", wrote(at(Moment::Restarting, c4), 74));
    Moment leave = wrote(at(Moment::Restarting, c4), 74);
    leave.wroteAll = true;
    add("write whole, dfu-util failed on the leave", leave);
    add("not back", wrote(at(Moment::NotBack, c4)));
    Moment replaced = wrote(at(Moment::NotBack, c4));
    replaced.otherSerial = other;
    add("replaced", replaced);
    add("cut off, not back", wrote(at(Moment::NotBack, c4), 74));
    add("verifying", at(Moment::Verifying, c5));
    add("upgraded", wrote(at(Moment::Verified, c5)));
    add("already up to date", at(Moment::Verified, c5));
    Moment late = wrote(at(Moment::Verified, c5));
    late.writtenEarlier = true;
    add("upgraded, back late", late);
    add("check failed", wrote(at(Moment::CheckFailed, c5)));
    Moment readBack = wrote(at(Moment::ReadBackFailed, c5));
    readBack.readBackReason = QStringLiteral("dfu-util exited with 74: device gone");
    add("read-back failed", readBack);
    Moment full = wrote(at(Moment::ReadBackFailed, c5));
    full.readBackReason =
        QStringLiteral("the disk is full: /tmp/upgrade_AbC123 has no room for the read-back");
    add("read-back failed, disk full", full);
    Moment gone = wrote(at(Moment::ReadBackFailed, c5));
    gone.readBackDeviceGone = true;
    gone.otherSerial = other;
    add("read-back of a device replaced", gone);
    add("write failed", wrote(at(Moment::WriteFailed, c4), 74));
    add("another product", at(Moment::OtherProduct, momentDevice(4, QStringLiteral("C5"))));
    // A product byte the table does not know is parsed to type 0, keeping the byte it read.
    DeviceInfo foreign = momentDevice(0, QString());
    foreign.otp.product.rawType = 0x63;
    add("record naming no known product", at(Moment::OtherProduct, foreign));
    const DeviceInfo noRecord = momentDevice(0, QString());
    add("unreadable identity record", at(Moment::OtherProduct, noRecord));
    add("verifying a device with an unreadable identity record",
        wrote(at(Moment::Verifying, noRecord)));
    add("upgraded, identity record unreadable", wrote(at(Moment::Verified, noRecord)));
    DeviceInfo blank = momentDevice(0, QString(), false);
    blank.otp.blank = true;
    add("blank identity record", at(Moment::BlankIdentity, blank));
    add("unreadable", at(Moment::Unreadable));
    add("unreadable after the write", wrote(at(Moment::Unreadable, c4), 74));
    Moment noHelper = at(Moment::HelperCannotRun);
    noHelper.problemText = QStringLiteral("no folder where the tool may keep and run its files");
    add("no working folder", noHelper);
    add("earlier start's write", at(Moment::EarlierWrite));
    return rows;
}
