/*
 * Converts reliable-UDP datagrams between raw bytes and Command and Datagram values, with numbers
 * in big-endian order. On the way out, buildDatagram writes a header, appends each command through
 * writeCommand and seals the CRC last. On the way in, parseDatagram checks the header and the CRC,
 * then has readCommand consume one command after another until the announced count is reached and
 * no byte is left over. The get helpers check no bounds, so their callers compare sizes first.
 */
#include "roomservice/Wire.h"

#include <array>

namespace Kestro::RoomService::Wire
{
    void putU16(Bytes& out, std::uint16_t v)
    {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    void putU32(Bytes& out, std::uint32_t v)
    {
        out.push_back(static_cast<std::uint8_t>(v >> 24));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::uint16_t getU16(std::uint8_t const* p)
    {
        return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }

    // The caller must have four readable bytes at p. Each byte is widened before the shift, since
    // 0x80 or more moved up by 24 would not fit a signed int.
    std::uint32_t getU32(std::uint8_t const* p)
    {
        return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
               (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
    }

    namespace
    {
        // Each entry is what eight single-bit steps make of one byte value, so jamcrcUpdate needs
        // one lookup per byte.
        std::array<std::uint32_t, 256> makeTable()
        {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i)
            {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
                t[i] = c;
            }
            return t;
        }
    } // namespace

    // Nothing is inverted at the start or end, so the state returned for one piece can be passed
    // in for the next and gives the same result as one pass over all the bytes.
    std::uint32_t jamcrcUpdate(std::uint32_t state, std::uint8_t const* data, std::size_t size)
    {
        static std::array<std::uint32_t, 256> const table = makeTable();
        for (std::size_t i = 0; i < size; ++i)
            state = table[(state ^ data[i]) & 0xFF] ^ (state >> 8);
        return state;
    }

    std::uint32_t jamcrc(std::uint8_t const* data, std::size_t size)
    {
        return jamcrcUpdate(0xFFFFFFFFu, data, size);
    }

    // Twelve bytes are common to all types; the unreliable sequence adds four and the five
    // fragment fields add twenty. An ACK counts as 12 here because writeCommand treats its two
    // numbers as the body.
    std::size_t Command::headerSize() const
    {
        switch (type)
        {
        case SEND_UNRELIABLE:
            return 16;
        case SEND_FRAGMENT:
            return 32;
        default:
            return 12;
        }
    }

    namespace
    {
        // Returns the place after the four bytes written, so that fields can be chained.
        std::uint8_t* be32(std::uint8_t* p, std::uint32_t v)
        {
            p[0] = static_cast<std::uint8_t>(v >> 24);
            p[1] = static_cast<std::uint8_t>(v >> 16);
            p[2] = static_cast<std::uint8_t>(v >> 8);
            p[3] = static_cast<std::uint8_t>(v);
            return p + 4;
        }
    } // namespace

    // The length field counts header and body together: a reliable command with 10 payload bytes
    // gets 22, an ACK gets 12 + 8 = 20.
    void writeCommand(Bytes& out, Command const& c)
    {
        // Header (and an ACK's two numbers) written in place; the payload appended after.
        std::size_t const header = c.headerSize();
        std::size_t const body = c.type == ACK ? 8 : c.payload.size();
        std::size_t const at = out.size();
        out.resize(at + header + (c.type == ACK ? 8 : 0));
        // Taken after the resize, since growing the vector can move its storage.
        std::uint8_t* p = out.data() + at;
        p[0] = c.type;
        p[1] = c.channel;
        p[2] = c.flags;
        p[3] = c.reserved;
        p = be32(p + 4, static_cast<std::uint32_t>(header + body));
        p = be32(p, c.reliableSeq);
        if (c.type == SEND_UNRELIABLE)
            be32(p, c.unreliableSeq);
        else if (c.type == SEND_FRAGMENT)
        {
            p = be32(p, c.startSeq);
            p = be32(p, c.fragmentCount);
            p = be32(p, c.fragmentNumber);
            p = be32(p, c.totalLength);
            be32(p, c.fragmentOffset);
        }
        else if (c.type == ACK)
        {
            p = be32(p, c.ackSeq);
            be32(p, c.ackSentTime);
            return;
        }
        out.insert(out.end(), c.payload.begin(), c.payload.end());
    }

    // The length is held against the bytes left and the type's minimum before any type-specific
    // field is read. A failure can leave out partly filled, so its content counts only when the
    // result is not 0. Success cannot return 0, because no minimum is below 12.
    std::size_t readCommand(std::uint8_t const* data, std::size_t size, Command& out, std::string* why)
    {
        auto fail = [why](char const* reason) -> std::size_t
        {
            if (why)
                *why = reason;
            return 0;
        };
        // Every field is reset; the payload keeps its buffer for the next command read into it.
        {
            Bytes keep = std::move(out.payload);
            keep.clear();
            out = Command{};
            out.payload = std::move(keep);
        }
        if (size < 12)
            return fail("command header cut short");
        out.type = data[0];
        out.channel = data[1];
        out.flags = data[2];
        out.reserved = data[3];
        std::uint32_t const length = getU32(data + 4);
        out.reliableSeq = getU32(data + 8);
        std::size_t minimum = 12;
        bool keepPayload = false;
        switch (out.type)
        {
        case ACK:
            minimum = 20;
            break;
        case VERIFY_CONNECT:
            minimum = 14;
            keepPayload = true;
            break;
        case SEND_RELIABLE:
        case CONNECT:
            keepPayload = true;
            break;
        case SEND_UNRELIABLE:
            minimum = 16;
            keepPayload = true;
            break;
        case SEND_FRAGMENT:
            minimum = 32;
            keepPayload = true;
            break;
        // The remaining types pass with a bare header; extra bytes are stepped over through the
        // length and not kept.
        default:
            break;
        }
        if (length > size)
            return fail("command length beyond the datagram");
        if (length < minimum)
            return fail("command length below its type's minimum");
        std::size_t header = 12;
        if (out.type == ACK)
        {
            out.ackSeq = getU32(data + 12);
            out.ackSentTime = getU32(data + 16);
        }
        else if (out.type == SEND_UNRELIABLE)
        {
            out.unreliableSeq = getU32(data + 12);
            header = 16;
        }
        else if (out.type == SEND_FRAGMENT)
        {
            out.startSeq = getU32(data + 12);
            out.fragmentCount = getU32(data + 16);
            out.fragmentNumber = getU32(data + 20);
            out.totalLength = getU32(data + 24);
            out.fragmentOffset = getU32(data + 28);
            header = 32;
            std::uint64_t const piece = length - 32;
            if (out.flags != 1)
                return fail("fragment not reliable");
            if (out.fragmentCount < 1 || out.fragmentNumber >= out.fragmentCount)
                return fail("fragment number out of range");
            // Unsigned subtraction keeps this right when sequences wrap: with start 0xFFFFFFFF,
            // fragment 1 has reliable sequence 0, and 0 - 0xFFFFFFFF is 1.
            if (out.reliableSeq - out.startSeq != out.fragmentNumber)
                return fail("fragment sequence does not match its number");
            if (out.fragmentOffset > 0x7FFFFFFFu || out.totalLength > 0x7FFFFFFFu)
                return fail("fragment offset or total negative");
            // Added in 64 bits so that the sum cannot wrap. With a total of 3000, a 664-byte piece
            // may start at 2336 at the latest.
            if (static_cast<std::uint64_t>(out.fragmentOffset) + piece > out.totalLength)
                return fail("fragment ends beyond the total length");
        }
        if (keepPayload)
            out.payload.assign(data + header, data + length);
        return length;
    }

    // A failure at any point empties the command list, so a caller never gets half a datagram's
    // commands, though the header fields may already be set.
    bool parseDatagram(std::uint8_t const* data, std::size_t size, Datagram& out, std::string* why)
    {
        auto fail = [why, &out](std::string reason)
        {
            out.commands.clear();
            if (why)
                *why = std::move(reason);
            return false;
        };
        // Reset field by field so that a reused datagram keeps its command buffers.
        out.peerID = 0xFFFF;
        out.flags = 0;
        out.sentTime = 0;
        out.challenge = 0;
        if (size < 3)
            return fail("datagram of " + std::to_string(size) + " bytes");
        std::uint8_t const flags = data[2];
        if (flags == FLAG_ENCRYPTED)
            return fail("encrypted datagram (not supported by this service)");
        // Flag values other than the encrypted and CRC ones are read as a plain 12-byte header.
        std::size_t const header = flags == FLAG_CRC ? DATAGRAM_HEADER_CRC : DATAGRAM_HEADER;
        if (size < header)
            return fail("datagram of " + std::to_string(size) + " bytes is below its header");
        out.peerID = getU16(data);
        out.flags = flags;
        std::uint8_t const count = data[3];
        out.sentTime = getU32(data + 4);
        out.challenge = getU32(data + 8);
        if (flags == FLAG_CRC)
        {
            // The CRC covers the datagram with its own field zeroed.
            static constexpr std::uint8_t zeros[4] = {0, 0, 0, 0};
            // The input is read-only, so instead of clearing the field the sum runs over bytes 0
            // to 11, four zeros, then byte 16 onwards.
            std::uint32_t const received = getU32(data + 12);
            std::uint32_t local = jamcrcUpdate(0xFFFFFFFFu, data, 12);
            local = jamcrcUpdate(local, zeros, 4);
            local = jamcrcUpdate(local, data + 16, size - 16);
            if (received != local)
                return fail("wrong CRC");
        }
        std::size_t pos = header;
        // Grown but not yet shrunk, so that existing slots are reused; the resize after the loop
        // cuts off leftovers of a longer earlier datagram.
        if (out.commands.size() < count)
            out.commands.resize(count);
        for (int i = 0; i < count; ++i)
        {
            std::string reason;
            std::size_t const used =
                readCommand(data + pos, size - pos, out.commands[static_cast<std::size_t>(i)], why ? &reason : nullptr);
            if (used == 0)
                return fail("invalid command " + std::to_string(i) + " of " + std::to_string(count) + ": " + reason);
            pos += used;
        }
        out.commands.resize(count);
        if (pos != size)
            return fail(std::to_string(size - pos) + " bytes left after the commands");
        return true;
    }

    // Must run after the last command is appended, as the sum covers the whole buffer, which has
    // to begin with the datagram header. The field is cleared first because parseDatagram counts
    // it as zeros too. A buffer shorter than a CRC header is left unchanged.
    void sealCRC(Bytes& datagram)
    {
        if (datagram.size() < DATAGRAM_HEADER_CRC)
            return;
        datagram[12] = datagram[13] = datagram[14] = datagram[15] = 0;
        std::uint32_t const crc = jamcrc(datagram.data(), datagram.size());
        datagram[12] = static_cast<std::uint8_t>(crc >> 24);
        datagram[13] = static_cast<std::uint8_t>(crc >> 16);
        datagram[14] = static_cast<std::uint8_t>(crc >> 8);
        datagram[15] = static_cast<std::uint8_t>(crc);
    }

    void writeHeader(Bytes& out, std::uint16_t peerID, std::uint8_t flags, std::uint8_t count, std::uint32_t sentTime,
                     std::uint32_t challenge)
    {
        std::size_t const at = out.size();
        out.resize(at + (flags == FLAG_CRC ? DATAGRAM_HEADER_CRC : DATAGRAM_HEADER), 0);
        std::uint8_t* p = out.data() + at;
        p[0] = static_cast<std::uint8_t>(peerID >> 8);
        p[1] = static_cast<std::uint8_t>(peerID);
        p[2] = flags;
        p[3] = count;
        // The inner call returns p + 8, where the challenge goes; a CRC field after it keeps its
        // zeros from the resize.
        be32(be32(p + 4, sentTime), challenge);
    }

    // The count travels in one byte, so at most 255 commands can be announced. MTU sizes the
    // reservation and does not limit the result.
    Bytes buildDatagram(std::uint16_t peerID, std::uint8_t flags, std::uint32_t sentTime, std::uint32_t challenge,
                        std::vector<Command> const& commands)
    {
        Bytes out;
        out.reserve(MTU);
        writeHeader(out, peerID, flags, static_cast<std::uint8_t>(commands.size()), sentTime, challenge);
        for (auto const& c : commands)
            writeCommand(out, c);
        if (flags == FLAG_CRC)
            sealCRC(out);
        return out;
    }

    char const* typeName(std::uint8_t type)
    {
        switch (type)
        {
        case ACK:
            return "CT_ACK";
        case CONNECT:
            return "CT_CONNECT";
        case VERIFY_CONNECT:
            return "CT_VERIFYCONNECT";
        case DISCONNECT:
            return "CT_DISCONNECT";
        case PING:
            return "CT_PING";
        case SEND_RELIABLE:
            return "CT_SENDRELIABLE";
        case SEND_UNRELIABLE:
            return "CT_SENDUNRELIABLE";
        case SEND_FRAGMENT:
            return "CT_SENDFRAGMENT";
        case SEND_UNSEQUENCED:
            return "CT_SENDUNRELIABLE_UNSEQUENCED";
        case SERVER_TIME:
            return "CT_SERVERTIME";
        default:
            return "unknown";
        }
    }
} // namespace Kestro::RoomService::Wire
