/*
 * Takes incoming datagrams to their sessions and sends the replies. handle() filters, opens and
 * parses a datagram, finds or creates its session and marks it dirty; flushDirty() later flushes
 * the dirty sessions, and datagrams placed with commitDatagram() wait in a queue for
 * sendPending(). service() runs the timers and session ticks and closes sessions that are done.
 * Faults are read from current, a copy of the switches taken under the mutex, and changes to the
 * session table are followed by publishPeers() for readers on other threads.
 */
#include "roomservice/ServiceCore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "roomservice/UdpSession.h"

namespace Kestro::RoomService
{
    std::string addressText(sockaddr_in const& a)
    {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
    }

    namespace
    {
        bool sameAddress(sockaddr_in const& a, sockaddr_in const& b)
        {
            return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
        }

        bool isRegionPing(std::uint8_t const* d, std::size_t n)
        {
            if (n != 13 || d[12] != 0)
                return false;
            for (int i = 0; i < 12; ++i)
                if (d[i] != 0x7D)
                    return false;
            return true;
        }
    } // namespace

    void RoomService::Impl::log(std::string line)
    {
        if (config.log)
            config.log(line);
        record(std::move(line));
    }

    void RoomService::Impl::capture(CapturedRequest c)
    {
        capturedCount = keep(std::move(c));
    }

