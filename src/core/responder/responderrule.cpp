/*
 * Turns responder rules into JSON and back, and decides whether a rule can run. readRules() takes
 * the array out of the document and hands each element to readRule(), which checks names and types
 * field by field and then lets checkRule() judge the values. The first fault leaves by an
 * exception that readRules() turns into its return value, so a caller gets either the whole list
 * or one error, never part of a list. The word tables serve reading, writing and the error texts
 * alike.
 */
#include "responder/responderrule.h"

#include "packet/payload.h"
#include "responder/boundedregex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace {

// The one place each pair of word and value is written down.
template <typename Enum>
struct Word {
    Enum value;
    const char16_t *word;
};
// Each enumerator needs its row in these tables: wordOf() gives an empty word for a value without
// one, and readRule() refuses that word.
constexpr Word<ResponderServer> kServers[] = {
    {ResponderServer::Udp, u"udp"}, {ResponderServer::Tcp, u"tcp"}, {ResponderServer::Both, u"both"}};
constexpr Word<ResponderMatch> kMatches[] = {
    {ResponderMatch::Text, u"text"}, {ResponderMatch::Hex, u"hex"}, {ResponderMatch::Regex, u"regex"}};
constexpr Word<ResponderReply> kReplies[] = {
    {ResponderReply::Ascii, u"ascii"}, {ResponderReply::Hex, u"hex"}, {ResponderReply::Packet, u"packet"}};

template <typename Enum, std::size_t N>
QString wordOf(const Word<Enum> (&table)[N], Enum value)
{
    for (const auto &entry : table) {
        if (entry.value == value)
            return QString::fromUtf16(entry.word);
    }
    return QString();
}

// The comparison is exact, so "UDP" is not "udp". A word outside the table gives nothing, and
// readRule() then reports the allowed words.
template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const Word<Enum> (&table)[N], QStringView word)
{
    for (const auto &entry : table) {
        if (word == QStringView(entry.word))
            return entry.value;
    }
    return std::nullopt;
}

// Builds the choices for an error text; for kServers that is "udp", "tcp", "both", quotes
// included.
template <typename Enum, std::size_t N>
QString wordList(const Word<Enum> (&table)[N])
{
    QStringList words;
    for (const auto &entry : table)
        words << u'"' + QString::fromUtf16(entry.word) + u'"';
    return words.join(QStringLiteral(", "));
}

// An empty result of asciiToHex() for a text that is not empty is taken as a failure to read it.
// Empty text is let through here; checkRule() refuses it for a match and accepts it for a reply.
std::optional<QString> asciiFault(const QString &text)
{
    if (!text.isEmpty() && asciiToHex(text).isEmpty())
        return QStringLiteral("The text must be ASCII; write other bytes as escapes such as \\xe9");
    return std::nullopt;
}

// Thrown inside readRules only: the first fault of the file ends the reading.
struct Refusal {
    RulesFileError error;
};

// Leaves readRule() and its helpers at once, which is why they can use a value right after the
// check that would have refused it.
[[noreturn]] void refuse(int index, const QString &field, const QString &message)
{
    throw Refusal{{index, field, message}};
}

// The one member of an object such as {"text": "PING"}: its word and its text.
std::pair<QString, QString> choice(const QJsonValue &value, int index, const QString &field)
{
    // The size is tested before begin() is read below: an empty object has no first member, and
    // one with two would leave the kind open.
    if (!value.isObject() || value.toObject().size() != 1)
        refuse(index, field, QStringLiteral("Must be an object with exactly one member"));
    const QJsonObject object = value.toObject();
    const QString word = object.begin().key();
    if (!object.begin().value().isString())
        refuse(index, field + u'.' + word, QStringLiteral("Must be a string"));
    return {word, object.begin().value().toString()};
}

