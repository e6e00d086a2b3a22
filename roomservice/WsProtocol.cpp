#include "roomservice/WsProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/evp.h>

namespace Kestro::RoomService::Ws
{
    namespace
    {
        constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

        std::string lower(std::string s)
        {
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }

        std::string trim(std::string const& s)
        {
            std::size_t b = 0, e = s.size();
            while (b < e && (s[b] == ' ' || s[b] == '\t'))
                ++b;
            while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
                --e;
            return s.substr(b, e - b);
        }

        // Comma-separated tokens of a header value, trimmed, empty ones left out.
        std::vector<std::string> tokens(std::string const& value)
        {
            std::vector<std::string> out;
            std::size_t start = 0;
            while (start <= value.size())
            {
                std::size_t const comma = value.find(',', start);
                std::string const t = trim(value.substr(start, comma == std::string::npos ? std::string::npos
                                                                                           : comma - start));
                if (!t.empty())
                    out.push_back(t);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            return out;
        }

        std::string base64(std::uint8_t const* data, std::size_t size)
        {
            std::string out(4 * ((size + 2) / 3) + 1, '\0');
            int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
            out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return out;
        }

        // A key is 16 bytes in base64: 22 characters and "==".
        bool usableKey(std::string const& key)
        {
            if (key.size() != 24 || key[22] != '=' || key[23] != '=')
                return false;
            for (std::size_t i = 0; i < 22; ++i)
            {
                char const c = key[i];
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
                    return false;
            }
            return true;
        }

        int hexDigit(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        std::string percentDecode(std::string const& s)
        {
            std::string out;
            for (std::size_t i = 0; i < s.size(); ++i)
            {
                if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0)
                {
                    out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
                    i += 2;
                }
                else
                    out.push_back(s[i]);
            }
            return out;
        }
    } // namespace

    HandshakeResult parseUpgrade(Bytes const& in, std::size_t maxBytes, UpgradeRequest& out, std::size_t& consumed,
                                 int& status, std::string& why)
    {
        static char const END[] = "\r\n\r\n";
        auto const end = std::search(in.begin(), in.end(), END, END + 4);
        if (end == in.end())
        {
            if (in.size() > maxBytes)
            {
                status = 431;
                why = "request header too long";
                return HandshakeResult::BAD;
            }
            return HandshakeResult::INCOMPLETE;
        }
        consumed = static_cast<std::size_t>(end - in.begin()) + 4;
        if (consumed > maxBytes)
        {
            status = 431;
            why = "request header too long";
            return HandshakeResult::BAD;
        }
        std::string const text(in.begin(), end);
        status = 400;
        std::size_t lineEnd = text.find("\r\n");
        std::string const requestLine = text.substr(0, lineEnd);
        std::size_t const sp1 = requestLine.find(' ');
        std::size_t const sp2 = sp1 == std::string::npos ? std::string::npos : requestLine.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || requestLine.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0)
        {
            why = "not an HTTP/1.1 request line";
            return HandshakeResult::BAD;
        }
        if (requestLine.compare(0, sp1, "GET") != 0)
        {
            status = 405;
            why = "method is not GET";
            return HandshakeResult::BAD;
        }
        out = UpgradeRequest{};
        out.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        if (out.path.empty() || out.path[0] != '/')
        {
            why = "request target is not a path";
            return HandshakeResult::BAD;
        }
        bool upgrade = false, connection = false, version = false;
        while (lineEnd != std::string::npos)
        {
            std::size_t const start = lineEnd + 2;
            lineEnd = text.find("\r\n", start);
            std::string const line = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            std::size_t const colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
            {
                why = "malformed header line";
                return HandshakeResult::BAD;
            }
            std::string const name = lower(trim(line.substr(0, colon)));
            std::string const value = trim(line.substr(colon + 1));
            if (name == "upgrade")
                upgrade = lower(value) == "websocket";
            else if (name == "connection")
            {
                for (auto const& t : tokens(value))
                    connection = connection || lower(t) == "upgrade";
            }
            else if (name == "sec-websocket-version")
                version = value == "13";
            else if (name == "sec-websocket-key")
                out.key = value;
            else if (name == "sec-websocket-protocol")
                for (auto const& t : tokens(value))
                    out.protocols.push_back(t);
            else if (name == "user-agent")
                out.userAgent = value;
            else if (name == "host")
                out.host = value;
        }
        if (!upgrade || !connection)
        {
            status = 426;
            why = "not a WebSocket upgrade";
            return HandshakeResult::BAD;
        }
        if (!version)
        {
            status = 426;
            why = "WebSocket version is not 13";
            return HandshakeResult::BAD;
        }
        if (!usableKey(out.key))
        {
            why = "Sec-WebSocket-Key is not 16 bytes in base64";
            return HandshakeResult::BAD;
        }
        status = 101;
        return HandshakeResult::OK;
    }

    std::string acceptKey(std::string const& key)
    {
        std::string const joined = key + GUID;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(joined.data(), joined.size(), digest, &n, EVP_sha1(), nullptr);
        return base64(digest, n);
    }

    Bytes upgradeResponse(std::string const& key, std::string const& protocol)
    {
        std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           acceptKey(key) + "\r\n";
        if (!protocol.empty())
            text += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        text += "\r\n";
        return Bytes(text.begin(), text.end());
    }

    Bytes refusal(int status, std::string const& body)
    {
        char const* reason = status == 400   ? "Bad Request"
                             : status == 403 ? "Forbidden"
                             : status == 405 ? "Method Not Allowed"
                             : status == 426 ? "Upgrade Required"
                             : status == 431 ? "Request Header Fields Too Large"
                                             : "Error";
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
        if (status == 426)
            text += "Sec-WebSocket-Version: 13\r\n";
        text += "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body + "\n";
        return Bytes(text.begin(), text.end());
    }

