#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/WebSocket/WebSocketBuffer.h"
#include "transport/WebSocket/WebSocketMessage.h"

namespace Quarnel::Tarvex::Internal
{
    namespace WebSocketOpcode
    {
        enum : int
        {
            CONTINUATION = 0x0,
            TEXT = 0x1,
            BINARY = 0x2,
            CLOSE = 0x8,
            PING = 0x9,
            PONG = 0xA
        };
    }

    namespace WebSocketCloseCode
    {
        enum : int
        {
            NORMAL = 1000,
            GOING_AWAY = 1001,
            PROTOCOL_ERROR = 1002,
            NO_STATUS = 1005, // never on the wire: the close frame had no code
            ABNORMAL = 1006,  // never on the wire: the connection ended without a close frame
            INVALID_DATA = 1007,
            MESSAGE_TOO_BIG = 1009
        };
    }

    // True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
    // U+10FFFF).
    bool webSocketIsValidUtf8(unsigned char const* data, std::size_t size);

    // A code a close frame may carry.
    bool webSocketIsValidCloseCode(int code);

    // Bytes of the header of a masked client frame with this payload size.
    std::size_t webSocketClientHeaderSize(std::size_t payloadSize);

    // Appends one final, masked client frame. False when the memory could not be had.
    bool webSocketAppendClientFrame(WebSocketBuffer& out, int opcode, unsigned char const* payload, std::size_t size,
                                    unsigned char const maskKey[4]);

    // What the reader finds in the server's byte stream.
    class WebSocketFrameSink
    {
    public:
        virtual ~WebSocketFrameSink() = default;
        // A complete data message (fragments joined); text messages are valid UTF-8.
        virtual void onMessage(bool text, WebSocketMessagePointer const& message) = 0;
        virtual void onPing(unsigned char const* payload, std::size_t size) = 0;
        virtual void onPong(unsigned char const* payload, std::size_t size) = 0;
        // code is NO_STATUS when the frame carried none; reason is UTF-8, not NUL-terminated.
        virtual void onClose(int code, char const* reason, std::size_t reasonSize) = 0;
    };

    // Parses the frames a server sends, in pieces of any size. A violation of the protocol
    // (masked or reserved bits, unknown opcode, bad fragmentation, bad control frame, bad UTF-8,
    // a message above the size cap) stops the reader: feed() returns false and getCloseCode()
    // and getError() say what to tell the server. A declared length above the cap is refused
    // before anything is allocated. After a close frame the rest of the input is ignored.
    class WebSocketFrameReader
    {
    public:
        static constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 16u * 1024u * 1024u;

        explicit WebSocketFrameReader(std::size_t maxMessageSize = DEFAULT_MAX_MESSAGE_SIZE);
        ~WebSocketFrameReader();
        WebSocketFrameReader(WebSocketFrameReader const&) = delete;
        WebSocketFrameReader& operator=(WebSocketFrameReader const&) = delete;

        bool feed(unsigned char const* data, std::size_t size, WebSocketFrameSink& sink);

        bool getFailed() const { return mError != nullptr; }
        bool getClosed() const { return mClosed; }
        int getCloseCode() const { return mCloseCode; }
        char const* getError() const { return mError ? mError : ""; }
        std::size_t getMaxMessageSize() const { return mMaxMessageSize; }

    private:
        bool fail(int code, char const* error);
        bool headerComplete();
        bool appendPayload(unsigned char const* data, std::size_t size);
        bool endFrame(WebSocketFrameSink& sink);
        void dropMessage();

        std::size_t mMaxMessageSize;
        // frame being read
        unsigned char mHeader[14] = {};
        std::size_t mHeaderHave = 0;
        bool mInPayload = false;
        bool mFin = false;
        int mOpcode = 0;
        std::uint64_t mLength = 0;
        std::uint64_t mHave = 0;
        unsigned char mControl[125] = {};
        // data message being joined
        bool mInMessage = false;
        bool mText = false;
        unsigned char* mpMessage = nullptr; // count-prefixed, its count is the capacity
        std::size_t mMessageSize = 0;

        bool mClosed = false;
        int mCloseCode = 0;
        char const* mError = nullptr;
    };
} // namespace Quarnel::Tarvex::Internal
