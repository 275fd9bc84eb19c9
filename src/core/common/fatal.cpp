#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

void fatalError(const QString &message)
{
    const QByteArray text = message.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    // _Exit, not exit: static destructors of a half-failed program must not run.
    std::_Exit(EXIT_FAILURE);
}
