#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/Base.h"
#include "common/Helpers/SharedPointer.h"
#include "common/UTF8String.h"
#include "transport/Internal/SocketPlatform.h"
#include "transport/Internal/TarvexConnect.h"

namespace Quarnel::Tarvex::Internal
{
    class VersionInfo;

    namespace TransportSendState
    {
        enum : int
        {
            IDLE = 0,
            PENDING = 1, // bytes wait in the send queue
            SENT = 2,    // a package went out whole; onSendCommands(0) is due
            FAILED = 3
        };
    }

    // What the socket did not take yet.
    class SocketSendBuffer : public Common::Base
    {
    public:
        ~SocketSendBuffer() override = default;
        virtual SocketSendBuffer* copy() const = 0;
        // Bytes the next send should take, and where they are (null when none).
        virtual unsigned int getSize() const = 0;
        virtual unsigned char const* getCArray() const = 0;
        virtual void addElements(unsigned char const* data, unsigned int count) = 0;
        virtual void removeElements(unsigned int count) = 0;
        virtual void clean() = 0;
    };

    // The BSD-socket body shared by the UDP and TCP transports: address parsing, name resolution
    // on a thread of its own, non-blocking connect, a send queue and a receive pump.
    class SocketConnect : public TarvexConnect
    {
    public:
        SocketConnect(TarvexConnectListener& listener, VersionInfo const& version,
                      Common::Helpers::SharedPointer<SocketSendBuffer> sendQueue, bool flag);
        ~SocketConnect() override;

        void service() override;
        int stopConnection(bool clearSendQueue) override;
        int sendPackage(unsigned char const* data, int size) override;
        bool getHasPendingSends() override;
        int getBytesOut() const override { return mBytesOut; }
        int getBytesIn() const override { return mBytesIn; }
        bool getUsingIPv6() const override { return mIPv6; }
        bool startConnection(Common::JString const& address, Common::JString const& appID,
                             Common::JString const& path) override;
        using TarvexConnect::startConnection;

        // Fetches the next received unit into out; returns a TransportResult.
        virtual int recvBuffer(Common::Helpers::SharedPointer<unsigned char[]>& out, int* outSize) = 0;
        // One non-blocking send; on return size holds the bytes not taken.
        virtual int sendBuffer(char const* data, int& size);
        virtual int getSocket() = 0;
        virtual unsigned short getDefaultPort() = 0;
        virtual bool checkConnection() = 0;

        static int initialize();
        static void deinitialize();
        static unsigned int getInstanceCount() { return mInstanceCount.load(); }

        bool connect();
        // Splits an address into host and port (0 when the port is missing digits or out of range).
        void convertAddressToHostnameAndPort(Common::JString const& address);
        static void splitAddress(Common::JString const& address, unsigned short defaultPort, Common::JString& host,
                                 unsigned short& port);
        static void getAddrInfo(void* request);
        // Test hook: the name lookup the resolver thread runs (getaddrinfo by default; nullptr
        // restores it). Its result is released with freeaddrinfo.
        using Resolver = int (*)(char const* host, char const* service, addrinfo const* hints, addrinfo** result);
        static void setResolverForTests(Resolver resolver);
        int getRecvAvailableBytes() { return -1; }
        // One recv into buffer.
        int recvBuffer(unsigned char* buffer, int size, int* outSize);

        int getLastError() const { return mLastError.load(std::memory_order_acquire); }
        Common::UTF8String const& getHost() const { return mHost; }
        unsigned short getPort() const { return mPort; }

    protected:
        friend struct SocketConnectResolver;
        // The receive loop's step: the next received unit in data (owned by the transport, valid
        // until the next call) and its size; returns a TransportResult like recvBuffer. This body
        // goes through recvBuffer; a transport may read into storage of its own instead.
        virtual int receiveNext(unsigned char*& data, int* outSize);
        void setLastError(int error) { mLastError.store(error, std::memory_order_release); }
        // A failed receive call's errno as a TransportResult (last error set to match).
        int receiveFailure(int error);
        void closeSocket();

        // The unit receiveNext handed out last.
        Common::Helpers::SharedPointer<unsigned char[]> mReceived;
        std::atomic<int> mLastError{0};
        int mSocket = -1;
        int mSendState = TransportSendState::IDLE;
        Common::Helpers::SharedPointer<SocketSendBuffer> mSendQueue;
        int mBytesOut = 0;
        int mBytesIn = 0;
        sockaddr_storage mResolvedAddress{};
        bool mIPv6 = false;
        Common::UTF8String mHost;
        unsigned short mPort = 0;

        // Each startConnection is one attempt; a resolver of an older attempt publishes nothing.
        std::mutex mResolveMutex;
        unsigned int mGeneration = 0;

        static std::atomic<unsigned int> mInstanceCount;
        // This transport's hold on the system socket library (SocketPlatform::acquire).
        bool mSocketLibrary = false;
    };
} // namespace Quarnel::Tarvex::Internal
