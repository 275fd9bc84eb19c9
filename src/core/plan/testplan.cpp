/*
 * Turns the JSON text of a test plan into a TestPlan, or into one located PlanError at the first
 * fault found. readPlanFile loads the bytes and hands them to readPlan, which parses them and
 * builds the steps one by one through a Reader that knows the step number and the path of the
 * field being read. Readers report a fault by throwing, and readPlan alone catches it, so no
 * exception leaves through the public functions. Once the steps are read, checkPlanSessions
 * compares those that share a session; steps naming a stored packet have no destination yet and
 * need a second check after they are resolved. PlanExpectation::failure is the part used at run
 * time: it judges a reply against what was read here.
 */
#include "plan/testplan.h"

#include "packet/payload.h"
#include "packet/tls.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Upper limit, itself allowed, of wait, within and interval alike; it comes to 3,600,000 ms.
constexpr double kMaxSeconds = 3600;
// Small enough that readStep can narrow the checked value to int without loss.
constexpr int kMaxRepeat = 10000;
// 2^30 bytes, which a double holds exactly, so the range check in Reader::whole does not suffer
// from rounding.
constexpr qint64 kMaxLength = qint64(1) << 30;

/// A fault found while reading; caught once, at the top, and made into a PlanError.
struct Fault {
    // The step's 1-based number, or 0 for a fault of the plan as a whole; PlanError::text() leaves
    // out a step of 0.
    int step;
    // Dotted path from the step down, such as "send.tls.pin"; empty when the fault concerns the
    // whole step or plan.
    QString field;
    // Worded to follow the field's name and without a full stop, since PlanError::text() adds one.
    QString message;
};

// Words for the "not …" half of a message. The default case takes in Undefined, which
// QJsonObject::value() gives for a missing key, so an absent field reads as "nothing".
QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("true or false");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

// Typed access to the fields of one JSON object, with every failure located. It holds no object
// itself, only the step number and field prefix for messages, so one Reader serves any object at
// the same depth, and nested() makes the one for a level further down.
class Reader
{
public:
    // The prefix is either empty or ends in a dot; fail() relies on that when it cuts the last
    // character off.
    Reader(int step, QString prefix)
        : m_step(step)
        , m_prefix(std::move(prefix))
    {
    }

    // Being noreturn, it lets callers use a value straight after the check that guards it. Call it
    // only below the try block in readPlan, where Fault is caught.
    [[noreturn]] void fail(const QString &field, const QString &message) const
    {
        // An empty field blames the enclosing object: the prefix "send.tls." becomes "send.tls".
        // At the top of a step the prefix is empty and nothing may be chopped, so the field stays
        // empty.
        throw Fault{m_step, field.isEmpty() ? m_prefix.chopped(m_prefix.isEmpty() ? 0 : 1) : m_prefix + field, message};
    }

