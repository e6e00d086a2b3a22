/*
 * Builds the client's HTTP upgrade request and judges the server's answer to it. The key from
 * makeKey() goes into buildRequest() and must be kept, because checkResponse() derives the
 * expected accept value from it through computeAccept(). The same protocol list has to be given to
 * both calls, since the answer is matched against it and reported as an index. checkResponse()
 * keeps no state: on NEED_MORE the caller adds bytes and passes the whole response again from its
 * start.
 */
#include "transport/WebSocket/WebSocketHandshake.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Quarnel::Tarvex::Internal::WebSocketHandshake
{
    namespace
    {
        constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

        // Compares the lengths first because a is a slice without a terminating NUL and
        // strncasecmp alone would accept a mere prefix.
        bool equalsIgnoreCase(char const* a, std::size_t aSize, char const* b)
        {
            return std::strlen(b) == aSize && !strncasecmp(a, b, aSize);
        }

        // True when the comma-separated list holds token (any case).
        bool hasToken(char const* value, std::size_t size, char const* token)
        {
            std::size_t i = 0;
            while (i < size)
            {
                while (i < size && (value[i] == ' ' || value[i] == '\t' || value[i] == ','))
                    ++i;
                std::size_t start = i;
                while (i < size && value[i] != ',')
                    ++i;
                std::size_t end = i;
                while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t'))
                    --end;
                if (end > start && equalsIgnoreCase(value + start, end - start, token))
                    return true;
            }
            return false;
        }
    } // namespace

    bool makeKey(char (&key)[KEY_LENGTH + 1])
    {
        unsigned char nonce[16];
        if (RAND_bytes(nonce, sizeof nonce) != 1)
            return false;
        // 16 bytes make 6 base64 groups of 4 characters, the last one padded, which is the 24 of
        // KEY_LENGTH. The array's extra place takes the terminating NUL.
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), nonce, sizeof nonce);
        key[KEY_LENGTH] = 0;
        return true;
    }

    void computeAccept(char const* key, char (&accept)[ACCEPT_LENGTH + 1])
    {
        char joined[128];
        // A key from makeKey() has 24 characters and the GUID 36, so the 60 joined characters and
        // the NUL fit the buffer.
        int const n = std::snprintf(joined, sizeof joined, "%s%s", key, GUID);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        EVP_Digest(joined, n > 0 ? static_cast<std::size_t>(n) : 0, digest, &digestSize, EVP_sha1(), nullptr);
        // A SHA-1 digest has 20 bytes, which encode to 7 groups of 4 characters, the 28 of
        // ACCEPT_LENGTH.
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, static_cast<int>(digestSize));
        accept[ACCEPT_LENGTH] = 0;
    }

    // Each step is guarded by ok, so after the first failed append nothing more is added and the
    // result is false. What was appended before the failure is not taken back here, so out must
    // not be sent then.
    bool buildRequest(WebSocketBuffer& out, WebSocketUrl const& url, char const* key, char const* const* protocols,
                      unsigned int protocolCount)
    {
        char port[16];
        std::snprintf(port, sizeof port, ":%u", static_cast<unsigned int>(url.getPort()));
        // The port is left out of Host when it is the scheme's own: wss on 443 sends the bare
        // host, wss on 8443 adds ":8443".
        bool const defaultPort = url.getPort() == (url.getSecure() ? 443 : 80);
        bool ok = out.append("GET ") && out.append(url.getPath()) && out.append(" HTTP/1.1\r\nHost: ");
        // WebSocketUrl stores an IPv6 address without its brackets, so they are put back to keep
        // its colons apart from the port.
        ok = ok && (url.getHostIsIPv6() ? out.append("[") && out.append(url.getHost()) && out.append("]")
                                        : out.append(url.getHost()));
        ok = ok && (defaultPort || out.append(port));
        ok = ok && out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") &&
             out.append(key) && out.append("\r\nSec-WebSocket-Version: 13\r\n");
        if (protocolCount)
        {
            ok = ok && out.append("Sec-WebSocket-Protocol: ");
            for (unsigned int i = 0; i < protocolCount; ++i)
                ok = ok && (i == 0 || out.append(", ")) && out.append(protocols[i]);
            ok = ok && out.append("\r\n");
        }
        // The empty line ends the request head.
        return ok && out.append("\r\n");
    }

    Result checkResponse(char const* head, std::size_t size, char const* key, char const* const* protocols,
                         unsigned int protocolCount, std::size_t& headSize, int& chosen, char const*& error)
    {
        char const* end = nullptr;
        // Written as i + 3 < size because size - 3 would wrap for inputs shorter than three bytes.
        for (std::size_t i = 0; i + 3 < size; ++i)
            if (head[i] == '\r' && head[i + 1] == '\n' && head[i + 2] == '\r' && head[i + 3] == '\n')
            {
                end = head + i;
                break;
            }
        if (!end)
        {
            // Bounds how much a caller gathers while no blank line turns up. The second test below
            // catches a head that did end, but past the limit.
            if (size > MAX_RESPONSE_HEAD)
            {
                error = "handshake response head too long";
                return Result::REFUSED;
            }
            return Result::NEED_MORE;
        }
        // end points at the CR that closes the last header line, so the four bytes of CR LF CR LF
        // are added. A head whose end is at offset 100 has size 104, and frame data starts there.
        headSize = static_cast<std::size_t>(end - head) + 4;
        if (headSize > MAX_RESPONSE_HEAD)
        {
            error = "handshake response head too long";
            return Result::REFUSED;
        }

        // The range includes the CR at end, so a match is certain and lineEnd cannot be null.
        char const* lineEnd =
            static_cast<char const*>(std::memchr(head, '\r', static_cast<std::size_t>(end - head) + 1));
        std::size_t const statusLength = static_cast<std::size_t>(lineEnd - head);
        // "HTTP/1.1 101" is 12 characters long, so the status digits at offsets 9 to 11 are inside
        // the line.
        if (statusLength < 12 || std::strncmp(head, "HTTP/1.1 ", 9) != 0)
        {
            error = "handshake response is not HTTP/1.1";
            return Result::REFUSED;
        }
        // The reason phrase may be missing, but a character after the digits must be a space;
        // "1010" is refused.
        if (std::strncmp(head + 9, "101", 3) != 0 || (statusLength > 12 && head[12] != ' '))
        {
            error = "handshake refused: the server did not switch protocols";
            return Result::REFUSED;
        }

        char expected[ACCEPT_LENGTH + 1];
        computeAccept(key, expected);
        bool upgrade = false, connection = false, accept = false;
        int protocolHeaders = 0;
        chosen = -1;
        char const* line = lineEnd + 2;
        // end + 2 is just past the CR LF of the last header line, so that line is still read and
        // the blank line is not. With no headers at all, line starts at end + 2 and the loop is
        // skipped.
        while (line < end + 2)
        {
            char const* next =
                static_cast<char const*>(std::memchr(line, '\r', static_cast<std::size_t>(end + 2 - line)));
            if (!next || next[1] != '\n')
            {
                error = "handshake response has a bare CR";
                return Result::REFUSED;
            }
            if (next == line)
                break;
            char const* colon = static_cast<char const*>(std::memchr(line, ':', static_cast<std::size_t>(next - line)));
            // A line without a colon or with an empty name is refused, which also refuses lines
            // that continue a folded header unless they contain a colon.
            if (!colon || colon == line)
            {
                error = "handshake response has a malformed header";
                return Result::REFUSED;
            }
            std::size_t const nameSize = static_cast<std::size_t>(colon - line);
            char const* value = colon + 1;
            while (value < next && (*value == ' ' || *value == '\t'))
                ++value;
            char const* valueEnd = next;
            while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
                --valueEnd;
            std::size_t const valueSize = static_cast<std::size_t>(valueEnd - value);

            // Upgrade must be the single value "websocket", whereas Connection is a list that
            // proxies and servers may extend. Both flags stay set once a matching header was seen.
            if (equalsIgnoreCase(line, nameSize, "Upgrade"))
                upgrade = upgrade || equalsIgnoreCase(value, valueSize, "websocket");
            else if (equalsIgnoreCase(line, nameSize, "Connection"))
                connection = connection || hasToken(value, valueSize, "upgrade");
            else if (equalsIgnoreCase(line, nameSize, "Sec-WebSocket-Accept"))
                accept = valueSize == ACCEPT_LENGTH && !std::memcmp(value, expected, ACCEPT_LENGTH);
            else if (equalsIgnoreCase(line, nameSize, "Sec-WebSocket-Extensions"))
            {
                // buildRequest() offers no extensions, and the frame reader refuses the reserved
                // bits that extensions would use.
                error = "handshake response names an extension that was not offered";
                return Result::REFUSED;
            }
            else if (equalsIgnoreCase(line, nameSize, "Sec-WebSocket-Protocol"))
            {
                ++protocolHeaders;
                chosen = -1;
                // Sub-protocol names are compared with case and in full length. When nothing was
                // offered the loop finds nothing, so any such header leads to the refusal below.
                for (unsigned int i = 0; i < protocolCount; ++i)
                    if (std::strlen(protocols[i]) == valueSize && !std::memcmp(protocols[i], value, valueSize))
                        chosen = static_cast<int>(i);
                if (chosen < 0)
                {
                    error = "handshake response chose a sub-protocol that was not offered";
                    return Result::REFUSED;
                }
            }
            line = next + 2;
        }
        if (!upgrade || !connection)
        {
            error = "handshake response lacks the Upgrade or Connection header";
            return Result::REFUSED;
        }
        if (!accept)
        {
            error = "handshake response has a wrong Sec-WebSocket-Accept";
            return Result::REFUSED;
        }
        if (protocolHeaders > 1)
        {
            error = "handshake response names more than one sub-protocol";
            return Result::REFUSED;
        }
        // Reached with chosen at -1 when protocols were offered and the server sent no
        // sub-protocol header.
        if (protocolCount && chosen < 0)
        {
            error = "handshake response did not take the offered sub-protocol";
            return Result::REFUSED;
        }
        return Result::ACCEPTED;
    }
} // namespace Quarnel::Tarvex::Internal::WebSocketHandshake
