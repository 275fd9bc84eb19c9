#pragma once

#include "responder/boundedregex.h"
#include "responder/responderrule.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

class TrafficRecorder;

/// Our servers' automatic answers. A listener offers each record it receives (which server,
/// the peer, the payload, the record's id); the first enabled rule for that server whose match
/// holds answers it, after the rule's delay, through the sender the listener handed over, and
/// the answer is recorded as a sent record named after the rule ("Responder: NAME") whose
/// replyTo is the received record. An answer that cannot leave (the connection went, the
/// stored packet is gone) is recorded as a failed send with the reason, also named and linked.
///
/// Matching is cheap enough to run inline on the recording thread: a byte search per text or
/// HEX rule, and one bounded regular expression (BoundedRegex) per pattern rule over the
/// payload's ASCII text, made once per payload and only when a pattern rule is on.
class Responder : public QObject
{
    Q_OBJECT
public:
    enum class Server { Udp, Tcp };
    /// Writes an answer's bytes where the received record came from: nothing once they are
    /// handed to the network, or why they could not be. Called with no bytes when the answer
    /// was dropped or could not be made (the listener then lets go of what it held for it).
    using Sender = std::function<std::optional<QString>(const std::optional<QByteArray> &bytes)>;
    /// The payload of the stored packet of this name, nothing when there is none.
    using PacketLookup = std::function<std::optional<QByteArray>(const QString &name)>;

    /// What a listener knows of a received record.
    struct Received {
        Server server = Server::Udp;
        QString peerHost;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        QByteArrayView payload;
        QUuid recordId;
    };

    explicit Responder(TrafficRecorder &recorder, QObject *parent = nullptr);
    ~Responder() override;

    /// Replaces the rules (checked with checkRule(); a rule that is not sound never answers)
    /// and cancels answers still waiting for their delay.
    void setRules(const QList<ResponderRule> &rules);
    /// The rules with their fire counts as they are now.
    const QList<ResponderRule> &rules() const { return m_rules; }
    /// Whether any rule can answer: a listener asks this before offering anything.
    bool isActive() const { return m_active; }

    void setPacketLookup(PacketLookup lookup) { m_lookup = std::move(lookup); }

    /// Offers a received record. True when a rule matched and its answer is sent (a rule
    /// without delay answers before this returns) or scheduled; `send` is called exactly once
    /// then, also for an answer that setRules() drops or that cannot be made.
    bool offer(const Received &received, Sender send);
    /// The index of the first rule that answers this payload on this server, -1 for none.
    int matchingRule(Server server, QByteArrayView payload) const;
    /// Answers waiting for their delay.
    int pendingAnswers() const { return m_pending; }

    /// The name a rule's answers carry in the log.
    static QString recordName(const QString &ruleName);

Q_SIGNALS:
    /// Rule `index` answered (or tried to); its count is now `fired`.
    void fired(int index, qint64 fired);

private:
    struct Compiled {
        bool usable = false;
        QByteArray needle;  ///< text and HEX rules
        BoundedRegex regex; ///< pattern rules
        QByteArray reply;   ///< typed replies
    };

    void answer(int index, const Received &received, const Sender &send);

    TrafficRecorder &m_recorder;
    PacketLookup m_lookup;
    QList<ResponderRule> m_rules;
    QList<Compiled> m_compiled;
    bool m_active = false;
    bool m_anyRegex = false;
    // Tells an answer scheduled for the rules before a setRules() from one for today's.
    quint64 m_generation = 0;
    int m_pending = 0;
};
