#pragma once

// A plain UDP socket on 127.0.0.1 for tests that speak to a server with hand-made datagrams.

#include <cstdint>
#include <optional>
#include <vector>

namespace Kestro::Testkit
{
    class UdpSocket
    {
    public:
        UdpSocket();
        ~UdpSocket();
        UdpSocket(UdpSocket const&) = delete;
        UdpSocket& operator=(UdpSocket const&) = delete;

        bool valid() const { return mFd >= 0; }
        std::uint16_t localPort() const { return mPort; }
        bool sendTo(std::uint16_t port, std::vector<std::uint8_t> const& bytes);
        // The next datagram, or nullopt after timeoutMs.
        std::optional<std::vector<std::uint8_t>> receive(int timeoutMs);
        // The same, with the sender's port (the sender is always on 127.0.0.1 here).
        std::optional<std::vector<std::uint8_t>> receive(int timeoutMs, std::uint16_t* fromPort);

    private:
        int mFd = -1;
        std::uint16_t mPort = 0;
    };
} // namespace Kestro::Testkit
