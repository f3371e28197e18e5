/*
 * Feeds dfu-util output to DfuProgressParser in chunks and compares the progress it reports with
 * short texts such as "write 16384/403300". Both tests go through feedAll(), which uses one parser
 * for all chunks of a case, so what the parser remembers between chunks, such as a size line or
 * half a bar, is tested too. The forms are small hand-made pieces with one question each. The
 * captured runs are whole files, cut in several ways that must not change the reports.
 */
#include "dfu/dfuprogress.h"

#include <QFile>
#include <QTest>

// Progress output of dfu-util 0.9 and 0.11, as captured from the real tools writing and
// reading the emulated boot-loader (whole runs in data/), fed to the parser as it arrives.
class TestDfuProgress : public QObject {
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
    void capturedRuns_data();
    void capturedRuns();
};

namespace {

// QStringList from plain literals (no implicit conversion from 8-bit strings here).
QStringList strings(std::initializer_list<const char *> items) {
    QStringList list;
    for (const char *item : items)
        list << QString::fromLatin1(item);
    return list;
}

// "write 16384/403300" for each report.
QStringList describe(const QVector<DfuProgress> &reports) {
    // The order must follow the values of the phase enum, which is used as the index: 0 erase, 1
    // write, 2 read. A phase added there needs a name here, or the lookup goes past the end.
    static const char *const names[] = {"erase", "write", "read"};
    QStringList lines;
    for (const DfuProgress &p : reports)
        lines << QStringLiteral("%1 %2/%3")
                     .arg(QLatin1String(names[int(p.phase)]))
                     .arg(p.done)
                     .arg(p.total);
    return lines;
}

// The reports of all chunks are joined into one list, so the result does not show which chunk
// caused a report, just their order and number.
QStringList feedAll(const QList<QByteArray> &chunks) {
    DfuProgressParser parser;
    QVector<DfuProgress> reports;
    for (const QByteArray &chunk : chunks)
        reports += parser.feed(chunk);
    return describe(reports);
}

// There is no line end after "bytes", as the tool draws a bar and stops there. Rows can so test
// that the bar is reported at once, and can cut it or add to it.
const QByteArray bar09 = "\rDownload\t[=                        ]   4%        16384 bytes";

} // namespace

// The total comes from a size or limit line where there is one, and otherwise from the bytes and
// the percentage of the bar itself.
void TestDfuProgress::forms_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("reports");

    QTest::newRow("0.9 DfuSe write: size line, carriage returns, done line")
        << QList<QByteArray>{"Downloading to address = 0x08000000, size = 403300\n"
                             "\rDownload\t[                         ]   0%            0 bytes" +
                             bar09 +
                             "\rDownload\t[=========================] 100%       403300 bytes\n"
                             "Download done.\nFile downloaded successfully\n"}
        << strings({"write 0/403300", "write 16384/403300", "write 403300/403300"});
    QTest::newRow("0.11 DfuSe write: erase bar first, its done line padded")
        << QList<QByteArray>{"Downloading element to address = 0x08000000, size = 403300\n"
                             "\rErase   \t[                         ]   0%            0 bytes"
                             "\rErase   \t[=========================] 100%       403300 bytes\n"
                             "Erase    done.\n"
                             "\rDownload\t[                         ]   0%            0 bytes"
                             "\rDownload\t[                         ]   0%         2048 bytes\n"}
        << strings(
               {"erase 0/403300", "erase 403300/403300", "write 0/403300", "write 2048/403300"});
    // The broken bar has no byte count, so it gives no report. The done line then reports the full
    // size from the size line, 4096/4096, also for an erase without any bar.
    QTest::newRow("a done line stands for the full bar when the bar was lost")
        << QList<QByteArray>{"Downloading to address = 0x08000000, size = 4096\n"
                             "\rDownload\t[====garbled\nDownload done.\nErase done.\n"}
        << strings({"write 4096/4096", "erase 4096/4096"});
    // 16384 bytes at 4 % give 16384 * 100 / 4 = 409600, an estimate that becomes exact at 100 %.
    // At 0 % there is nothing to divide by, so the total is 0. The done line adds no second report
    // after a full bar.
    QTest::newRow("upload: total from the percentage, none at 0 %")
        << QList<QByteArray>{"\rUpload\t[                         ]   0%            0 bytes"
                             "\rUpload\t[=                        ]   4%        16384 bytes"
                             "\rUpload\t[=========================] 100%       403300 bytes\n"
                             "Upload done.\n"}
        << strings({"read 0/0", "read 16384/409600", "read 403300/403300"});
    // The percentage alone would give 41943 * 100 / 4 = 1048575, so the expected 1048576 proves
    // that the limit line was used.
    QTest::newRow("upload limit line gives the total")
        << QList<QByteArray>{"Limiting upload to end of memory segment, 1048576 bytes\n"
                             "\rUpload\t[=                        ]   4%        41943 bytes"}
        << strings({"read 41943/1048576"});
    // The bytes done are the offset at which a chunk starts: 0, then hexadecimal 800, which is
    // 2048. The size of the chunk just begun is not counted yet.
    QTest::newRow("verbose DfuSe chunk lines")
        << QList<QByteArray>{"Downloading to address = 0x08000000, size = 6000\n"
                             " Download from image offset 00000000 to memory 08000000-080007ff, "
                             "size 2048\n"
                             " Download from image offset 00000800 to memory 08000800-08000fff, "
                             "size 2048\n"}
        << strings({"write 0/6000", "write 2048/6000"});
    QTest::newRow("a bar is reported as soon as it is drawn, not again at the next")
        << QList<QByteArray>{"Downloading to address = 0x08000000, size = 403300\n" + bar09, "\r"}
        << strings({"write 16384/403300"});
    // The first chunk ends in "163", which must not be reported as 163 bytes; the number counts
    // once "bytes" has followed.
    QTest::newRow("a bar cut inside its number")
        << QList<QByteArray>{"Downloading to address = 0x08000000, size = 403300\n"
                             "\rDownload\t[=                        ]   4%        163",
                             "84 bytes\r"}
        << strings({"write 16384/403300"});
    // The total must be 403300 from the size line put together out of two chunks. Had that line
    // been lost, the bars would give 409600.
    QTest::newRow("a bar cut inside 'bytes', a size line cut in two")
        << QList<QByteArray>{"Downloading to address = 0x08",
                             "000000, size = 403300\n" + bar09.left(bar09.size() - 3), "tes",
                             "\rDownload\t[==", "   ]  8%  32768 bytes"}
        << strings({"write 16384/403300", "write 32768/403300"});
    QTest::newRow("one byte at a time") << [] {
        QList<QByteArray> bytes;
        for (const char c :
             QByteArray("Downloading to address = 0x08000000, size = 403300\n" + bar09 + "\n"))
            bytes << QByteArray(1, c);
        return bytes;
    }() << strings({"write 16384/403300"});
    QTest::newRow("line feeds instead of carriage returns")
        << QList<QByteArray>{"Upload\t[=====] 50% 100 bytes\nUpload\t[=====] 100% 200 bytes\n"}
        << strings({"read 100/200", "read 200/200"});
    // The length is given because the first byte is NUL, where a plain literal would end. Bars
    // with a bad percentage, a missing bracket or negative bytes give nothing, and the 5000
    // letters must not spoil the bar after them. Without a size line the totals are estimates:
    // 409600, and 5 * 100 / 50 = 10.
    QTest::newRow("garbage passes over, bars around it still count")
        << QList<QByteArray>{QByteArray("\x00\xff\x1b[2K\x01", 6) + bar09,
                             "\rDownload\t[abc] x% y bytes\rDownload 50% 7 bytes"
                             "\rDownloading to address = zz, size = 9\rUpload [=] 999999% 5 bytes"
                             "\rErase   \t[=] 1% -5 bytes\r" +
                                 QByteArray(5000, 'x') + "\rUpload\t[=] 50% 5 bytes\r"}
        << strings({"write 16384/409600", "read 5/10"});
    QTest::newRow("no output, empty chunks")
        << QList<QByteArray>{"", "", "\r\n\r\n"} << strings({});
}

