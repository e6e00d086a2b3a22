/*
 * Runs a stream listener and its sessions on one thread in repeated passes, leaving the protocol
 * itself to the session type. bindStreamEndpoint opens the socket and sets the peer numbering,
 * serviceStreamOnce is then called over and over, and stopStreamEndpoint ends the thread before it
 * closes the socket. Within a pass, reads come before posted tasks and tasks before writes, so
 * answers and task output can leave in the same pass. Sessions are removed last, so no session
 * disappears while an earlier step still walks over it.
 */
#pragma once

// One pass of a stream endpoint's thread (TCP and WebSocket alike): accept, read, run the posted
// tasks, write, end finished sessions. Service internals.

#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "roomservice/Loopback.h"

namespace Kestro::RoomService
{
    // `im` has the record (ServiceRecord), `listenFd`, `sessions` by descriptor, `nextPeerID`,
    // `current`, `handler` and `log`; `finished(session)` tells a session that is done after its
    // writes. `kind` starts every log line ("tcp", "ws").
    template <class SessionT, class Counters, class Impl, class Finished>
    void serviceStreamOnce(Impl& im, std::size_t maxConnections, char const* kind, int pollTimeoutMs,
                           Finished finished)
    {
        if (im.listenFd < 0)
            return;
        std::string const prefix(kind);
        std::vector<pollfd> fds;
        fds.push_back({im.listenFd, POLLIN, 0});
        // The listener is entry 0 and the sessions follow, which is why the read loop below starts
        // at 1. Sessions accepted in this pass are not in the list, so their first read waits for
        // the next one.
        for (auto const& entry : im.sessions)
            fds.push_back({entry.first, static_cast<short>(POLLIN), 0});
        ::poll(fds.data(), fds.size(), pollTimeoutMs);
        // One copy of the faults serves the whole pass; a change made meanwhile counts from the
        // next pass.
        im.current = im.currentFaults();
        for (;;)
        {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int const c = ::accept(im.listenFd, reinterpret_cast<sockaddr*>(&from), &len);
            if (c < 0)
                break;
            // The connection is accepted and then closed, because one left waiting would make
            // every poll return at once.
            if (im.sessions.size() >= maxConnections)
            {
                im.log(prefix + " connection refused: too many open");
                ::close(c);
                continue;
            }
            setNonBlocking(c);
            int const one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::uint16_t const id = im.nextPeerID++;
            im.sessions.emplace(c, std::make_unique<SessionT>(
                                       im, c, id, std::string(text) + ":" + std::to_string(ntohs(from.sin_port))));
            im.count(&Counters::connections);
            im.log(prefix + " peer " + std::to_string(id) + " connected");
        }
        std::vector<int> gone;
        for (std::size_t i = 1; i < fds.size(); ++i)
        {
            auto it = im.sessions.find(fds[i].fd);
            if (it == im.sessions.end())
                continue;
            // Hang-ups and errors go to onReadable() as well, so the session itself decides
            // whether it is over.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !it->second->onReadable())
                gone.push_back(fds[i].fd);
        }
        for (auto& t : im.takeTasks())
            t();
        for (auto& [fd, s] : im.sessions)
            if (!s->flush() || finished(*s))
                gone.push_back(fd);
        // A descriptor can be listed twice, once by the read loop and once by the write loop. The
        // second lookup finds nothing, so onClosed() and the count happen once per session.
        for (int fd : gone)
        {
            auto it = im.sessions.find(fd);
            if (it == im.sessions.end())
                continue;
            if (it->second->initialized())
                im.handler->onClosed(*it->second);
            im.log(prefix + " peer " + std::to_string(it->second->peerID()) + " session ended");
            im.sessions.erase(it);
            im.count(&Counters::closed);
        }
    }

    // Opens the endpoint's listening socket on loopback (`port` 0: an ephemeral one, told in
    // `boundPort`).
    template <class Impl>
    bool bindStreamEndpoint(Impl& im, std::uint16_t port, std::uint16_t firstPeerID, char const* kind,
                            std::uint16_t& boundPort)
    {
        if (im.listenFd >= 0)
            return false;
        LoopbackOptions options;
        options.port = port;
        options.reuseAddress = true;
        int const fd = openLoopback(SOCK_STREAM, options, boundPort);
        if (fd < 0)
            return false;
        im.listenFd = fd;
        im.nextPeerID = firstPeerID ? firstPeerID : 1;
        im.log(std::string(kind) + " endpoint on 127.0.0.1:" + std::to_string(boundPort));
        return true;
    }

    // Ends an endpoint's thread and closes its listening socket.
    inline void stopStreamEndpoint(std::atomic<bool>& stopFlag, std::thread& thread, int& listenFd)
    {
        stopFlag.store(true);
        // The join must come first, since the thread polls and accepts on this descriptor until it
        // ends. The -1 then makes a repeated call do nothing and lets bindStreamEndpoint open a
        // new socket.
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
        {
            ::close(listenFd);
            listenFd = -1;
        }
    }
} // namespace Kestro::RoomService
