#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The record columns that hold a small JSON object (a packet's TLS options, an exchange's TLS
// details, how a datagram travelled) store it as compact UTF-8 text.

// The object as the column's text.
QString storeJsonText(const QJsonObject &object);

// The column's object: nothing for an empty or absent column, or text that is not an object.
std::optional<QJsonObject> storeJsonObject(const std::optional<QString> &text);
