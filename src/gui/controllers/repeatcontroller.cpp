/*
 * Repeats one packet by a plan and turns the run into figures, chart points and a histogram. The
 * setters only store the plan's parts; problem() judges them, and start() goes ahead only when it
 * finds nothing and both services are set. While a RepeatRunner works, its progress merely marks
 * the figures stale, and a timer calls refresh() to recompute them all from the runner's outcomes.
 * The runner is kept after the run ends, so its figures stay on show until the next start().
 */
#include "controllers/repeatcontroller.h"

#include "engine/packetnetwork.h"
#include "models/packetlistmodel.h"
#include "store/viewcontext.h"

#include <algorithm>
#include <cmath>

RepeatController::RepeatController(QObject *parent)
    : QObject(parent)
{
    m_refresh.setInterval(kRefreshMs);
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (m_dirty)
            refresh();
    });
    // Fills the histogram with kBins zeros, so it has its full length before the first run.
    for (int i = 0; i < kBins; ++i)
        m_histogram << 0;
}

RepeatController::~RepeatController() = default;

void RepeatController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    Q_EMIT wiringChanged();
    Q_EMIT planChanged();
}

void RepeatController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    m_network = network;
    Q_EMIT wiringChanged();
    Q_EMIT planChanged();
}

void RepeatController::setPacketAt(PacketListModel *model, int row)
{
    if (!model)
        return;
    if (const PacketEntityRef record = model->entityAt(row))
        setPacket(fromEntity(*record));
}

void RepeatController::setPacket(const Packet &packet)
{
    // A run going on with the previous packet is stopped before the packet is replaced.
    stop();
    m_packet = packet;
    m_hasPacket = true;
    Q_EMIT packetChanged();
    Q_EMIT planChanged();
}

QString RepeatController::destination() const
{
    if (!m_hasPacket)
        return QString();
    // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart: ::1
    // with port 7 over UDP reads "UDP [::1]:7".
    const QString host = m_packet.toip.contains(u':') ? u'[' + m_packet.toip + u']' : m_packet.toip;
    return QStringLiteral("%1 %2:%3").arg(m_packet.tcporudp.toUpper(), host).arg(m_packet.port);
}

void RepeatController::setByRate(bool on)
{
    if (m_byRate == on)
        return;
    m_byRate = on;
    Q_EMIT planChanged();
}

void RepeatController::setCount(int count)
{
    if (m_count == count)
        return;
    m_count = count;
    Q_EMIT planChanged();
}

void RepeatController::setIntervalMs(double ms)
{
    if (m_intervalMs == ms)
        return;
    m_intervalMs = ms;
    Q_EMIT planChanged();
}

void RepeatController::setRate(double rate)
{
    if (m_rate == rate)
        return;
    m_rate = rate;
    Q_EMIT planChanged();
}

void RepeatController::setDurationSeconds(double seconds)
{
    if (m_duration == seconds)
        return;
    m_duration = seconds;
    Q_EMIT planChanged();
}

void RepeatController::setWaitMs(int ms)
{
    if (m_waitMs == ms)
        return;
    m_waitMs = ms;
    Q_EMIT planChanged();
}

RepeatPlan RepeatController::plan() const
{
    RepeatPlan plan = m_byRate ? RepeatPlan::byRate(m_rate, m_duration) : RepeatPlan::byCount(m_count, m_intervalMs);
    plan.wait = std::chrono::milliseconds(m_waitMs);
    return plan;
}

QString RepeatController::problem() const
{
    if (!m_hasPacket)
        return tr("Choose a packet to repeat.");
    if (const std::optional<QString> refusal = RepeatRunner::refusal(m_packet))
        return *refusal;
    // Written as negated comparisons so that NaN is refused as well: NaN > 0 is false, which makes
    // !(NaN > 0) true. The same goes for the interval below.
    if (m_byRate && (!(m_rate > 0) || !(m_duration > 0)))
        return tr("Give a rate and a duration above 0.");
    if (!m_byRate && !(m_intervalMs >= 0))
        return tr("Give an interval of 0 ms or more.");
    if (const std::optional<QString> problem = plan().problem())
        return *problem;
    return QString();
}

void RepeatController::start()
{
    if (running() || !problem().isEmpty() || !m_viewContext || !m_network)
        return;
    m_runner = std::make_unique<RepeatRunner>(*m_network, *m_viewContext, m_packet, plan());
    // Only sets a flag, so a fast run costs one refresh() per timer tick and not one per packet.
    connect(m_runner.get(), &RepeatRunner::progressed, this, [this] { m_dirty = true; });
    connect(m_runner.get(), &RepeatRunner::finished, this, [this] {
        m_refresh.stop();
        refresh();
        Q_EMIT runningChanged();
    });
    m_summary = {};
    // The timer starts before the runner, so that if the run finishes inside start(), the finished
    // handler still stops it.
    m_refresh.start();
    m_runner->start();
    refresh();
    Q_EMIT runningChanged();
}

