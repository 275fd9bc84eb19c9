#pragma once

#include "engine/packetnetwork.h"
#include "packet/packet.h"
#include "repeat/repeatrunner.h"
#include "store/viewcontext.h"

#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class PacketListModel;

/// The repeat screen: the plan (a count and an interval, or a rate and a duration, and the
/// wait for each reply), Start and Stop, the run's figures, and what its chart and histogram
/// draw. The figures and pictures are refreshed at most every refreshMs while the run goes
/// (kRefreshMs), whatever its rate, and the chart holds at most kChartPoints points: a
/// bucket of sends shows its slowest round trip, so a spike is never averaged away.
class RepeatController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY wiringChanged)
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY wiringChanged)
    Q_PROPERTY(QString packetName READ packetName NOTIFY packetChanged)
    /// "UDP 127.0.0.1:7", the method and where the packet goes.
    Q_PROPERTY(QString destination READ destination NOTIFY packetChanged)
    Q_PROPERTY(bool byRate READ byRate WRITE setByRate NOTIFY planChanged)
    Q_PROPERTY(int count READ count WRITE setCount NOTIFY planChanged)
    Q_PROPERTY(double intervalMs READ intervalMs WRITE setIntervalMs NOTIFY planChanged)
    Q_PROPERTY(double rate READ rate WRITE setRate NOTIFY planChanged)
    Q_PROPERTY(double durationSeconds READ durationSeconds WRITE setDurationSeconds NOTIFY planChanged)
    Q_PROPERTY(int waitMs READ waitMs WRITE setWaitMs NOTIFY planChanged)
    /// Why the plan or the packet cannot run; empty when Start can go.
    Q_PROPERTY(QString problem READ problem NOTIFY planChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    /// A run has been started (its figures show).
    Q_PROPERTY(bool hasRun READ hasRun NOTIFY runningChanged)
    Q_PROPERTY(int planned READ planned NOTIFY figuresChanged)
    Q_PROPERTY(int issued READ issued NOTIFY figuresChanged)
    Q_PROPERTY(int sent READ sent NOTIFY figuresChanged)
    Q_PROPERTY(int answered READ answered NOTIFY figuresChanged)
    Q_PROPERTY(int lost READ lost NOTIFY figuresChanged)
    Q_PROPERTY(int failed READ failed NOTIFY figuresChanged)
    /// "20.0 %", "–" before anything was sent.
    Q_PROPERTY(QString lossText READ lossText NOTIFY figuresChanged)
    /// "1.23 ms", or "–" without an answer.
    Q_PROPERTY(QString minText READ minText NOTIFY figuresChanged)
    Q_PROPERTY(QString medianText READ medianText NOTIFY figuresChanged)
    Q_PROPERTY(QString p95Text READ p95Text NOTIFY figuresChanged)
    Q_PROPERTY(QString maxText READ maxText NOTIFY figuresChanged)
    /// One line for a screen reader and the status: "Sent 12 of 100: 10 answered, 2 lost".
    Q_PROPERTY(QString statusText READ statusText NOTIFY figuresChanged)
    /// The chart: points (x: share of the planned sends, y: share of chartMaxMs), answered
    /// sends only; loss marks at the x of lost sends.
    Q_PROPERTY(QVariantList chartPoints READ chartPoints NOTIFY figuresChanged)
    Q_PROPERTY(QVariantList lossMarks READ lossMarks NOTIFY figuresChanged)
    Q_PROPERTY(double chartMaxMs READ chartMaxMs NOTIFY figuresChanged)
    /// The histogram: kBins counts of round trips from 0 to chartMaxMs, and the largest.
    Q_PROPERTY(QVariantList histogram READ histogram NOTIFY figuresChanged)
    Q_PROPERTY(int histogramPeak READ histogramPeak NOTIFY figuresChanged)
public:
    static constexpr int kChartPoints = 300;
    static constexpr int kBins = 20;
    static constexpr int kRefreshMs = 200;

    explicit RepeatController(QObject *parent = nullptr);
    ~RepeatController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);

    /// The packet of `row` in the packet list's model.
    Q_INVOKABLE void setPacketAt(PacketListModel *model, int row);
    void setPacket(const Packet &packet);
    QString packetName() const { return m_packet.name; }
    QString destination() const;

    bool byRate() const { return m_byRate; }
    void setByRate(bool on);
    int count() const { return m_count; }
    void setCount(int count);
    double intervalMs() const { return m_intervalMs; }
    void setIntervalMs(double ms);
    double rate() const { return m_rate; }
    void setRate(double rate);
    double durationSeconds() const { return m_duration; }
    void setDurationSeconds(double seconds);
    int waitMs() const { return m_waitMs; }
    void setWaitMs(int ms);
    QString problem() const;

    bool running() const { return m_runner && m_runner->isRunning(); }
    bool hasRun() const { return m_runner != nullptr; }
    int planned() const { return m_runner ? int(m_runner->plan().count) : 0; }
    int issued() const { return m_runner ? int(m_runner->issued()) : 0; }
    int sent() const { return int(m_summary.sent); }
    int answered() const { return int(m_summary.answered); }
    int lost() const { return int(m_summary.lost); }
    int failed() const { return int(m_summary.failed); }
    QString lossText() const;
    QString minText() const { return msText(m_summary.minMs); }
    QString medianText() const { return msText(m_summary.medianMs); }
    QString p95Text() const { return msText(m_summary.p95Ms); }
    QString maxText() const { return msText(m_summary.maxMs); }
    QString statusText() const;
    QVariantList chartPoints() const { return m_chartPoints; }
    QVariantList lossMarks() const { return m_lossMarks; }
    double chartMaxMs() const { return m_chartMaxMs; }
    QVariantList histogram() const { return m_histogram; }
    int histogramPeak() const { return m_histogramPeak; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void wiringChanged();
    void packetChanged();
    void planChanged();
    void runningChanged();
    void figuresChanged();

private:
    RepeatPlan plan() const;
    void refresh();
    static QString msText(const std::optional<double> &ms);

    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    Packet m_packet;
    bool m_hasPacket = false;
    bool m_byRate = false;
    int m_count = 100;
    double m_intervalMs = 100;
    double m_rate = 10;
    double m_duration = 10;
    int m_waitMs = 1000;
    std::unique_ptr<RepeatRunner> m_runner;
    QTimer m_refresh;
    bool m_dirty = false;
    RttSummary m_summary;
    QVariantList m_chartPoints;
    QVariantList m_lossMarks;
    double m_chartMaxMs = 1;
    QVariantList m_histogram;
    int m_histogramPeak = 0;
};
