#pragma once

#include <cstdint>
#include <new>

#include "transport/Internal/RudpCommand.h"

namespace Quarnel::Tarvex::Internal
{
    // The datagram around reliable-UDP commands: header layout, CRC and the all-or-nothing reader
    // of the commands it carries. Everything here treats its input as untrusted bytes.
    namespace RudpDatagram
    {
        inline constexpr int HEADER_SIZE = 12;
        inline constexpr int HEADER_SIZE_CRC = 16;
        inline constexpr int HEADER_SIZE_ENCRYPTED = 7;
        inline constexpr unsigned char FLAGS_PLAIN = 0x00;
        inline constexpr unsigned char FLAGS_ENCRYPTED = 0x01;
        inline constexpr unsigned char FLAGS_CRC = 0xCC;
        inline constexpr std::uint16_t NO_PEER_ID = 0xFFFF;
        // One datagram holds at most 1200 / 12 commands; the count byte allows 255.
        inline constexpr int MAX_COMMANDS = 255;

        // CRC-32 over the reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, without the
        // final inversion.
        std::uint32_t calculateCRC(unsigned char const* data, int size);

        // Smallest datagram for the flags byte (7 encrypted, 16 with CRC, 12 otherwise).
        int minimumLength(unsigned char flags);

        // Bytes 0-11 of a plain or CRC datagram.
        void writeHeader(unsigned char* datagram, std::uint16_t peerID, unsigned char flags, unsigned char commandCount,
                         int sentTime, int challenge);
        // Computes and stores the CRC of the first size bytes (bytes 12-15 are zeroed first).
        void sealCRC(unsigned char* datagram, int size);

        struct Header
        {
            std::uint16_t peerID = 0;
            unsigned char flags = 0;
            unsigned char commandCount = 0;
            int sentTime = 0;
            int challenge = 0;
            std::uint32_t crc = 0;
            int commandsOffset = 0;
        };

        // Reads the header of a plain (flags other than 0x01) datagram. False when the datagram is
        // shorter than the minimum for its flags.
        bool readPlainHeader(unsigned char const* data, int size, Header& header);
        // True when the CRC field of a 0xCC datagram matches its content. The datagram is not changed.
        bool checkCRC(unsigned char const* data, int size, std::uint32_t* computed = nullptr);

        enum class ReadResult
        {
            OK,
            INVALID_COMMAND, // *failedIndex tells which
            REMAINING_BYTES  // *remaining tells how many
        };

        // Reads count commands back to back from data into out[0 .. count - 1] (out holds at least
        // count entries). Any invalid command or trailing byte rejects the whole set.
        ReadResult readCommands(unsigned char const* data, int size, int count, int sentTime, RudpCommand* out,
                                int* failedIndex, int* remaining);

        // The commands of one datagram, read with the rules of readCommands. Slots are constructed
        // only as far as commands are read: a datagram carries a handful, and building and
        // destroying all 255 slots for each one cost more than reading it.
        class CommandList
        {
        public:
            CommandList() = default;
            ~CommandList();
            CommandList(CommandList const&) = delete;
            CommandList& operator=(CommandList const&) = delete;

            ReadResult read(unsigned char const* data, int size, int count, int sentTime, int* failedIndex,
                            int* remaining);
            int getSize() const { return mSize; }
            RudpCommand& operator[](int index) { return slots()[index]; }

        private:
            RudpCommand* slots() { return std::launder(reinterpret_cast<RudpCommand*>(mStorage)); }

            alignas(RudpCommand) unsigned char mStorage[MAX_COMMANDS * sizeof(RudpCommand)];
            int mSize = 0;
        };
    } // namespace RudpDatagram
} // namespace Quarnel::Tarvex::Internal