    // Refuses unknown keys, so that a misspelt optional field such as "witin" stops the plan
    // instead of being silently ignored.
    void onlyKnown(const QJsonObject &object, const QStringList &known) const
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!known.contains(it.key()))
                fail(it.key(), QStringLiteral("not a field here; the fields are %1").arg(known.join(QStringLiteral(", "))));
        }
    }

    // The text under `key`. A missing key fails here too, as it is not a string, so callers test
    // optional fields with contains() first.
    QString text(const QJsonObject &object, const QString &key, bool allowEmpty = false) const
    {
        const QJsonValue value = object.value(key);
        if (!value.isString())
            fail(key, QStringLiteral("takes a text, not %1").arg(typeName(value)));
        if (!allowEmpty && value.toString().isEmpty())
            fail(key, QStringLiteral("takes a text, not an empty one"));
        return value.toString();
    }

    // Reads seconds, fractions allowed, and returns milliseconds: 1.5 gives 1500. `positive`
    // decides whether 0 is refused; the upper limit applies either way.
    qint64 seconds(const QJsonObject &object, const QString &key, bool positive) const
    {
        const QJsonValue value = object.value(key);
        const double seconds = value.toDouble(-1);
        if (!value.isDouble() || !std::isfinite(seconds) || seconds < 0 || (positive && seconds == 0) || seconds > kMaxSeconds)
            fail(key, QStringLiteral("takes a number of seconds%1 up to %2, not %3")
                          .arg(positive ? QStringLiteral(" above 0") : QStringLiteral(" from 0"))
                          .arg(kMaxSeconds)
                          .arg(value.isDouble() ? QString::number(seconds) : typeName(value)));
        return qint64(std::llround(seconds * 1000));
    }

    // JSON has only one kind of number, so wholeness is tested by value: 3.0 is taken as 3, while
    // 2.5 is refused. Both bounds are inclusive.
    qint64 whole(const QJsonObject &object, const QString &key, qint64 low, qint64 high) const
    {
        const QJsonValue value = object.value(key);
        const double number = value.toDouble(-1);
        if (!value.isDouble() || number != std::floor(number) || number < double(low) || number > double(high))
            fail(key, QStringLiteral("takes a whole number from %1 to %2, not %3")
                          .arg(low)
                          .arg(high)
                          .arg(value.isDouble() ? QString::number(number) : typeName(value)));
        return qint64(number);
    }

    QJsonObject object(const QJsonObject &parent, const QString &key) const
    {
        const QJsonValue value = parent.value(key);
        if (!value.isObject())
            fail(key, QStringLiteral("takes an object, not %1").arg(typeName(value)));
        return value.toObject();
    }

    // Extends the path by one level: from "send.", nested("tls") yields "send.tls.", so a bad pin
    // is reported as "send.tls.pin".
    Reader nested(const QString &key) const { return Reader(m_step, m_prefix + key + u'.'); }

private:
    int m_step;
    QString m_prefix;
};

