/*
 * Owns the one UDP socket used for punching and the local address it is bound to. create() first
 * learns the outgoing interface through a temporary connected socket, then binds a fresh socket to
 * that interface on a port the system picks. After that send() and recv() move single datagrams
 * without blocking, with recv() reusing one buffer of MTU size. Addresses and ports stay in
 * network order throughout and are converted only for log lines.
 */
#include "transport/Internal/Punchthrough/SocketImplementation.h"

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Punchthrough/StunServers.h"
#include "transport/Internal/RudpCommand.h"


namespace Quarnel::Tarvex::Internal::Punchthrough
{
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;
    using Common::DebugLevel::INFO;
    namespace MM = Common::MemoryManagement;

    // Turns the platform helper's bool into the 0 or -1 convention of the socket calls.
    int ioctlSetNBIO(int socket)
    {
        return SocketPlatform::setNonBlocking(socket) ? 0 : -1;
    }

    // No socket is opened here, so send() returns false and recv() returns an empty vector until
    // create() has opened one.
    SocketImplementation::SocketImplementation(Common::Logger const& logger)
        : mSocket(-1), mpLocalAddr(nullptr), mLogger(logger),
          mpReceiveBuffer(MM::allocateArray<unsigned char>(static_cast<std::size_t>(RudpCommand::getMTUSize())))
    {
    }

    SocketImplementation::~SocketImplementation()
    {
        // The socket is closed before the library is released, since it depends on it.
        if (mSocket != -1)
            SocketPlatform::close(mSocket);
        // Released only if create() acquired it, which keeps the two calls paired.
        if (mSocketLibrary)
            SocketPlatform::release();
        MM::deallocate(mpLocalAddr);
        MM::deallocateArray(mpReceiveBuffer);
    }

    bool SocketImplementation::create()
    {
        // A repeated create() starts over, so the socket from the previous call is closed first.
        if (mSocket != -1)
            SocketPlatform::close(mSocket);
        // The socket library is held from here to the destructor (a create that fails still holds it).
        if (!mSocketLibrary)
        {
            mSocketLibrary = SocketPlatform::acquire();
            if (!mSocketLibrary)
            {
                QL_LOG(mLogger, ERRORS, L"WSAStartup failed with error: %d\n", SocketPlatform::lastError());
                return false;
            }
        }
        mSocket = SocketPlatform::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (mSocket == -1)
        {
            QL_LOG(mLogger, ERRORS, L"failed with error: %ld\n", static_cast<long>(SocketPlatform::lastError()));
            return false;
        }
        // Non-blocking mode lets recv() return at once when nothing is waiting.
        ioctlSetNBIO(mSocket);
        QL_LOG(mLogger, INFO, L"Created");

        // A connected UDP socket sends nothing, but the system picks the interface that routes
        // to the STUN server, which is the address the peers should try first.
        const sockaddr_in stun = StunServers::getAddress();
        if (connect(mSocket, reinterpret_cast<sockaddr const*>(&stun), sizeof(stun)) == -1)
        {
            QL_LOG(mLogger, ERRORS, L"Error %d while attempting to connect for getting the local IP",
                   SocketPlatform::lastError());
            return false;
        }
        // The allocation is kept across repeated calls, so a pointer from getLocalAddr() stays
        // valid, though its contents change.
        if (!mpLocalAddr)
            mpLocalAddr = MM::allocate<sockaddr_in>();
        *mpLocalAddr = sockaddr_in{};
        socklen_t len = sizeof(*mpLocalAddr);
        if (getsockname(mSocket, reinterpret_cast<sockaddr*>(mpLocalAddr), &len) == -1)
        {
            QL_LOG(mLogger, ERRORS, L"Error %d while attempting to get the local IP", SocketPlatform::lastError());
            return false;
        }

        // The first socket is connected to the STUN server and would accept datagrams from there
        // alone. An unconnected one takes its place so that it can exchange data with any peer.
        SocketPlatform::close(mSocket);
        mSocket = SocketPlatform::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (mSocket != -1)
            ioctlSetNBIO(mSocket);

        // Port 0 asks the system for a free port. The IP address found above is kept, so the
        // socket is bound to that interface.
        mpLocalAddr->sin_port = 0;
        if (bind(mSocket, reinterpret_cast<sockaddr const*>(mpLocalAddr), sizeof(*mpLocalAddr)) == -1)
        {
            QL_LOG(mLogger, ERRORS, L"Error %d while attempting to bind", SocketPlatform::lastError());
            return false;
        }
        // Reads the address back because the port is chosen during bind. The length is set again
        // since getsockname() writes to it.
        len = sizeof(*mpLocalAddr);
        if (getsockname(mSocket, reinterpret_cast<sockaddr*>(mpLocalAddr), &len) == -1)
        {
            QL_LOG(mLogger, ERRORS, L"Error %d while attempting to get the local port", SocketPlatform::lastError());
            return false;
        }
        QL_LOG(mLogger, INFO, L"Status binding: %d %ls:%hu", 0, addrToStr(*mpLocalAddr).cstr(),
               static_cast<unsigned short>(ntohs(mpLocalAddr->sin_port)));
        QL_LOG(mLogger, INFO, L"Bound");
        return true;
    }

