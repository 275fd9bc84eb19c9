/*
 * Edits the list of automatic reply rules and keeps the engine's responder and the stored settings
 * in line with it. ResponderRuleModel holds the list that the screen shows; the controller changes
 * the model first and then calls apply(), which hands the whole list to the responder and the
 * settings. Adding and editing go through a draft that touches nothing else until saveRule() has
 * checked it. Fire counts come the other way, from the responder's signal into the model. Rules
 * are identified by their row, so an open draft's index has to follow removals and moves.
 */
#include "controllers/respondercontroller.h"

#include "engine/packetnetwork.h"
#include "responder/responderbook.h"
#include "settings/settings.h"
#include "store/viewcontext.h"

namespace {

QString quoted(const QString &text)
{
    return u'“' + text + u'”';
}

// Both leaves the switch and shares the final return, so the function returns a text for every
// value.
QString serverText(ResponderServer server)
{
    switch (server) {
    case ResponderServer::Udp:
        return QObject::tr("UDP");
    case ResponderServer::Tcp:
        return QObject::tr("TCP");
    case ResponderServer::Both:
        break;
    }
    return QObject::tr("UDP and TCP");
}

} // namespace

int ResponderRuleModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a rule, and rules have no children.
    return parent.isValid() ? 0 : int(m_rules.size());
}

QVariant ResponderRuleModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ResponderRule &rule = m_rules.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return rule.name;
    case EnabledRole:
        return rule.enabled;
    case SummaryRole:
        return summary(rule);
    case FiredRole:
        return rule.fired;
    case FiredTextRole:
        return firedText(rule.fired);
    case AccessibleRole:
        return QObject::tr("%1, %2. %3. %4")
            .arg(rule.name, rule.enabled ? QObject::tr("on") : QObject::tr("off"), summary(rule),
                 firedText(rule.fired));
    default:
        return {};
    }
}

QHash<int, QByteArray> ResponderRuleModel::roleNames() const
{
    return {{NameRole, "name"},           {EnabledRole, "ruleEnabled"},        {SummaryRole, "summary"},
            {FiredRole, "fired"},         {FiredTextRole, "firedText"},        {AccessibleRole, "accessibleText"}};
}

void ResponderRuleModel::reset(const QList<ResponderRule> &rules)
{
    beginResetModel();
    m_rules = rules;
    endResetModel();
}

void ResponderRuleModel::insert(int row, const ResponderRule &rule)
{
    // The row has to be announced before the list changes and closed after it, or attached views
    // would lose track of their rows. remove() and move() keep the same order.
    beginInsertRows({}, row, row);
    m_rules.insert(row, rule);
    endInsertRows();
}

void ResponderRuleModel::replace(int row, const ResponderRule &rule)
{
    m_rules[row] = rule;
    // No roles are named, which tells views that everything about the row may have changed.
    Q_EMIT dataChanged(index(row), index(row));
}

void ResponderRuleModel::remove(int row)
{
    beginRemoveRows({}, row, row);
    m_rules.removeAt(row);
    endRemoveRows();
}

void ResponderRuleModel::move(int from, int to)
{
    // beginMoveRows names the row before which the moved one lands.
    if (!beginMoveRows({}, from, from, {}, to > from ? to + 1 : to))
        return;
    // QList::move() takes the final index, unlike beginMoveRows(). Moving row 1 to row 3 announces
    // 4 above and passes 3 here. If both indexes are equal, beginMoveRows() refuses and the list
    // is left alone.
    m_rules.move(from, to);
    endMoveRows();
}

// Takes a count from the engine. A row outside the list or an unchanged count is ignored, so no
// needless update reaches the view.
void ResponderRuleModel::setFired(int row, qint64 fired)
{
    if (row < 0 || row >= m_rules.size() || m_rules.at(row).fired == fired)
        return;
    m_rules[row].fired = fired;
    // The accessible text contains the fired text, so it has to be refreshed with the count.
    Q_EMIT dataChanged(index(row), index(row), {FiredRole, FiredTextRole, AccessibleRole});
}

