/*
 * Converts commands between their wire form and fields, and manages the payload buffer each one
 * owns. The reading constructor checks the lengths, fills the fields by type and copies the
 * payload out of the datagram; init prepares an outgoing command and serializeTo writes it.
 * Payloads enter through setPayload, which copies, or adoptPayload, which takes over the buffer,
 * and leave through takePayload, which passes ownership to the caller. Acknowledgements are made
 * from the command they answer, either with a payload or in a compact form that keeps the two
 * words in fields.
 */
#include "transport/Internal/RudpCommand.h"

#include <cstring>
#include <utility>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    namespace
    {
        constexpr int STATE_CONNECTED = 3;
        constexpr int STATE_FAILED = 6;

        // Minimum wire length and whether the reader keeps a payload, by type.
        struct TypeShape
        {
            int minimumLength;
            bool keepsPayload;
        };

        // The minimum lets the reader fetch a type's fixed fields without further bounds checks,
        // so a new type with fields after the header needs its own entry. Types not listed,
        // CONNECT and DISCONNECT among them, are accepted with a bare header and their payload is
        // dropped.
        TypeShape shapeOf(unsigned char type)
        {
            switch (type)
            {
            case RudpCommandType::ACK:
                return {RudpCommand::ACK_SIZE, false};
            case RudpCommandType::VERIFYCONNECT:
                return {14, true};
            case RudpCommandType::SENDRELIABLE:
                return {RudpCommand::HEADER_SIZE, true};
            case RudpCommandType::SENDUNRELIABLE:
                return {RudpCommand::HEADER_SIZE_UNRELIABLE, true};
            case RudpCommandType::SENDFRAGMENT:
                return {RudpCommand::HEADER_SIZE_FRAGMENT, true};
            default:
                return {RudpCommand::HEADER_SIZE, false};
            }
        }

        // Fills p with CONNECT_BLOCK_SIZE bytes, of which only byte 11 varies between calls.
        void writeConnectBlock(unsigned char* p, unsigned char userChannelCount)
        {
            static constexpr unsigned char TEMPLATE[RudpCommand::CONNECT_BLOCK_SIZE] = {
                0x00, 0x00, 0x04, 0xB0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02};
            std::memcpy(p, TEMPLATE, sizeof(TEMPLATE));
            p[11] = userChannelCount;
        }
    } // namespace

    RudpCommand::RudpCommand() = default;

    // Reads one command from the front of data, where size may cover more commands after it.
    // *pCommandLength receives the bytes used, or 0 when the command is refused. Some fields may
    // already be filled by then, so callers must go by that length and not by the fields.
    RudpCommand::RudpCommand(unsigned char const* data, int size, int* pCommandLength, int datagramSentTime)
    {
        int dummy = 0;
        int& result = pCommandLength ? *pCommandLength : dummy;
        // Set first so that each early return below reports failure; only the last line stores a
        // real length.
        result = 0;
        if (!data || size < HEADER_SIZE)
            return;
        commandType = data[0];
        commandChannelID = data[1];
        commandFlags = data[2];
        reservedByte = data[3];
        std::uint32_t wireLength = Wire::getU32(data + 4);
        reliableSequenceNumber = Wire::getI32(data + 8);
        // The send time belongs to the datagram and is not in the command. It is kept because an
        // acknowledgement made from this command echoes it.
        sentTime = datagramSentTime;

        TypeShape shape = shapeOf(commandType);
        // Compared unsigned, so a length such as 0xFFFFFFFF counts as huge and is refused instead
        // of turning into -1. Past this check the value is at most size and fits an int.
        if (wireLength > static_cast<std::uint32_t>(size) ||
            wireLength < static_cast<std::uint32_t>(shape.minimumLength))
            return;
        commandLength = static_cast<int>(wireLength);

        int headerSize = HEADER_SIZE;
        switch (commandType)
        {
        case RudpCommandType::ACK:
            ackReceivedReliableSequenceNumber = Wire::getI32(data + 12);
            ackReceivedSentTime = Wire::getI32(data + 16);
            break;
        case RudpCommandType::SENDUNRELIABLE:
            unreliableSequenceNumber = Wire::getI32(data + 12);
            headerSize = HEADER_SIZE_UNRELIABLE;
            break;
        case RudpCommandType::SENDFRAGMENT:
        {
            startSequenceNumber = Wire::getI32(data + 12);
            fragmentCount = Wire::getI32(data + 16);
            fragmentNumber = Wire::getI32(data + 20);
            totalLength = Wire::getI32(data + 24);
            fragmentOffset = Wire::getI32(data + 28);
            // Starts at the full count, since no piece has been accounted for when the command is
            // read.
            fragmentsRemaining = fragmentCount;
            headerSize = HEADER_SIZE_FRAGMENT;
            // All checks in 64 bits: the fields come from the network and may sit at the int limits.
            std::int64_t pieceLength = std::int64_t{commandLength} - HEADER_SIZE_FRAGMENT;
            std::int64_t sequenceDistance = std::int64_t{reliableSequenceNumber} - startSequenceNumber;
            // The unsigned comparison also refuses negative fragment numbers, as -1 becomes
            // 4294967295. The number must match the distance from the start: reliable number 12
            // with start 10 has to be fragment 2. The piece must lie inside the message: 100 bytes
            // at offset 200 of a 250-byte total end at 300 and are refused.
            bool valid = commandFlags == RudpCommandFlags::RELIABLE && fragmentCount >= 1 &&
                         static_cast<std::uint32_t>(fragmentNumber) < static_cast<std::uint32_t>(fragmentCount) &&
                         sequenceDistance == fragmentNumber && fragmentOffset >= 0 && totalLength >= pieceLength &&
                         std::int64_t{fragmentOffset} + pieceLength <= totalLength;
            if (!valid)
                return;
            break;
        }
        default:
            break;
        }

        // The payload is copied, so the command does not depend on the datagram buffer after
        // construction. The subtraction cannot go negative, because the minimum length for the
        // type was checked above.
        if (shape.keepsPayload)
            setPayload(data + headerSize, commandLength - headerSize);
        result = commandLength;
    }

    RudpCommand::RudpCommand(RudpCommand const& other)
    {
        copyFrom(other);
    }

    RudpCommand& RudpCommand::operator=(RudpCommand const& other)
    {
        // Without this test a self-assignment would free the payload it is about to copy.
        if (this != &other)
        {
            freePayload();
            copyFrom(other);
        }
        return *this;
    }

    // Overwrites mpPayload without freeing it, so the caller must have released any old payload
    // first, as operator= does. The copy gets a buffer of its own.
    void RudpCommand::copyFrom(RudpCommand const& other)
    {
        copyFields(other);
        mpPayload = nullptr;
        mPayloadLength = 0;
        // Called only when there is a payload, because setPayload also switches off the compact
        // acknowledgement form.
        if (other.mpPayload)
            setPayload(other.mpPayload, other.mPayloadLength);
    }

    void RudpCommand::freePayload()
    {
        deallocateArray(mpPayload);
        mpPayload = nullptr;
        mPayloadLength = 0;
    }

    // Replaces the payload with a copy. A null pointer or a length of 0 or less leaves the command
    // without one. The old buffer is freed first, so payload must not point into it. commandLength
    // is not adjusted.
    void RudpCommand::setPayload(unsigned char const* payload, int payloadLength)
    {
        freePayload();
        mCompactAck = false;
        if (!payload || payloadLength <= 0)
            return;
        mpPayload = allocateArray<unsigned char>(static_cast<std::size_t>(payloadLength));
        std::memcpy(mpPayload, payload, static_cast<std::size_t>(payloadLength));
        mPayloadLength = payloadLength;
    }

    // Takes ownership without copying. The buffer must come from allocateArray, since this class
    // releases it with deallocateArray.
    void RudpCommand::adoptPayload(unsigned char* payload, int payloadLength)
    {
        freePayload();
        mCompactAck = false;
        if (!payload || payloadLength <= 0)
        {
            // The buffer is released even when its length makes it unusable, so the caller gives
            // it up in every case.
            deallocateArray(payload);
            return;
        }
        mpPayload = payload;
        mPayloadLength = payloadLength;
    }

    // The caller becomes the owner and must release the buffer with deallocateArray. The result is
    // null when there was no payload, and the other fields, commandLength included, stay as they
    // were.
    unsigned char* RudpCommand::takePayload()
    {
        unsigned char* payload = mpPayload;
        mpPayload = nullptr;
        mPayloadLength = 0;
        return payload;
    }

    // Returns a used command to a blank state so that it can be filled again; a field left out
    // here would carry its old value into the next command.
    void RudpCommand::init()
    {
        freePayload();
        commandFlags = 0;
        commandType = 0;
        commandLength = 0;
        commandChannelID = 0;
        startSequenceNumber = 0;
        fragmentCount = 0;
        fragmentNumber = 0;
        totalLength = 0;
        fragmentOffset = 0;
        fragmentsRemaining = 0;
        reliableSequenceNumber = 0;
        unreliableSequenceNumber = 0;
        reservedByte = DEFAULT_RESERVED_BYTE;
        sentTime = 0;
        originalSentTime = 0;
        sentCount = 0;
        roundTripTimeout = 0;
        ackReceivedReliableSequenceNumber = 0;
        ackReceivedSentTime = 0;
        mCompactAck = false;
    }

    void RudpCommand::init(unsigned char type, unsigned char const* payload, int payloadLength,
                           unsigned char userChannelCount, int connectionState)
    {
        // Frees the current payload, so the payload argument must not be this command's own
        // buffer.
        init();
        commandType = type;
        commandFlags = RudpCommandFlags::RELIABLE;
        commandChannelID = CONTROL_CHANNEL;
        commandLength = HEADER_SIZE;
        // Stored before the switch because the data types compute commandLength from
        // mPayloadLength. A null payload with a positive length therefore gives a command of
        // header size only. CONNECT ignores the caller's payload and builds its own block.
        if (type != RudpCommandType::CONNECT && payloadLength > 0)
            setPayload(payload, payloadLength);
        switch (type)
        {
        case RudpCommandType::ACK:
            commandLength = ACK_SIZE;
            commandFlags = RudpCommandFlags::UNRELIABLE;
            break;
        case RudpCommandType::CONNECT:
        {
            unsigned char block[CONNECT_BLOCK_SIZE];
            // A negative connectionState writes a channel count of 0, whatever userChannelCount
            // says.
            writeConnectBlock(block, connectionState < 0 ? 0 : userChannelCount);
            setPayload(block, CONNECT_BLOCK_SIZE);
            commandLength = CONNECT_SIZE;
            break;
        }
        case RudpCommandType::DISCONNECT:
            commandLength = HEADER_SIZE;
            // State 3 or a negative state keeps the reliable flag set above; the other states send
            // the disconnect unsequenced. State 6 additionally marks the reserved byte with 2.
            if (connectionState >= 0 && connectionState != STATE_CONNECTED)
            {
                commandFlags = RudpCommandFlags::UNSEQUENCED;
                if (connectionState == STATE_FAILED)
                    reservedByte = 2;
            }
            break;
        case RudpCommandType::SENDRELIABLE:
            commandLength = mPayloadLength + HEADER_SIZE;
            // Data commands leave CONTROL_CHANNEL, which was set above for every type, and start
            // on channel 0.
            commandChannelID = 0;
            break;
        case RudpCommandType::SENDUNRELIABLE:
            commandLength = mPayloadLength + HEADER_SIZE_UNRELIABLE;
            commandFlags = RudpCommandFlags::UNRELIABLE;
            commandChannelID = 0;
            break;
        case RudpCommandType::SENDFRAGMENT:
            commandLength = mPayloadLength + HEADER_SIZE_FRAGMENT;
            commandChannelID = 0;
            break;
        default:
            break;
        }
    }

    // dst must have room for getSerializedSize() bytes; nothing is checked here. That size also
    // goes out as the length field, so commandLength does not affect what is written.
    int RudpCommand::serializeTo(unsigned char* dst) const
    {
        int size = getSerializedSize();
        dst[0] = commandType;
        dst[1] = commandChannelID;
        dst[2] = commandFlags;
        dst[3] = reservedByte;
        Wire::putU32(dst + 4, static_cast<std::uint32_t>(size));
        Wire::putU32(dst + 8, static_cast<std::uint32_t>(reliableSequenceNumber));
        if (commandType == RudpCommandType::SENDUNRELIABLE)
            Wire::putU32(dst + 12, static_cast<std::uint32_t>(unreliableSequenceNumber));
        else if (commandType == RudpCommandType::SENDFRAGMENT)
        {
            Wire::putU32(dst + 12, static_cast<std::uint32_t>(startSequenceNumber));
            Wire::putU32(dst + 16, static_cast<std::uint32_t>(fragmentCount));
            Wire::putU32(dst + 20, static_cast<std::uint32_t>(fragmentNumber));
            Wire::putU32(dst + 24, static_cast<std::uint32_t>(totalLength));
            Wire::putU32(dst + 28, static_cast<std::uint32_t>(fragmentOffset));
        }
        // A compact acknowledgement has no payload buffer, so its two words are written straight
        // from the fields, at the offsets where the reading constructor looks for them.
        if (mCompactAck)
        {
            Wire::putU32(dst + 12, static_cast<std::uint32_t>(ackReceivedReliableSequenceNumber));
            Wire::putU32(dst + 16, static_cast<std::uint32_t>(ackReceivedSentTime));
        }
        else if (mpPayload && mPayloadLength > 0)
            std::memcpy(dst + getHeaderSize(), mpPayload, static_cast<std::size_t>(mPayloadLength));
        return size;
    }

    // On success the caller owns *out and must release it with deallocateArray. If either pointer
    // is null, nothing is allocated or written.
    void RudpCommand::serialize(unsigned char** out, int* outSize) const
    {
        if (!out || !outSize)
            return;
        int size = getSerializedSize();
        unsigned char* buffer = allocateArray<unsigned char>(static_cast<std::size_t>(size));
        serializeTo(buffer);
        *out = buffer;
        *outSize = size;
    }

    RudpCommand RudpCommand::makeAck() const
    {
        // The same acknowledgement with its two words as a payload of its own.
        RudpCommand ack = makeCompactAck();
        ack.mCompactAck = false;
        unsigned char payload[8];
        Wire::putU32(payload, static_cast<std::uint32_t>(reliableSequenceNumber));
        Wire::putU32(payload + 4, static_cast<std::uint32_t>(sentTime));
        // Copies the eight bytes, so the local array may go out of scope.
        ack.setPayload(payload, 8);
        return ack;
    }

    // Built without allocating a payload. It echoes the number and send time of the command being
    // answered and goes back on the same channel. A later setPayload or adoptPayload on the result
    // ends the compact form.
    RudpCommand RudpCommand::makeCompactAck() const
    {
        RudpCommand ack;
        ack.commandType = RudpCommandType::ACK;
        ack.commandFlags = RudpCommandFlags::UNRELIABLE;
        ack.commandChannelID = commandChannelID;
        ack.reservedByte = DEFAULT_RESERVED_BYTE;
        ack.commandLength = ACK_SIZE;
        ack.ackReceivedReliableSequenceNumber = reliableSequenceNumber;
        ack.ackReceivedSentTime = sentTime;
        ack.mCompactAck = true;
        return ack;
    }

    // Heap version of makeAck, in the payload form; the caller owns the returned command.
    RudpCommand* RudpCommand::createAck() const
    {
        return allocate<RudpCommand>(makeAck());
    }

    Common::JString RudpCommand::toString(bool) const
    {
        return Common::JString(L"{}");
    }
} // namespace Quarnel::Tarvex::Internal
