/*
 * Notices commits by other connections and brings the loaded records up to date. The timer and
 * check() share detect(), which compares the file's data version with the last one seen, rereads
 * the records in the identity map and then calls the callback. prepareStatements() has to succeed
 * first, since it sets the version to compare with and starts the timer.
 */
#include "store/externalchangewatch.h"

#include "store/contextconnection.h"
#include "store/identitymap.h"
#include "store/recordwriter.h"
#include "store/storeschema.h"

#include <QCoreApplication>

#include <utility>

using namespace StoreSqlite;

ExternalChangeWatch::ExternalChangeWatch(const ContextConnection &connection, IdentityMap &identityMap,
                                         const RecordWriter &writer, std::function<void()> onDetected)
    : m_connection(connection)
    , m_identityMap(identityMap)
    , m_writer(writer)
    , m_onDetected(std::move(onDetected))
{
    // Other processes' saves show within a second wherever an event loop runs, whoever else
    // also calls check().
    m_poll.setInterval(1000);
    QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] {
        // The caller that polls for itself must still hear of what this tick found.
        if (detect())
            m_unreportedToCaller = true;
    });
}

bool ExternalChangeWatch::prepareStatements()
{
    const bool ok = m_connection.prepare(m_dataVersion, "PRAGMA data_version")
        && m_connection.prepare(m_selectByKey,
                                "SELECT " + QByteArray(StoreSchema::kColumns) + " FROM PacketEntity WHERE pk = ?1");
    if (!ok)
        return false;
    m_seenVersion = m_connection.single(m_dataVersion);
    // Without an application object no timer is started, and changes are found only through
    // check().
    if (QCoreApplication::instance())
        m_poll.start();
    return true;
}

bool ExternalChangeWatch::check()
{
    const bool found = detect();
    // Read and cleared even when detect() found something, so one change is not reported twice. If
    // a tick moved the seen version from 5 to 6, detect() returns false here, but this flag still
    // makes the answer true once.
    const bool foundByPoll = std::exchange(m_unreportedToCaller, false);
    return found || foundByPoll;
}

bool ExternalChangeWatch::detect()
{
    const qint64 version = m_connection.single(m_dataVersion);
    if (version == m_seenVersion)
        return false;
    // Taken before the records are reread, so a commit that lands meanwhile shows as a new version
    // at the next look.
    m_seenVersion = version;

    m_touchedLoaded = false;
    m_identityMap.forEach([&](const PacketEntityRef &record) {
        // A record with unsaved changes keeps them; the save writes them over.
        if (record->isDeleted() || m_writer.hasPendingChange(record.get()))
            return true;
        sqlite3_stmt *stmt = m_selectByKey;
        ResetOnExit reset{stmt};
        sqlite3_bind_int64(stmt, 1, record->storeKey());
        bool stillThere = false;
        m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
            stillThere = true;
            if (IdentityMap::refresh(*record, row))
                m_touchedLoaded = true;
        });
        if (!stillThere)
            m_touchedLoaded = true;
        // False makes forEach() mark the record deleted and drop it.
        return stillThere;
    });
    m_onDetected();
    return true;
}