// Builds the one-line description from server, match, reply and, only when above 0, the delay, for
// example: UDP · contains “ping” · answers “pong” · after 50 ms.
QString ResponderRuleModel::summary(const ResponderRule &rule)
{
    QString match;
    switch (rule.match) {
    case ResponderMatch::Text:
        match = QObject::tr("contains %1").arg(quoted(rule.matchValue));
        break;
    case ResponderMatch::Hex:
        match = QObject::tr("contains HEX %1").arg(rule.matchValue.trimmed());
        break;
    case ResponderMatch::Regex:
        match = QObject::tr("matches /%1/").arg(rule.matchValue);
        break;
    }
    QString reply;
    switch (rule.reply) {
    case ResponderReply::Ascii:
        reply = QObject::tr("answers %1").arg(quoted(rule.replyValue));
        break;
    case ResponderReply::Hex:
        reply = QObject::tr("answers HEX %1").arg(rule.replyValue.trimmed());
        break;
    case ResponderReply::Packet:
        reply = QObject::tr("answers with packet %1").arg(quoted(rule.replyValue));
        break;
    }
    QString text = serverText(rule.server) + QStringLiteral(" · ") + match + QStringLiteral(" · ") + reply;
    if (rule.delayMs > 0)
        text += QStringLiteral(" · ") + QObject::tr("after %1 ms").arg(rule.delayMs);
    return text;
}

QString ResponderRuleModel::firedText(qint64 fired)
{
    if (fired == 0)
        return QObject::tr("Never fired");
    if (fired == 1)
        return QObject::tr("Fired once");
    return QObject::tr("Fired %1 times").arg(fired);
}

ResponderController::ResponderController(QObject *parent)
    : QObject(parent)
{
    // Inserting, removing and resetting are what can change the number of rules; a move or a
    // replacement leaves it as it is, so those are not connected.
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &ResponderController::countChanged);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &ResponderController::countChanged);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &ResponderController::countChanged);
}

ResponderController::~ResponderController() = default;

void ResponderController::setNetwork(PacketNetwork *network)
{
    if (network == m_network)
        return;
    // Drops the connection to the previous responder first, or its counts would go on landing in
    // rows that now belong to another list.
    disconnect(m_firedConnection);
    m_network = network;
    if (network) {
        // The responder's index is used as the row directly. That holds because reload() and
        // apply() copy the whole list in the same order.
        m_firedConnection = connect(&network->responder(), &Responder::fired, this,
                                    [this](int index, qint64 fired) { m_model.setFired(index, fired); });
    }
    reload();
    Q_EMIT networkChanged();
}

void ResponderController::setSettings(Settings *settings)
{
    if (settings == m_settings)
        return;
    m_settings = settings;
    reload();
    Q_EMIT settingsChanged();
}

void ResponderController::setViewContext(ViewContext *context)
{
    if (context == m_viewContext)
        return;
    m_viewContext = context;
    Q_EMIT viewContextChanged();
}

// The running rules carry the newest counts; without an engine the stored ones are all there is.
void ResponderController::reload()
{
    if (m_network)
        m_model.reset(m_network->responder().rules());
    else if (m_settings)
        m_model.reset(ResponderBook::storedRules(*m_settings));
    else
        m_model.reset({});
}

// Call this after the model has changed: it passes on the model's current rules, to the engine if
// there is one and to the settings if there are any, and then announces the change.
void ResponderController::apply(const QString &announcement)
{
    const QList<ResponderRule> &rules = m_model.rules();
    if (m_network)
        m_network->responder().setRules(rules);
    if (m_settings)
        ResponderBook::storeRules(*m_settings, rules);
    announce(announcement);
}

// Emits even when the text equals the last one, so that repeating an action is announced again.
void ResponderController::announce(const QString &text)
{
    m_announcement = text;
    Q_EMIT announcementChanged();
}

