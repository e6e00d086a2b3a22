#pragma once

// The socket calls of the transports and the punch socket, with one body per platform: POSIX
// sockets (Linux/SocketPlatformPosix.cpp) and Winsock 2 (Windows/SocketPlatformWindows.cpp).
// Descriptors are ints, -1 for none, on both.

#include <cstddef>

#if defined(_WIN32)
// Neither min/max nor the GDI's ERROR macro: the transport has names of its own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace Quarnel::Tarvex::Internal::SocketPlatform
{
    // The socket library: started with its first user and released with its last (Winsock 2.2;
    // nothing to do elsewhere). Helper threads make users too, so the count is atomic and its
    // transitions are serialised. False when the library cannot be started (the user then has none).
    bool acquire();
    void release();
    unsigned int users();

    // What a failed call's system error means to the transports: the one mapping of the platform's
    // codes (errno, or WSAGetLastError's WSAE... codes).
    enum class Error
    {
        WOULD_BLOCK, // would block or in progress
        MESSAGE_SIZE,
        NETWORK_DOWN,
        NETWORK_UNREACHABLE,
        CONNECTION_RESET,
        NOT_CONNECTED,
        CONNECTION_REFUSED,
        OTHER,
    };
    Error classify(int systemError);
    // The calling thread's error of the last failed call.
    int lastError();

    int open(int family, int type, int protocol);
    bool setNonBlocking(int fd);
    void close(int fd);
    // One call each; -1 on failure (lastError() tells why). Sends never raise a signal.
    long send(int fd, void const* data, std::size_t size);
    long recv(int fd, void* buffer, std::size_t size);
    long sendTo(int fd, void const* data, std::size_t size, sockaddr const* to, int toLength);
    long recvFrom(int fd, void* buffer, std::size_t size, sockaddr* from, int* fromLength);
    // A datagram socket's receive: what an ICMP answer to an earlier datagram leaves behind (a
    // connection reset on Windows) is skipped, as UDP has no connection to lose.
    long recvDatagram(int fd, void* buffer, std::size_t size);
    // A non-blocking TCP connect: 0 completed, 1 still under way, else the system error that
    // ended it (a refused connect is seen at once, not at a timeout).
    int connectOutcome(int fd);
} // namespace Quarnel::Tarvex::Internal::SocketPlatform
