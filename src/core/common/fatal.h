#pragma once

#include <QString>

/// Stops the program after an unrecoverable fault: writes `message` and a line feed to
/// stderr and exits with status 1 at once, without running destructors (no abort, no core).
[[noreturn]] void fatalError(const QString &message);
