#pragma once

#include "common/Helpers/WireBytes.h"

#include <cstdint>

#include "common/JString.h"

namespace Quarnel::Tarvex::Internal
{
    class RudpPeer;

    // Command types of the reliable-UDP protocol.
    namespace RudpCommandType
    {
        enum : unsigned char
        {
            ACK = 1,
            CONNECT = 2,
            VERIFYCONNECT = 3,
            DISCONNECT = 4,
            PING = 5,
            SENDRELIABLE = 6,
            SENDUNRELIABLE = 7,
            SENDFRAGMENT = 8,
            SENDUNRELIABLE_UNSEQUENCED = 11,
            SERVERTIME = 12
        };
    }

    // Command flags on the wire.
    namespace RudpCommandFlags
    {
        enum : unsigned char
        {
            UNRELIABLE = 0,
            RELIABLE = 1,
            UNSEQUENCED = 2 // a disconnect sent outside the connected state
        };
    }

    // One command of a reliable-UDP datagram: wire form, reader, writer and the bookkeeping
    // the peer needs to resend and acknowledge it. A plain value; copies own their payload.
    class RudpCommand
    {
    public:
        static constexpr unsigned char CONTROL_CHANNEL = 255;
        static constexpr int HEADER_SIZE = 12;
        static constexpr int HEADER_SIZE_UNRELIABLE = 16;
        static constexpr int HEADER_SIZE_FRAGMENT = 32;
        static constexpr int ACK_SIZE = 20;
        static constexpr int CONNECT_SIZE = 44;
        static constexpr int CONNECT_BLOCK_SIZE = 32;
        static constexpr unsigned char DEFAULT_RESERVED_BYTE = 4;

        RudpCommand();
        RudpCommand(RudpPeer* peer, unsigned char commandType, unsigned char const* payload, int payloadLength);
        RudpCommand(RudpPeer* peer, unsigned char commandType, unsigned char const* payload, int payloadLength,
                    unsigned char channel);
        // Reader: parses one command at data (size bytes left in the datagram). *commandLength gets
        // the length consumed, 0 when the bytes hold no valid command.
        RudpCommand(unsigned char const* data, int size, int* commandLength, int sentTime);
        RudpCommand(RudpCommand const& other);
        // Moves and destruction run for every command queued, sent and acknowledged: kept inline,
        // and a command without a payload (moved from, or an acknowledgement) frees nothing.
        RudpCommand(RudpCommand&& other) noexcept
        {
            copyFields(other);
            mpPayload = other.mpPayload;
            mPayloadLength = other.mPayloadLength;
            other.mpPayload = nullptr;
            other.mPayloadLength = 0;
        }
        ~RudpCommand()
        {
            if (mpPayload)
                freePayload();
        }

        RudpCommand& operator=(RudpCommand const& other);
        RudpCommand& operator=(RudpCommand&& other) noexcept
        {
            if (this == &other)
                return *this;
            if (mpPayload)
                freePayload();
            // The plain fields are copied (the source keeps them), the payload changes hands.
            copyFields(other);
            mpPayload = other.mpPayload;
            mPayloadLength = other.mPayloadLength;
            other.mpPayload = nullptr;
            other.mPayloadLength = 0;
            return *this;
        }

        void init();
        void init(RudpPeer* peer, unsigned char commandType, unsigned char const* payload, int payloadLength);
        // The same without a peer object: the values init reads from a peer, given directly.
        // connectionState < 0 means "no peer".
        void init(unsigned char commandType, unsigned char const* payload, int payloadLength,
                  unsigned char userChannelCount, int connectionState);

        // Writes the wire form into a new count-prefixed array that the caller frees with
        // MemoryManagement::deallocateArray. Does nothing when a pointer is null.
        void serialize(unsigned char** out, int* outSize) const;
        // Writes the wire form at dst, which must hold getSerializedSize() bytes; returns that size.
        int serializeTo(unsigned char* dst) const;
        // Asked for every command packed into a datagram: inline.
        int getSerializedSize() const
        {
            if (mCompactAck)
                return ACK_SIZE;
            return getHeaderSize() + (mpPayload ? mPayloadLength : 0);
        }
        int getHeaderSize() const
        {
            if (commandType == RudpCommandType::SENDFRAGMENT)
                return HEADER_SIZE_FRAGMENT;
            if (commandType == RudpCommandType::SENDUNRELIABLE)
                return HEADER_SIZE_UNRELIABLE;
            return HEADER_SIZE;
        }

