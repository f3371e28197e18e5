/*
 * Rewrites text so that control characters, broken surrogates and stray bytes show as escapes
 * while the rest passes through. One overload walks UTF-16 units, the other decodes UTF-8 with
 * utf8Sequence(); both ask needsEscape() and write through appendEscape(), so a character looks
 * the same by either route. appendByte() serves the byte route alone, for what does not decode.
 */
#include "device/visibletext.h"

namespace {

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

bool needsEscape(char32_t c, LineEnds lineEnds) {
    return isControl(c) && !(c == '\n' && lineEnds == LineEnds::Keep);
}

QString hex(uint value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

// c is a control, a surrogate or a noncharacter, all within the first plane.
void appendEscape(QString &out, char32_t c) {
    switch (c) {
    case '\t':
        out += QLatin1String("\\t");
        return;
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    default:
        break;
    }
    if (c < 0x80)
        out += QLatin1String("\\x") + hex(uint(c), 2);
    else
        out += QLatin1String("\\u") + hex(uint(c), 4);
}

void appendByte(QString &out, uchar byte) {
    out += QLatin1String("\\x") + hex(byte, 2);
}

// The length of the valid UTF-8 sequence at data[i] and its code point, or 0 when the bytes
// there are not one (overlong forms, encoded surrogates and values past U+10FFFF included).
int utf8Sequence(const uchar *data, int size, int i, char32_t *code) {
    const uchar lead = data[i];
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        least = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF), or a lead that could only start an overlong
        // form (0xC0, 0xC1) or a value past U+10FFFF (0xF5 and up).
        return 0;
    }
    // Checked before the loop reads ahead; a sequence cut off by the end of the data is refused
    // whole.
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        const uchar next = data[i + k];
        if ((next & 0xC0u) != 0x80u)
            return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    // `least` catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
    // must reach.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

} // namespace

QString visibleText(const QString &text, LineEnds lineEnds) {
    const int size = text.size();
    // Most text needs nothing: it is returned as it is, without a copy.
    int first = 0;
    for (; first < size; ++first) {
        const QChar c = text.at(first);
        // Any surrogate ends the quick scan, even half of a proper pair; the loop below tells them
        // apart.
        if (c.isSurrogate() || needsEscape(c.unicode(), lineEnds))
            break;
    }
    if (first == size)
        return text;
    QString out = text.left(first);
    out.reserve(size + 16);
    for (int i = first; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            out += c;
            // Taking the low half here keeps the next round from seeing it as unpaired.
            out += text.at(++i);
        } else if (c.isSurrogate() || needsEscape(c.unicode(), lineEnds)) {
            appendEscape(out, c.unicode());
        } else {
            out += c;
        }
    }
    return out;
}

QString visibleText(const QByteArray &utf8, LineEnds lineEnds) {
    const auto *data = reinterpret_cast<const uchar *>(utf8.constData());
    const int size = utf8.size();
    QString out;
    // UTF-8 never has fewer bytes than the text has UTF-16 units, so only escapes can outgrow
    // this.
    out.reserve(size);
    for (int i = 0; i < size;) {
        char32_t code = 0;
        const int length = utf8Sequence(data, size, i, &code);
        if (length == 0) {
            appendByte(out, data[i]);
            // Only one byte is passed over, so a good character right behind a broken sequence
            // survives: E2 82 41 gives \xE2\x82A.
            ++i;
            continue;
        }
        if (needsEscape(code, lineEnds)) {
            appendEscape(out, code);
        } else if (QChar::requiresSurrogates(code)) {
            out += QChar(QChar::highSurrogate(code));
            out += QChar(QChar::lowSurrogate(code));
        } else {
            out += QChar(char16_t(code));
        }
        i += length;
    }
    return out;
}