void TestDfuProgress::forms() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, reports);
    QCOMPARE(feedAll(chunks), reports);
}

// The numbers of reports belong to the captured files and change if a file is replaced. The 53 of
// the 0.11 write count its erase and write bars together.
void TestDfuProgress::capturedRuns_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("phases"); // in order of their first report
    QTest::addColumn<int>("reports");        // one per bar drawn
    QTest::newRow("0.9 write") << QStringLiteral("dfu-util-0.9-download.txt") << strings({"write"})
                               << 30;
    QTest::newRow("0.11 write") << QStringLiteral("dfu-util-0.11-download.txt")
                                << strings({"erase", "write"}) << 53;
    QTest::newRow("0.9 read-back")
        << QStringLiteral("dfu-util-0.9-upload.txt") << strings({"read"}) << 26;
    QTest::newRow("0.11 read-back")
        << QStringLiteral("dfu-util-0.11-upload.txt") << strings({"read"}) << 26;
}

// The whole run gives the same reports however the pipe cuts it; within a phase the bytes
// only grow, and the phase ends with all 403300 bytes.
void TestDfuProgress::capturedRuns() {
    QFETCH(QString, file);
    QFETCH(QStringList, phases);
    QFETCH(int, reports);
    QFile f(QStringLiteral(KELVANE_TEST_DATA "/") + file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray run = f.readAll();

    const QStringList whole = feedAll({run});
    QCOMPARE(whole.size(), reports);
    // The uncut run is the reference. Size 1 cuts at every possible place, and the larger sizes
    // let one chunk hold parts of several bars; the last chunk may be shorter, as mid() stops at
    // the end.
    for (const int size : {1, 7, 61, 64, 4096}) {
        QList<QByteArray> chunks;
        for (int at = 0; at < run.size(); at += size)
            chunks << run.mid(at, size);
        QCOMPARE(feedAll(chunks), whole);
    }

    QStringList seen;
    // Starting at -1 lets a first report of 0 bytes pass the check for growth. It is set again at
    // each new phase, which counts from the beginning.
    qint64 last = -1;
    for (const QString &line : whole) {
        const QString phase = line.section(QLatin1Char(' '), 0, 0);
        // From "write 16384/403300" this takes the part after the blank and then the part before
        // the slash, 16384.
        const qint64 done =
            line.section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0).toLongLong();
        if (seen.isEmpty() || seen.last() != phase) {
            // A phase that was left must not come back, and the one before must have reached all
            // bytes when the next begins.
            QVERIFY2(!seen.contains(phase), qPrintable(line));
            QVERIFY(seen.isEmpty() || last == 403300);
            seen << phase;
            last = -1;
        }
        QVERIFY2(done >= last, qPrintable(line));
        last = done;
    }
    QCOMPARE(seen, phases);
    // The loop checks the end of a phase when the next one starts, so the last phase is checked
    // here.
    QCOMPARE(last, qint64(403300));
}

QTEST_GUILESS_MAIN(TestDfuProgress)
#include "tst_dfuprogress.moc"
