#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

/// Turns SIGINT and SIGTERM into a Qt signal on the main thread: the handler only writes
/// the signal number into a self-pipe, whose read end a QSocketNotifier watches, so the
/// program stops from its event loop rather than from inside a signal handler.
/// One instance at a time; destroying it restores the default handlers.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    /// False when the pipe or the handlers could not be set up.
    bool isActive() const { return m_active; }

Q_SIGNALS:
    void stopRequested(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_active = false;
};
