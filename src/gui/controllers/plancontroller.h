#pragma once

#include "plan/planrunner.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class Settings;
class ViewContext;

/// The Plan screen: opens a plan file, runs it on an engine of its own (PlanRunner), and
/// lists each step's result as it comes. A failed step's records are found in the traffic
/// log by its destination (trafficSearch()).
class PlanController : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("application/qmltypes.h")
    QML_ELEMENT
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY servicesChanged)
    Q_PROPERTY(Settings *settings READ settings WRITE setSettings NOTIFY servicesChanged)
    Q_PROPERTY(QString planPath READ planPath NOTIFY planChanged)
    /// The plan's name and its number of steps, or empty before a plan is open.
    Q_PROPERTY(QString planTitle READ planTitle NOTIFY planChanged)
    /// Why the last plan opened could not be read or run (file, step, field), or empty.
    Q_PROPERTY(QString error READ error NOTIFY planChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY planChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    /// One map per finished run of a step: name, passed, reason, failed text for a reader.
    Q_PROPERTY(QVariantList results READ results NOTIFY resultsChanged)
    /// "3 of 4 passed." once a run has ended; "Running step N…" meanwhile.
    Q_PROPERTY(QString summary READ summary NOTIFY resultsChanged)
public:
    explicit PlanController(QObject *parent = nullptr);
    ~PlanController() override;

    ViewContext *viewContext() const { return m_context; }
    void setViewContext(ViewContext *context);
    Settings *settings() const { return m_settings; }
    void setSettings(Settings *settings);
    QString planPath() const { return m_path; }
    QString planTitle() const;
    QString error() const { return m_error; }
    bool canRun() const { return !m_path.isEmpty() && m_error.isEmpty() && !running(); }
    bool running() const { return m_runner && m_runner->isRunning(); }
    QVariantList results() const { return m_results; }
    QString summary() const { return m_summary; }

    /// Reads the plan at `pathOrUrl` (a path or a file: URL); false, with error(), when it
    /// does not read.
    Q_INVOKABLE bool open(const QString &pathOrUrl);
    /// Reads the open plan again (so edits to its file count) and runs it.
    Q_INVOKABLE void run();
    Q_INVOKABLE void stop();
    /// What the traffic screen's search finds the records of result `index` by: the step's
    /// destination, "host:port".
    Q_INVOKABLE QString trafficSearch(int index) const;

Q_SIGNALS:
    void servicesChanged();
    void planChanged();
    void runningChanged();
    void resultsChanged();

private:
    std::optional<TestPlan> readAndResolve();

    QPointer<ViewContext> m_context;
    QPointer<Settings> m_settings;
    QString m_path;
    QString m_error;
    std::optional<TestPlan> m_plan;
    std::unique_ptr<PlanRunner> m_runner;
    QVariantList m_results;
    QList<QString> m_destinations;
    QString m_summary;
};
