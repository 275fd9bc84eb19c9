#pragma once

#include <QString>

/// A failed load or save, as the store reports it.
struct StoreError {
    QString description;
    QString userInfoDescription;
    /// "Unresolved error " + description + ", " + userInfoDescription
    QString message() const;
};
