#pragma once

#include "device/product.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

// The firmware information block of an image.
struct FwInfo {
    ProductInfo product;
    QString name;
    QString revision;
    QVector<QPair<QString, QString>> details;
    bool valid = false;
};

FwInfo parseFwInfo(const QByteArray &image);
FwInfo readFwInfoFile(const QString &path);

// The 32-byte NUL-terminated Latin-1 text field at offset; empty when it has no NUL
// or lies (partly) outside the image.
QString fixedString(const QByteArray &image, int offset);

QString toString(const FwInfo &fw);
