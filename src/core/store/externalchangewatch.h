#pragma once

#include "store/sqlitesupport.h"

#include <QTimer>

#include <functional>

class ContextConnection;
class IdentityMap;
class RecordWriter;

/// Watches the file for saves made by other processes (or other connections) through the
/// context's connection (PRAGMA data_version): loaded records without unsaved changes take
/// the file's values, rows that are gone leave the identity map marked deleted, and
/// `onDetected` runs. Looks by itself once a second while an event loop runs; what such a
/// look found is kept for the next caller of check() (ViewContext::checkForExternalChanges).
class ExternalChangeWatch
{
public:
    ExternalChangeWatch(const ContextConnection &connection, IdentityMap &identityMap, const RecordWriter &writer,
                        std::function<void()> onDetected);
    ExternalChangeWatch(const ExternalChangeWatch &) = delete;
    ExternalChangeWatch &operator=(const ExternalChangeWatch &) = delete;

    /// Prepares the statements and takes the file's present version as seen.
    bool prepareStatements();
    /// True when the file changed since the last look, this one or the timer's.
    bool check();
    /// True when the last look that found changes changed a loaded record in place.
    bool touchedLoadedRecords() const { return m_touchedLoaded; }

private:
    bool detect();

    const ContextConnection &m_connection;
    IdentityMap &m_identityMap;
    const RecordWriter &m_writer;
    std::function<void()> m_onDetected;
    StoreSqlite::Statement m_dataVersion, m_selectByKey;
    QTimer m_poll;
    qint64 m_seenVersion = -1;
    bool m_touchedLoaded = false;
    bool m_unreportedToCaller = false;
};
