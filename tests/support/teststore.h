#pragma once

#include "store/persistence.h"

#include <QDebug>

#include <memory>

/// Opens a store file for a test, saying why when it cannot.
inline std::unique_ptr<PersistenceController> openStore(const QString &path)
{
    StoreError error;
    auto controller = PersistenceController::open(path, &error);
    if (!controller)
        qWarning("%s", qPrintable(error.message()));
    return controller;
}
