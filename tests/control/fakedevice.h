#pragma once

// A stand-in dfu-util (FakeDfuUtil) with one Flux-8 whose reads can fail, vanish or change.

#include "../dfu/fakedfuutil.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

namespace {

// A stand-in dfu-util with one Flux-8 that the test shapes through files beside it: listing
// (what "-l" prints), otp.bin and flash.bin (what the reads find), fail_otp and fail_info (how
// many of those reads fail next, refused by the device as a read-protected one refuses), drop
// (the next read finds the device gone; it is away for two listings and comes back at a new
// address), away (listings left until it is back). Flash reads give as many bytes as asked for;
// writes succeed without touching flash.bin.
const QByteArray fakeDeviceBody =
    "d=\"$(dirname \"$0\")\"\n"
    "take() {\n"
    "    local n; n=$(cat \"$d/$1\" 2>/dev/null || echo 0)\n"
    "    [ \"$n\" -gt 0 ] || return 1\n"
    "    echo $((n - 1)) > \"$d/$1\"\n"
    "}\n"
    "case \" $* \" in\n"
    "*' -l '*)\n"
    "    if take away; then\n"
    "        [ \"$(cat \"$d/away\")\" = 0 ] && sed -i 's/devnum=5,/devnum=6,/' \"$d/listing\"\n"
    "        exit 0\n"
    "    fi\n"
    "    cat \"$d/listing\"; exit 0 ;;\n"
    "*' -D '*) echo 'File downloaded successfully'; exit 0 ;;\n"
    "esac\n"
    "out=\"${@: -1}\"\n"
    "if [ -e \"$d/drop\" ]; then\n"
    "    rm \"$d/drop\"; echo 3 > \"$d/away\"\n"
    "    echo 'dfu-util: No DFU capable USB device available' >&2; exit 74\n"
    "fi\n"
    "case \" $* \" in *' -a 2 '*) kind=otp ;; *) kind=info ;; esac\n"
    "if take \"fail_$kind\"; then\n"
    "    printf '\\rUpload\\t[                         ]   0%%            0 bytes'\n"
    "    echo 'dfu-util: dfuse_upload: libusb_control_msg returned -9' >&2; exit 74\n"
    "fi\n"
    "if [ $kind = otp ]; then cp \"$d/otp.bin\" \"$out\"; exit 0; fi\n"
    "prev=; for a in \"$@\"; do [ \"$prev\" = -s ] && range=$a; prev=$a; done\n"
    "head -c \"${range##*:}\" \"$d/flash.bin\" > \"$out\"\n";

// The listing of one Flux-8 at that port and address.
QByteArray fakeListing(const QString &path, int devnum) {
    QByteArray text;
    for (int alt = 3; alt >= 0; --alt)
        text += QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=%1, cfg=1, intf=0, "
                               "path=\"%2\", alt=%3, name=\"@Flash\", serial=\"3276386F3235\"\n")
                    .arg(devnum)
                    .arg(path)
                    .arg(alt)
                    .toUtf8();
    return text;
}

// An OTP area whose record names the product byte.
QByteArray otpRecord(quint8 product) {
    QByteArray dump(512, char(0xFF));
    const char record[] = {
        0x11, 0x47, 0x23, 0x01, char(product), char(0xFF), char(0xFF), char(0xFF), 1, 2, 3, 4,
        5,    6,    7,    8};
    dump.replace(0, 16, QByteArray(record, 16));
    return dump;
}

// Writes a file of the stand-in's device.
inline void put(FakeDfuUtil &tool, const QString &name, const QByteArray &bytes) {
    QFile file(tool.path(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// The device holds the image, named Flux-8 by its OTP record, at port 1-1 and address 5.
inline void fakeFlux8(FakeDfuUtil &tool, const QString &image) {
    QFile flash(image);
    QVERIFY(flash.open(QIODevice::ReadOnly));
    put(tool, QStringLiteral("flash.bin"), flash.readAll());
    put(tool, QStringLiteral("otp.bin"), otpRecord(3));
    put(tool, QStringLiteral("listing"), fakeListing(QStringLiteral("1-1"), 5));
}

} // namespace
