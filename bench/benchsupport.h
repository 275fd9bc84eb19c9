#pragma once

#include <QtGlobal>
#include <QString>

#include <cstdio>
#include <cstdlib>

// The engine logs a line per event; thousands of them would bury a benchmark's table.
inline void quietNetworkLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "wirelark.network") == 0)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}
