#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

/// A regular expression whose every match does a bounded amount of work, so a pattern that
/// backtracks without end (such as "(a+)+$" against a long run of a's) gives up in well under
/// a millisecond instead of holding the thread that records traffic.
///
/// The engine under QRegularExpression offers no time limit, and Qt 6.4 passes no match
/// limit of its own; the engine reads one from the start of the pattern, though, and a limit
/// there can only lower what the engine allows. So the pattern is compiled behind
/// "(*LIMIT_MATCH=…)", and a pattern that sets a limit itself is refused: it could raise ours.
/// A match that runs out of its allowance counts as no match. The subject is cut to its first
/// kMaxSubject characters.
class BoundedRegex
{
public:
    /// The work one match may do, in the engine's own steps (about 0.3 ms here).
    static constexpr int kMatchLimit = 100'000;
    /// The characters of a subject that are searched.
    static constexpr qsizetype kMaxSubject = 65'536;

    BoundedRegex() = default;
    explicit BoundedRegex(const QString &pattern);

    /// Why the pattern cannot be used ("… at character 3"), empty when it can.
    const QString &error() const { return m_error; }
    bool isValid() const { return m_error.isEmpty(); }
    /// Whether the pattern matches somewhere in the subject's first kMaxSubject characters;
    /// false for a pattern that is not valid.
    bool matches(QStringView subject) const;

private:
    QRegularExpression m_expression;
    QString m_error = QStringLiteral("No pattern");
};
