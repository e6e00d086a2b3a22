#pragma once

// Server-side reading and writing of reliable-UDP datagrams and their commands. Written apart from
// the client's code on purpose: the two meet only on the wire, so a fault shared by encoder and
// decoder shows up as a failed exchange instead of cancelling out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestro::RoomService
{
    using Bytes = std::vector<std::uint8_t>;

    namespace Wire
    {
        inline constexpr int MTU = 1200;
        inline constexpr int DATAGRAM_HEADER = 12;
        inline constexpr int DATAGRAM_HEADER_CRC = 16;
        inline constexpr std::uint8_t FLAG_PLAIN = 0x00;
        inline constexpr std::uint8_t FLAG_ENCRYPTED = 0x01;
        inline constexpr std::uint8_t FLAG_CRC = 0xCC;
        inline constexpr std::uint8_t CONTROL_CHANNEL = 255;

        enum CommandType : std::uint8_t
        {
            ACK = 1,
            CONNECT = 2,
            VERIFY_CONNECT = 3,
            DISCONNECT = 4,
            PING = 5,
            SEND_RELIABLE = 6,
            SEND_UNRELIABLE = 7,
            SEND_FRAGMENT = 8,
            SEND_UNSEQUENCED = 11,
            SERVER_TIME = 12
        };

        void putU16(Bytes& out, std::uint16_t v);
        void putU32(Bytes& out, std::uint32_t v);
        std::uint16_t getU16(std::uint8_t const* p);
        std::uint32_t getU32(std::uint8_t const* p);

        // JAMCRC: reflected 0xEDB88320, initial 0xFFFFFFFF, no final inversion.
        std::uint32_t jamcrc(std::uint8_t const* data, std::size_t size);
        // The same, continued from state (0xFFFFFFFF to start), for a CRC over several pieces.
        std::uint32_t jamcrcUpdate(std::uint32_t state, std::uint8_t const* data, std::size_t size);

        struct Command
        {
            std::uint8_t type = 0;
            std::uint8_t channel = 0;
            std::uint8_t flags = 0;
            std::uint8_t reserved = 4;
            std::uint32_t reliableSeq = 0;
            std::uint32_t unreliableSeq = 0; // type 7
            // type 8
            std::uint32_t startSeq = 0;
            std::uint32_t fragmentCount = 0;
            std::uint32_t fragmentNumber = 0;
            std::uint32_t totalLength = 0;
            std::uint32_t fragmentOffset = 0;
            // type 1
            std::uint32_t ackSeq = 0;
            std::uint32_t ackSentTime = 0;
            Bytes payload;
            std::size_t heldBytes = 0; // receiving side's bookkeeping, not on the wire

            bool reliable() const { return (flags & 1) != 0; }
            std::size_t headerSize() const;
            std::size_t wireSize() const { return headerSize() + payload.size(); }
        };

        // Appends the command's wire form; the length field is computed from the content.
        void writeCommand(Bytes& out, Command const& c);

        // Reads one command at data with size bytes left. Returns the bytes consumed, 0 when they hold
        // no valid command; *why receives a short reason for the log.
        std::size_t readCommand(std::uint8_t const* data, std::size_t size, Command& out, std::string* why);

        struct Datagram
        {
            std::uint16_t peerID = 0xFFFF;
            std::uint8_t flags = 0;
            std::uint32_t sentTime = 0;
            std::uint32_t challenge = 0;
            std::vector<Command> commands;
        };

        // All-or-nothing parse of a plain or CRC datagram; false with *why on any fault (short,
        // encrypted, CRC mismatch, invalid command, trailing bytes, count mismatch).
        bool parseDatagram(std::uint8_t const* data, std::size_t size, Datagram& out, std::string* why);

        // Header (with a zeroed CRC field when flags is 0xCC) followed by the commands' wire forms;
        // the CRC is sealed last.
        Bytes buildDatagram(std::uint16_t peerID, std::uint8_t flags, std::uint32_t sentTime, std::uint32_t challenge,
                            std::vector<Command> const& commands);
        // Appends the datagram header (a zeroed CRC field when flags is 0xCC); commands follow it.
        void writeHeader(Bytes& out, std::uint16_t peerID, std::uint8_t flags, std::uint8_t count,
                         std::uint32_t sentTime, std::uint32_t challenge);
        // Seals the CRC of a 0xCC datagram in place.
        void sealCRC(Bytes& datagram);

        // Commands as the protocol names them, for log lines.
        char const* typeName(std::uint8_t type);
    } // namespace Wire
} // namespace Kestro::RoomService
