#pragma once

#include <QString>

/// How the servers name a system error of binding or listening ("The bound address is
/// already in use"): the common causes in our words, any other in the system's.
QString socketErrorText(int error);