// Builds the packet written out in a step's "send" object. The checks run in the order
// destination, method, payload, TLS, and the first to fail is the one reported.
Packet readInlinePacket(const Reader &r, const QJsonObject &send)
{
    r.onlyKnown(send, {QStringLiteral("to"), QStringLiteral("method"), QStringLiteral("ascii"), QStringLiteral("hex"),
                       QStringLiteral("tls")});
    Packet packet;
    if (!send.contains(u"to"))
        r.fail(QStringLiteral("to"), QStringLiteral("is missing: give HOST:PORT"));
    const QString to = r.text(send, QStringLiteral("to"));
    // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". With no colon
    // the host stays empty and is refused below.
    const qsizetype colon = to.lastIndexOf(u':');
    QString host = colon < 0 ? QString() : to.left(colon);
    const QString portText = colon < 0 ? QString() : to.mid(colon + 1);
    // The brackets are only notation: the packet keeps the bare address, and checkPlanSessions
    // puts them back for its messages.
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            r.fail(QStringLiteral("to"), QStringLiteral("'%1' in brackets is not an IPv6 address").arg(host));
    } else if (host.contains(u':')) {
        // An unbracketed "::1:80" splits into "::1" and "80"; the colon left in the host gives it
        // away, and the message proposes "[::1]:80".
        r.fail(QStringLiteral("to"), QStringLiteral("an IPv6 address goes in brackets: [%1]:%2").arg(host, portText));
    }
    if (host.isEmpty())
        r.fail(QStringLiteral("to"), QStringLiteral("takes HOST:PORT, not '%1'").arg(to));
    const std::optional<qint64> port = parsePortNumber(portText);
    if (!port || *port < 1 || *port > 65535)
        r.fail(QStringLiteral("to"), QStringLiteral("takes a port number from 1 to 65535, not '%1'").arg(portText));
    packet.toip = host;
    packet.port = *port;

    if (!send.contains(u"method"))
        r.fail(QStringLiteral("method"), QStringLiteral("is missing: give tcp, udp or ssl"));
    // Compared in lower case, so "TCP" is accepted too; the message quotes the method as it was
    // written.
    const QString method = r.text(send, QStringLiteral("method")).toLower();
    if (method != u"tcp" && method != u"udp" && method != u"ssl")
        r.fail(QStringLiteral("method"), QStringLiteral("takes tcp, udp or ssl, not '%1'").arg(send.value(u"method").toString()));
    packet.tcporudp = method.toUpper();

    const bool ascii = send.contains(u"ascii");
    // Equal flags mean that both or neither were given, and either case is a fault.
    if (ascii == send.contains(u"hex"))
        r.fail(QString(), QStringLiteral("give exactly one of ascii and hex"));
    if (ascii) {
        // An empty text is allowed here, so a step can send a packet without payload.
        const QString text = r.text(send, QStringLiteral("ascii"), true);
        packet.hexstring = asciiToHex(text);
        // An empty result from a text that is not empty means the conversion failed; an empty text
        // rightly gives an empty payload.
        if (packet.hexstring.isEmpty() && !text.isEmpty())
            r.fail(QStringLiteral("ascii"), QStringLiteral("takes ASCII text; give other bytes with hex"));
        packet.asciistring = text;
    } else {
        const HexReading reading = readHex(r.text(send, QStringLiteral("hex"), true));
        if (!reading.ok())
            r.fail(QStringLiteral("hex"), reading.error);
        // Both forms of the payload are filled from the same bytes, so the hex and ASCII fields of
        // the packet agree whichever one the plan gave.
        packet.hexstring = bytesToHex(reading.bytes);
        packet.asciistring = bytesToAscii(reading.bytes);
    }

    if (send.contains(u"tls")) {
        if (method != u"ssl")
            r.fail(QStringLiteral("tls"), QStringLiteral("goes with the method ssl"));
        const Reader t = r.nested(QStringLiteral("tls"));
        const QJsonObject tls = r.object(send, QStringLiteral("tls"));
        t.onlyKnown(tls, {QStringLiteral("cafile"), QStringLiteral("pin"), QStringLiteral("insecure"),
                          QStringLiteral("servername"), QStringLiteral("cert"), QStringLiteral("key")});
        // Counts the keys present, not their values: "insecure": false beside a pin still makes
        // two and is refused.
        const int trusts = int(tls.contains(u"cafile")) + int(tls.contains(u"pin")) + int(tls.contains(u"insecure"));
        if (trusts > 1)
            t.fail(QString(), QStringLiteral("give one of cafile, pin and insecure: each decides alone whom to trust"));
        if (tls.contains(u"cafile"))
            packet.tls.caFile = t.text(tls, QStringLiteral("cafile"));
        if (tls.contains(u"pin")) {
            const std::optional<QString> pin = normalizedPin(t.text(tls, QStringLiteral("pin")));
            if (!pin)
                t.fail(QStringLiteral("pin"), QStringLiteral("takes the SHA-256 fingerprint of the peer's certificate "
                                                              "(64 hexadecimal digits, ':' between the bytes allowed)"));
            // Stores the normalized form, not the text as typed.
            packet.tls.pin = *pin;
        }
        if (tls.contains(u"insecure")) {
            if (!tls.value(u"insecure").isBool())
                t.fail(QStringLiteral("insecure"), QStringLiteral("takes true or false"));
            packet.tls.insecure = tls.value(u"insecure").toBool();
        }
        if (tls.contains(u"servername"))
            packet.tls.serverName = t.text(tls, QStringLiteral("servername"));
        // A cert may stand without a key, but a key without a cert is refused.
        if (tls.contains(u"key") && !tls.contains(u"cert"))
            t.fail(QStringLiteral("key"), QStringLiteral("goes with cert"));
        if (tls.contains(u"cert"))
            packet.tls.certFile = t.text(tls, QStringLiteral("cert"));
        if (tls.contains(u"key"))
            packet.tls.keyFile = t.text(tls, QStringLiteral("key"));
    }
    return packet;
}

