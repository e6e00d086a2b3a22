#pragma once

#include <atomic>

#include "common/Containers/JVector.h"
#include "transport/Internal/SocketConnect.h"

namespace Quarnel::Tarvex::Internal
{
    // Send queue of the TCP transport: one run of bytes, of which a send may take any prefix.
    class TSendBuffer : public SocketSendBuffer
    {
    public:
        TSendBuffer() : mBytes(0, 1) {}
        ~TSendBuffer() override = default;

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
        SocketSendBuffer* copy() const override;
        unsigned int getSize() const override { return mBytes.getSize(); }
        unsigned char const* getCArray() const override;
        void addElements(unsigned char const* data, unsigned int count) override;
        // Drops the first count bytes and keeps the rest in order.
        void removeElements(unsigned int count) override;
        void clean() override { mBytes.removeAllElements(); }

    private:
        Common::JVector<unsigned char> mBytes;
    };

    // The TCP transport: a stream socket whose byte stream is cut back into frames (delivered as
    // their message, without the 7 header bytes) and 9-byte ping replies.
    class TConnect : public SocketConnect
    {
    public:
        static constexpr unsigned int HEADER_SIZE = 7;
        static constexpr unsigned int PING_REPLY_SIZE = 9;
        static constexpr unsigned char FRAME_MARKER = 0xFB;
        static constexpr unsigned char PING_MARKER = 0xF0;
        // Frames announcing more than this are a protocol error rather than an allocation.
        static constexpr unsigned int DEFAULT_MAX_FRAME_LENGTH = 16u << 20;

        TConnect(TarvexConnectListener& listener, VersionInfo const& version, bool flag);
        ~TConnect() override;

        int recvBuffer(Common::Helpers::SharedPointer<unsigned char[]>& out, int* outSize) override;
        using SocketConnect::recvBuffer;
        int getSocket() override;
        unsigned short getDefaultPort() override { return 4530; }
        bool checkConnection() override;
        int stopConnection(bool clearSendQueue) override;

        // Largest frame length accepted, header included (at least the header size).
        void setMaxFrameLength(unsigned int length) { mMaxFrameLength = length < HEADER_SIZE ? HEADER_SIZE : length; }
        unsigned int getMaxFrameLength() const { return mMaxFrameLength; }
        // The limit transports made from now on start with (process-wide).
        static void setDefaultMaxFrameLength(unsigned int length)
        {
            mDefaultMaxFrameLength.store(length < HEADER_SIZE ? HEADER_SIZE : length);
        }
        static unsigned int getDefaultMaxFrameLength() { return mDefaultMaxFrameLength.load(); }

        // Reads through read(buffer, wanted, &got) instead of the socket; for the de-framer's tests
        // and fuzzing. The function returns a TransportResult like SocketConnect::recvBuffer.
        using Reader = int (*)(void* context, unsigned char* buffer, int wanted, int* got);
        void setReaderForTests(Reader reader, void* context)
        {
            mReader = reader;
            mReaderContext = context;
        }

    private:
        int read(unsigned char* buffer, int wanted, int* got);
        int readBody(Common::Helpers::SharedPointer<unsigned char[]>& out, int* outSize);
        void resetReceiveState();

        unsigned int mReceivedCount = 0;
        unsigned int mBodyLength = 0;
        Common::Helpers::SharedPointer<unsigned char[]> mReceiveBuffer;
        unsigned int mMaxFrameLength = mDefaultMaxFrameLength.load();
        Reader mReader = nullptr;
        void* mReaderContext = nullptr;

        static std::atomic<unsigned int> mDefaultMaxFrameLength;
    };
} // namespace Quarnel::Tarvex::Internal