// Starts editing a copy of the rule; an index of -1 stands for a rule that is not in the list yet.
// The delay is kept apart as text, and both parts are also kept as opened, for draftModified() to
// compare with.
void ResponderController::openDraft(int index, const ResponderRule &rule)
{
    m_editIndex = index;
    m_draft = rule;
    m_draftDelay = QString::number(rule.delayMs);
    m_draftOpened = m_draft;
    m_draftDelayOpened = m_draftDelay;
    m_editing = true;
    setDraftError(QString(), QString());
    Q_EMIT draftChanged();
    Q_EMIT editingChanged();
}

// Ends editing without saving. m_editIndex goes back to -1, so a caller that still needs the row
// has to read it beforehand, as saveRule() does.
void ResponderController::closeDraft()
{
    if (!m_editing)
        return;
    m_editing = false;
    m_editIndex = -1;
    setDraftError(QString(), QString());
    Q_EMIT editingChanged();
    Q_EMIT draftChanged();
}

void ResponderController::addRule()
{
    ResponderRule rule;
    // Numbers the suggested name from the list's length: with two rules present it is "Rule 3".
    // Names are not compared, so this one may already be taken.
    rule.name = tr("Rule %1").arg(count() + 1);
    rule.server = ResponderServer::Both;
    openDraft(-1, rule);
}

void ResponderController::editRule(int index)
{
    if (index < 0 || index >= count())
        return;
    openDraft(index, m_model.rules().at(index));
}

void ResponderController::cancelEdit()
{
    closeDraft();
}

bool ResponderController::draftModified() const
{
    return m_editing && (m_draft != m_draftOpened || m_draftDelay != m_draftDelayOpened);
}

void ResponderController::setDraftError(const QString &field, const QString &message)
{
    if (field == m_draftErrorField && message == m_draftError)
        return;
    m_draftErrorField = field;
    m_draftError = message;
    Q_EMIT draftErrorChanged();
}

// Checks the draft and writes it to the list. The delay is parsed first, then checkRule() judges
// the rule, then a packet reply is looked up. The first failure sets the field and message of the
// draft error and returns false with the draft still open.
bool ResponderController::saveRule()
{
    if (!m_editing)
        return false;
    bool ok = false;
    const QString delayText = m_draftDelay.trimmed();
    // An empty text counts as 0 and leaves ok false, which is why the test below looks at ok only
    // when there is text. "abc" has text and fails to parse, so it is refused.
    const int delay = delayText.isEmpty() ? 0 : delayText.toInt(&ok);
    if ((!delayText.isEmpty() && !ok) || delay < 0 || delay > kMaxResponderDelayMs) {
        setDraftError(QStringLiteral("delay"),
                      tr("The delay is a whole number of milliseconds from 0 to %1.").arg(kMaxResponderDelayMs));
        return false;
    }
    // Trimming and the parsed delay go into a copy, so a refused save leaves the draft as it was
    // typed.
    ResponderRule rule = m_draft;
    rule.name = rule.name.trimmed();
    rule.delayMs = delay;
    if (const std::optional<RuleFault> fault = checkRule(rule)) {
        // The screen's fields: "name", "match", "reply", "delay".
        const QString field = fault->field.section(u'.', 0, 0);
        // checkRule() names the rule's member, delayMs, where the screen calls its field delay;
        // other names pass through, cut at their first dot.
        setDraftError(field == QLatin1String("delayMs") ? QStringLiteral("delay") : field, fault->message + u'.');
        return false;
    }
    // Without a view context the packet's name cannot be looked up, and the rule is saved without
    // this check.
    if (rule.reply == ResponderReply::Packet && m_viewContext
        && m_viewContext->fetchStoredPacketsNamed(rule.replyValue).isEmpty()) {
        setDraftError(QStringLiteral("reply"), tr("No stored packet is named %1.").arg(quoted(rule.replyValue)));
        return false;
    }
    int row = m_editIndex;
    // An index outside the list, above all the -1 of a new rule, appends; otherwise the rule in
    // that row is replaced.
    if (row < 0 || row >= count()) {
        row = count();
        m_model.insert(row, rule);
        closeDraft();
        apply(tr("Added %1").arg(quoted(rule.name)));
    } else {
        // The count goes on from what the rule has fired meanwhile.
        rule.fired = m_model.rules().at(row).fired;
        m_model.replace(row, rule);
        closeDraft();
        apply(tr("Saved %1").arg(quoted(rule.name)));
    }
    Q_EMIT ruleFocusRequested(row);
    return true;
}