    std::string queryValue(std::string const& target, std::string const& name, bool* found)
    {
        if (found)
            *found = false;
        std::size_t const q = target.find('?');
        if (q == std::string::npos)
            return {};
        std::size_t start = q + 1;
        while (start <= target.size())
        {
            std::size_t amp = target.find('&', start);
            std::string const pair = target.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            std::size_t const eq = pair.find('=');
            if (percentDecode(pair.substr(0, eq)) == name)
            {
                if (found)
                    *found = true;
                return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
            }
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
        return {};
    }

    Bytes frame(std::uint8_t opcode, std::uint8_t const* payload, std::size_t size, bool fin)
    {
        Bytes out;
        out.reserve(size + 10);
        out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
        if (size < 126)
            out.push_back(static_cast<std::uint8_t>(size));
        else if (size <= 0xFFFF)
        {
            out.push_back(126);
            Wire::putU16(out, static_cast<std::uint16_t>(size));
        }
        else
        {
            out.push_back(127);
            std::uint64_t const s = size;
            for (int shift = 56; shift >= 0; shift -= 8)
                out.push_back(static_cast<std::uint8_t>(s >> shift));
        }
        if (size)
            out.insert(out.end(), payload, payload + size);
        return out;
    }

    Bytes closeFrame(std::uint16_t code, std::string const& reason)
    {
        Bytes payload;
        if (code != CloseCode::NO_STATUS)
        {
            Wire::putU16(payload, code);
            payload.insert(payload.end(), reason.begin(), reason.begin() + std::min<std::size_t>(reason.size(), 123));
        }
        return frame(Opcode::CLOSE, payload);
    }

    bool FrameReader::fail(Event& out, std::uint16_t code, std::string why)
    {
        mFailed = true;
        mMessage.clear();
        out = Event{};
        out.kind = Event::FAILURE;
        out.code = code;
        out.reason = std::move(why);
        return true;
    }

    bool FrameReader::next(Bytes const& in, std::size_t& pos, Event& out)
    {
        if (mFailed || pos >= in.size() || in.size() - pos < 2)
            return false;
        std::uint8_t const* d = in.data() + pos;
        std::size_t const left = in.size() - pos;
        bool const fin = (d[0] & 0x80) != 0;
        std::uint8_t const opcode = d[0] & 0x0F;
        bool const masked = (d[1] & 0x80) != 0;
        std::uint64_t length = d[1] & 0x7F;
        std::size_t header = 2;
        if (d[0] & 0x70)
            return fail(out, CloseCode::PROTOCOL_ERROR, "reserved bits set without an extension");
        bool const control = (opcode & 0x08) != 0;
        if (opcode != Opcode::CONTINUATION && opcode != Opcode::TEXT && opcode != Opcode::BINARY &&
            opcode != Opcode::CLOSE && opcode != Opcode::PING && opcode != Opcode::PONG)
            return fail(out, CloseCode::PROTOCOL_ERROR, "unknown opcode " + std::to_string(opcode));
        if (!masked)
            return fail(out, CloseCode::PROTOCOL_ERROR, "client frame without a mask");
        if (control && (!fin || length > 125))
            return fail(out, CloseCode::PROTOCOL_ERROR, "fragmented or long control frame");
        if (length == 126)
        {
            if (left < 4)
                return false;
            length = Wire::getU16(d + 2);
            header = 4;
        }
        else if (length == 127)
        {
            if (left < 10)
                return false;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | d[2 + i];
            header = 10;
            if (length >> 63)
                return fail(out, CloseCode::PROTOCOL_ERROR, "frame length with its top bit set");
        }
        // Refused before waiting for the bytes: a frame that cannot fit is never buffered.
        if (!control && length > mMaxMessage - std::min<std::size_t>(mMaxMessage, mMessage.size()))
            return fail(out, CloseCode::TOO_BIG, "message longer than " + std::to_string(mMaxMessage) + " bytes");
        if (left - header < 4 || left - header - 4 < length)
            return false;
        std::uint8_t const* mask = d + header;
        std::uint8_t const* body = mask + 4;
        Bytes payload(body, body + static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= mask[i & 3];
        pos += header + 4 + static_cast<std::size_t>(length);

        out = Event{};
        if (control)
        {
            if (opcode == Opcode::PING)
                out.kind = Event::PING, out.payload = std::move(payload);
            else if (opcode == Opcode::PONG)
                out.kind = Event::PONG, out.payload = std::move(payload);
            else
            {
                if (payload.size() == 1)
                    return fail(out, CloseCode::PROTOCOL_ERROR, "close frame with a one-byte body");
                out.kind = Event::CLOSE;
                out.code = payload.size() >= 2 ? Wire::getU16(payload.data()) : CloseCode::NO_STATUS;
                if (payload.size() > 2)
                    out.reason.assign(payload.begin() + 2, payload.end());
            }
            return true;
        }
        if (opcode == Opcode::CONTINUATION)
        {
            if (!mInMessage)
                return fail(out, CloseCode::PROTOCOL_ERROR, "continuation frame without a message");
        }
        else
        {
            if (mInMessage)
                return fail(out, CloseCode::PROTOCOL_ERROR, "new message inside a fragmented one");
            mInMessage = true;
            mMessageOpcode = opcode;
            mMessage.clear();
        }
        mMessage.insert(mMessage.end(), payload.begin(), payload.end());
        if (!fin)
            return true; // NONE: more fragments follow
        mInMessage = false;
        out.kind = mMessageOpcode == Opcode::BINARY ? Event::BINARY : Event::TEXT;
        out.payload.swap(mMessage);
        mMessage.clear();
        return true;
    }
} // namespace Kestro::RoomService::Ws