    // Must follow each change to sessions, which other threads do not read directly. The count
    // also goes into an atomic, so sessionCount() needs no lock.
    void RoomService::Impl::publishPeers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        peerIDs.clear();
        for (auto const& [id, _] : sessions)
            peerIDs.push_back(id);
        owner.mSessionCount.store(sessions.size());
    }

    // Finishes the datagram that beginDatagram() gave out. The early returns leave outCount as it
    // is, so that datagram is not sent.
    void RoomService::Impl::commitDatagram(sockaddr_in const& to)
    {
        if (current.silent || fd < 0)
            return;
        // With 3, the third, sixth and ninth datagrams are lost. The counter stands still while
        // the switch is 0.
        if (current.dropOutgoingEvery && ++outgoingCounter % current.dropOutgoingEvery == 0)
            return;
        if (current.trailingGarbage)
            out[outCount].bytes.push_back(0);
        out[outCount].to = to;
        ++outCount;
        if (current.duplicateOutgoing)
        {
            Bytes& again = beginDatagram();
            again = out[outCount - 1].bytes;
            out[outCount].to = to;
            ++outCount;
        }
        // A duplicated pair can take the count from IO_BATCH - 1 to IO_BATCH + 1, which
        // sendPending() handles by splitting the queue into chunks.
        if (outCount >= static_cast<std::size_t>(IO_BATCH))
            sendPending();
    }

    void RoomService::Impl::sendTo(sockaddr_in const& to, Bytes const& datagram)
    {
        beginDatagram() = datagram;
        commitDatagram(to);
    }

    void RoomService::Impl::sendPending()
    {
        std::size_t done = 0;
        std::uint64_t sent = 0;
        while (done < outCount)
        {
            std::array<mmsghdr, IO_BATCH> msgs{};
            std::array<iovec, IO_BATCH> iov{};
            std::size_t const n = std::min<std::size_t>(outCount - done, IO_BATCH);
            for (std::size_t i = 0; i < n; ++i)
            {
                OutDatagram& o = out[done + i];
                iov[i].iov_base = o.bytes.data();
                iov[i].iov_len = o.bytes.size();
                msgs[i].msg_hdr.msg_name = &o.to;
                msgs[i].msg_hdr.msg_namelen = sizeof o.to;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // sendmmsg() reports an error only when the first datagram fails; a later failure just
            // shortens the count. If the third of five fails, the first call returns 2, the next
            // one fails and that datagram is skipped, and the last call sends two, so sent ends at
            // 4. A failed datagram is not tried again.
            int const r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
            if (r <= 0)
            {
                // The first one failed; the others get their own try.
                log("send to " + addressText(out[done].to) + " failed: " + std::strerror(errno));
                ++done;
                continue;
            }
            done += static_cast<std::size_t>(r);
            sent += static_cast<std::uint64_t>(r);
        }
        outCount = 0;
        if (sent)
            count(&Counters::datagramsOut, sent);
    }

    void RoomService::Impl::beginReceive(std::uint64_t datagrams)
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = faults;
        counters.datagramsIn += datagrams;
    }

    void RoomService::Impl::receive(std::uint8_t const* data, std::size_t size, sockaddr_in const& from)
    {
        beginReceive(1);
        handle(data, size, from);
    }

    void RoomService::Impl::handle(std::uint8_t const* data, std::size_t size, sockaddr_in const& from)
    {
        // The switches were taken when the datagram had arrived (beginReceive), so switches set
        // before it was sent apply to it.
        if (current.ignoreIncoming)
            return;
        // Datagrams lost to the fault switches add to datagramsIn but not to dropped.
        if (current.dropIncomingEvery && ++incomingCounter % current.dropIncomingEvery == 0)
            return;
        auto src = [&from] { return addressText(from); };
        if (size == 0)
        {
            count(&Counters::dropped);
            log("empty datagram from " + src() + " dropped");
            return;
        }
        if (isRegionPing(data, size))
        {
            // Answered before any parsing or session lookup by echoing the same 13 bytes;
            // commitDatagram() still applies the outgoing fault switches.
            count(&Counters::pings);
            Bytes& reply = beginDatagram();
            reply.assign(data, data + size);
            commitDatagram(from);
            return;
        }
        // A sealed datagram is opened into its plain form and read like any other.
        std::optional<Bytes> opened;
        if (size >= 3 && data[2] == Wire::FLAG_ENCRYPTED)
        {
            if (!seal)
            {
                count(&Counters::dropped);
                log("encrypted datagram from " + src() + " dropped: this service has no datagram encryption");
                return;
            }
            opened = seal->open(data, size);
            if (!opened)
            {
                count(&Counters::dropped);
                log("encrypted datagram of " + std::to_string(size) + " bytes from " + src() +
                    " dropped: it does not verify");
                return;
            }
            // From here data points into opened, which is why opened is declared outside this
            // block.
            data = opened->data();
            size = opened->size();
        }
        Wire::Datagram& d = received;
        std::string why;
        if (!Wire::parseDatagram(data, size, d, &why))
        {
            count(&Counters::dropped);
            log("datagram of " + std::to_string(size) + " bytes from " + src() + " dropped: " + why);
            return;
        }
        bool const hasConnect = std::any_of(d.commands.begin(), d.commands.end(),
                                            [](Wire::Command const& c) { return c.type == Wire::CONNECT; });
        SessionImpl* session = nullptr;
        for (auto& [id, s] : sessions)
            if (sameAddress(s->address(), from))
            {
                session = s.get();
                break;
            }
        // The same address with another challenge is a different connection. Peer ID 0xFFFF marks
        // a client that has no assigned ID yet, so together with CT_CONNECT it may replace the old
        // session; anything else is dropped and the session stays.
        if (session && session->challenge() != d.challenge)
        {
            if (hasConnect && d.peerID == 0xFFFF)
            {
                // The same address connects anew: the old connection is over.
                closeSession(session->peerID(), "replaced by a new connect from the same address");
                session = nullptr;
            }
            else
            {
                count(&Counters::dropped);
                log("datagram from " + src() + " dropped: challenge " + std::to_string(d.challenge) +
                    " does not fit the session's");
                return;
            }
        }
        if (!session && d.peerID != 0xFFFF)
        {
            // A client whose transport restarted comes back from a new port with its peer ID and challenge.
            auto it = sessions.find(d.peerID);
            // Both the ID and the challenge must match; an ID alone does not move a session.
            if (it != sessions.end() && it->second->challenge() == d.challenge)
            {
                log("peer " + std::to_string(d.peerID) + " moved from " + it->second->remote() + " to " + src());
                it->second->rebind(from);
                session = it->second.get();
            }
        }
        if (!session)
        {
            if (!hasConnect)
            {
                count(&Counters::dropped);
                log("datagram from unknown " + src() + " without CT_CONNECT dropped");
                return;
            }
            if (sessions.size() >= config.maxSessions)
            {
                count(&Counters::dropped);
                log("connect from " + src() + " refused: " + std::to_string(sessions.size()) + " sessions open");
                return;
            }
            // The 16-bit ID wraps and skips 0, 0xFFFF and IDs in use: once 0xFFFE is given out,
            // the next search goes 0xFFFF, 0, 1. It ends only if some ID is free, so maxSessions
            // must not exceed 65534.
            std::uint16_t id = nextPeerID;
            while (id == 0xFFFF || id == 0 || sessions.count(id))
                ++id;
            nextPeerID = static_cast<std::uint16_t>(id + 1);
            auto s = std::make_unique<SessionImpl>(*this, id, from, d.challenge);
            session = s.get();
            sessions.emplace(id, std::move(s));
            count(&Counters::sessionsOpened);
            publishPeers();
            log("peer " + std::to_string(id) + " connects from " + src());
        }
        if (session->crc() && d.flags != Wire::FLAG_CRC)
        {
            count(&Counters::dropped);
            log("datagram from " + src() + " without CRC dropped (the session uses CRC)");
            return;
        }
        std::uint16_t const id = session->peerID();
        if (!session->onDatagram(d))
        {
            closeSession(id, "closed");
            return;
        }
        // Replies wait for flushDirty(), so several datagrams from one client in the same batch
        // can be answered together.
        session->markDirty();
    }

    void RoomService::Impl::flushDirty()
    {
        // IDs rather than pointers are kept because a session may be closed after it was listed;
        // the lookup then finds nothing.
        for (std::uint16_t id : dirty)
        {
            auto it = sessions.find(id);
            if (it != sessions.end() && it->second->dirty())
                it->second->flush();
        }
        dirty.clear();
    }

    void RoomService::Impl::closeSession(std::uint16_t peerID, std::string const& why)
    {
        auto it = sessions.find(peerID);
        if (it == sessions.end())
            return;
        log("peer " + std::to_string(peerID) + " session ended: " + why);
        // The handler is told while the session still exists, and only if it was initialized. The
        // erase then destroys the session, so pointers and references to it end here.
        if (it->second->initialized())
            handler->onClosed(*it->second);
        sessions.erase(it);
        count(&Counters::sessionsClosed);
        publishPeers();
    }

    void RoomService::Impl::service()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = faults;
        }
        std::uint32_t const t = now();
        for (std::size_t i = 0; i < timers.size();)
        {
            // The signed difference survives the wrap of the clock: with t = 5 and a due time of
            // 0xFFFFFFF0 it is 21, so the timer runs; with t = 40 and a due time of 100 it is -60,
            // so it waits. Due times must lie within 2^31 ms, about 24.8 days, of now.
            if (static_cast<std::int32_t>(t - timers[i].first) >= 0)
            {
                auto fn = std::move(timers[i].second);
                // Removed before it runs, so fn may add timers without disturbing the entry being
                // executed. The index stays put because the next entry has moved into its place.
                timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
                fn();
            }
            else
                ++i;
        }
        std::vector<std::uint16_t> gone;
        for (auto& [id, s] : sessions)
            if (!s->tick())
                gone.push_back(id);
        // Closed after the loop, since erasing inside it would invalidate the iterator in use.
        for (auto id : gone)
            closeSession(id, "timed out or finished");
        if (handler)
            handler->onService();
    }
} // namespace Kestro::RoomService
