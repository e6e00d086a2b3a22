/*
 * Puts the Winsock calls behind int descriptors and -1 results, so that the transports need no
 * SOCKET handles. acquire() and release() count users and keep Winsock started while the count is
 * above 0; the socket calls need it started. After a failed call lastError() fetches the code and
 * classify() turns it into one of the Error values. The two datagram receives retry after a
 * connection reset, while the stream receive reports it.
 */
#include "transport/Internal/SocketPlatform.h"

#include <mstcpip.h>

#ifndef SIO_UDP_CONNRESET
// _WSAIOW(IOC_VENDOR, 12): not every SDK's headers name it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include <atomic>
#include <mutex>

namespace Quarnel::Tarvex::Internal::SocketPlatform
{
    namespace
    {
        std::mutex gMutex; // the 0 <-> 1 transitions of the count
        std::atomic<unsigned int> gUsers{0};

        SOCKET handle(int fd)
        {
            // Goes through unsigned so that a set top bit is not sign-extended on 64-bit Windows:
            // 0x80000004 must not become 0xFFFFFFFF80000004.
            return static_cast<SOCKET>(static_cast<unsigned int>(fd));
        }
    } // namespace

    // Only the first user starts Winsock. A failure leaves the count at 0, so the next call tries
    // again.
    bool acquire()
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gUsers.load() == 0)
        {
            WSADATA data{};
            if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
                return false;
            // WSAStartup can succeed with a lower version than asked for. That success still has
            // to be balanced by WSACleanup.
            if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)
            {
                WSACleanup();
                return false;
            }
        }
        gUsers.fetch_add(1);
        return true;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // A surplus release is ignored; otherwise the unsigned count would wrap below 0.
        if (gUsers.load() == 0)
            return;
        if (gUsers.fetch_sub(1) == 1)
            WSACleanup();
    }

    unsigned int users()
    {
        return gUsers.load();
    }

    // The one table of Winsock codes the transports tell apart.
    Error classify(int e)
    {
        struct Entry
        {
            int code;
            Error meaning;
        };
        static constexpr Entry table[] = {
            {WSAEWOULDBLOCK, Error::WOULD_BLOCK},    {WSAEINPROGRESS, Error::WOULD_BLOCK},
            {WSAEALREADY, Error::WOULD_BLOCK},       {WSAEMSGSIZE, Error::MESSAGE_SIZE},
            {WSAENETDOWN, Error::NETWORK_DOWN},      {WSAENETUNREACH, Error::NETWORK_UNREACHABLE},
            {WSAEHOSTUNREACH, Error::NETWORK_UNREACHABLE}, {WSAECONNRESET, Error::CONNECTION_RESET},
            {WSAECONNABORTED, Error::CONNECTION_RESET}, {WSAENOTCONN, Error::NOT_CONNECTED},
            {WSAECONNREFUSED, Error::CONNECTION_REFUSED},
        };
        for (Entry const& entry : table)
            if (entry.code == e)
                return entry.meaning;
        // Codes outside the table are not told apart by the transports.
        return Error::OTHER;
    }

    // Winsock keeps this code per thread and later calls may overwrite it, so read it right after
    // the failure.
    int lastError()
    {
        return WSAGetLastError();
    }

    int open(int family, int type, int protocol)
    {
        SOCKET const s = ::socket(family, type, protocol);
        if (s == INVALID_SOCKET)
            return -1;
        if (type == SOCK_DGRAM)
        {
            // An ICMP answer to an earlier datagram must not fail later receives.
            BOOL off = FALSE;
            DWORD returned = 0;
            // The result is not checked: if the option does not take, recvFrom() and
            // recvDatagram() still skip such resets.
            WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &returned, nullptr, nullptr);
        }
        // Windows socket handles fit in 32 bits, so handle() can restore the value from the int.
        return static_cast<int>(s);
    }

    bool setNonBlocking(int fd)
    {
        u_long on = 1;
        return ioctlsocket(handle(fd), FIONBIO, &on) == 0;
    }

    void close(int fd)
    {
        closesocket(handle(fd));
    }

    long send(int fd, void const* data, std::size_t size)
    {
        // Winsock raises no signal for a peer that has gone.
        int const r = ::send(handle(fd), static_cast<char const*>(data), static_cast<int>(size), 0);
        return r == SOCKET_ERROR ? -1 : r;
    }

    // On a stream socket 0 means that the peer closed its side in an orderly way; -1 covers
    // errors, including no data yet.
    long recv(int fd, void* buffer, std::size_t size)
    {
        int const r = ::recv(handle(fd), static_cast<char*>(buffer), static_cast<int>(size), 0);
        return r == SOCKET_ERROR ? -1 : r;
    }

    long sendTo(int fd, void const* data, std::size_t size, sockaddr const* to, int toLength)
    {
        int const r = ::sendto(handle(fd), static_cast<char const*>(data), static_cast<int>(size), 0, to, toLength);
        return r == SOCKET_ERROR ? -1 : r;
    }

    long recvFrom(int fd, void* buffer, std::size_t size, sockaddr* from, int* fromLength)
    {
        for (;;)
        {
            int const r = ::recvfrom(handle(fd), static_cast<char*>(buffer), static_cast<int>(size), 0, from,
                                     fromLength);
            if (r != SOCKET_ERROR)
                return r;
            // The failed call has used up the reset, so the next round sees the following datagram
            // or a would-block error, which ends the loop.
            if (WSAGetLastError() != WSAECONNRESET)
                return -1;
        }
    }

    long recvDatagram(int fd, void* buffer, std::size_t size)
    {
        for (;;)
        {
            int const r = ::recv(handle(fd), static_cast<char*>(buffer), static_cast<int>(size), 0);
            if (r != SOCKET_ERROR)
                return r;
            // WSAECONNRESET here is the ICMP answer to an earlier datagram, not the end of anything.
            if (WSAGetLastError() != WSAECONNRESET)
                return -1;
        }
    }

    // Returns 0 when connected, 1 while still pending, otherwise the Winsock error code. Those
    // codes start at 10000, so they cannot be mistaken for 1.
    int connectOutcome(int fd)
    {
        // Winsock reports a refused or failed non-blocking connect in select's except set, and
        // a completed one in its write set.
        SOCKET const s = handle(fd);
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // A zero timeout makes select a poll that returns at once.
        timeval now{0, 0};
        if (::select(0, nullptr, &writable, &failed, &now) <= 0)
            return 1;
        if (FD_ISSET(s, &failed))
        {
            int error = 0;
            int length = sizeof(error);
            // The connect has failed for certain here, so a missing or zero error code is
            // replaced; returning 0 would read as connected.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error == 0)
                error = WSAECONNREFUSED;
            return error;
        }
        return FD_ISSET(s, &writable) ? 0 : 1;
    }
} // namespace Quarnel::Tarvex::Internal::SocketPlatform
