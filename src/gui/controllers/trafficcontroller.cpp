/*
 * Drives the traffic log: builds the list of records for a view context, narrows it by text,
 * direction and method, and carries out the actions on a row, such as copying, sending again and
 * pinning a certificate. Row numbers are resolved by m_rows, to which applySearch() hands a search
 * model while a filter is active and null otherwise. Changes to the filter meet in applySearch(),
 * typed text after a short delay. Counts, title and busy state are derived from the log and search
 * models, so the signals of those models are passed on as this class's own.
 */
#include "controllers/trafficcontroller.h"

#include "packet/delivery.h"
#include "packet/sessionmark.h"
#include "packet/hexdump.h"
#include "packet/payload.h"
#include "packet/trafficlines.h"
#include "engine/packetnetwork.h"
#include "store/certificatetrust.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "models/trafficsearchmodel.h"
#include "models/trafficrowmodel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>

#include <utility>

namespace {

// Typing a word runs one search, not one per letter, and the list still follows at once.
constexpr int kSearchDelayMs = 200;

// A name's position in its list is its bit number, so the order here has to agree with the bits
// that trafficDirectionFromName() and trafficMethodFromName() return.
const QStringList kDirectionNames = {QStringLiteral("sent"), QStringLiteral("received"), QStringLiteral("failed")};
const QStringList kMethodNames = {QStringLiteral("tcp"), QStringLiteral("udp"), QStringLiteral("ssl")};

// Entry i is chosen when bit i is set: 5 (binary 101) with the direction names gives "sent" and
// "failed". Bits beyond the end of the list are dropped.
QStringList namesOf(int bits, const QStringList &names)
{
    QStringList chosen;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (bits & (1 << i))
            chosen << names[i];
    }
    return chosen;
}

// The inverse of namesOf(). A name given twice counts once, and one that `fromName` maps to 0 adds
// nothing.
int bitsOf(const QStringList &chosen, int (*fromName)(QStringView))
{
    int bits = 0;
    for (const QString &name : chosen)
        bits |= fromName(name);
    return bits;
}

} // namespace

TrafficController::TrafficController(QObject *parent)
    : QObject(parent)
{
    m_searchDelay.setSingleShot(true);
    m_searchDelay.setInterval(kSearchDelayMs);
    connect(&m_searchDelay, &QTimer::timeout, this, &TrafficController::applySearch);
    connect(this, &TrafficController::countChanged, this, &TrafficController::titleChanged);
    // Without a search the shown rows are the whole log, so its count is the shown count too. With
    // one, the search model's own signals report the shown count.
    connect(this, &TrafficController::countChanged, this, [this] {
        if (!m_search)
            Q_EMIT shownCountChanged();
    });
}

TrafficController::~TrafficController() = default;

void TrafficController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    // count() reads m_traffic, so the old number has to be taken before the models are moved away.
    const int before = count();
    const bool wasSearching = searching();
    m_viewContext = context;
    // The old models go only after the views have been told of the new ones.
    std::unique_ptr<TrafficRowModel> oldRows = std::move(m_rows);
    std::unique_ptr<PacketListModel> oldTraffic = std::move(m_traffic);
    std::unique_ptr<TrafficSearchModel> oldSearch = std::move(m_search);
    if (context) {
        m_traffic = std::make_unique<PacketListModel>(context, PacketQuery::Traffic);
        m_rows = std::make_unique<TrafficRowModel>(m_traffic.get());
        m_rows->setRenderMode(renderModeInForce());
        connect(m_traffic.get(), &PacketListModel::countChanged, this, &TrafficController::countChanged);
    }
    Q_EMIT viewContextChanged();
    if (count() != before)
        Q_EMIT countChanged();
    if (wasSearching)
        Q_EMIT searchingChanged();
    // The old search was moved out above, so appliedFilter() is the default one here: an active
    // filter gets a new search over the new context, and a null context stays without one.
    applySearch();
}

void TrafficController::setSearchText(const QString &text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    Q_EMIT searchChanged();
    // Starting a running timer begins its interval anew, so the search waits for 200 ms without a
    // change.
    m_searchDelay.start();
}

QStringList TrafficController::directions() const
{
    return namesOf(m_directions, kDirectionNames);
}

