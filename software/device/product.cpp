/*
 * Maps a product's one-byte type to its names and back through one table, and decodes the
 * four-byte product field. Lookups by type go through findRow(), and each caller picks its own
 * fallback for a type without a row. makeProductInfo() turns such a byte into type 254, which has
 * a row of its own, and keeps the byte in rawType so that toString() can still show it.
 */
#include "device/product.h"

// Types and codes are each unique here; of two equal ones, the searches would only ever find the
// first.
const QVector<ProductEntry> productTable = {
    {0, QStringLiteral("invalid"), QStringLiteral("Invalid"), QStringLiteral("N/A"),
     QStringLiteral("N/A")},
    {255, QStringLiteral("undefined"), QStringLiteral("Undefined"), QStringLiteral("?"),
     QStringLiteral("?")},
    {3, QStringLiteral("KORA"), QStringLiteral("Koramin"), QStringLiteral("Flux-8"),
     QStringLiteral("Flux-8 Linkwave")},
    {4, QStringLiteral("HELM"), QStringLiteral("Helmar"), QStringLiteral("Flux-9"),
     QStringLiteral("Kelvane Flux-9")},
    {43, QStringLiteral("BRIX"), QStringLiteral("Brixen"), QStringLiteral("Q4"),
     QStringLiteral("Q4 Linkwave")},
    {11, QStringLiteral("Q4W"), QStringLiteral("Q4w"), QStringLiteral("Q4 Workshop"),
     QStringLiteral("Q4 Workshop")},
    {132, QStringLiteral("SELN"), QStringLiteral("Selnor"), QStringLiteral("C3S"),
     QStringLiteral("Kelvane C3 & C3S")},
    {30, QStringLiteral("VOTH"), QStringLiteral("Vothan"), QStringLiteral("C30"),
     QStringLiteral("Kelvane C30")},
    {36, QStringLiteral("WIRN"), QStringLiteral("Wirnel"), QStringLiteral("C4"),
     QStringLiteral("Kelvane C4")},
    {140, QStringLiteral("ZEKO"), QStringLiteral("Zekonis"), QStringLiteral("M20 or M20S"),
     QStringLiteral("Kelvane M20S & M20 series")},
    {254, QStringLiteral("unknown"), QStringLiteral("Unknown"), QStringLiteral("unknown"),
     QStringLiteral("unknown")},
};

namespace {

// The pointer reaches into productTable, which is const, so it stays good while the program runs;
// null means no row.
const ProductEntry *findRow(uint8_t type) {
    for (const ProductEntry &row : productTable) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

constexpr uint8_t unknownType = 254;

} // namespace

// The result is an int because -2 must lie outside the uint8_t range. Types 0, 254 and 255 have
// rows and are returned as they are, though isKnownProductType() rejects them.
int knownProductType(uint8_t type) {
    return findRow(type) ? type : -2;
}

QString productCode(uint8_t type) {
    const ProductEntry *row = findRow(type);
    return row ? row->code : QStringLiteral("impossible type");
}

QString shortModelName(uint8_t type) {
    const ProductEntry *row = findRow(type);
    return row ? row->shortName : QString();
}

QString longModelName(uint8_t type) {
    const ProductEntry *row = findRow(type);
    return row ? row->longName : QString();
}

// The match is exact, case included. 0 is also the type of the "invalid" row, so it does not prove
// that the code was empty.
int productTypeFromCode(const QString &code) {
    if (code.isEmpty())
        return 0;
    for (const ProductEntry &row : productTable) {
        if (row.code == code)
            return row.type;
    }
    return -2;
}

bool isValidProductType(uint8_t type) {
    return type >= 1 && type <= 254;
}

// A range check only, without a look at the table: 5 passes here, yet knownProductType(5) is -2.
bool isKnownProductType(uint8_t type) {
    return type >= 1 && type <= 253;
}

ProductInfo makeProductInfo(const QByteArray &bytes) {
    ProductInfo info;
    if (bytes.size() < 4)
        return info; // no product field: the type-0 record, nothing read past the end
    // char may be signed: without the cast, byte 0x8C could reach rawType as -116 instead of 140.
    const auto byteAt = [&bytes](int i) { return static_cast<uint8_t>(bytes.at(i)); };
    info.rawType = byteAt(0);
    const int known = knownProductType(byteAt(0));
    // A first byte of 5 gives type 254 with rawType 5; a real 254 gives 254 in both.
    info.type = known < 0 ? unknownType : static_cast<uint8_t>(known);
    info.extra = {byteAt(1), byteAt(2), byteAt(3)};
    return info;
}

QString toString(const ProductInfo &product) {
    QString text = QStringLiteral("ProductInfo: %1 (%2)")
                       .arg(productCode(product.type))
                       .arg(static_cast<int>(product.type));
    const bool extraAllFF =
        product.extra[0] == 0xFF && product.extra[1] == 0xFF && product.extra[2] == 0xFF;
    // The raw bytes are added only when they tell something more: field 05 FF FF FF ends in
    // "unknown (254) [05 ff ff ff]", while a known type with three FF bytes gets no brackets.
    if (product.type == unknownType || !extraAllFF) {
        const auto hex = [](int value) {
            return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
        };
        text += QStringLiteral(" [%1 %2 %3 %4]")
                    .arg(hex(product.rawType), hex(product.extra[0]), hex(product.extra[1]),
                         hex(product.extra[2]));
    }
    return text;
}
