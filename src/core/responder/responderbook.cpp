/*
 * Keeps the rules in the settings and the rules a Responder runs in step, in both directions. A
 * changed settings value goes through load() into the Responder, and the fire counts come back
 * through saveCounts(), which stores the Responder's own list. The lookup at the end gives out a
 * stored packet's bytes by name.
 */
#include "responder/responderbook.h"

#include "packet/payload.h"
#include "settings/settings.h"
#include "store/viewcontext.h"

#include <QPointer>

ResponderBook::ResponderBook(Settings &settings, Responder &responder, QObject *parent)
    : QObject(parent), m_settings(settings), m_responder(&responder)
{
    m_countsTimer.setSingleShot(true);
    m_countsTimer.setInterval(std::chrono::seconds(1));
    connect(&m_countsTimer, &QTimer::timeout, this, &ResponderBook::saveCounts);
    // Each signal restarts the single-shot timer: answers at 0, 0.4 and 0.9 s are written once, at
    // 1.9 s.
    connect(&responder, &Responder::fired, this, [this] { m_countsTimer.start(); });
    connect(&settings, &Settings::valueChanged, this, [this](const QString &key) {
        if (key == kResponderRulesKey)
            load();
    });
    load();
}

ResponderBook::~ResponderBook()
{
    // A running timer means there are counts not yet written.
    if (m_countsTimer.isActive())
        saveCounts();
}

QList<ResponderRule> ResponderBook::storedRules(const Settings &settings)
{
    const std::optional<QString> text = settings.text(kResponderRulesKey);
    if (!text || text->isEmpty())
        return {};
    auto read = readRules(text->toUtf8());
    if (auto *rules = std::get_if<QList<ResponderRule>>(&read))
        return *rules;
    return {};
}

void ResponderBook::storeRules(Settings &settings, const QList<ResponderRule> &rules)
{
    settings.setText(kResponderRulesKey, QString::fromUtf8(writeRules(rules)));
}

void ResponderBook::load()
{
    if (!m_responder)
        return;
    const QList<ResponderRule> rules = storedRules(m_settings);
    // Its own write of the counts comes back here: the running rules are those already, and
    // setting them again would drop the answers waiting for their delay.
    if (rules != m_responder->rules())
        m_responder->setRules(rules);
}

void ResponderBook::saveCounts()
{
    // A direct call can come while the timer runs; stopping it spares a second write of the same
    // counts.
    m_countsTimer.stop();
    if (m_responder)
        storeRules(m_settings, m_responder->rules());
}

Responder::PacketLookup storedPacketLookup(ViewContext &context)
{
    // The lookup may be kept longer than the context lives, so it holds a guarded pointer and
    // finds nothing once the context is gone.
    return [context = QPointer<ViewContext>(&context)](const QString &name) -> std::optional<QByteArray> {
        if (!context)
            return std::nullopt;
        const QList<PacketEntityRef> packets = context->fetchStoredPacketsNamed(name);
        if (packets.isEmpty())
            return std::nullopt;
        return hexToData(packets.constFirst()->hexstring().value_or(QString()));
    };
}