void TrafficController::setDirections(const QStringList &names)
{
    // Comparing bits rather than lists means that the same names in another order, or repeated,
    // change nothing.
    const int bits = bitsOf(names, trafficDirectionFromName);
    if (bits == m_directions)
        return;
    m_directions = bits;
    Q_EMIT searchChanged();
    // No delay for a switch. Text still waiting for the timer is applied along with it, since
    // applySearch() reads all three parts of the filter.
    applySearch();
}

QStringList TrafficController::methods() const
{
    return namesOf(m_methods, kMethodNames);
}

void TrafficController::setMethods(const QStringList &names)
{
    const int bits = bitsOf(names, trafficMethodFromName);
    if (bits == m_methods)
        return;
    m_methods = bits;
    Q_EMIT searchChanged();
    applySearch();
}

void TrafficController::toggleDirection(const QString &name)
{
    // Flips one bit and leaves the others: with "sent" and "failed" chosen (5), toggling "sent"
    // gives 5 ^ 1 = 4, "failed" alone. A name that maps to 0 is ignored.
    const int bit = trafficDirectionFromName(name);
    if (bit != 0)
        setDirections(namesOf(m_directions ^ bit, kDirectionNames));
}

void TrafficController::toggleMethod(const QString &name)
{
    const int bit = trafficMethodFromName(name);
    if (bit != 0)
        setMethods(namesOf(m_methods ^ bit, kMethodNames));
}

void TrafficController::clearSearchText()
{
    setSearchText(QString());
    // setSearchText() only starts the delay; this call applies the empty text at once and stops
    // the timer.
    applySearch();
}

// The filter the rows are under now. During the typing delay it lags behind m_searchText, which is
// what lets applySearch() tell whether there is anything to do.
TrafficFilter TrafficController::appliedFilter() const
{
    return m_search ? m_search->filter() : TrafficFilter();
}

// -1 stands for no search. The search model's own count can be negative as well, which title()
// shows as "…".
qint64 TrafficController::matchCount() const
{
    return m_search ? m_search->matchCount() : -1;
}

void TrafficController::applySearch()
{
    // This run covers any text still waiting, so a pending timeout would only repeat it.
    m_searchDelay.stop();
    TrafficFilter filter;
    filter.text = m_searchText;
    filter.directions = m_directions;
    filter.methods = m_methods;
    // No context, no rows and nothing to filter by all become the default filter, so the
    // comparison below treats them alike: a running search is dropped, and without one nothing
    // happens.
    if (!m_viewContext || !m_rows || !filter.isActive())
        filter = TrafficFilter();
    if (filter == appliedFilter())
        return;
    const bool wasSearching = searching();
    // The rows switch to the new search before the old one goes.
    std::unique_ptr<TrafficSearchModel> old = std::move(m_search);
    if (filter.isActive()) {
        m_search = std::make_unique<TrafficSearchModel>(m_viewContext, filter);
        connect(m_search.get(), &TrafficSearchModel::countChanged, this, &TrafficController::shownCountChanged);
        connect(m_search.get(), &TrafficSearchModel::matchCountChanged, this, &TrafficController::titleChanged);
        connect(m_search.get(), &TrafficSearchModel::busyChanged, this, &TrafficController::busyChanged);
        // emptyText() depends on busy() too: a search that ends without a match goes from
        // "Searching…" to "No matching traffic." while the count stays 0.
        connect(m_search.get(), &TrafficSearchModel::busyChanged, this, &TrafficController::shownCountChanged);
    }
    if (m_rows)
        m_rows->setSearch(m_search.get());
    old.reset();
    if (searching() != wasSearching)
        Q_EMIT searchingChanged();
    // Putting in or removing a search changes these values without a signal from either model, so
    // they are announced here.
    Q_EMIT shownCountChanged();
    Q_EMIT titleChanged();
    Q_EMIT busyChanged();
}

bool TrafficController::busy() const
{
    return m_search && m_search->busy();
}

int TrafficController::shownCount() const
{
    return m_search ? m_search->count() : count();
}

QString TrafficController::emptyText() const
{
    // An empty log is reported as such even under a filter; only a log with records can have no
    // matches.
    if (count() == 0)
        return tr("No traffic.");
    if (shownCount() == 0)
        return busy() ? tr("Searching…") : tr("No matching traffic.");
    return {};
}