void RepeatController::stop()
{
    if (running())
        m_runner->stop();
}

QString RepeatController::msText(const std::optional<double> &ms)
{
    if (!ms)
        return QStringLiteral("–");
    // Two decimals below 10 ms and one from there on: 1.234 gives 1.23, 56.78 gives 56.8.
    return tr("%1 ms").arg(*ms, 0, 'f', *ms < 10 ? 2 : 1);
}

QString RepeatController::lossText() const
{
    if (m_summary.sent == 0)
        return QStringLiteral("–");
    return tr("%1 %").arg(m_summary.lossPercent(), 0, 'f', 1);
}

QString RepeatController::statusText() const
{
    if (!m_runner)
        return QString();
    QString text = running() ? tr("Sent %1 of %2: %3 answered, %4 lost") : m_runner->wasStopped()
            ? tr("Stopped after %1 of %2: %3 answered, %4 lost")
            : tr("Done, %1 of %2 sent: %3 answered, %4 lost");
    text = text.arg(m_runner->issued()).arg(m_runner->plan().count).arg(m_summary.answered).arg(m_summary.lost);
    if (m_summary.failed > 0)
        text += tr(", %1 not sent").arg(m_summary.failed);
    return text;
}

void RepeatController::refresh()
{
    m_dirty = false;
    if (!m_runner)
        return;
    m_summary = m_runner->summary();
    const std::deque<RepeatRunner::Outcome> &outcomes = m_runner->outcomes();
    const qint64 planned = std::max<qint64>(1, m_runner->plan().count);
    // Rounds up, so the buckets never exceed kChartPoints. With 1000 planned sends, (1000 + 299) /
    // 300 gives 4 sends per bucket and 250 buckets. Using the planned count keeps each send at the
    // same x throughout the run.
    const qint64 perBucket = std::max<qint64>(1, (planned + kChartPoints - 1) / kChartPoints);
    const qint64 buckets = (planned + perBucket - 1) / perBucket;

    // A scale that moves in steps, so the chart does not jitter with every new maximum.
    const double maxMs = m_summary.maxMs.value_or(1.0);
    double scale = 1;
    // Doubles below 10 and then grows by half until there is 5 % of headroom. A maximum of 20 ms
    // needs 21, so the scale goes 1, 2, 4, 8, 16, 24.
    while (scale < maxMs * 1.05)
        scale *= scale < 10 ? 2 : 1.5;
    m_chartMaxMs = scale;

    // -1 marks a bucket without an answer, since a round trip of 0 is a valid value.
    std::vector<double> slowest(size_t(buckets), -1);
    std::vector<bool> lostIn(size_t(buckets), false);
    for (qint64 i = 0; i < qint64(outcomes.size()); ++i) {
        const RepeatRunner::Outcome &outcome = outcomes[size_t(i)];
        const size_t b = size_t(i / perBucket);
        if (outcome.state == RepeatRunner::Outcome::State::Answered)
            slowest[b] = std::max(slowest[b], outcome.rttMs);
        else if (outcome.state == RepeatRunner::Outcome::State::Lost)
            lostIn[b] = true;
    }
    m_chartPoints.clear();
    m_lossMarks.clear();
    for (qint64 b = 0; b < buckets; ++b) {
        // Places the point in the middle of its bucket: the first of 250 sits at 0.5 / 250 =
        // 0.002.
        const double x = (double(b) + 0.5) / double(buckets);
        if (slowest[size_t(b)] >= 0)
            m_chartPoints << QPointF(x, std::min(1.0, slowest[size_t(b)] / scale));
        if (lostIn[size_t(b)])
            m_lossMarks << x;
    }

    std::vector<int> bins(kBins, 0);
    // With a scale of 24, a round trip of 6 ms falls in bin 6 / 24 * 20 = 5. The clamp keeps a
    // value at or beyond the scale in the last bin.
    for (double rtt : m_runner->statistics().rtts())
        ++bins[size_t(std::clamp(int(rtt / scale * kBins), 0, kBins - 1))];
    m_histogram.clear();
    m_histogramPeak = 0;
    for (int count : bins) {
        m_histogram << count;
        m_histogramPeak = std::max(m_histogramPeak, count);
    }
    Q_EMIT figuresChanged();
}
