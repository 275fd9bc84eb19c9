#pragma once

#include "packet/packet.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>
#include <variant>

/// What a step's reply must be. Every expectation given must hold; `none` stands alone.
struct PlanExpectation {
    std::optional<QByteArray> contains;   ///< "contains": ASCII text with escapes, as bytes
    std::optional<QByteArray> containsHex; ///< "hex": HEX bytes the reply holds
    std::optional<QRegularExpression> regex; ///< "regex": on the reply's bytes read as Latin-1
    std::optional<qint64> length;          ///< "length": the reply's exact size in bytes
    bool none = false;                     ///< "none": no reply at all within the step's time

    /// The reply's first bytes a regular expression sees: a pattern that backtracks badly
    /// runs on a bounded text (and PCRE2's own match limit ends it there).
    static constexpr qsizetype kMaxRegexSubject = 64 * 1024;

    /// Why `reply` (nothing: no reply came) fails these expectations; nothing when it holds.
    std::optional<QString> failure(const std::optional<QByteArray> &reply) const;
};

/// One step of a plan: a send with its expectation, or a pause.
struct PlanStep {
    enum class Kind { Send, Wait };
    Kind kind = Kind::Send;
    QString name;          ///< "name", or "step N"
    int number = 0;        ///< 1-based place in the plan
    /// Send: a stored packet's name ("packet"), resolved by the caller before the run into
    /// `packet`; or the inline packet ("send") itself.
    QString storedName;
    Packet packet;
    PlanExpectation expect;
    qint64 withinMs = -1;  ///< "within": how long connect and reply may take; -1: the run's default
    int repeat = 1;        ///< "repeat": how many times the send and its check run
    qint64 intervalMs = 0; ///< "interval": the pause between repeats
    qint64 waitMs = 0;     ///< Wait: "wait" seconds
    /// "session": the name of the open session the step sends in (TCP or SSL). The first
    /// step that names it opens it; it stays open until the plan ends.
    std::optional<QString> session;
};

struct TestPlan {
    QString name;          ///< "name", or the file's base name
    QString filePath;
    QList<PlanStep> steps;
};

/// Where a plan is wrong: "FILE: step N, field 'F': what".
struct PlanError {
    QString file;
    int step = 0;          ///< 0: not within a step
    QString field;         ///< empty: the plan as a whole
    QString message;

    QString text() const;
};

/// Reads the plan in the JSON file `path` (format in the README). Every fault is a located
/// PlanError, never an exception or a crash: JSON that does not parse (line and column), an
/// unknown or mistyped field, a missing or contradicting one, a regular expression that does
/// not compile, a number out of range.
std::variant<TestPlan, PlanError> readPlanFile(const QString &path);
/// The same for plan text already read; `path` names it in errors.
/// Sessions are checked as checkPlanSessions(plan, false) does.
std::variant<TestPlan, PlanError> readPlan(const QByteArray &json, const QString &path);

/// Where the plan's sessions are wrong: a step with a session that does not send by TCP or
/// SSL, or a later step of a session that sends elsewhere (another host, port or method)
/// than the step that opens it. Steps that send a stored packet count only once it is
/// resolved into them (`storedResolved`).
std::optional<PlanError> checkPlanSessions(const TestPlan &plan, bool storedResolved);
