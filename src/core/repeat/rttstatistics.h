#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

/// The value below which a share `p` (0 to 1) of `sorted` lies, by linear interpolation
/// between the two closest ranks (rank p * (n - 1), counted from 0): the median of an even
/// count is the mean of the middle two, p = 0 gives the minimum and p = 1 the maximum.
/// Nothing for an empty list. `sorted` must be in ascending order.
std::optional<double> percentile(const QList<double> &sorted, double p);

/// The figures of a run of sends, as ping users read them: how many went out, how many were
/// answered within the wait, how many were lost (went out, no reply within the wait), how
/// many could not be sent at all, and the round trip of the answered ones.
struct RttSummary {
    qint64 sent = 0;     ///< sends that went out
    qint64 answered = 0; ///< of those, answered within the wait
    qint64 lost = 0;     ///< of those, not answered within the wait
    qint64 failed = 0;   ///< sends that did not go out (refused, no route, ...)
    std::optional<double> minMs;
    std::optional<double> medianMs;
    std::optional<double> p95Ms;
    std::optional<double> maxMs;
    std::optional<double> meanMs;

    /// lost / sent in percent; 0 with nothing sent.
    double lossPercent() const;

    /// One object: sent, answered, lost, failed, lossPercent, and rttMs {min, median, p95,
    /// max, mean} (null members when nothing was answered).
    QJsonObject toJson() const;
    /// "10 sent, 8 answered, 2 lost (20.0 %)" and, with answers, a second line
    /// "round trip min 1.02 / median 1.50 / p95 2.31 / max 2.40 ms".
    QString toText() const;
};

/// Collects the outcome of each send of a run and the round trips of its answers.
class RttStatistics
{
public:
    void addAnswered(double rttMs);
    void addLost() { ++m_lost; }
    void addFailed() { ++m_failed; }
    void clear();

    qint64 sentCount() const { return qint64(m_rtts.size()) + m_lost; }
    /// The round trips in the order they were added.
    const QList<double> &rtts() const { return m_rtts; }
    RttSummary summary() const;

private:
    QList<double> m_rtts;
    qint64 m_lost = 0;
    qint64 m_failed = 0;
};