void TrafficController::setSettings(Settings *settings)
{
    if (m_settings == settings)
        return;
    // Without this the former settings object would go on changing the render mode of the rows.
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = settings;
    if (settings) {
        // The rows take the new mode before the signal goes out, so a slot that reads them finds
        // them already switched.
        connect(settings, &Settings::renderModeChanged, this, [this] {
            if (m_rows)
                m_rows->setRenderMode(renderModeInForce());
            Q_EMIT renderModeChanged();
        });
    }
    // Also needed when `settings` is null: renderMode() then falls back to ASCII, which the rows
    // have to follow.
    if (m_rows)
        m_rows->setRenderMode(renderModeInForce());
    Q_EMIT settingsChanged();
    Q_EMIT renderModeChanged();
}

PacketNetwork *TrafficController::network() const
{
    return m_network;
}

void TrafficController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    if (m_network)
        disconnect(m_network, nullptr, this, nullptr);
    m_network = network;
    // A send again over the former network must not retire connections of the new one.
    m_retireWhenSettled = false;
    // A send again that failed (a refused connection, say) shows in the log, and under the
    // Failed filter, as soon as its exchange is over.
    if (network) {
        connect(network, &PacketNetwork::exchangesSettled, this, [this] {
            // The exchange clears the flag as it reads it, so one sendAgain() leads to one
            // retirement; exchanges that settle without such a request leave the connections
            // alone.
            if (m_network && std::exchange(m_retireWhenSettled, false))
                m_network->retireSettledConnections();
        });
    }
    Q_EMIT networkChanged();
}

int TrafficController::count() const
{
    return m_traffic ? m_traffic->count() : 0;
}

QString TrafficController::title() const
{
    const int n = count();
    // An empty log keeps its title (and the screen its bar).
    if (n <= 0)
        return tr("Traffic");
    if (!m_search)
        return QStringLiteral("Traffic (%1)").arg(n);
    const qint64 matches = m_search->matchCount();
    // With 120 records the title reads "Traffic (… of 120)" while the number of matches is
    // unknown, then, say, "Traffic (7 of 120)".
    return QStringLiteral("Traffic (%1 of %2)").arg(matches < 0 ? QStringLiteral("…") : QString::number(matches)).arg(n);
}

QString TrafficController::renderMode() const
{
    return m_settings ? m_settings->renderMode() : rawValue(RenderMode::Ascii);
}

// Empty when the stored text names no known mode. The mode's text and symbol are then empty too,
// and nextRenderMode() does nothing.
std::optional<RenderMode> TrafficController::renderModeInForce() const
{
    return renderModeFromRawValue(renderMode());
}

QString TrafficController::renderModeText() const
{
    const std::optional<RenderMode> mode = renderModeInForce();
    return mode ? rawValue(*mode).toUpper() : QString();
}

QString TrafficController::renderModeSymbol() const
{
    const std::optional<RenderMode> mode = renderModeInForce();
    if (!mode)
        return {};
    switch (*mode) {
    case RenderMode::Ascii:
        return QStringLiteral("doc.plaintext");
    case RenderMode::Hex:
        return QStringLiteral("chevron.left.slash.chevron.right");
    case RenderMode::Raw:
        return QStringLiteral("doc.richtext");
    }
    return {};
}

// The leading :: in the call picks the free function; the plain name would find this method. The
// row state is forgotten only after that call.
void TrafficController::clearTraffic()
{
    if (!m_viewContext)
        return;
    ::clearTraffic(*m_viewContext);
    if (m_rows)
        m_rows->forgetRowState();
}

void TrafficController::nextRenderMode()
{
    const std::optional<RenderMode> mode = renderModeInForce();
    if (!m_settings || !mode)
        return;
    // Only the setting is written here. The rows and renderModeChanged() follow through the
    // connection made in setSettings().
    m_settings->setRenderMode(rawValue(::nextRenderMode(*mode)));
}

void TrafficController::toggleLineLimit(int row)
{
    if (m_rows)
        m_rows->toggleExpanded(row);
}

