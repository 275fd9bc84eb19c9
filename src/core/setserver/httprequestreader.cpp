/*
 * Collects the bytes of one HTTP request and tells when it is complete or why it is refused.
 * feed() buffers until the blank line after the headers, parseHead() then fills the request and
 * learns the body length, and feed() goes on until that many bytes are there. The state moves
 * once, from Incomplete to Complete or Failed, and later bytes are ignored. room() bounds the
 * buffer, by the size limit before the head is read and by the body's end after it.
 */
#include "setserver/httprequestreader.h"

#include <algorithm>

namespace {

// RFC 9110 token characters, the only ones a method or a header name may hold.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

// Visible ASCII, space and tab: field values and the request target hold nothing else.
bool isFieldText(const QByteArray &text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// A % without two hex digits after it refuses the whole text: "a%2Fb" gives a/b, "a%2" gives
// nothing. A plus sign stays a plus sign.
std::optional<QByteArray> percentDecoded(const QByteArray &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // This bounds test covers both digits: the second is read only if the first was one.
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0)
            return std::nullopt;
        // For %2F this is 2 * 16 + 15 = 47, the slash.
        bytes += char(high * 16 + low);
        i += 2;
    }
    return bytes;
}

// Names are stored in lower case, so `name` must be lower case too. The first of several equal
// names wins.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key == name)
            return value;
    }
    return QByteArray();
}

qsizetype HttpRequestReader::room() const
{
    if (m_state != State::Incomplete)
        return 0;
    // With the body starting at 18, a length of 10 and 20 bytes buffered, 8 more are taken.
    if (m_bodyStart >= 0)
        return m_bodyStart + m_bodyLength - m_buffer.size();
    return kMaxRequestBytes - m_buffer.size();
}

HttpRequestReader::State HttpRequestReader::fail(int status, const QString &text)
{
    // A request refused before its head was read still names itself in the log line.
    if (m_request.method.isEmpty()) {
        const qsizetype lineEnd = m_buffer.indexOf("\r\n");
        const QList<QByteArray> parts = m_buffer.left(lineEnd).split(' ');
        if (lineEnd > 0 && parts.size() == 3 && isToken(parts[0]) && isFieldText(parts[1])) {
            m_request.method = parts[0];
            m_request.target = parts[1];
        }
    }
    m_state = State::Failed;
    m_errorStatus = status;
    m_errorText = text;
    // Cleared only now, since the request line above is read from it.
    m_buffer.clear();
    return m_state;
}

HttpRequestReader::State HttpRequestReader::feed(const QByteArray &bytes)
{
    if (m_state != State::Incomplete)
        return m_state;
    if (bytes.size() > room())
        return fail(413, QStringLiteral("The request is larger than 1 MiB."));
    // The blank line can be split between two calls, with up to three of its four bytes already
    // buffered. With 10 bytes held the search starts at 7, so older bytes are not searched again.
    const qsizetype searchFrom = std::max<qsizetype>(0, m_buffer.size() - 3);
    m_buffer += bytes;
    if (m_bodyStart < 0) {
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n", searchFrom);
        if (headEnd < 0) {
            // No further byte would fit, so the end of the head could never arrive.
            if (m_buffer.size() >= kMaxRequestBytes)
                return fail(413, QStringLiteral("The request is larger than 1 MiB."));
            return m_state;
        }
        // Incomplete means here that the head was accepted; the body may already be in the buffer.
        if (parseHead(headEnd) != State::Incomplete)
            return m_state;
    }
    if (m_buffer.size() - m_bodyStart < m_bodyLength)
        return m_state;
    m_request.body = m_buffer.mid(m_bodyStart, m_bodyLength);
    m_buffer.clear();
    m_state = State::Complete;
    return m_state;
}

HttpRequestReader::State HttpRequestReader::parseHead(qsizetype headEnd)
{
    // The cut drops the last line's CRLF, so every line but the last must still end in \r; a bare
    // \n shows up as a line without it.
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    for (const QByteArray &line : lines.first(lines.size() - 1)) {
        if (!line.endsWith('\r'))
            return fail(400, QStringLiteral("Lines must end in CRLF."));
    }
    // Two spaces in a row make an empty extra part, so such a line is refused.
    const QList<QByteArray> parts = lines.first().chopped(lines.size() > 1 ? 1 : 0).split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !isFieldText(parts[1]))
        return fail(400, QStringLiteral("The request line is not METHOD TARGET VERSION."));
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
        return fail(505, QStringLiteral("Only HTTP/1.1 and HTTP/1.0 are answered."));
    m_request.method = parts[0];
    m_request.target = parts[1];
    m_request.version = parts[2];

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = i + 1 < lines.size() ? lines[i].chopped(1) : lines[i];
        // The name must reach right up to the colon: "Host : a" is refused because "Host " with
        // its space is no token.
        const qsizetype colon = line.indexOf(':');
        // A line folded onto the one before (obs-fold) starts with white space: refused.
        if (colon <= 0 || !isToken(line.left(colon)) || !isFieldText(line))
            return fail(400, QStringLiteral("Header line %1 is malformed.").arg(i));
        m_request.headers.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
    }
    if (m_request.version == "HTTP/1.1" && m_request.header("host").isEmpty())
        return fail(400, QStringLiteral("An HTTP/1.1 request needs a Host header."));
    // Any Transfer-Encoding line, even an empty one or one of several, is refused: framing
    // the body by Content-Length while another reader would decode chunks is how requests
    // are smuggled past a proxy.
    const bool encoded = std::any_of(m_request.headers.cbegin(), m_request.headers.cend(),
                                     [](const auto &header) { return header.first == "transfer-encoding"; });
    if (encoded)
        return fail(501, QStringLiteral("Transfer-Encoding is not supported; send Content-Length."));

    QByteArray length;
    for (const auto &[key, value] : std::as_const(m_request.headers)) {
        if (key != "content-length")
            continue;
        // Repeating the same value is accepted; 5 and 05 differ as text and are refused.
        if (!length.isNull() && value != length)
            return fail(400, QStringLiteral("Content-Length is given twice."));
        length = value;
    }
    // Steps over the four bytes of the blank line: "GET / HTTP/1.0" ends at 14, so its body starts
    // at 18.
    m_bodyStart = headEnd + 4;
    if (!length.isNull()) {
        bool ok = false;
        const qlonglong value = length.toLongLong(&ok);
        // toLongLong() reads +5 as 5 and -0 as 0, so signs are looked for in the text itself.
        if (!ok || value < 0 || length.startsWith('+') || length.startsWith('-'))
            return fail(400, QStringLiteral("Content-Length is not a number."));
        // Subtracting from the limit avoids the overflow that adding a huge length to m_bodyStart
        // could cause.
        if (value > kMaxRequestBytes - m_bodyStart)
            return fail(413, QStringLiteral("The request is larger than 1 MiB."));
        m_bodyLength = qsizetype(value);
    }
    // Bytes after the body would be a second request: one request per connection.
    if (m_buffer.size() > m_bodyStart + m_bodyLength)
        return fail(400, QStringLiteral("Only one request per connection is answered."));
    return m_state;
}
