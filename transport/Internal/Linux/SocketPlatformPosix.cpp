/*
 * Wraps the POSIX socket calls behind the functions of SocketPlatform and turns errno values into
 * its own Error values. Callers test the result of a call, fetch the code with lastError() before
 * another call can change errno, and pass it to classify(). acquire() and release() keep nothing
 * but a count of users.
 */
#include "transport/Internal/SocketPlatform.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace Quarnel::Tarvex::Internal::SocketPlatform
{
    namespace
    {
        std::atomic<unsigned int> gUsers{0};
    }

    bool acquire()
    {
        gUsers.fetch_add(1);
        return true;
    }

    void release()
    {
        unsigned int n = gUsers.load();
        // A failed exchange reloads n, so the loop retries with the current count. It stops at
        // zero, where an extra release() would otherwise wrap the unsigned count to its maximum.
        while (n && !gUsers.compare_exchange_weak(n, n - 1))
        {
        }
    }

    unsigned int users()
    {
        return gUsers.load();
    }

    Error classify(int e)
    {
        switch (e)
        {
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        // Compiled only where the two values differ, because duplicate case labels are an error.
        case EAGAIN:
#endif
        // A non-blocking connect reports this while still under way, so it counts as waiting and
        // not as failure.
        case EINPROGRESS:
            return Error::WOULD_BLOCK;
        case EMSGSIZE:
            return Error::MESSAGE_SIZE;
        case ENETDOWN:
            return Error::NETWORK_DOWN;
        case ENETUNREACH:
            return Error::NETWORK_UNREACHABLE;
        case ECONNRESET:
            return Error::CONNECTION_RESET;
        case ENOTCONN:
            return Error::NOT_CONNECTED;
        case ECONNREFUSED:
            return Error::CONNECTION_REFUSED;
        default:
            return Error::OTHER;
        }
    }

    int lastError()
    {
        return errno;
    }

    int open(int family, int type, int protocol)
    {
        return ::socket(family, type, protocol);
    }

    bool setNonBlocking(int fd)
    {
        int on = 1;
        return ::ioctl(fd, FIONBIO, &on) == 0;
    }

    void close(int fd)
    {
        ::close(fd);
    }

    long send(int fd, void const* data, std::size_t size)
    {
        // MSG_NOSIGNAL makes a write to a closed stream fail with EPIPE where SIGPIPE would
        // otherwise end the process.
        return ::send(fd, data, size, MSG_NOSIGNAL);
    }

    long recv(int fd, void* buffer, std::size_t size)
    {
        return ::recv(fd, buffer, size, 0);
    }

    long sendTo(int fd, void const* data, std::size_t size, sockaddr const* to, int toLength)
    {
        return ::sendto(fd, data, size, MSG_NOSIGNAL, to, static_cast<socklen_t>(toLength));
    }

    long recvFrom(int fd, void* buffer, std::size_t size, sockaddr* from, int* fromLength)
    {
        // fromLength goes in as the capacity of from and comes back as the address length, so it
        // must be set again before each call.
        socklen_t length = static_cast<socklen_t>(*fromLength);
        long const n = ::recvfrom(fd, buffer, size, 0, from, &length);
        *fromLength = static_cast<int>(length);
        return n;
    }

    long recvDatagram(int fd, void* buffer, std::size_t size)
    {
        return ::recv(fd, buffer, size, 0);
    }

    // Returns 1 while the connect is undecided, 0 once connected, else the error code. Reading
    // SO_ERROR also clears it, so the caller must keep the result.
    int connectOutcome(int fd)
    {
        // poll rather than select: select cannot take descriptors beyond FD_SETSIZE.
        pollfd check{fd, POLLIN | POLLOUT, 0};
        if (::poll(&check, 1, 0) <= 0 || !(check.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)))
            return 1;
        // The socket's own error tells a refused or failed connect apart from a server that
        // answered and perhaps closed at once (that one is a connection, its close is read later).
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        return error;
    }
} // namespace Quarnel::Tarvex::Internal::SocketPlatform
