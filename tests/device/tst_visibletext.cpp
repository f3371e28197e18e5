/*
 * Checks that visibleText turns characters a terminal could act on into readable escapes, for
 * QString input and for raw bytes. Both test methods compare the result with the row's text, ask
 * holdsControl independently whether something harmful remains, and run the result through
 * visibleText again to see that it stays the same. The bytes overload has one more duty: bytes
 * that are not valid UTF-8 are shown one by one instead of being decoded.
 */
#include "device/visibletext.h"

#include <QtTest>

class TestVisibleText : public QObject {
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void bytes_data();
    void bytes();
};

namespace {

// What a terminal could obey: C0 (line feed aside when kept), DEL, C1, lone surrogates,
// U+FFFE and U+FFFF.
bool holdsControl(const QString &text, bool keepLineEnds) {
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        // Must come before the range test, which would report the line feed as a value below 0x20.
        if (c == '\n' && keepLineEnds)
            continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF)
            return true;
        // A proper pair is stepped over as a whole. For U+1D11E the units are D834 and DD1E, and i
        // moves on by two. In the order DC00, D800 the first unit is no high surrogate, so it
        // falls through to the test for a lone one.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

QString u(const char *utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

void TestVisibleText::text_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("keepLineEnds");
    QTest::addColumn<QString>("expected");

    // Built from the code unit because the single byte 0x9B is not valid UTF-8, and fromUtf8 would
    // replace it.
    const QChar csi(0x9B);
    QTest::newRow("plain") << u("C5") << false << u("C5");
    QTest::newRow("non-ASCII text")
        << u("Gr\u00fc\u00dfe \u2713 \u2026") << false << u("Gr\u00fc\u00dfe \u2713 \u2026");
    QTest::newRow("pair outside the first plane") << u("\U0001D11E") << false << u("\U0001D11E");
    // A backslash is not doubled, so a typed \x1B and an escaped ESC look alike afterwards. That
    // is the price of leaving text unchanged when it is converted twice.
    QTest::newRow("backslash stays") << u("a\\x1B\\") << false << u("a\\x1B\\");
    QTest::newRow("SGR black on black") << u("C4\x1b[30;40m") << false << u("C4\\x1B[30;40m");
    QTest::newRow("OSC 0 ended by BEL")
        << u("\x1b]0;owned\x07") << false << u("\\x1B]0;owned\\x07");
    QTest::newRow("OSC 52 ended by ESC \\")
        << u("\x1b]52;c;cm0gLXJm\x1b\\") << false << u("\\x1B]52;c;cm0gLXJm\\x1B\\");
    QTest::newRow("C1 CSI") << QString(csi) + u("2J") << false << u("\\u009B2J");
    QTest::newRow("C1 range ends at U+009F")
        << u("\u0080\u009f\u00a0") << false << u("\\u0080\\u009F\u00a0");
    QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << false << u("a\\x00b");
    QTest::newRow("CR") << u("100 %\rC5") << false << u("100 %\\rC5");
    QTest::newRow("backspace") << u("C5\b\b") << false << u("C5\\x08\\x08");
    QTest::newRow("DEL") << u("C\x7f") << false << u("C\\x7F");
    QTest::newRow("tab") << u("a\tb") << false << u("a\\tb");
    QTest::newRow("unit separator, space") << u("\x1f ") << false << u("\\x1F ");
    QTest::newRow("lone high surrogate")
        << QString(QChar(0xD800)) + u("x") << false << u("\\uD800x");
    QTest::newRow("lone low surrogate at the end")
        << u("x") + QChar(0xDC00) << false << u("x\\uDC00");
    QTest::newRow("surrogates in the wrong order")
        << QString(QChar(0xDC00)) + QChar(0xD800) << false << u("\\uDC00\\uD800");
    QTest::newRow("U+FFFE, U+FFFF")
        << u("\ufffe\uffff\ufffd") << false << u("\\uFFFE\\uFFFF\ufffd");
    QTest::newRow("line feed shown") << u("a\nb") << false << u("a\\nb");
    QTest::newRow("line feed kept") << u("a\nb\n") << true << u("a\nb\n");
    // Keep spares the line feed alone. A CR kept here could move the cursor back and let later
    // text cover what stands before it.
    QTest::newRow("CR LF: the CR shown") << u("a\r\nb") << true << u("a\\r\nb");
    QTest::newRow("kept line ends, ESC shown")
        << u("Rev.: C4\x1b[30;40m\nDetails:") << true << u("Rev.: C4\\x1B[30;40m\nDetails:");
}

void TestVisibleText::text() {
    QFETCH(QString, input);
    QFETCH(bool, keepLineEnds);
    QFETCH(QString, expected);
    // The row carries a bool, which QFETCH can read without LineEnds being registered as a
    // metatype.
    const LineEnds lineEnds = keepLineEnds ? LineEnds::Keep : LineEnds::Show;
    const QString shown = visibleText(input, lineEnds);
    QCOMPARE(shown, expected);
    QVERIFY(!holdsControl(shown, keepLineEnds));
    // Applied twice, as a message may be on its way to a sink: nothing changes.
    QCOMPARE(visibleText(shown, lineEnds), shown);
}

void TestVisibleText::bytes_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("keepLineEnds");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QByteArray("dfu-util 0.9") << false << u("dfu-util 0.9");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x9fe"
    // would be read as one escape.
    QTest::newRow("valid UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                               "e \xe2\x9c\x93")
                                 << false << u("Gr\u00fc\u00dfe \u2713");
    QTest::newRow("four bytes") << QByteArray("\xf0\x9d\x84\x9e") << false << u("\U0001D11E");
    QTest::newRow("ESC") << QByteArray("C4\x1b[30;40m") << false << u("C4\\x1B[30;40m");
    QTest::newRow("raw byte 0x9B") << QByteArray("\x9b"
                                                 "2J")
                                   << false << u("\\x9B2J");
    QTest::newRow("C1 CSI as UTF-8") << QByteArray("\xc2\x9b"
                                                   "2J")
                                     << false << u("\\u009B2J");
    QTest::newRow("lead byte at the end") << QByteArray("Gr\xc3") << false << u("Gr\\xC3");
    QTest::newRow("sequence cut short") << QByteArray("\xe2\x9cx") << false << u("\\xE2\\x9Cx");
    // Both bytes are shown: decoding this overlong form would yield a slash that the input does
    // not properly contain.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false << u("\\xC0\\xAF");
    QTest::newRow("overlong three bytes")
        << QByteArray("\xe0\x80\xaf") << false << u("\\xE0\\x80\\xAF");
    QTest::newRow("encoded surrogate")
        << QByteArray("\xed\xa0\x80") << false << u("\\xED\\xA0\\x80");
    // f4 90 80 80 would be U+110000, one past the last code point, so its four bytes are shown
    // singly.
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << false << u("\\xF4\\x90\\x80\\x80");
    QTest::newRow("U+FFFE as UTF-8") << QByteArray("\xef\xbf\xbe") << false << u("\\uFFFE");
    QTest::newRow("NUL does not end it") << QByteArray("a\0b", 3) << false << u("a\\x00b");
    QTest::newRow("progress bar with CR") << QByteArray("Download\t[===  ]  20%\rDownload") << false
                                          << u("Download\\t[===  ]  20%\\rDownload");
    QTest::newRow("line ends kept")
        << QByteArray("one\n\xff two\n") << true << u("one\n\\xFF two\n");
}

void TestVisibleText::bytes() {
    QFETCH(QByteArray, input);
    QFETCH(bool, keepLineEnds);
    QFETCH(QString, expected);
    const LineEnds lineEnds = keepLineEnds ? LineEnds::Keep : LineEnds::Show;
    const QString shown = visibleText(input, lineEnds);
    QCOMPARE(shown, expected);
    QVERIFY(!holdsControl(shown, keepLineEnds));
    // Encoding the result again must give valid UTF-8 that is left as it is, including the
    // escapes.
    QCOMPARE(visibleText(shown.toUtf8(), lineEnds), shown);
}

QTEST_GUILESS_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
