#include "respondoption.h"

#include "store/viewcontext.h"

#include <QFile>

namespace Cli {

std::variant<QList<ResponderRule>, QString> readRespondFile(const QString &path, const ViewContext &context)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    auto read = readRules(file.readAll());
    if (const auto *error = std::get_if<RulesFileError>(&read))
        return QStringLiteral("%1: %2").arg(path, error->text());
    const auto &rules = std::get<QList<ResponderRule>>(read);
    // A name that is not stored now is a typing fault better told before the servers start;
    // a packet renamed later makes that rule's answers failed sends that say so.
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const ResponderRule &rule = rules.at(i);
        if (rule.reply == ResponderReply::Packet && context.fetchStoredPacketsNamed(rule.replyValue).isEmpty()) {
            const RulesFileError error{int(i), QStringLiteral("reply.packet"),
                                       QStringLiteral("No stored packet is named \"%1\"").arg(rule.replyValue)};
            return QStringLiteral("%1: %2").arg(path, error.text());
        }
    }
    return rules;
}

} // namespace Cli
