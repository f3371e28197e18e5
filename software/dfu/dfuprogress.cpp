#include "dfu/dfuprogress.h"

#include <QRegularExpression>
#include <QString>

bool operator==(const DfuProgress &a, const DfuProgress &b) {
    return a.phase == b.phase && a.done == b.done && a.total == b.total;
}

DfuProgressCallback withTotal(DfuProgressCallback onProgress, qint64 total) {
    if (!onProgress)
        return {};
    return [onProgress = std::move(onProgress), total](DfuProgress report) {
        report.total = total;
        onProgress(report);
    };
}

namespace {

// A line that never ends is not dfu-util's: drop it rather than let it grow.
constexpr int maxRecordLength = 4096;

// "%s\t[%s] %3lld%% %12lld bytes" with the names dfu-util gives its bars.
const QRegularExpression &barPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(Erase|Download|Upload)\s*\[[= ]*\]\s*(\d{1,3})%\s+(\d{1,15}) bytes\s*$)"));
    return pattern;
}

const QRegularExpression &donePattern() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\s*(Erase|Download|Upload)\s+done\.\s*$)"));
    return pattern;
}

// 0.9 "Downloading to address = ..., size = N", 0.11 "Downloading element to ...", a DfuSe
// file's "parsing element 0, address = ..., size = N", and the upload limits.
const QRegularExpression &totalPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(?:Downloading (?:element )?to address = 0x[0-9a-fA-F]+, size = (\d{1,15})|)"
        R"([Pp]arsing element \d+, address = 0x[0-9a-fA-F]+, size = (\d{1,15})|)"
        R"(Limiting (?:default )?upload to (?:end of memory segment, )?(\d{1,15}) bytes)\s*$)"));
    return pattern;
}

// Verbose DfuSe writes name each chunk before sending it.
const QRegularExpression &chunkPattern() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\s*Download from image offset ([0-9a-fA-F]{1,8}) to memory )"
                       R"([0-9a-fA-F]{1,8}-[0-9a-fA-F]{1,8}, size \d{1,15}\s*$)"));
    return pattern;
}

DfuPhase phaseOf(const QString &name) {
    if (name == QLatin1String("Erase"))
        return DfuPhase::Erase;
    if (name == QLatin1String("Upload"))
        return DfuPhase::Read;
    return DfuPhase::Write;
}

bool isTerminator(char c) {
    return c == '\r' || c == '\n';
}

// A bar is drawn completely once its " bytes" has arrived; the terminator comes with the
// next drawing, up to a second later.
bool completeBar(const QByteArray &record) {
    return record.trimmed().endsWith(" bytes") &&
           barPattern().match(QString::fromLatin1(record)).hasMatch();
}

} // namespace

QVector<DfuProgress> DfuProgressParser::feed(const QByteArray &chunk) {
    QVector<DfuProgress> reports;
    for (const char c : chunk) {
        if (isTerminator(c)) {
            if (!pendingReported)
                parseRecord(pending, reports);
            pending.clear();
            pendingReported = false;
            continue;
        }
        if (pending.size() >= maxRecordLength) {
            pending.clear();
            pendingReported = true; // the rest of this line is garbage too
        }
        if (!pendingReported)
            pending.append(c);
    }
    if (!pendingReported && completeBar(pending)) {
        parseRecord(pending, reports);
        pendingReported = true;
    }
    return reports;
}

void DfuProgressParser::parseRecord(const QByteArray &record, QVector<DfuProgress> &reports) {
    if (record.trimmed().isEmpty())
        return;
    const QString text = QString::fromLatin1(record);

    QRegularExpressionMatch m = barPattern().match(text);
    if (m.hasMatch()) {
        DfuProgress p;
        p.phase = phaseOf(m.captured(1));
        p.done = m.captured(3).toLongLong();
        const int percent = m.captured(2).toInt();
        if (total > 0)
            p.total = total;
        else if (percent > 0)
            p.total = p.done * 100 / percent;
        lastDone[int(p.phase)] = p.done;
        reports.append(p);
        return;
    }
    m = donePattern().match(text);
    if (m.hasMatch()) {
        // Follows the full bar; it counts only where that bar was lost.
        DfuProgress p;
        p.phase = phaseOf(m.captured(1));
        p.done = total > 0 ? total : lastDone[int(p.phase)];
        p.total = p.done;
        if (p.done > 0 && lastDone[int(p.phase)] != p.done) {
            lastDone[int(p.phase)] = p.done;
            reports.append(p);
        }
        return;
    }
    m = totalPattern().match(text);
    if (m.hasMatch()) {
        for (int i = 1; i <= 3; ++i) {
            if (m.capturedLength(i) > 0)
                total = m.captured(i).toLongLong();
        }
        return;
    }
    m = chunkPattern().match(text);
    if (m.hasMatch()) {
        DfuProgress p;
        p.phase = DfuPhase::Write;
        p.done = m.captured(1).toLongLong(nullptr, 16);
        p.total = total;
        lastDone[int(p.phase)] = p.done;
        reports.append(p);
    }
}
