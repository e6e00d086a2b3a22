/*
 * Opens a non-blocking loopback socket on a port chosen by the kernel, and builds a timed receive
 * from non-blocking reads and poll.
 */
#include "tests/testkit/UdpSocket.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestro::Testkit
{
    UdpSocket::UdpSocket()
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (mFd < 0)
            return;
        ::fcntl(mFd, F_SETFL, ::fcntl(mFd, F_GETFL) | O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // getsockname overwrites the zero port in a with the one the kernel assigned. If either
        // call fails, the descriptor goes back to -1, which valid() reports as false.
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        {
            ::close(mFd);
            mFd = -1;
            return;
        }
        mPort = ntohs(a.sin_port);
    }

    UdpSocket::~UdpSocket()
    {
        if (mFd >= 0)
            ::close(mFd);
    }

    // True only when the whole datagram was accepted for sending, which says nothing about its
    // arrival.
    bool UdpSocket::sendTo(std::uint16_t port, std::vector<std::uint8_t> const& bytes)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }

    std::optional<std::vector<std::uint8_t>> UdpSocket::receive(int timeoutMs)
    {
        return receive(timeoutMs, nullptr);
    }

    // Reads before looking at the clock, so a timeout of 0 still returns a datagram that is
    // already waiting. An empty datagram gives an empty vector, not nullopt.
    std::optional<std::vector<std::uint8_t>> UdpSocket::receive(int timeoutMs, std::uint16_t* fromPort)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Larger than any UDP payload over IPv4, so nothing is cut off.
        std::vector<std::uint8_t> buf(65536);
        for (;;)
        {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t const n = ::recvfrom(mFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
            {
                if (fromPort)
                    *fromPort = ntohs(from.sin_port);
                buf.resize(static_cast<std::size_t>(n));
                return buf;
            }
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            // Whole milliseconds are compared, so a remainder below 1 ms counts as expired.
            if (left <= 0)
                return std::nullopt;
            // Waits only for the time left, so repeated wake-ups do not extend the deadline. The
            // result of poll is not needed, because the next recvfrom shows whether data came.
            pollfd p{mFd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }
} // namespace Kestro::Testkit
