/*
 * Turns message bodies into structures and back: operation requests and the connection's init are
 * parsed, responses, events and disconnects are built. A parameter section is kept in two forms,
 * the raw bytes and a list of decoded values; building uses the raw bytes, while find uses the
 * list. The parsers reset their output first and report failure through the return value, with a
 * reason when the caller passed a place for it.
 */
#include "roomservice/Message.h"

#include <charconv>

namespace Kestro::RoomService
{
    Parameter const* Parameters::find(std::uint8_t key) const
    {
        // With a duplicate key the first one in wire order wins. The pointer leads into list, so
        // it holds only while list is unchanged.
        for (auto const& p : list)
            if (p.key == key)
                return &p;
        return nullptr;
    }

    ParameterWriter& ParameterWriter::add(std::uint8_t key, Value const& v)
    {
        Bytes typed;
        writeValue(typed, mProtocol, v);
        return addRaw(key, typed);
    }

    ParameterWriter& ParameterWriter::addRaw(std::uint8_t key, Bytes const& typedValue)
    {
        // raw, list and count must grow together: count and raw are what goes on the wire, so a
        // mismatch would make the reader misjudge where the section ends.
        mParams.raw.push_back(key);
        mParams.raw.insert(mParams.raw.end(), typedValue.begin(), typedValue.end());
        Parameter p;
        p.key = key;
        p.raw = typedValue;
        std::size_t pos = 0;
        // Decoded back from the bytes, so list shows what a receiver with this codec would read.
        p.value = readValue(typedValue, pos, mProtocol);
        mParams.list.push_back(std::move(p));
        ++mParams.count;
        return *this;
    }

    Parameters ParameterWriter::take()
    {
        // The section is moved out, so this has to be the last call on the writer.
        return std::move(mParams);
    }

    bool parseOperationBody(Bytes const& body, Protocol p, OperationRequest& out, std::string* why)
    {
        out = OperationRequest{};
        if (body.empty())
        {
            if (why)
                *why = "empty operation body";
            return false;
        }
        out.code = body[0];
        std::size_t pos = 1;
        // Advances pos past the count, whose encoding depends on the protocol.
        if (!readCount(body, pos, p, out.params.count))
        {
            if (why)
                *why = "operation body ends before its parameter count";
            return false;
        }
        // Taken before any value is read, so the full section is available even if decoding stops
        // partway.
        out.params.raw.assign(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end());
        for (unsigned i = 0; i < out.params.count; ++i)
        {
            // Reached when the count promises more parameters than there are bytes; it protects
            // the read of the key below.
            if (pos >= body.size())
            {
                if (why)
                    *why = "operation body ends inside parameter " + std::to_string(i);
                return false;
            }
            Parameter prm;
            prm.key = body[pos++];
            std::size_t const start = pos;
            prm.value = readValue(body, pos, p);
            if (!prm.value)
            {
                // A kind this codec does not read: keep what was read and the raw section.
                out.params.complete = false;
                // Without reading this value its length is unknown, so the next key cannot be
                // found. Callers see success with complete false and a list shorter than count.
                return true;
            }
            prm.raw.assign(body.begin() + static_cast<std::ptrdiff_t>(start),
                           body.begin() + static_cast<std::ptrdiff_t>(pos));
            out.params.list.push_back(std::move(prm));
        }
        // The count must use up the body exactly: if the last value ends at offset 6 of an 8-byte
        // body, the request fails with 2 bytes left over.
        if (pos != body.size())
        {
            if (why)
                *why = std::to_string(body.size() - pos) + " bytes after the last parameter";
            return false;
        }
        return true;
    }

    namespace
    {
        void appendDebug(Bytes& out, Protocol p, std::optional<std::string> const& debug)
        {
            // The text is never simply left out: a typed null takes its place, so the reader finds
            // the parameter count right after it either way.
            if (debug)
                writeValue(out, p, *debug);
            else
                writeValue(out, p, Null{});
        }

        void appendParams(Bytes& out, Protocol p, Parameters const& params)
        {
            writeCount(out, p, params.count);
            // Copied as they are, so params must have been written for the same protocol as p.
            out.insert(out.end(), params.raw.begin(), params.raw.end());
        }
    } // namespace

    Bytes responseBody(Protocol p, std::uint8_t opCode, std::int16_t returnCode,
                       std::optional<std::string> const& debug, Parameters const& params)
    {
        Bytes out{opCode};
        writeShort(out, p, returnCode);
        appendDebug(out, p, debug);
        appendParams(out, p, params);
        return out;
    }

    Bytes eventBody(Protocol p, std::uint8_t code, Parameters const& params)
    {
        Bytes out{code};
        appendParams(out, p, params);
        return out;
    }

    Bytes disconnectBody(Protocol p, std::int16_t code, std::optional<std::string> const& debug,
                         Parameters const& params)
    {
        Bytes out;
        writeShort(out, p, code);
        appendDebug(out, p, debug);
        appendParams(out, p, params);
        return out;
    }

    namespace
    {
        // Value of name=... in an '&'-separated query; nullopt when absent.
        std::optional<std::string> queryValue(std::string const& query, std::string const& name, bool* present)
        {
            std::size_t pos = 0;
            // Ends because pos becomes size + 1 after the last item; an empty query still gets one
            // pass with an empty item.
            while (pos <= query.size())
            {
                std::size_t const end = std::min(query.find('&', pos), query.size());
                std::string const item = query.substr(pos, end - pos);
                std::size_t const eq = item.find('=');
                // Without an equals sign eq is npos and the whole item is the key, so a bare init
                // counts as present with an empty value.
                std::string const key = item.substr(0, eq);
                if (key == name)
                {
                    // Only ever set to true, so the caller must start it as false.
                    if (present)
                        *present = true;
                    return eq == std::string::npos ? std::string() : item.substr(eq + 1);
                }
                pos = end + 1;
            }
            return std::nullopt;
        }
    } // namespace