// Reads what the reply must fulfil. The criteria given are combined, as PlanExpectation::failure
// demands each of them; only "none" excludes the others.
PlanExpectation readExpectation(const Reader &r, const QJsonObject &expect)
{
    r.onlyKnown(expect, {QStringLiteral("contains"), QStringLiteral("hex"), QStringLiteral("regex"),
                         QStringLiteral("length"), QStringLiteral("none")});
    PlanExpectation e;
    if (expect.isEmpty())
        r.fail(QString(), QStringLiteral("give at least one of contains, hex, regex, length and none"));
    if (expect.contains(u"contains")) {
        const QString text = r.text(expect, QStringLiteral("contains"));
        const QString hex = asciiToHex(text);
        // The text is known not to be empty, so empty hex can only mean that it could not be
        // converted.
        if (hex.isEmpty())
            r.fail(QStringLiteral("contains"), QStringLiteral("takes ASCII text with escapes; give other bytes with hex"));
        e.contains = hexToData(hex);
    }
    if (expect.contains(u"hex")) {
        const HexReading reading = readHex(r.text(expect, QStringLiteral("hex")));
        if (!reading.ok())
            r.fail(QStringLiteral("hex"), reading.error);
        // Every reply contains the empty byte sequence, so such an expectation would test nothing.
        if (reading.bytes.isEmpty())
            r.fail(QStringLiteral("hex"), QStringLiteral("takes at least one byte"));
        e.containsHex = reading.bytes;
    }
    if (expect.contains(u"regex")) {
        QRegularExpression regex(r.text(expect, QStringLiteral("regex")));
        // The pattern is checked while reading, so a bad one stops the plan before anything is
        // sent. Qt's error offset counts from 0, hence the + 1.
        if (!regex.isValid())
            r.fail(QStringLiteral("regex"), QStringLiteral("does not compile: %1 at character %2")
                                                .arg(regex.errorString())
                                                .arg(regex.patternErrorOffset() + 1));
        // Compiles the pattern now instead of during the first matches.
        regex.optimize();
        e.regex = regex;
    }
    if (expect.contains(u"length"))
        e.length = r.whole(expect, QStringLiteral("length"), 0, kMaxLength);
    if (expect.contains(u"none")) {
        // Only the JSON value true passes; false, 1 and "true" are all refused.
        if (expect.value(u"none") != QJsonValue(true))
            r.fail(QStringLiteral("none"), QStringLiteral("takes true (no reply at all); leave it out otherwise"));
        // Unknown keys were refused above, so a second entry must be another expectation, which
        // contradicts "none".
        if (expect.size() > 1)
            r.fail(QStringLiteral("none"), QStringLiteral("stands alone: a step that expects no reply expects nothing of it"));
        e.none = true;
    }
    return e;
}

// Reads one entry of the list, either a wait or a send. `number` is its 1-based place in the plan
// and goes into every fault raised from here down.
PlanStep readStep(const QJsonValue &value, int number)
{
    const Reader r(number, QString());
    if (!value.isObject())
        r.fail(QString(), QStringLiteral("a step is an object, not %1").arg(typeName(value)));
    const QJsonObject object = value.toObject();
    PlanStep step;
    step.number = number;
    step.name = object.contains(u"name") ? r.text(object, QStringLiteral("name")) : QStringLiteral("step %1").arg(number);
    // The presence of "wait" settles the kind. The narrower field list then refuses a wait that
    // also has, say, "expect" or "repeat". A wait of 0 is allowed.
    if (object.contains(u"wait")) {
        r.onlyKnown(object, {QStringLiteral("name"), QStringLiteral("wait")});
        step.kind = PlanStep::Kind::Wait;
        step.waitMs = r.seconds(object, QStringLiteral("wait"), false);
        return step;
    }
    r.onlyKnown(object, {QStringLiteral("name"), QStringLiteral("packet"), QStringLiteral("send"), QStringLiteral("expect"),
                         QStringLiteral("within"), QStringLiteral("repeat"), QStringLiteral("interval"),
                         QStringLiteral("session")});
    const bool stored = object.contains(u"packet");
    if (stored == object.contains(u"send"))
        r.fail(QString(), QStringLiteral("give exactly one of packet (a stored packet's name), send (a packet) and wait"));
    // Only the name is kept; step.packet remains unfilled until resolvePlanPackets puts the stored
    // packet in, so nothing may rely on its destination before that.
    if (stored)
        step.storedName = r.text(object, QStringLiteral("packet"));
    else
        step.packet = readInlinePacket(r.nested(QStringLiteral("send")), r.object(object, QStringLiteral("send")));
    if (!object.contains(u"expect"))
        r.fail(QStringLiteral("expect"), QStringLiteral("is missing: say what the reply holds (contains, hex, regex, "
                                                        "length) or that none comes"));
    step.expect = readExpectation(r.nested(QStringLiteral("expect")), r.object(object, QStringLiteral("expect")));
    // Must be above 0. When it is left out, the runner's default time applies.
    if (object.contains(u"within"))
        step.withinMs = r.seconds(object, QStringLiteral("within"), true);
    if (object.contains(u"repeat"))
        step.repeat = int(r.whole(object, QStringLiteral("repeat"), 1, kMaxRepeat));
    if (object.contains(u"interval")) {
        // Needs "repeat" to have been read already. An interval beside an explicit repeat of 1 is
        // refused as well, since there is no second run to pause before.
        if (step.repeat == 1)
            r.fail(QStringLiteral("interval"), QStringLiteral("is the pause between repeats; it goes with repeat above 1"));
        step.intervalMs = r.seconds(object, QStringLiteral("interval"), false);
    }
    // Whether the steps sharing this name agree on a destination cannot be seen from one step;
    // checkPlanSessions looks at that.
    if (object.contains(u"session"))
        step.session = r.text(object, QStringLiteral("session"));
    return step;
}

