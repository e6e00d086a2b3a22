#pragma once

#include "common/Containers/JVector.h"
#include "transport/Internal/SocketConnect.h"

namespace Quarnel::Tarvex::Internal
{
    // Send queue of the UDP transport: whole datagrams, never split or merged.
    class RudpSendBuffer : public SocketSendBuffer
    {
    public:
        RudpSendBuffer() : mDatagrams(0, 1) {}
        ~RudpSendBuffer() override = default;

        SocketSendBuffer* copy() const override;
        unsigned int getSize() const override;
        unsigned char const* getCArray() const override;
        void addElements(unsigned char const* data, unsigned int count) override;
        // Drops the first datagram whole, whatever count is.
        void removeElements(unsigned int count) override;
        void clean() override;

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        Common::JVector<Common::JVector<unsigned char>> mDatagrams;
    };

    // The UDP transport: a connected datagram socket, one datagram of at most 1200 bytes per receive.
    class RudpConnect : public SocketConnect
    {
    public:
        RudpConnect(TarvexConnectListener& listener, VersionInfo const& version, bool flag);
        ~RudpConnect() override;

        int recvBuffer(Common::Helpers::SharedPointer<unsigned char[]>& out, int* outSize) override;
        using SocketConnect::recvBuffer;
        int stopConnection(bool clearSendQueue) override;
        int getSocket() override;
        unsigned short getDefaultPort() override { return 5055; }
        bool checkConnection() override { return true; }

        // Datagrams fetched by one receive system call at most.
        static constexpr int RECEIVE_BATCH = 16;

    protected:
        // Reads the waiting datagrams in batches into storage kept for the transport's life, so a
        // datagram costs neither an allocation nor a system call of its own, and a batch that
        // did not fill up shows the socket drained without asking it once more.
        int receiveNext(unsigned char*& data, int* outSize) override;

    private:
        int fetchBatch();

        // The receive call's message headers, pointing into mBatchStorage: set up once, since the
        // system call only writes their lengths and flags back.
        struct BatchHeaders;
        unsigned char* mBatchStorage = nullptr; // RECEIVE_BATCH datagrams of the MTU
        BatchHeaders* mpBatchHeaders = nullptr;
        int mBatchLengths[RECEIVE_BATCH] = {};
        int mBatchCount = 0;
        int mBatchNext = 0;
        bool mBatchDrained = false; // the last batch emptied the socket
    };
} // namespace Quarnel::Tarvex::Internal