void TrafficController::copyPayload(int row)
{
    if (!m_rows || row < 0 || row >= m_rows->rowCount())
        return;
    if (const auto payload = m_rows->payloadAt(row))
        QGuiApplication::clipboard()->setText(*payload);
    m_rows->markCopied(row);
}

namespace {

// The number is grouped as the user's locale does it: 1500 gives "1,500 bytes" in US English. 1
// has its own text, and 0 takes the plural.
QString bytesText(qsizetype n)
{
    return n == 1 ? TrafficController::tr("1 byte") : TrafficController::tr("%1 bytes").arg(QLocale().toString(qint64(n)));
}

} // namespace

// Collects what the detail view shows of one record, or an empty map when the row has none. Above
// kDetailBytes the dump and the texts are made from the leading bytes only, while the summary and
// the length still give the full size.
QVariantMap TrafficController::recordDetail(int row) const
{
    const PacketEntityRef record = m_rows ? m_rows->recordAt(row) : nullptr;
    if (!record)
        return {};
    const QByteArray bytes = m_rows->bytesAt(row);
    const bool cut = bytes.size() > kDetailBytes;
    const QByteArray shown = cut ? bytes.left(kDetailBytes) : bytes;
    QVariantMap detail;
    // The dump's last character is dropped. chopped() must not be asked for more characters than
    // there are, hence 0 when there are no bytes.
    detail.insert(QStringLiteral("hexDump"), hexDump(shown).chopped(shown.isEmpty() ? 0 : 1));
    if (cut) {
        detail.insert(QStringLiteral("ascii"), hexToAscii(bytesToHex(shown)));
        // The cut can fall inside a multi-byte UTF-8 character, so the decoding has to accept a
        // broken sequence at the end.
        detail.insert(QStringLiteral("raw"), decodeUtf8Lossy(shown));
        detail.insert(QStringLiteral("note"), tr("Shows the first %1 of %2; Copy takes them all.")
                                                  .arg(bytesText(shown.size()), bytesText(bytes.size())));
    } else {
        // The texts the record holds, as the rows show them: its own escapes in ASCII.
        const Packet packet = fromEntity(*record);
        detail.insert(QStringLiteral("ascii"), payloadText(packet, RenderMode::Ascii));
        detail.insert(QStringLiteral("raw"), payloadText(packet, RenderMode::Raw));
        detail.insert(QStringLiteral("note"), QString());
    }
    // The direction, time and reply lines come from the row model's roles, so the detail reads the
    // same as the row itself.
    const QModelIndex at = m_rows->index(row, 0);
    detail.insert(QStringLiteral("summary"), at.data(PacketListModel::DirectionLineRole).toString() + QStringLiteral(" · ")
                                                 + record->tcporudp().value_or(QString()) + QStringLiteral(" · ")
                                                 + bytesText(bytes.size()));
    detail.insert(QStringLiteral("time"), at.data(PacketListModel::TimeLineRole).toString());
    detail.insert(QStringLiteral("reply"), at.data(PacketListModel::ReplyLineRole).toString());
    detail.insert(QStringLiteral("error"), record->errorstring().value_or(QString()));
    detail.insert(QStringLiteral("length"), int(bytes.size()));
    return detail;
}

void TrafficController::copyDetail(int row, const QString &view)
{
    if (!m_rows || !m_rows->recordAt(row))
        return;
    // All the bytes, unlike recordDetail(), which stops at kDetailBytes.
    const QByteArray bytes = m_rows->bytesAt(row);
    QString text;
    if (view == u"hexDump") {
        text = hexDump(bytes).chopped(bytes.isEmpty() ? 0 : 1);
    } else if (view == u"ascii" || view == u"raw") {
        const Packet packet = fromEntity(*m_rows->recordAt(row));
        text = payloadText(packet, view == u"ascii" ? RenderMode::Ascii : RenderMode::Raw);
    } else {
        // An unknown view leaves both the clipboard and the row's copied mark as they were.
        return;
    }
    QGuiApplication::clipboard()->setText(text);
    m_rows->markCopied(row);
}

