/*
 * Opens IPv4 sockets on the loopback address and reports the port each one got; a descriptor is
 * handed out only once every required step has succeeded.
 */
#include "roomservice/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestro::RoomService
{
    int openLoopback(int type, LoopbackOptions const& options, std::uint16_t& boundPort)
    {
        int fd = ::socket(AF_INET, type, 0);
        if (fd < 0)
            return -1;
        if (options.reuseAddress)
        {
            int const one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (options.receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(options.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters: getsockname overwrites `a` with the address in use, which is how the
        // port the system picked for port 0 becomes known.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        {
            ::close(fd);
            // `boundPort` keeps its old value on failure.
            return -1;
        }
        setNonBlocking(fd);
        boundPort = ntohs(a.sin_port);
        return fd;
    }

    // The current flags are read first so that adding O_NONBLOCK leaves the others set.
    void setNonBlocking(int fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
} // namespace Kestro::RoomService