/// 1-based line and column of `offset` in `text`.
std::pair<int, int> lineAndColumn(const QByteArray &text, qsizetype offset)
{
    // Keeps an offset outside the text from giving a position outside it.
    offset = std::clamp<qsizetype>(offset, 0, text.size());
    const QByteArray before = text.left(offset);
    const int line = int(before.count('\n')) + 1;
    const int column = int(offset - (before.lastIndexOf('\n') + 1)) + 1;
    return {line, column};
}

} // namespace

// Puts the location before the message and omits the parts that are not set, for example
// "plan.json: step 2, field 'send.to': is missing: give HOST:PORT." or, for a fault of the plan,
// "plan.json: field 'steps': holds no step."
QString PlanError::text() const
{
    QString where = file;
    if (step > 0)
        where += QStringLiteral(": step %1").arg(step);
    if (!field.isEmpty())
        where += QStringLiteral("%1 field '%2'").arg(step > 0 ? QStringLiteral(",") : QStringLiteral(":"), field);
    return where + QStringLiteral(": ") + message + u'.';
}

// Returns the reason the expectation does not hold, or nullopt when it does. The checks run in a
// fixed order and the first that fails gives the reason. An unset `reply` means that none came; a
// reply of 0 bytes is still a reply, so it fails "none" and can satisfy a length of 0.
std::optional<QString> PlanExpectation::failure(const std::optional<QByteArray> &reply) const
{
    if (none)
        return reply ? std::optional<QString>(QStringLiteral("a reply came (%1 bytes) where none was expected").arg(reply->size()))
                     : std::nullopt;
    if (!reply)
        return QStringLiteral("no reply");
    if (contains && !reply->contains(*contains))
        return QStringLiteral("the reply does not contain \"%1\"").arg(bytesToAscii(*contains));
    if (containsHex && !reply->contains(*containsHex))
        return QStringLiteral("the reply does not contain the bytes %1").arg(bytesToHex(*containsHex));
    if (length && reply->size() != *length)
        return QStringLiteral("the reply is %1 bytes long, not %2").arg(reply->size()).arg(*length);
    if (regex) {
        // Latin-1 maps each byte to one character, so binary replies can be matched and \xE9 in a
        // pattern stands for the byte E9; a UTF-8 "é" appears as two characters. Only the first
        // kMaxRegexSubject bytes are searched, which bounds the work on a large reply, and a match
        // beyond them is not found.
        const QString subject = QString::fromLatin1(reply->left(kMaxRegexSubject));
        if (!regex->match(subject).hasMatch())
            return QStringLiteral("the reply does not match /%1/").arg(regex->pattern());
    }
    return std::nullopt;
}