void ResponderController::removeRule(int index)
{
    if (index < 0 || index >= count())
        return;
    // The name is copied before the removal, because the announcement needs it afterwards.
    const QString name = m_model.rules().at(index).name;
    // Deleting the rule being edited closes its draft. Deleting one above it shifts the draft's
    // index: with rule 3 being edited, removing rule 1 makes it 2.
    if (m_editing && m_editIndex == index)
        closeDraft();
    else if (m_editing && m_editIndex > index)
        --m_editIndex;
    m_model.remove(index);
    apply(tr("Deleted %1").arg(quoted(name)));
    if (count() > 0)
        Q_EMIT ruleFocusRequested(std::min(index, count() - 1));
}

// Switches a rule on or off at once, without a draft. An unchanged state returns early, so nothing
// is stored or announced.
void ResponderController::setRuleEnabled(int index, bool enabled)
{
    if (index < 0 || index >= count() || m_model.rules().at(index).enabled == enabled)
        return;
    ResponderRule rule = m_model.rules().at(index);
    rule.enabled = enabled;
    m_model.replace(index, rule);
    apply(enabled ? tr("%1 on").arg(quoted(rule.name)) : tr("%1 off").arg(quoted(rule.name)));
}

void ResponderController::moveRule(int index, int step)
{
    // Only the sign of step counts: a negative one moves the rule up one place, and 0 or more
    // moves it down one. At either end of the list the move is dropped.
    const int to = index + (step < 0 ? -1 : 1);
    if (index < 0 || index >= count() || to < 0 || to >= count())
        return;
    const QString name = m_model.rules().at(index).name;
    // An open draft follows its rule.
    if (m_editing && m_editIndex == index)
        m_editIndex = to;
    else if (m_editing && m_editIndex == to)
        m_editIndex = index;
    m_model.move(index, to);
    // The place is spoken counting from 1, so index 0 is place 1.
    apply(step < 0 ? tr("Moved %1 up, to place %2").arg(quoted(name)).arg(to + 1)
                   : tr("Moved %1 down, to place %2").arg(quoted(name)).arg(to + 1));
    Q_EMIT ruleFocusRequested(to);
}

void ResponderController::setDraftName(const QString &value)
{
    if (value == m_draft.name)
        return;
    m_draft.name = value;
    Q_EMIT draftChanged();
}

void ResponderController::setDraftServer(int value)
{
    // The range is checked before the cast, so a number such as -1 is ignored and never becomes an
    // enum value. The match and reply setters do the same.
    if (value < 0 || value > 2 || value == int(m_draft.server))
        return;
    m_draft.server = ResponderServer(value);
    Q_EMIT draftChanged();
}

void ResponderController::setDraftMatch(int value)
{
    if (value < 0 || value > 2 || value == int(m_draft.match))
        return;
    m_draft.match = ResponderMatch(value);
    Q_EMIT draftChanged();
}

void ResponderController::setDraftMatchValue(const QString &value)
{
    if (value == m_draft.matchValue)
        return;
    m_draft.matchValue = value;
    Q_EMIT draftChanged();
}

void ResponderController::setDraftReply(int value)
{
    if (value < 0 || value > 2 || value == int(m_draft.reply))
        return;
    m_draft.reply = ResponderReply(value);
    Q_EMIT draftChanged();
}

void ResponderController::setDraftReplyValue(const QString &value)
{
    if (value == m_draft.replyValue)
        return;
    m_draft.replyValue = value;
    Q_EMIT draftChanged();
}

// Keeps the text just as typed, even if it is no number; saveRule() parses it. Returning on an
// equal value keeps a two-way binding from looping.
void ResponderController::setDraftDelay(const QString &value)
{
    if (value == m_draftDelay)
        return;
    m_draftDelay = value;
    Q_EMIT draftChanged();
}
