/*
 * Turns collected round trips and counts into the summary of a run and writes it as JSON or text.
 * RttStatistics only gathers; summary() sorts a copy and derives the figures through percentile().
 * Figures that need an answer stay empty without one, and the two output forms show that as null
 * or "-".
 */
#include "repeat/rttstatistics.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <numeric>

// For 1, 2, 4, 10 and p = 0.95 the rank is 0.95 * 3 = 2.85, so the result lies 0.85 of the way
// from 4 to 10: 9.1.
std::optional<double> percentile(const QList<double> &sorted, double p)
{
    if (sorted.isEmpty())
        return std::nullopt;
    p = std::clamp(p, 0.0, 1.0);
    const double rank = p * double(sorted.size() - 1);
    const auto below = qsizetype(std::floor(rank));
    // At p = 1 the lower rank is already the last element, so the upper one is held there to stay
    // inside the list.
    const qsizetype above = std::min<qsizetype>(below + 1, sorted.size() - 1);
    const double fraction = rank - double(below);
    return sorted.at(below) + (sorted.at(above) - sorted.at(below)) * fraction;
}

double RttSummary::lossPercent() const
{
    return sent > 0 ? 100.0 * double(lost) / double(sent) : 0.0;
}

namespace {
QJsonValue jsonMs(const std::optional<double> &ms)
{
    // Microseconds are as fine as the engine's clock reading is worth.
    return ms ? QJsonValue(std::round(*ms * 1000.0) / 1000.0) : QJsonValue(QJsonValue::Null);
}

QString textMs(const std::optional<double> &ms)
{
    return ms ? QString::number(*ms, 'f', 2) : QStringLiteral("-");
}
} // namespace

QJsonObject RttSummary::toJson() const
{
    QJsonObject rtt;
    rtt.insert(QStringLiteral("min"), jsonMs(minMs));
    rtt.insert(QStringLiteral("median"), jsonMs(medianMs));
    rtt.insert(QStringLiteral("p95"), jsonMs(p95Ms));
    rtt.insert(QStringLiteral("max"), jsonMs(maxMs));
    rtt.insert(QStringLiteral("mean"), jsonMs(meanMs));
    QJsonObject object;
    object.insert(QStringLiteral("sent"), sent);
    object.insert(QStringLiteral("answered"), answered);
    object.insert(QStringLiteral("lost"), lost);
    object.insert(QStringLiteral("failed"), failed);
    // Rounded to one decimal like the text form: 1 lost of 3 sent gives 33.3.
    object.insert(QStringLiteral("lossPercent"), std::round(lossPercent() * 10.0) / 10.0);
    object.insert(QStringLiteral("rttMs"), rtt);
    return object;
}

QString RttSummary::toText() const
{
    QString text = QStringLiteral("%1 sent, %2 answered, %3 lost (%4 %)")
                       .arg(sent)
                       .arg(answered)
                       .arg(lost)
                       .arg(lossPercent(), 0, 'f', 1);
    // Failed sends are not part of the sent figure, so they are named separately, and only when
    // there are some.
    if (failed > 0)
        text += QStringLiteral(", %1 not sent").arg(failed);
    if (answered > 0)
        text += QStringLiteral("\nround trip min %1 / median %2 / p95 %3 / max %4 ms")
                    .arg(textMs(minMs), textMs(medianMs), textMs(p95Ms), textMs(maxMs));
    return text;
}

void RttStatistics::addAnswered(double rttMs)
{
    m_rtts.append(rttMs);
}

void RttStatistics::clear()
{
    m_rtts.clear();
    m_lost = 0;
    m_failed = 0;
}

// sent is answered plus lost, which leaves failed sends out of the loss rate: 8 answered, 2 lost
// and 5 failed give 10 sent and 20 % loss.
RttSummary RttStatistics::summary() const
{
    RttSummary summary;
    summary.answered = m_rtts.size();
    summary.lost = m_lost;
    summary.sent = summary.answered + m_lost;
    summary.failed = m_failed;
    if (m_rtts.isEmpty())
        return summary;
    // Sorting a copy keeps rtts() in the order the values were added.
    QList<double> sorted = m_rtts;
    std::sort(sorted.begin(), sorted.end());
    summary.minMs = sorted.first();
    summary.maxMs = sorted.last();
    summary.medianMs = percentile(sorted, 0.5);
    summary.p95Ms = percentile(sorted, 0.95);
    summary.meanMs = std::accumulate(sorted.cbegin(), sorted.cend(), 0.0) / double(sorted.size());
    return summary;
}