// Reads one array element into a rule. Only name, match and reply are required; a field left out
// keeps the default of ResponderRule, for example enabled true and a delay of 0.
ResponderRule readRule(const QJsonValue &value, int index)
{
    if (!value.isObject())
        refuse(index, QString(), QStringLiteral("A rule must be a JSON object"));
    const QJsonObject object = value.toObject();
    static const QStringList known = {QStringLiteral("name"),  QStringLiteral("enabled"), QStringLiteral("server"),
                                      QStringLiteral("match"), QStringLiteral("reply"),   QStringLiteral("delayMs"),
                                      QStringLiteral("fired")};
    // A misspelt key such as "delayMS" is refused here instead of quietly leaving the default in
    // place. A field added to writeRules() must join the list too, or the written rules no longer
    // read.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key()))
            refuse(index, it.key(), QStringLiteral("Unknown field"));
    }
    ResponderRule rule;
    if (!object.contains(QLatin1String("name")) || !object.value(QLatin1String("name")).isString())
        refuse(index, QStringLiteral("name"), QStringLiteral("Must be a string"));
    rule.name = object.value(QLatin1String("name")).toString();
    if (object.contains(QLatin1String("enabled"))) {
        if (!object.value(QLatin1String("enabled")).isBool())
            refuse(index, QStringLiteral("enabled"), QStringLiteral("Must be true or false"));
        rule.enabled = object.value(QLatin1String("enabled")).toBool();
    }
    if (object.contains(QLatin1String("server"))) {
        // toString() turns a value that is not a string into an empty one, which is no server
        // word, so 5 or null is refused as well.
        const std::optional<ResponderServer> server = serverFromWord(object.value(QLatin1String("server")).toString());
        if (!server)
            refuse(index, QStringLiteral("server"), QStringLiteral("Must be one of %1").arg(wordList(kServers)));
        rule.server = *server;
    }
    if (!object.contains(QLatin1String("match")))
        refuse(index, QStringLiteral("match"), QStringLiteral("Missing"));
    // {"hex": "5049"} gives the kind "hex" and the value "5049"; whether the value reads as HEX is
    // left to checkRule().
    const auto [matchKind, matchValue] = choice(object.value(QLatin1String("match")), index, QStringLiteral("match"));
    const std::optional<ResponderMatch> match = matchFromWord(matchKind);
    if (!match)
        refuse(index, QStringLiteral("match"), QStringLiteral("Must be one of %1").arg(wordList(kMatches)));
    rule.match = *match;
    rule.matchValue = matchValue;
    if (!object.contains(QLatin1String("reply")))
        refuse(index, QStringLiteral("reply"), QStringLiteral("Missing"));
    const auto [replyKind, replyValue] = choice(object.value(QLatin1String("reply")), index, QStringLiteral("reply"));
    const std::optional<ResponderReply> reply = replyFromWord(replyKind);
    if (!reply)
        refuse(index, QStringLiteral("reply"), QStringLiteral("Must be one of %1").arg(wordList(kReplies)));
    rule.reply = *reply;
    rule.replyValue = replyValue;
    // Whole numbers only: 1.5 ms or "100" is a typing fault, not a value to round.
    auto wholeNumber = [&](const QString &field, qint64 max) -> qint64 {
        const QJsonValue number = object.value(field);
        if (!number.isDouble() || number.toDouble() != std::floor(number.toDouble()) || number.toDouble() < 0
            || number.toDouble() > double(max))
            refuse(index, field, QStringLiteral("Must be a whole number from 0 to %1").arg(max));
        // The range is checked by now, so the conversion cannot overflow.
        return qint64(number.toDouble());
    };
    if (object.contains(QLatin1String("delayMs")))
        rule.delayMs = int(wholeNumber(QStringLiteral("delayMs"), kMaxResponderDelayMs));
    // A double holds every whole number up to 2^53 exactly; beyond that a count could change
    // between writing and reading.
    if (object.contains(QLatin1String("fired")))
        rule.fired = wholeNumber(QStringLiteral("fired"), qint64(1) << 53);
    // Needs the filled rule, so it runs last. The fault keeps its field name and gains the rule's
    // index.
    if (const std::optional<RuleFault> fault = checkRule(rule))
        refuse(index, fault->field, fault->message);
    return rule;
}

} // namespace

QString RulesFileError::text() const
{
    // The field is not printed for a fault of the whole file, so readRules() names a stray member
    // in the message itself.
    if (index < 0)
        return message;
    if (field.isEmpty())
        return QStringLiteral("rule %1: %2").arg(index).arg(message);
    // The two-argument arg() fills %2 and %3 in one pass, so a field name that itself contains %3
    // is left as it is. The index counts from 0: the third rule is printed as rule 2.
    return QStringLiteral("rule %1, field %2: %3").arg(index).arg(field, message);
}