    bool SocketImplementation::getIsValid() const
    {
        // Says that a socket is open, not that it is bound; whether binding worked is told by the
        // result of create().
        return mSocket != -1;
    }

    sockaddr_in const* SocketImplementation::getLocalAddr() const
    {
        // Null until create() has got past its connect step. The object keeps ownership, and the
        // port is in network order.
        return mpLocalAddr;
    }

    bool SocketImplementation::send(sockaddr_in const& destination, Common::JVector<unsigned char> const& datagram)
    {
        const unsigned int size = datagram.getSize();
        // Logged before the checks below, so a datagram that is then refused also appears in the
        // log.
        QL_LOG(mLogger, ALL, L">>>> SendTo: %ls:%hu %d bytes", addrToStr(destination).cstr(),
               static_cast<unsigned short>(ntohs(destination.sin_port)), static_cast<int>(size));
        // An empty datagram is refused, not sent as a zero-length packet.
        if (!size || mSocket == -1)
            return false;
        long const sent = SocketPlatform::sendTo(mSocket, datagram.getCArray(), size,
                                                 reinterpret_cast<sockaddr const*>(&destination), sizeof(destination));
        if (sent == -1)
        {
            QL_LOG(mLogger, ERRORS, L"status == -1 Last Error == %d", SocketPlatform::lastError());
            return false;
        }
        // True means the system took the datagram, not that it arrived; UDP gives no such report.
        return sent != 0;
    }

    // Takes at most one datagram per call, so a caller that wants to empty the queue repeats until
    // the result is empty.
    Common::JVector<unsigned char> SocketImplementation::recv(sockaddr_in& source)
    {
        if (mSocket == -1)
            return Common::JVector<unsigned char>();
        // Passed in as the room available in source; the receive call may overwrite it.
        int len = sizeof(source);
        long const got = SocketPlatform::recvFrom(mSocket, mpReceiveBuffer,
                                                  static_cast<std::size_t>(RudpCommand::getMTUSize()),
                                                  reinterpret_cast<sockaddr*>(&source), &len);
        // Nothing waiting, an error and a zero-length datagram all give the same empty vector, so
        // callers cannot tell them apart.
        if (got <= 0)
            return Common::JVector<unsigned char>();
        QL_LOG(mLogger, ALL, L">>>> RecvFrom %ls:%hu %d bytes", addrToStr(source).cstr(),
               static_cast<unsigned short>(ntohs(source.sin_port)), static_cast<int>(got));
        return Common::JVector<unsigned char>(mpReceiveBuffer, static_cast<unsigned int>(got), 0, 1);
    }

    Common::JString SocketImplementation::addrToStr(sockaddr_in const& address)
    {
        // The longest dotted IPv4 text has 15 characters (four groups of three digits and three
        // dots), plus the terminator.
        char text[16] = {};
        // A failed conversion yields empty text, which is enough for the log lines.
        if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)))
            text[0] = '\0';
        return Common::JString(text);
    }
} // namespace Quarnel::Tarvex::Internal::Punchthrough
