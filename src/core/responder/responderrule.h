#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

/// Which of our servers a rule listens on.
enum class ResponderServer { Udp, Tcp, Both };
/// How a rule reads a received payload: its bytes contain the bytes of a typed ASCII text
/// (escapes as the editor reads them), its bytes contain HEX bytes, or its ASCII text (as the
/// log shows it, escapes included) matches a regular expression.
enum class ResponderMatch { Text, Hex, Regex };
/// What a rule answers with: typed ASCII text, typed HEX, or the payload of a stored packet
/// found by its name when the answer leaves.
enum class ResponderReply { Ascii, Hex, Packet };

/// One responder rule as the user keeps it: a plain value, the same in the rules file, in the
/// settings and on the Responders screen.
struct ResponderRule {
    QString name;
    bool enabled = true;
    ResponderServer server = ResponderServer::Both;
    ResponderMatch match = ResponderMatch::Text;
    QString matchValue;
    ResponderReply reply = ResponderReply::Ascii;
    QString replyValue;
    int delayMs = 0;
    /// How often the rule answered; kept with the rule so the screen shows it across runs.
    qint64 fired = 0;

    friend bool operator==(const ResponderRule &, const ResponderRule &) = default;
};

/// The longest delay a rule may ask for: one hour.
inline constexpr int kMaxResponderDelayMs = 3'600'000;

/// What is wrong with one rule: the field (as the rules file spells it, "match.regex") and a
/// sentence that says why.
struct RuleFault {
    QString field;
    QString message;
};

/// What is wrong with a rules file: the rule's index (from 0; -1 for the file as a whole),
/// the field and the reason.
struct RulesFileError {
    int index = -1;
    QString field;
    QString message;

    /// "rule 2, field match.regex: …" or the message alone for the whole file.
    QString text() const;
};

/// The first fault of `rule`, checking every field (an empty name, a value that does not
/// read as HEX, a pattern that does not compile, a delay out of range); nothing for a rule
/// that can run.
std::optional<RuleFault> checkRule(const ResponderRule &rule);

/// Reads a rules file: a JSON array of rules, or an object whose "rules" member is one (see
/// the README). Every rule is checked as checkRule() does.
std::variant<QList<ResponderRule>, RulesFileError> readRules(const QByteArray &json);
/// The rules as readRules() reads them back, fire counts included.
QByteArray writeRules(const QList<ResponderRule> &rules);

/// The words of the file for each choice ("udp", "tcp", "both"; "text", "hex", "regex";
/// "ascii", "hex", "packet").
QString serverWord(ResponderServer server);
QString matchWord(ResponderMatch match);
QString replyWord(ResponderReply reply);
std::optional<ResponderServer> serverFromWord(QStringView word);
std::optional<ResponderMatch> matchFromWord(QStringView word);
std::optional<ResponderReply> replyFromWord(QStringView word);
