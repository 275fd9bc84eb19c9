/*
 * Turns a session mark into a line for people and into JSON for the store, and reads that JSON
 * back. Reading tries each known value against the word function that writing uses, so the two
 * stay in step. Anything it can't recognise gives no mark at all rather than a default one.
 */
#include "packet/sessionmark.h"
#include "packet/storejson.h"

namespace {

QString eventWord(SessionMark::Event event)
{
    switch (event) {
    case SessionMark::Event::Opened:
        return QStringLiteral("opened");
    case SessionMark::Event::Closed:
        return QStringLiteral("closed");
    case SessionMark::Event::Failed:
        return QStringLiteral("failed");
    case SessionMark::Event::Traffic:
        break;
    }
    return QStringLiteral("traffic");
}

QString closerWord(SessionMark::Closer closer)
{
    switch (closer) {
    case SessionMark::Closer::Peer:
        return QStringLiteral("peer");
    case SessionMark::Closer::Idle:
        return QStringLiteral("idle");
    case SessionMark::Closer::You:
        break;
    }
    return QStringLiteral("you");
}

} // namespace

QString SessionMark::line() const
{
    const QString session = QStringLiteral("Session ") + shortId();
    switch (event) {
    case Event::Traffic:
        return session;
    case Event::Opened:
        return session + QStringLiteral(" opened");
    case Event::Failed:
        return session + QStringLiteral(" failed");
    case Event::Closed:
        // Only a closed session goes on to say who closed it.
        break;
    }
    switch (by) {
    case Closer::Peer:
        return session + QStringLiteral(" closed by the peer");
    case Closer::Idle:
        return session + QStringLiteral(" closed after %1 s idle").arg(QString::number(idleSeconds));
    case Closer::You:
        break;
    }
    return session + QStringLiteral(" closed by you");
}

QJsonObject SessionMark::toJson() const
{
    QJsonObject object;
    object.insert(u"id", id);
    object.insert(u"event", eventWord(event));
    // The closer is stored only for a closed session, and the idle time only when idleness closed
    // it; otherwise both are lost on the way through the store.
    if (event == Event::Closed) {
        object.insert(u"by", closerWord(by));
        if (by == Closer::Idle)
            object.insert(u"idleSeconds", idleSeconds);
    }
    return object;
}

std::optional<SessionMark> SessionMark::fromJson(const QJsonObject &object)
{
    SessionMark mark;
    mark.id = object.value(u"id").toString();
    // A missing id and one that isn't a string both read as empty, and are refused alike.
    if (mark.id.isEmpty())
        return std::nullopt;
    const QString event = object.value(u"event").toString();
    bool known = false;
    // A new event must be added to this list too, or its stored word is refused.
    for (Event candidate : {Event::Traffic, Event::Opened, Event::Closed, Event::Failed}) {
        if (event == eventWord(candidate)) {
            mark.event = candidate;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    if (mark.event == Event::Closed) {
        const QString by = object.value(u"by").toString();
        // Cleared so that the closer has to match in its own right; the event has already set it.
        known = false;
        for (Closer candidate : {Closer::You, Closer::Peer, Closer::Idle}) {
            if (by == closerWord(candidate)) {
                mark.by = candidate;
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
        // Reads as 0 when absent, which is the usual case for the other closers.
        mark.idleSeconds = object.value(u"idleSeconds").toDouble();
    }
    return mark;
}

QString SessionMark::toStoreText() const
{
    return storeJsonText(toJson());
}

std::optional<SessionMark> SessionMark::fromStoreText(const std::optional<QString> &text)
{
    // Text that yields no object gives no mark.
    const std::optional<QJsonObject> object = storeJsonObject(text);
    if (!object)
        return std::nullopt;
    return fromJson(*object);
}
