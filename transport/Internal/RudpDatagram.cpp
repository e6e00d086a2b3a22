/*
 * Writes and checks datagram headers and splits the bytes behind them into commands. For sending,
 * writeHeader fills the common fields and sealCRC adds the checksum last, over the finished
 * datagram. For receiving, readPlainHeader yields the flags, the command count and the offset of
 * the first command, and checkCRC compares the checksum. readCommands and CommandList::read then
 * share one loop, differing in whether they assign to existing commands or construct new ones in
 * place.
 */
#include "transport/Internal/RudpDatagram.h"

#include <mutex>

namespace Quarnel::Tarvex::Internal::RudpDatagram
{
    namespace
    {
        // Holds the effect of eight bitwise CRC steps for every byte value, so the checksum loops
        // need one lookup per byte.
        struct CRCTable
        {
            std::uint32_t entries[256];

            explicit CRCTable(std::uint32_t polynomial)
            {
                for (std::uint32_t i = 0; i < 256; ++i)
                {
                    std::uint32_t value = i;
                    // Bits leave at the low end, which is why the polynomial is in reflected form
                    // and the lookups index with the low byte.
                    for (int bit = 0; bit < 8; ++bit)
                        value = (value & 1u) ? (value >> 1) ^ polynomial : value >> 1;
                    entries[i] = value;
                }
            }
        };

        CRCTable const& table()
        {
            // Function-local static: built once, thread-safe.
            static CRCTable const instance(0xEDB88320u);
            return instance;
        }
    } // namespace

    // Returns the register without the final inversion of the usual CRC-32, so zero bytes give
    // 0xFFFFFFFF. checkCRC has to leave it out as well, or the two would never agree.
    std::uint32_t calculateCRC(unsigned char const* data, int size)
    {
        CRCTable const& t = table();
        std::uint32_t crc = 0xFFFFFFFFu;
        for (int i = 0; i < size; ++i)
            crc = t.entries[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
        return crc;
    }

    int minimumLength(unsigned char flags)
    {
        if (flags == FLAGS_ENCRYPTED)
            return HEADER_SIZE_ENCRYPTED;
        if (flags == FLAGS_CRC)
            return HEADER_SIZE_CRC;
        // Any other flags value counts as a plain header.
        return HEADER_SIZE;
    }

    void writeHeader(unsigned char* datagram, std::uint16_t peerID, unsigned char flags, unsigned char commandCount,
                     int sentTime, int challenge)
    {
        // Multi-byte fields are big-endian: peer 258 is sent as the bytes 1 and 2. Bytes from 12
        // on are left alone, for sealCRC or the first command.
        Wire::putU16(datagram, peerID);
        datagram[2] = flags;
        datagram[3] = commandCount;
        Wire::putU32(datagram + 4, static_cast<std::uint32_t>(sentTime));
        Wire::putU32(datagram + 8, static_cast<std::uint32_t>(challenge));
    }

    void sealCRC(unsigned char* datagram, int size)
    {
        // The field lies inside the range summed, so it must be zero first. Any byte changed after
        // sealing makes checkCRC fail.
        Wire::putU32(datagram + 12, 0);
        Wire::putU32(datagram + 12, calculateCRC(datagram, size));
    }

    bool readPlainHeader(unsigned char const* data, int size, Header& header)
    {
        // The order matters: size is tested before data[2] is read, and the minimum length for
        // those flags covers the fixed-offset reads below. Encrypted datagrams are refused, and
        // header is then left untouched.
        if (!data || size < 3 || size < minimumLength(data[2]) || data[2] == FLAGS_ENCRYPTED)
            return false;
        header.peerID = Wire::getU16(data);
        header.flags = data[2];
        header.commandCount = data[3];
        header.sentTime = Wire::getI32(data + 4);
        header.challenge = Wire::getI32(data + 8);
        if (header.flags == FLAGS_CRC)
        {
            header.crc = Wire::getU32(data + 12);
            header.commandsOffset = HEADER_SIZE_CRC;
        }
        else
        {
            header.crc = 0;
            header.commandsOffset = HEADER_SIZE;
        }
        return true;
    }

    bool checkCRC(unsigned char const* data, int size, std::uint32_t* computed)
    {
        // On this early return *computed is not written.
        if (!data || size < HEADER_SIZE_CRC)
            return false;
        std::uint32_t received = Wire::getU32(data + 12);
        // CRC over the datagram with the CRC field taken as zero, without touching the input.
        CRCTable const& t = table();
        std::uint32_t crc = 0xFFFFFFFFu;
        for (int i = 0; i < size; ++i)
        {
            // Bytes 12 to 15 count as zero, matching what sealCRC summed.
            unsigned char byte = (i >= 12 && i < 16) ? 0 : data[i];
            crc = t.entries[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
        }
        if (computed)
            *computed = crc;
        return crc == received;
    }

    namespace
    {
        // Reads count commands one after the other; make(i, at, left, &length) constructs the
        // i-th from the bytes left and reports its length (0 when they hold no valid command).
        template <class Make>
        ReadResult readEach(unsigned char const* data, int size, int count, int* failedIndex, int* remaining, Make make)
        {
            // Relative to data, which must therefore start at the first command and not at the
            // datagram header.
            int offset = 0;
            for (int i = 0; i < count; ++i)
            {
                int length = 0;
                make(i, data + offset, size - offset, &length);
                // Stopping here also keeps the loop from reading the same offset again. Commands
                // before index i stay read.
                if (length <= 0)
                {
                    if (failedIndex)
                        *failedIndex = i;
                    return ReadResult::INVALID_COMMAND;
                }
                offset += length;
            }
            // Two commands of 12 and 20 bytes in 40 leave 8 over: the result is REMAINING_BYTES,
            // though both commands were read.
            if (offset < size)
            {
                if (remaining)
                    *remaining = size - offset;
                return ReadResult::REMAINING_BYTES;
            }
            return ReadResult::OK;
        }
    } // namespace

    ReadResult readCommands(unsigned char const* data, int size, int count, int sentTime, RudpCommand* out,
                            int* failedIndex, int* remaining)
    {
        // out must hold count constructed commands, since each is assigned over. The one that
        // fails is overwritten too.
        return readEach(data, size, count, failedIndex, remaining,
                        [&](int i, unsigned char const* at, int left, int* length)
                        { out[i] = RudpCommand(at, left, length, sentTime); });
    }

    CommandList::~CommandList()
    {
        // Slots past mSize were never constructed and must not be destroyed.
        RudpCommand* commands = slots();
        for (int i = 0; i < mSize; ++i)
            commands[i].~RudpCommand();
    }

    ReadResult CommandList::read(unsigned char const* data, int size, int count, int sentTime, int* failedIndex,
                                 int* remaining)
    {
        // The cap keeps one read within the list's slots; bytes of commands beyond it are reported
        // as remaining.
        return readEach(data, size, count < MAX_COMMANDS ? count : MAX_COMMANDS, failedIndex, remaining,
                        [&](int, unsigned char const* at, int left, int* length)
                        {
                            ::new (static_cast<void*>(slots() + mSize)) RudpCommand(at, left, length, sentTime);
                            // Counted even when parsing failed, because the object exists by then
                            // and the destructor has to end it. After INVALID_COMMAND the last
                            // entry is thus the failed one.
                            ++mSize;
                        });
    }
} // namespace Quarnel::Tarvex::Internal::RudpDatagram
