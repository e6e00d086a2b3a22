#pragma once

// Sockets of the service: every one is on 127.0.0.1 and non-blocking.

#include <cstdint>

namespace Kestro::RoomService
{
    struct LoopbackOptions
    {
        std::uint16_t port = 0; // 0: any free port
        bool reuseAddress = false;
        int receiveBuffer = 0; // bytes; 0 keeps the system's size
    };

    // A socket of `type` (SOCK_DGRAM or SOCK_STREAM, which also listens) bound to 127.0.0.1.
    // Returns the descriptor and sets `boundPort`, or returns -1.
    int openLoopback(int type, LoopbackOptions const& options, std::uint16_t& boundPort);

    void setNonBlocking(int fd);
} // namespace Kestro::RoomService
