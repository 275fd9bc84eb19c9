#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

/// What a traffic record is in a session that stays open: the session's id and whether the
/// record is a block of its traffic (a send or a read), its opening, its closing (and who
/// closed it) or one of its errors. Records of one-packet exchanges carry none.
struct SessionMark {
    enum class Event { Traffic, Opened, Closed, Failed };
    /// Who ended a session.
    enum class Closer { You, Peer, Idle };

    /// The session's id: a UUID without braces.
    QString id;
    Event event = Event::Traffic;
    /// Closed: who closed it.
    Closer by = Closer::You;
    /// Closed by the idle time-out: the idle time it had, in seconds.
    double idleSeconds = 0;

    /// The first eight characters of the id, as the lines show a session.
    QString shortId() const { return id.left(8); }
    /// "Session 1a2b3c4d", "Session 1a2b3c4d opened", "Session 1a2b3c4d closed by the peer",
    /// "... closed after 300 s idle": one line for `log` and the record's detail.
    QString line() const;
    QJsonObject toJson() const;
    /// Nothing when the object is not toJson()'s form.
    static std::optional<SessionMark> fromJson(const QJsonObject &object);
    /// The store's text: compact JSON.
    QString toStoreText() const;
    /// Nothing for absent or unreadable text.
    static std::optional<SessionMark> fromStoreText(const std::optional<QString> &text);

    friend bool operator==(const SessionMark &, const SessionMark &) = default;
};