void TrafficController::sendAgain(int row)
{
    if (!m_rows || !m_viewContext || !m_network)
        return;
    const PacketEntityRef record = m_rows->recordAt(row);
    // A received record is not sent again; only records of this side's own sends go on.
    if (!record || isReceivedRecord(*record))
        return;
    // The row is marked before the send: the new record lands above it and moves its index.
    m_rows->markResent(row);
    // Set before the send, so the flag is already there if the exchange settles while sendPacket()
    // is still running. `record` was fetched above, so the send does not depend on the row number
    // staying valid.
    m_retireWhenSettled = true;
    sendPacket(*m_network, *m_viewContext, packetFromRecord(*record));
}

QStringList TrafficController::tlsLinesAt(int row) const
{
    const PacketEntityRef record = m_rows ? m_rows->recordAt(row) : nullptr;
    return record ? recordTlsLines(*record) : QStringList();
}

QString TrafficController::sessionLineAt(int row) const
{
    const PacketEntityRef record = m_rows ? m_rows->recordAt(row) : nullptr;
    // A record whose session text cannot be read counts as one without a session: both give an
    // empty line.
    const std::optional<SessionMark> session = record ? SessionMark::fromStoreText(record->session()) : std::nullopt;
    return session ? session->line() : QString();
}

QString TrafficController::deliveryLineAt(int row) const
{
    const PacketEntityRef record = m_rows ? m_rows->recordAt(row) : nullptr;
    const std::optional<DeliveryDetails> delivery =
        record ? DeliveryDetails::fromStoreText(record->delivery()) : std::nullopt;
    return delivery ? delivery->line() : QString();
}

// Finds the certificate of a row's record and what it would be pinned on. `record` is filled as
// soon as the row has one, even if no trust comes of it, so callers have to go by the returned
// optional.
std::optional<CertificateTrust> TrafficController::trustAt(int row, PacketEntityRef *record) const
{
    const PacketEntityRef found = m_rows && m_viewContext ? m_rows->recordAt(row) : nullptr;
    if (!found)
        return std::nullopt;
    if (record)
        *record = found;
    return certificateTrust(*m_viewContext, *found);
}

QVariantMap TrafficController::certificateAt(int row) const
{
    const std::optional<CertificateTrust> trust = trustAt(row);
    if (!trust)
        return {};
    const TlsDetails &certificate = trust->certificate;
    // The two dates go out twice: as the certificate details hold them, and in the form
    // readableTime() gives them.
    return {{QStringLiteral("fingerprint"), certificate.fingerprint},
            {QStringLiteral("subject"), certificate.subject},
            {QStringLiteral("issuer"), certificate.issuer},
            {QStringLiteral("notBefore"), certificate.notBefore},
            {QStringLiteral("notAfter"), certificate.notAfter},
            {QStringLiteral("validFrom"), readableTime(certificate.notBefore)},
            {QStringLiteral("validTo"), readableTime(certificate.notAfter)},
            {QStringLiteral("target"), trust->targetText()}};
}

QString TrafficController::trustCertificate(int row)
{
    PacketEntityRef record;
    const std::optional<CertificateTrust> trust = trustAt(row, &record);
    // A trust implies that trustAt() found a record, so `record` can be dereferenced below.
    if (!trust)
        return {};
    const QString target = trust->targetText();
    ::trustCertificate(*m_viewContext, *trust, *record);
    QString said = tr("Pinned on %1.").arg(target);
    // A translation may open with the target, whose first letter can be lowercase; the sentence
    // still starts with a capital.
    said[0] = said[0].toUpper();
    return said;
}

void TrafficController::requestTrust(int row)
{
    // An empty map means there is no certificate to trust. Getting past this test also proves that
    // m_rows exists, as trustAt() finds nothing without it.
    if (certificateAt(row).isEmpty())
        return;
    // toggleLineLimit() flips the state, so calling it on an expanded row would close it.
    if (!m_rows->index(row, 0).data(TrafficRowModel::ExpandedRole).toBool())
        toggleLineLimit(row);
    // Nothing is pinned yet: that takes a call to trustCertificate().
    Q_EMIT trustRequested(row);
}

void TrafficController::saveAsPacket(int row)
{
    if (!m_rows)
        return;
    // Nothing is stored here; a packet built from the record travels with the signal, and the
    // record itself stays as it is.
    if (const PacketEntityRef record = m_rows->recordAt(row))
        Q_EMIT editorRequested(QVariant::fromValue(packetFromRecord(*record)));
}