// Reads a plan from bytes already in memory. `path` is not opened: it serves the error texts, the
// plan's file path and its default name.
std::variant<TestPlan, PlanError> readPlan(const QByteArray &json, const QString &path)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        const auto [line, column] = lineAndColumn(json, parseError.offset);
        return PlanError{path, 0, QString(),
                         QStringLiteral("not JSON at line %1, column %2: %3").arg(line).arg(column).arg(parseError.errorString())};
    }
    if (!document.isObject())
        return PlanError{path, 0, QString(), QStringLiteral("a plan is a JSON object with a list of steps")};
    const QJsonObject root = document.object();
    TestPlan plan;
    plan.filePath = path;
    try {
        // Step 0 marks faults in the plan's own fields, as opposed to those of a step.
        const Reader r(0, QString());
        r.onlyKnown(root, {QStringLiteral("name"), QStringLiteral("steps")});
        // completeBaseName() drops only the last suffix, so "smoke.v2.json" gives the name
        // "smoke.v2".
        plan.name = root.contains(u"name") ? r.text(root, QStringLiteral("name")) : QFileInfo(path).completeBaseName();
        const QJsonValue steps = root.value(u"steps");
        if (!steps.isArray())
            r.fail(QStringLiteral("steps"), steps.isUndefined() ? QStringLiteral("is missing: a plan is a list of steps")
                                                                : QStringLiteral("takes a list of steps, not %1").arg(typeName(steps)));
        if (steps.toArray().isEmpty())
            r.fail(QStringLiteral("steps"), QStringLiteral("holds no step"));
        int number = 0;
        // The number is raised before the call, so the first step is 1. A fault in any step
        // abandons the whole plan; no partly read plan is returned.
        for (const QJsonValue &step : steps.toArray())
            plan.steps << readStep(step, ++number);
    } catch (const Fault &fault) {
        return PlanError{path, fault.step, fault.field, fault.message};
    }
    // Steps that send a stored packet are checked once it is resolved into them.
    if (std::optional<PlanError> error = checkPlanSessions(plan, false))
        return *error;
    return plan;
}

// Checks that each session is used with a stream method and one destination throughout. With
// `storedResolved` false, steps naming a stored packet are skipped, as their packet is not filled
// in. Pass true once they are resolved: a stored step may then turn out to be the opener, so all
// the steps are compared afresh.
std::optional<PlanError> checkPlanSessions(const TestPlan &plan, bool storedResolved)
{
    // The first step that names a session opens it: its destination and method are the session's.
    QHash<QString, const PlanStep *> openers;
    for (const PlanStep &step : plan.steps) {
        if (step.kind != PlanStep::Kind::Send || !step.session || (!storedResolved && !step.storedName.isEmpty()))
            continue;
        const MethodWords words = methodWords(step.packet.tcporudp);
        // Both tests are needed: a method whose words name a stream and a datagram send together
        // is refused too.
        if (!words.sendsStream() || words.sendsDatagram())
            return PlanError{plan.filePath, step.number, QStringLiteral("session"),
                             QStringLiteral("goes with the methods tcp and ssl; a %1 send has no session")
                                 .arg(step.packet.tcporudp.toLower())};
        // value() gives a null pointer for a name not met before. The pointers refer into
        // plan.steps, which stays unchanged during the loop.
        const PlanStep *opener = openers.value(*step.session);
        if (!opener) {
            openers.insert(*step.session, &step);
            continue;
        }
        const auto destination = [](const Packet &packet) {
            const QString host = packet.toip.contains(u':') ? u'[' + packet.toip + u']' : packet.toip;
            return QStringLiteral("%1:%2 over %3").arg(host).arg(packet.port).arg(packet.tcporudp.toLower());
        };
        if (destination(step.packet) != destination(opener->packet))
            return PlanError{plan.filePath, step.number, QStringLiteral("session"),
                             QStringLiteral("session \"%1\" goes to %2 (opened by step %3); this step sends to %4")
                                 .arg(*step.session, destination(opener->packet))
                                 .arg(opener->number)
                                 .arg(destination(step.packet))};
    }
    return std::nullopt;
}

// Loads the file and passes its content to readPlan. Failures to open and oversized files come
// back as a PlanError with step 0 and no field, so callers handle them like any fault in the plan.
std::variant<TestPlan, PlanError> readPlanFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return PlanError{path, 0, QString(), QStringLiteral("cannot be read: %1").arg(file.errorString())};
    // A plan is a short text; a file far larger than any plan is refused unread.
    constexpr qint64 kMaxPlanBytes = 16 * 1024 * 1024;
    if (file.size() > kMaxPlanBytes)
        return PlanError{path, 0, QString(), QStringLiteral("is larger than a plan can be (16 MiB)")};
    return readPlan(file.readAll(), path);
}
