/*
 * Collects output in two buffers: the head fills once and then stays fixed, and later bytes go to
 * the tail, which is cut from the front. Between cuts the tail may hold up to twice its limit, so
 * droppedBytes() and bytes() leave out the surplus themselves.
 */
#include "dfu/cappedoutput.h"

CappedOutput::CappedOutput(int headBytes, int tailBytes)
    : headLimit(qMax(0, headBytes))
    , tailLimit(qMax(0, tailBytes)) {}

void CappedOutput::append(const QByteArray &chunk) {
    int used = 0;
    if (head.size() < headLimit) {
        used = qMin(chunk.size(), headLimit - head.size());
        head.append(chunk.constData(), used);
    }
    if (used == chunk.size())
        return;
    tail.append(chunk.constData() + used, chunk.size() - used);
    // Trimmed in steps, so that a stream of small chunks is not copied over and over.
    if (tail.size() > 2 * tailLimit) {
        // With a limit of 100, a tail of 201 bytes loses its oldest 101.
        const int cut = tail.size() - tailLimit;
        tail.remove(0, cut);
        dropped += cut;
    }
}

qint64 CappedOutput::droppedBytes() const {
    return dropped + qMax(0, tail.size() - tailLimit);
}

QByteArray CappedOutput::bytes() const {
    QByteArray text = head;
    const qint64 left = droppedBytes();
    if (left > 0) {
        text.append("\n[... ");
        text.append(QByteArray::number(left));
        text.append(" bytes of output left out ...]\n");
    }
    text.append(tail.right(tailLimit));
    return text;
}
