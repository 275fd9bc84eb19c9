/*
 * Joins both parts of an error into one text, even when either is empty.
 */
#include "store/storeerror.h"

QString StoreError::message() const
{
    return QStringLiteral("Unresolved error ") + description + QStringLiteral(", ") + userInfoDescription;
}
