#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "packet/rendermode.h"
#include "store/certificatetrust.h"
#include "store/trafficsearch.h"

#include <memory>
#include <optional>

class PacketListModel;
class PacketNetwork;
class Settings;
class TrafficRowModel;
class TrafficSearchModel;
class ViewContext;

/// The traffic screen: every traffic record, newest first, its count in the title, Clear,
/// and the render mode (kept under "RENDERMODE_KEY") in which each row shows and copies its
/// payload. A record can be sent again (a sent or failed one) or kept as a packet (any one).
/// A search narrows the rows to the records holding a text, of some directions and methods;
/// it applies a moment after the last keystroke. Works with whatever it has been given so far.
class TrafficController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_MOC_INCLUDE("models/trafficrowmodel.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(Settings *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    /// The engine that "Send again" sends through.
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    /// The rows: the store's live traffic query, with each row's payload and state.
    Q_PROPERTY(TrafficRowModel *model READ model NOTIFY viewContextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// "Traffic (N)", "Traffic (M of N)" while a search is in force ("…" for M until it is
    /// counted), or empty while the log is empty.
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    /// The searched text as typed; the rows follow it shortly after the last change.
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    /// The directions ("sent", "received", "failed") and methods ("tcp", "udp", "ssl")
    /// chosen; none chosen means all.
    Q_PROPERTY(QStringList directions READ directions WRITE setDirections NOTIFY searchChanged)
    Q_PROPERTY(QStringList methods READ methods WRITE setMethods NOTIFY searchChanged)
    /// True while the rows are those of a search, not the whole log.
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    /// True while a search still looks for matches row by row (a short text in a long log).
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    /// The rows the list holds now (loaded so far, for a search).
    Q_PROPERTY(int shownCount READ shownCount NOTIFY shownCountChanged)
    /// What the screen says where no row shows: "No traffic." for an empty log, "No matching
    /// traffic." for a search that found nothing, "Searching…" while it still looks; empty
    /// while there are rows.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY shownCountChanged)
    /// The setting's text: a RenderMode's raw value ("ascii", "hex", "raw"), or whatever other
    /// text the setting holds.
    Q_PROPERTY(QString renderMode READ renderMode NOTIFY renderModeChanged)
    /// The render-mode button's text and symbol for the mode in force ("ASCII" and
    /// "doc.plaintext" ...); empty for any other text.
    Q_PROPERTY(QString renderModeText READ renderModeText NOTIFY renderModeChanged)
    Q_PROPERTY(QString renderModeSymbol READ renderModeSymbol NOTIFY renderModeChanged)
public:
    explicit TrafficController(QObject *parent = nullptr);
    ~TrafficController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    Settings *settings() const { return m_settings; }
    void setSettings(Settings *settings);
    PacketNetwork *network() const;
    void setNetwork(PacketNetwork *network);
    TrafficRowModel *model() const { return m_rows.get(); }
    int count() const;
    QString title() const;
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    QStringList directions() const;
    void setDirections(const QStringList &names);
    QStringList methods() const;
    void setMethods(const QStringList &names);
    bool searching() const { return m_search != nullptr; }
    int shownCount() const;
    bool busy() const;
    QString emptyText() const;
    /// The filter in force; inactive while the whole log shows.
    TrafficFilter appliedFilter() const;
    /// Records matching the search in all; -1 while counting or without a search.
    qint64 matchCount() const;
    QString renderMode() const;
    QString renderModeText() const;
    QString renderModeSymbol() const;

    /// Deletes the whole traffic log in one statement and one save; nothing is asked.
    Q_INVOKABLE void clearTraffic();
    /// ascii → hex → raw → ascii (nextRenderMode()), written to the setting at once; any other
    /// text stays.
    Q_INVOKABLE void nextRenderMode();
    /// Expands the row of `row` (full payload, Copy button) or collapses it to 7 lines.
    Q_INVOKABLE void toggleLineLimit(int row);
    /// Puts the payload of `row` in the render mode on the clipboard (nothing for another
    /// mode) and marks the row copied.
    Q_INVOKABLE void copyPayload(int row);
    /// What the detail of the record at `row` shows, as a map: "hexDump" (offsets, HEX and
    /// ASCII, 16 bytes a line), "ascii" (the ASCII text with escapes) and "raw" (the bytes as
    /// text), each of at most the first kDetailBytes bytes; "summary" ("From 10.0.0.2:40000 ·
    /// UDP · 5 bytes"), "time", "reply", "error", "length" (bytes) and "note" (what was cut,
    /// empty when nothing was). An empty map for no such row.
    Q_INVOKABLE QVariantMap recordDetail(int row) const;
    /// Puts one view of the record at `row` on the clipboard, whole: "hexDump", "ascii" or
    /// "raw" (nothing for another name); marks the row copied.
    Q_INVOKABLE void copyDetail(int row, const QString &view);
    /// Sends the record of `row` again as the packet list sends a packet: to the same
    /// destination, by the same method, with the same payload; a failed send is retried the
    /// same way. The outcome is a new record at the top of the log; the row is marked resent.
    /// Nothing for a received record (it was never sent; saveAsPacket() keeps its sender).
    Q_INVOKABLE void sendAgain(int row);
    /// Asks for the editor on a new, nameless packet made from the record of `row`
    /// (packetFromRecord: a received record's sender is the destination).
    Q_INVOKABLE void saveAsPacket(int row);
    /// The TLS lines of the record of `row` (recordTlsLines), for its detail.
    Q_INVOKABLE QStringList tlsLinesAt(int row) const;
    /// How the record of `row` travelled when not to one host ("Broadcast", "Multicast to
    /// group …", DeliveryDetails::line()); empty otherwise.
    Q_INVOKABLE QString deliveryLineAt(int row) const;
    /// The session line of the record at `row` (SessionMark::line()); empty for a record of
    /// no session.
    Q_INVOKABLE QString sessionLineAt(int row) const;
    /// The certificate a failed handshake of `row` showed and where trusting it puts the pin
    /// (fingerprint, subject, issuer, notBefore, notAfter, validFrom and validTo as read, target);
    /// empty for other records.
    Q_INVOKABLE QVariantMap certificateAt(int row) const;
    /// Pins that certificate (trustCertificate) and says where: "Pinned on the packet “X”.";
    /// empty when the row offers nothing to trust.
    Q_INVOKABLE QString trustCertificate(int row);
    /// Ctrl+T on a row: expands a failed handshake's row and asks its detail to show the
    /// certificate (trustRequested); nothing for other rows.
    Q_INVOKABLE void requestTrust(int row);
    /// Chooses a direction or method ("sent" ... "ssl") or takes it back, at once.
    Q_INVOKABLE void toggleDirection(const QString &name);
    Q_INVOKABLE void toggleMethod(const QString &name);
    /// Empties the searched text, at once; the filters stay.
    Q_INVOKABLE void clearSearchText();
    /// Applies what is typed now, without waiting for the pause after the last keystroke.
    Q_INVOKABLE void applySearch();

    /// Bytes of a payload the detail shows at most; Copy takes all of them.
    static constexpr qsizetype kDetailBytes = 64 * 1024;

Q_SIGNALS:
    void viewContextChanged();
    void settingsChanged();
    void networkChanged();
    /// Open the editor on `packet` (a Packet, for PacketEditController::packet), over this
    /// screen, for a packet made from a record.
    void editorRequested(const QVariant &packet);
    /// The row's detail shows its certificate, to trust it (requestTrust).
    void trustRequested(int row);
    void countChanged();
    void renderModeChanged();
    void titleChanged();
    void searchChanged();
    void searchingChanged();
    void shownCountChanged();
    void busyChanged();

private:
    // The certificate a failed handshake's record at `row` offers to trust, with the record.
    std::optional<CertificateTrust> trustAt(int row, PacketEntityRef *record = nullptr) const;
    /// The mode the setting names; nothing for a text that names none (no payload shows).
    std::optional<RenderMode> renderModeInForce() const;

    QPointer<ViewContext> m_viewContext;
    QPointer<Settings> m_settings;
    QPointer<PacketNetwork> m_network;
    std::unique_ptr<PacketListModel> m_traffic;
    std::unique_ptr<TrafficRowModel> m_rows;
    std::unique_ptr<TrafficSearchModel> m_search;
    QString m_searchText;
    int m_directions = 0;
    int m_methods = 0;
    QTimer m_searchDelay;
    // A stream sent again whose outcome is still open: once the engine's exchanges settle it
    // is recorded at once, not at the engine's watch a few seconds later.
    bool m_retireWhenSettled = false;
};