    bool parseInit(Bytes const& message, InitRequest& out, std::string* why)
    {
        auto fail = [why](std::string reason)
        {
            if (why)
                *why = std::move(reason);
            return false;
        };
        out = InitRequest{};
        if (message.size() >= 2 && message[0] == 0xF3 && message[1] == MessageType::INIT)
        {
            // The form has a fixed size: 9 bytes before the application identifier and 32 for it.
            if (message.size() != 41)
                return fail("binary init of " + std::to_string(message.size()) + " bytes, not 41");
            if (message[2] != 1 || (message[3] != 6 && message[3] != 8))
                return fail("binary init with unknown protocol version");
            out.protocol = message[3] == 8 ? Protocol::P18 : Protocol::P16;
            out.clientLibrary = message[4];
            out.ipv6 = (message[5] & 0x80) != 0;
            // One byte holds the address flag and two version numbers: 0xC1 means IPv6 and 4.1,
            // and with 2 and 9 in the next bytes the version reads 4.1.2.9.
            out.clientVersion = std::to_string((message[5] & 0x70) >> 4) + "." + std::to_string(message[5] & 0x0F) +
                                "." + std::to_string(message[6]) + "." + std::to_string(message[7]);
            // The identifier runs from offset 9 to the first zero byte, or fills all 32 bytes
            // without one.
            std::size_t end = 9;
            while (end < 41 && message[end] != 0)
                ++end;
            out.appID.assign(message.begin() + 9, message.begin() + static_cast<std::ptrdiff_t>(end));
            for (char c : out.appID)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                    return fail("binary init with a non-ASCII application identifier");
            return true;
        }
        static std::string const prefix = "POST /?";
        // The size is tested first because the comparison reads seven bytes, the length of the
        // prefix.
        if (message.size() < prefix.size() || std::string(message.begin(), message.begin() + 7) != prefix)
            return fail("first message is neither a binary nor a text init");
        // The head is short; look for its end within a bounded window.
        std::size_t const window = std::min<std::size_t>(message.size(), 4096);
        std::string const head(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(window));
        // Only the head has to fit the window; the body may reach beyond it.
        std::size_t const headEnd = head.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return fail("text init without the end of its head");
        std::size_t const lineEnd = head.find("\r\n");
        std::string const requestLine = head.substr(0, lineEnd);
        std::size_t const sp = requestLine.rfind(' ');
        if (sp == std::string::npos || requestLine.substr(sp) != " HTTP/1.1")
            return fail("text init request line malformed");
        // The length cannot wrap: the space inside the prefix is followed by a slash, so the test
        // above passes only for a later space.
        std::string const query = requestLine.substr(prefix.size(), sp - prefix.size());
        bool hasInit = false;
        queryValue(query, "init", &hasInit);
        if (!hasInit)
            return fail("text init without init=");
        out.textForm = true;
        out.appID = queryValue(query, "app", nullptr).value_or("");
        out.clientVersion = queryValue(query, "clientversion", nullptr).value_or("");
        std::string const protocol = queryValue(query, "protocol", nullptr).value_or("");
        if (protocol == "GpBinaryV18")
            out.protocol = Protocol::P18;
        else if (protocol == "GpBinaryV16")
            out.protocol = Protocol::P16;
        else
            return fail("text init with unknown protocol '" + protocol + "'");
        std::string const sid = queryValue(query, "sid", nullptr).value_or("");
        unsigned lib = 0;
        auto [ptr, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), lib);
        // The whole text must be a number from 0 to 255: an empty sid, 12x and 300 all fail.
        if (ec != std::errc() || ptr != sid.data() + sid.size() || lib > 255)
            return fail("text init with a bad sid");
        out.clientLibrary = static_cast<std::uint8_t>(lib);
        // Only the presence of the key matters; its value is ignored.
        queryValue(query, "IPv6", &out.ipv6);

        bool haveLength = false;
        std::size_t contentLength = 0;
        // Starts after the request line. If the head has no other lines, pos is already past
        // headEnd and the loop is skipped.
        std::size_t pos = lineEnd + 2;
        while (pos < headEnd)
        {
            // Always found, since the blank line at headEnd also ends the last header line. Names
            // are matched with exact case and one space.
            std::size_t const e = head.find("\r\n", pos);
            std::string const line = head.substr(pos, e - pos);
            if (line.rfind("Host: ", 0) == 0)
                out.host = line.substr(6);
            else if (line.rfind("Content-Length: ", 0) == 0)
            {
                std::string const n = line.substr(16);
                // A repeated Content-Length overwrites the earlier one.
                auto [p2, ec2] = std::from_chars(n.data(), n.data() + n.size(), contentLength);
                if (ec2 != std::errc() || p2 != n.data() + n.size())
                    return fail("text init with a bad Content-Length");
                haveLength = true;
            }
            pos = e + 2;
        }
        if (!haveLength)
            return fail("text init without Content-Length");
        std::size_t const bodyStart = headEnd + 4;
        // bodyStart is never beyond the message, because the end of the head was found inside it,
        // so the subtraction cannot wrap. Both a shorter and a longer body are refused.
        if (message.size() - bodyStart != contentLength)
            return fail("text init Content-Length " + std::to_string(contentLength) + " but " +
                        std::to_string(message.size() - bodyStart) + " bytes follow");
        out.customData.assign(message.begin() + static_cast<std::ptrdiff_t>(bodyStart), message.end());
        return true;
    }
} // namespace Kestro::RoomService