// Tests name, match, reply and delay in turn and returns at the first fault. Values are parsed
// just to see whether they read; the results are dropped and the rule stays as typed.
std::optional<RuleFault> checkRule(const ResponderRule &rule)
{
    if (rule.name.trimmed().isEmpty())
        return RuleFault{QStringLiteral("name"), QStringLiteral("A rule needs a name")};
    const QString matchField = QStringLiteral("match.") + matchWord(rule.match);
    switch (rule.match) {
    case ResponderMatch::Text:
        if (rule.matchValue.isEmpty())
            return RuleFault{matchField, QStringLiteral("The text to look for is empty")};
        if (const auto fault = asciiFault(rule.matchValue))
            return RuleFault{matchField, *fault};
        break;
    case ResponderMatch::Hex: {
        const HexReading hex = readHex(rule.matchValue);
        if (!hex.ok())
            return RuleFault{matchField, hex.error};
        // A value can read without fault and still hold no bytes, which leaves nothing to search
        // for. The HEX reply below has no such test.
        if (hex.bytes.isEmpty())
            return RuleFault{matchField, QStringLiteral("The bytes to look for are empty")};
        break;
    }
    case ResponderMatch::Regex: {
        const BoundedRegex regex(rule.matchValue);
        if (!regex.isValid())
            return RuleFault{matchField, regex.error()};
        break;
    }
    }
    const QString replyField = QStringLiteral("reply.") + replyWord(rule.reply);
    switch (rule.reply) {
    case ResponderReply::Ascii:
        if (const auto fault = asciiFault(rule.replyValue))
            return RuleFault{replyField, *fault};
        break;
    case ResponderReply::Hex:
        if (const HexReading hex = readHex(rule.replyValue); !hex.ok())
            return RuleFault{replyField, hex.error};
        break;
    case ResponderReply::Packet:
        // Only the name is tested, not whether such a packet exists: it is looked up when the
        // answer leaves, so it may be stored after the rule.
        if (rule.replyValue.trimmed().isEmpty())
            return RuleFault{replyField, QStringLiteral("Name the stored packet to answer with")};
        break;
    }
    // readRule() has already limited the delay of a rule from a file; this covers rules that did
    // not come through it.
    if (rule.delayMs < 0 || rule.delayMs > kMaxResponderDelayMs)
        return RuleFault{QStringLiteral("delayMs"),
                         QStringLiteral("Must be a whole number from 0 to %1").arg(kMaxResponderDelayMs)};
    return std::nullopt;
}

std::variant<QList<ResponderRule>, RulesFileError> readRules(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Empty input ends here too, as it is not a JSON document.
    if (parseError.error != QJsonParseError::NoError)
        return RulesFileError{-1, QString(),
                              QStringLiteral("Not JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset)};
    QJsonArray array;
    if (document.isArray()) {
        array = document.array();
    } else {
        const QJsonObject object = document.object();
        // A missing member reads as undefined, which is no array, so one test covers both an
        // absent and a wrongly typed "rules".
        if (!object.value(QLatin1String("rules")).isArray())
            return RulesFileError{-1, QStringLiteral("rules"),
                                  QStringLiteral("The file must be an array of rules or an object with a \"rules\" array")};
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() != QLatin1String("rules"))
                return RulesFileError{-1, it.key(), QStringLiteral("Unknown field \"%1\" beside \"rules\"").arg(it.key())};
        }
        array = object.value(QLatin1String("rules")).toArray();
    }
    QList<ResponderRule> rules;
    try {
        for (qsizetype i = 0; i < array.size(); ++i)
            rules << readRule(array.at(i), int(i));
    } catch (const Refusal &refusal) {
        return refusal.error;
    }
    return rules;
}

// Writes all fields, defaults included, under the names readRule() knows, and wraps the array in
// an object, one of the two forms readRules() takes.
QByteArray writeRules(const QList<ResponderRule> &rules)
{
    QJsonArray array;
    for (const ResponderRule &rule : rules) {
        QJsonObject object;
        object.insert(QStringLiteral("name"), rule.name);
        object.insert(QStringLiteral("enabled"), rule.enabled);
        object.insert(QStringLiteral("server"), serverWord(rule.server));
        // A single member with the kind as key and the value as text is the shape choice()
        // demands.
        object.insert(QStringLiteral("match"), QJsonObject{{matchWord(rule.match), rule.matchValue}});
        object.insert(QStringLiteral("reply"), QJsonObject{{replyWord(rule.reply), rule.replyValue}});
        object.insert(QStringLiteral("delayMs"), rule.delayMs);
        // Exact up to 2^53, the highest count readRule() accepts.
        object.insert(QStringLiteral("fired"), double(rule.fired));
        array.append(object);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("rules"), array}}).toJson(QJsonDocument::Indented);
}

QString serverWord(ResponderServer server) { return wordOf(kServers, server); }
QString matchWord(ResponderMatch match) { return wordOf(kMatches, match); }
QString replyWord(ResponderReply reply) { return wordOf(kReplies, reply); }
std::optional<ResponderServer> serverFromWord(QStringView word) { return valueOf(kServers, word); }
std::optional<ResponderMatch> matchFromWord(QStringView word) { return valueOf(kMatches, word); }
std::optional<ResponderReply> replyFromWord(QStringView word) { return valueOf(kReplies, word); }
