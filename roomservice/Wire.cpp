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

    std::uint32_t getU32(std::uint8_t const* p)
    {
        return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
               (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
    }

    namespace
    {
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

    std::uint32_t jamcrc(std::uint8_t const* data, std::size_t size)
    {
        static std::array<std::uint32_t, 256> const table = makeTable();
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < size; ++i)
            c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
        return c;
    }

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

    void writeCommand(Bytes& out, Command const& c)
    {
        Bytes payload;
        Bytes const* body = &c.payload;
        if (c.type == ACK)
        {
            putU32(payload, c.ackSeq);
            putU32(payload, c.ackSentTime);
            body = &payload;
        }
        out.push_back(c.type);
        out.push_back(c.channel);
        out.push_back(c.flags);
        out.push_back(c.reserved);
        putU32(out, static_cast<std::uint32_t>(c.headerSize() + body->size()));
        putU32(out, c.reliableSeq);
        if (c.type == SEND_UNRELIABLE)
            putU32(out, c.unreliableSeq);
        if (c.type == SEND_FRAGMENT)
        {
            putU32(out, c.startSeq);
            putU32(out, c.fragmentCount);
            putU32(out, c.fragmentNumber);
            putU32(out, c.totalLength);
            putU32(out, c.fragmentOffset);
        }
        out.insert(out.end(), body->begin(), body->end());
    }

    std::size_t readCommand(std::uint8_t const* data, std::size_t size, Command& out, std::string* why)
    {
        auto fail = [why](char const* reason) -> std::size_t
        {
            if (why)
                *why = reason;
            return 0;
        };
        out = Command{};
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
            if (out.reliableSeq - out.startSeq != out.fragmentNumber)
                return fail("fragment sequence does not match its number");
            if (out.fragmentOffset > 0x7FFFFFFFu || out.totalLength > 0x7FFFFFFFu)
                return fail("fragment offset or total negative");
            if (static_cast<std::uint64_t>(out.fragmentOffset) + piece > out.totalLength)
                return fail("fragment ends beyond the total length");
        }
        if (keepPayload)
            out.payload.assign(data + header, data + length);
        return length;
    }

    bool parseDatagram(std::uint8_t const* data, std::size_t size, Datagram& out, std::string* why)
    {
        auto fail = [why](std::string reason)
        {
            if (why)
                *why = std::move(reason);
            return false;
        };
        out = Datagram{};
        if (size < 3)
            return fail("datagram of " + std::to_string(size) + " bytes");
        std::uint8_t const flags = data[2];
        if (flags == FLAG_ENCRYPTED)
            return fail("encrypted datagram (not supported by this service)");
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
            Bytes copy(data, data + size);
            std::uint32_t const received = getU32(data + 12);
            copy[12] = copy[13] = copy[14] = copy[15] = 0;
            std::uint32_t const local = jamcrc(copy.data(), copy.size());
            if (received != local)
                return fail("wrong CRC");
        }
        std::size_t pos = header;
        out.commands.reserve(count);
        for (int i = 0; i < count; ++i)
        {
            Command c;
            std::string reason;
            std::size_t const used = readCommand(data + pos, size - pos, c, &reason);
            if (used == 0)
                return fail("invalid command " + std::to_string(i) + " of " + std::to_string(count) + ": " + reason);
            pos += used;
            out.commands.push_back(std::move(c));
        }
        if (pos != size)
            return fail(std::to_string(size - pos) + " bytes left after the commands");
        return true;
    }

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

    Bytes buildDatagram(std::uint16_t peerID, std::uint8_t flags, std::uint32_t sentTime, std::uint32_t challenge,
                        std::vector<Command> const& commands)
    {
        Bytes out;
        out.reserve(MTU);
        putU16(out, peerID);
        out.push_back(flags);
        out.push_back(static_cast<std::uint8_t>(commands.size()));
        putU32(out, sentTime);
        putU32(out, challenge);
        if (flags == FLAG_CRC)
            putU32(out, 0);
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
