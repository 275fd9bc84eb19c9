/*
 * Converts JSON objects to column text and back; malformed text parses to a null document, so the
 * one isObject() test rejects it and arrays alike.
 */
#include "packet/storejson.h"

#include <QJsonDocument>

QString storeJsonText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QJsonObject> storeJsonObject(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}
