#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <array>
#include <cstdint>

struct ProductEntry {
    uint8_t type;
    QString code;
    QString name;
    QString shortName;
    QString longName;
};

// The 11 known rows, searched front to back.
extern const QVector<ProductEntry> productTable;

// Product identification from a four-byte product field.
struct ProductInfo {
    uint8_t type = 0; // 254 when no row names the field's first byte
    std::array<uint8_t, 3> extra = {0xFF, 0xFF, 0xFF}; // field bytes 1..3, not interpreted
    int rawType = 0;                                   // the field's first byte as read
};

int knownProductType(uint8_t type);           // the type, or -2 when no row has it
QString productCode(uint8_t type);            // "impossible type" when no row has it
QString shortModelName(uint8_t type);         // empty when no row has it
QString longModelName(uint8_t type);          // empty when no row has it
int productTypeFromCode(const QString &code); // 0 for "", -2 when unknown
bool isValidProductType(uint8_t type);        // 1..254
bool isKnownProductType(uint8_t type);        // 1..253

// From the four field bytes in file order; fewer than four give the type-0 record.
ProductInfo makeProductInfo(const QByteArray &bytes);

QString toString(const ProductInfo &product);
