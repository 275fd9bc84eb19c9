#pragma once

#include "responder/responderrule.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class PacketNetwork;
class Settings;
class ViewContext;

/// The Responders screen's rows: one per rule, in the order they are tried.
class ResponderRuleModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
public:
    /// AccessibleRole: what a screen reader says of the row ("Ping, on. UDP · … . Fired once"),
    /// which the screen puts after the row's place in the order.
    enum Role { NameRole = Qt::UserRole + 1, EnabledRole, SummaryRole, FiredRole, FiredTextRole, AccessibleRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<ResponderRule> &rules() const { return m_rules; }
    void reset(const QList<ResponderRule> &rules);
    void insert(int row, const ResponderRule &rule);
    void replace(int row, const ResponderRule &rule);
    void remove(int row);
    void move(int from, int to);
    void setFired(int row, qint64 fired);

    /// "UDP · contains “PING” · answers “PONG” · after 100 ms".
    static QString summary(const ResponderRule &rule);
    /// "Never fired", "Fired once", "Fired 12 times".
    static QString firedText(qint64 fired);

private:
    QList<ResponderRule> m_rules;
};

/// The Responders screen: the rules our servers answer by, in order, each turned on or off,
/// moved, edited in a draft and saved, or deleted, with how often it fired. The rules are kept
/// in the settings (ResponderBook's key) and run by the engine's Responder at once; the fire
/// counts come live from the Responder.
class ResponderController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    Q_PROPERTY(Settings *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(ResponderRuleModel *rules READ rules CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

    /// A draft is open: a new rule (editIndex -1) or the rule at editIndex.
    Q_PROPERTY(bool editing READ editing NOTIFY editingChanged)
    Q_PROPERTY(int editIndex READ editIndex NOTIFY editingChanged)
    Q_PROPERTY(QString draftName READ draftName WRITE setDraftName NOTIFY draftChanged)
    /// 0 UDP, 1 TCP, 2 both.
    Q_PROPERTY(int draftServer READ draftServer WRITE setDraftServer NOTIFY draftChanged)
    /// 0 contains text, 1 contains HEX, 2 regular expression.
    Q_PROPERTY(int draftMatch READ draftMatch WRITE setDraftMatch NOTIFY draftChanged)
    Q_PROPERTY(QString draftMatchValue READ draftMatchValue WRITE setDraftMatchValue NOTIFY draftChanged)
    /// 0 ASCII, 1 HEX, 2 stored packet.
    Q_PROPERTY(int draftReply READ draftReply WRITE setDraftReply NOTIFY draftChanged)
    Q_PROPERTY(QString draftReplyValue READ draftReplyValue WRITE setDraftReplyValue NOTIFY draftChanged)
    Q_PROPERTY(QString draftDelay READ draftDelay WRITE setDraftDelay NOTIFY draftChanged)
    /// The draft differs from what it was opened with.
    Q_PROPERTY(bool draftModified READ draftModified NOTIFY draftChanged)
    /// Why the last save was refused, and which field: "name", "match", "reply" or "delay".
    Q_PROPERTY(QString draftError READ draftError NOTIFY draftErrorChanged)
    Q_PROPERTY(QString draftErrorField READ draftErrorField NOTIFY draftErrorChanged)
    /// What the last action did, for the screen reader ("Moved “ping” up").
    Q_PROPERTY(QString announcement READ announcement NOTIFY announcementChanged)

public:
    explicit ResponderController(QObject *parent = nullptr);
    ~ResponderController() override;

    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);
    Settings *settings() const { return m_settings; }
    void setSettings(Settings *settings);
    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    ResponderRuleModel *rules() { return &m_model; }
    int count() const { return m_model.rowCount(); }

    bool editing() const { return m_editing; }
    int editIndex() const { return m_editIndex; }
    QString draftName() const { return m_draft.name; }
    void setDraftName(const QString &value);
    int draftServer() const { return int(m_draft.server); }
    void setDraftServer(int value);
    int draftMatch() const { return int(m_draft.match); }
    void setDraftMatch(int value);
    QString draftMatchValue() const { return m_draft.matchValue; }
    void setDraftMatchValue(const QString &value);
    int draftReply() const { return int(m_draft.reply); }
    void setDraftReply(int value);
    QString draftReplyValue() const { return m_draft.replyValue; }
    void setDraftReplyValue(const QString &value);
    QString draftDelay() const { return m_draftDelay; }
    void setDraftDelay(const QString &value);
    bool draftModified() const;
    QString draftError() const { return m_draftError; }
    QString draftErrorField() const { return m_draftErrorField; }
    QString announcement() const { return m_announcement; }

    /// Opens a draft of a new rule (after the last one).
    Q_INVOKABLE void addRule();
    /// Opens a draft of the rule at `index`.
    Q_INVOKABLE void editRule(int index);
    Q_INVOKABLE void cancelEdit();
    /// Saves the draft when it is a rule that can run (and names a stored packet that is
    /// there); otherwise says why in draftError and keeps it open.
    Q_INVOKABLE bool saveRule();
    Q_INVOKABLE void removeRule(int index);
    Q_INVOKABLE void setRuleEnabled(int index, bool enabled);
    /// Moves a rule one place earlier (-1) or later (+1) in the order of trying.
    Q_INVOKABLE void moveRule(int index, int step);

Q_SIGNALS:
    void networkChanged();
    void settingsChanged();
    void viewContextChanged();
    void countChanged();
    void editingChanged();
    void draftChanged();
    void draftErrorChanged();
    void announcementChanged();
    /// The rule now at `index` should have the keyboard (after a move or a save).
    void ruleFocusRequested(int index);

private:
    void reload();
    void apply(const QString &announcement);
    void openDraft(int index, const ResponderRule &rule);
    void closeDraft();
    void setDraftError(const QString &field, const QString &message);
    void announce(const QString &text);

    QPointer<PacketNetwork> m_network;
    QPointer<Settings> m_settings;
    QPointer<ViewContext> m_viewContext;
    QMetaObject::Connection m_firedConnection;
    ResponderRuleModel m_model;

    bool m_editing = false;
    int m_editIndex = -1;
    ResponderRule m_draft;
    QString m_draftDelay;
    ResponderRule m_draftOpened;
    QString m_draftDelayOpened;
    QString m_draftError;
    QString m_draftErrorField;
    QString m_announcement;
};
