#pragma once

#include "common/Containers/JVector.h"
#include "common/JString.h"
#include "common/Logger.h"

#include "transport/Internal/SocketPlatform.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // Sets a descriptor non-blocking; returns the ioctl result.
    int ioctlSetNBIO(int socket);

    // Non-blocking IPv4 UDP socket of a Puncher, bound to the interface that routes to the
    // STUN server, on an ephemeral port.
    class SocketImplementation
    {
    public:
        explicit SocketImplementation(Common::Logger const& logger);
        virtual ~SocketImplementation();
        SocketImplementation(SocketImplementation const&) = delete;
        SocketImplementation& operator=(SocketImplementation const&) = delete;

        virtual bool create();
        virtual bool getIsValid() const;
        // Interface address and bound port; null until create has found them.
        virtual sockaddr_in const* getLocalAddr() const;
        virtual bool send(sockaddr_in const& destination, Common::JVector<unsigned char> const& datagram);
        // Empty when nothing is waiting or on error.
        virtual Common::JVector<unsigned char> recv(sockaddr_in& source);

        static Common::JString addrToStr(sockaddr_in const& address);

    private:
        int mSocket;
        bool mSocketLibrary = false; // held since create() (SocketPlatform::acquire)
        sockaddr_in* mpLocalAddr;
        Common::Logger const& mLogger;
        // one MTU (RudpCommand::getMTUSize()): the largest datagram the punch socket receives
        unsigned char* mpReceiveBuffer;
    };
} // namespace Quarnel::Tarvex::Internal::Punchthrough
