#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>
#include <functional>

// The part of a device operation that dfu-util reports on.
enum class DfuPhase { Erase = 0, Write = 1, Read = 2 };

struct DfuProgress {
    DfuPhase phase = DfuPhase::Write;
    qint64 done = 0;  // bytes
    qint64 total = 0; // bytes; 0 while not known
};

bool operator==(const DfuProgress &a, const DfuProgress &b);

// Called on the thread that runs dfu-util, once for each report as it arrives.
using DfuProgressCallback = std::function<void(const DfuProgress &)>;

// onProgress with every report's total set to total (a read of a known byte count); empty
// when onProgress is.
DfuProgressCallback withTotal(DfuProgressCallback onProgress, qint64 total);

// Turns dfu-util's standard output into progress reports while it arrives, in chunks cut
// anywhere. dfu-util 0.9 and 0.11 redraw one bar in place, each drawing starting with a
// carriage return: "\rDownload\t[=====    ]  20%        81920 bytes", "Upload", and with 0.11's
// DfuSe a separate "Erase   " bar before the download; a full bar is followed by a line
// "<name> done.". The total comes from "Downloading [element ]to address = 0x..., size = N",
// or from "Limiting ... upload to N bytes"; failing those, from the bar's own percentage.
// Everything else, garbage included, is passed over.
class DfuProgressParser {
public:
    // The reports completed by this chunk, in order.
    QVector<DfuProgress> feed(const QByteArray &chunk);

private:
    void parseRecord(const QByteArray &record, QVector<DfuProgress> &reports);

    QByteArray pending;           // text after the last carriage return or line feed
    bool pendingReported = false; // a bar drawn completely, before its terminator arrived
    qint64 total = 0;
    qint64 lastDone[3] = {0, 0, 0};
};
