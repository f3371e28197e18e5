#include "ui/standarderror.h"

#include <QRegularExpression>
#include <QtTest>
#include <fcntl.h>
#include <unistd.h>

class TestStandardError : public QObject {
    Q_OBJECT

private slots:
    void nobodyReads();
};

void TestStandardError::nobodyReads() {
    // Standard error into a small pipe that is only read at the end.
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);

    const int total = 3 * standardError::maxQueuedLines;
    for (int i = 0; i < total; ++i)
        standardError::write("line\n"); // returns whether or not the pipe takes it
    const bool drainedUnread = standardError::flush(200);
    const qint64 dropped = standardError::droppedLines();

    // Now someone reads: everything queued comes out, and the note with the count.
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    QByteArray got;
    for (int round = 0; round < 1000; ++round) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, int(n));
        if (standardError::flush(10)) {
            while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
                got.append(buffer, int(n));
            break;
        }
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(ends[0]);
    ::close(ends[1]);

    QVERIFY(!drainedUnread);
    QVERIFY(dropped > 0);
    const QRegularExpression note(QStringLiteral(
        "kelvane-upgrade: (\\d+) lines for standard error were dropped while nobody read it"));
    // A slow writer (a sanitized build) may drop lines while the pipe still has room and tell
    // of them at once: every note together counts them all.
    qint64 told = 0;
    auto notes = note.globalMatch(QString::fromLatin1(got));
    while (notes.hasNext())
        told += notes.next().captured(1).toLongLong();
    QVERIFY2(told > 0, got.right(200).constData());
    QCOMPARE(told, dropped);
    QCOMPARE(got.count("line\n") + dropped, qint64(total));
}

QTEST_GUILESS_MAIN(TestStandardError)
#include "tst_standarderror.moc"
