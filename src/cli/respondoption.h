#pragma once

#include "responder/responderrule.h"

#include <QList>
#include <QString>

#include <variant>

class ViewContext;

namespace Cli {

/// `serve --respond FILE`: the rules of the file, or a located error ("FILE: rule 2, field
/// match.regex: …") for a file that cannot be read, is not a rules file, holds a rule that
/// cannot run, or names a stored packet that `context` does not hold.
std::variant<QList<ResponderRule>, QString> readRespondFile(const QString &path, const ViewContext &context);

} // namespace Cli