        RudpCommand* createAck() const;
        RudpCommand makeAck() const;
        // The same acknowledgement on the wire, its two payload words kept in the ack fields
        // instead of an allocated payload: the peer queues one for every reliable command.
        RudpCommand makeCompactAck() const;

        Common::JString toString(bool withTypes = false) const;

        static int getMTUSize() { return 1200; }

        // Sets a new copy of the bytes as payload (or none for a null pointer / length <= 0).
        void setPayload(unsigned char const* payload, int payloadLength);
        // Takes over a count-prefixed array (from allocateArray) of payloadLength bytes as payload,
        // without copying; the command frees it. A null array or length <= 0 frees it at once.
        void adoptPayload(unsigned char* payload, int payloadLength);
        // Hands the payload array to the caller (who frees it) and leaves the command without one.
        unsigned char* takePayload();
        unsigned char const* getPayload() const { return mpPayload; }
        int getPayloadLength() const { return mPayloadLength; }

        unsigned char commandFlags = 0;
        unsigned char commandType = 0;
        int commandLength = 0;
        unsigned char commandChannelID = 0;
        int startSequenceNumber = 0;
        int fragmentCount = 0;
        int fragmentNumber = 0;
        int totalLength = 0;
        int fragmentOffset = 0;
        int fragmentsRemaining = 0;
        int reliableSequenceNumber = 0;
        int unreliableSequenceNumber = 0;
        unsigned char reservedByte = DEFAULT_RESERVED_BYTE;
        int sentTime = 0;
        int originalSentTime = 0;
        unsigned char sentCount = 0;
        int roundTripTimeout = 0;
        int ackReceivedReliableSequenceNumber = 0;
        int ackReceivedSentTime = 0;

    private:
        void freePayload();
        void copyFrom(RudpCommand const& other);
        // Every field but the payload.
        void copyFields(RudpCommand const& other)
        {
            commandFlags = other.commandFlags;
            commandType = other.commandType;
            commandLength = other.commandLength;
            commandChannelID = other.commandChannelID;
            startSequenceNumber = other.startSequenceNumber;
            fragmentCount = other.fragmentCount;
            fragmentNumber = other.fragmentNumber;
            totalLength = other.totalLength;
            fragmentOffset = other.fragmentOffset;
            fragmentsRemaining = other.fragmentsRemaining;
            reliableSequenceNumber = other.reliableSequenceNumber;
            unreliableSequenceNumber = other.unreliableSequenceNumber;
            reservedByte = other.reservedByte;
            sentTime = other.sentTime;
            originalSentTime = other.originalSentTime;
            sentCount = other.sentCount;
            roundTripTimeout = other.roundTripTimeout;
            ackReceivedReliableSequenceNumber = other.ackReceivedReliableSequenceNumber;
            ackReceivedSentTime = other.ackReceivedSentTime;
            mCompactAck = other.mCompactAck;
        }

        unsigned char* mpPayload = nullptr;
        int mPayloadLength = 0;
        // An acknowledgement whose payload words are ackReceivedReliableSequenceNumber and
        // ackReceivedSentTime (makeCompactAck).
        bool mCompactAck = false;
    };

    // Big-endian helpers of the wire formats (common/Helpers/WireBytes.h).
    namespace Wire
    {
        using Common::Helpers::WireBytes::getI32;
        using Common::Helpers::WireBytes::getU16;
        using Common::Helpers::WireBytes::getU32;
        using Common::Helpers::WireBytes::putU16;
        using Common::Helpers::WireBytes::putU32;
    } // namespace Wire
} // namespace Quarnel::Tarvex::Internal
