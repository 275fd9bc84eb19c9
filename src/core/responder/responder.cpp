/*
 * Answers received payloads by a list of rules and has the answers recorded. setRules() prepares
 * the search bytes, expressions and fixed replies once, so that matchingRule() only has to
 * compare. offer() picks the rule and calls answer() at once or after the rule's delay; answer()
 * sends through the caller's function and then writes the record. m_rules and m_compiled share
 * their indexes, and m_generation tells delayed answers whether those indexes still hold.
 */
#include "responder/responder.h"

#include "engine/trafficrecorder.h"
#include "packet/payload.h"

#include <QTimer>

Responder::Responder(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder)
{
}

Responder::~Responder() = default;

void Responder::setRules(const QList<ResponderRule> &rules)
{
    // Delayed answers of the old rules see the new generation and give up. They no longer lower
    // m_pending, which is why it can restart at 0 here.
    ++m_generation;
    m_pending = 0;
    m_rules = rules;
    m_compiled.clear();
    m_active = false;
    m_anyRegex = false;
    for (const ResponderRule &rule : rules) {
        Compiled compiled;
        compiled.usable = rule.enabled && !checkRule(rule);
        if (compiled.usable) {
            switch (rule.match) {
            case ResponderMatch::Text:
                compiled.needle = hexToData(asciiToHex(rule.matchValue));
                break;
            case ResponderMatch::Hex:
                compiled.needle = readHex(rule.matchValue).bytes;
                break;
            case ResponderMatch::Regex:
                compiled.regex = BoundedRegex(rule.matchValue);
                m_anyRegex = true;
                break;
            }
            if (rule.reply == ResponderReply::Ascii)
                compiled.reply = hexToData(asciiToHex(rule.replyValue));
            else if (rule.reply == ResponderReply::Hex)
                compiled.reply = readHex(rule.replyValue).bytes;
            m_active = true;
        }
        // Rules that cannot be used get an entry too, otherwise the indexes of m_compiled would
        // slip against m_rules.
        m_compiled << compiled;
    }
}

// The first usable rule in list order wins, so the order of the rules is their priority. The
// result is its index, or -1 when none matches.
int Responder::matchingRule(Server server, QByteArrayView payload) const
{
    if (!m_active)
        return -1;
    // The ASCII text is made once for all pattern rules, and only the part they search.
    QString ascii;
    bool asciiMade = false;
    for (qsizetype i = 0; i < m_rules.size(); ++i) {
        const Compiled &compiled = m_compiled.at(i);
        if (!compiled.usable)
            continue;
        const ResponderRule &rule = m_rules.at(i);
        // A rule for one server is skipped when exactly one of the two sides is UDP: a TCP rule
        // passes over a UDP payload and the reverse.
        if (rule.server != ResponderServer::Both
            && (rule.server == ResponderServer::Udp) != (server == Server::Udp))
            continue;
        bool matched = false;
        if (rule.match == ResponderMatch::Regex) {
            if (!asciiMade) {
                // Each byte is at least one character of text: this many bytes cover the subject.
                const QByteArray head =
                    payload.first(std::min(payload.size(), BoundedRegex::kMaxSubject)).toByteArray();
                ascii = bytesToAscii(head);
                asciiMade = true;
            }
            matched = compiled.regex.matches(ascii);
        } else {
            matched = payload.indexOf(QByteArrayView(compiled.needle)) >= 0;
        }
        if (matched)
            return int(i);
    }
    return -1;
}

// True means that a rule took the payload, not that the answer went out: a failed send shows up
// only in the record. fired likewise counts matches, and its signal comes before the answer.
bool Responder::offer(const Received &received, Sender send)
{
    const int index = matchingRule(received.server, received.payload);
    if (index < 0)
        return false;
    ResponderRule &rule = m_rules[index];
    ++rule.fired;
    Q_EMIT fired(index, rule.fired);
    if (rule.delayMs <= 0) {
        answer(index, received, send);
        return true;
    }
    // The payload is the listener's buffer, gone once offer() returns; the answer needs none.
    Received later = received;
    later.payload = {};
    ++m_pending;
    // The timer keeps an index rather than a rule. After setRules() that index could name another
    // rule or none, so the generation is compared before it is used.
    const quint64 generation = m_generation;
    QTimer::singleShot(std::chrono::milliseconds(rule.delayMs), Qt::PreciseTimer, this,
                       [this, index, generation, later, send] {
                           if (generation != m_generation) {
                               // The sender is still called, with nothing to send, so that it
                               // learns no answer will come.
                               send(std::nullopt);
                               return;
                           }
                           --m_pending;
                           answer(index, later, send);
                       });
    return true;
}

void Responder::answer(int index, const Received &received, const Sender &send)
{
    const ResponderRule &rule = m_rules.at(index);
    QByteArray bytes = m_compiled.at(index).reply;
    QString error;
    if (rule.reply == ResponderReply::Packet) {
        // A stored packet is looked up when the answer is due, after the delay, and not in
        // setRules(). Without a lookup function the name counts as not found.
        const std::optional<QByteArray> stored = m_lookup ? m_lookup(rule.replyValue) : std::nullopt;
        if (stored)
            bytes = *stored;
        else
            error = QStringLiteral("No stored packet is named \"%1\"").arg(rule.replyValue);
    }
    if (error.isEmpty()) {
        if (const std::optional<QString> failed = send(bytes))
            error = *failed;
    } else {
        // With no bytes to offer, the sender is called with nothing, and the error goes into the
        // record below.
        send(std::nullopt);
    }
    // The record is made whether or not the send worked, with the error text beside it. The peer
    // is the destination and the local port the source, as the answer travels back the way the
    // payload came.
    Packet packet;
    packet.tcporudp = received.server == Server::Udp ? QStringLiteral("UDP") : QStringLiteral("TCP");
    packet.toip = received.peerHost;
    packet.port = received.peerPort;
    packet.fromport = received.localPort;
    const QString hex = bytesToHex(bytes);
    packet.hexstring = hex;
    packet.asciistring = hexToAscii(hex);
    m_recorder.recordAnswer(packet, recordName(rule.name), received.recordId, error);
}

QString Responder::recordName(const QString &ruleName)
{
    return QStringLiteral("Responder: ") + ruleName;
}
