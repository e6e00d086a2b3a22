/*
 * Runs a loopback UDP service, with optional TCP and WebSocket endpoints, on a single thread.
 * run() repeats one pass: wait briefly, read datagrams in batches and hand them to Impl, send the
 * replies, run tasks queued by other threads, service timers and sessions, then give the endpoints
 * a turn. Sessions belong to that thread, so outside callers reach them through tasks queued by
 * withSession() and forEachSession(). start() creates the thread and stop() joins it; feed()
 * drives the same handling on the caller's thread while none exists.
 */
#include "roomservice/RoomService.h"

#include <array>
#include <poll.h>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>

#include "roomservice/Loopback.h"
#include "roomservice/ServiceCore.h"
#include "roomservice/TcpEndpoint.h"
#include "roomservice/WsEndpoint.h"
#include "roomservice/UdpSession.h"

namespace Kestro::RoomService
{
    RoomService::RoomService(Config config) : mConfig(std::move(config)), mImpl(std::make_unique<Impl>(*this, mConfig))
    {
        mImpl->faults = mConfig.faults;
        mImpl->clockBase = mConfig.clockStart;
        mImpl->handler = mConfig.handler ? mConfig.handler : std::make_shared<DefaultBehaviour>();
        OperationHandler const& h = *mImpl->handler;
        // An exact type match, so a class derived from DefaultBehaviour counts as a custom
        // handler.
        mImpl->defaultHandler = typeid(h) == typeid(DefaultBehaviour);
        if (!mConfig.datagramSecret.empty())
            mImpl->seal = std::make_unique<DatagramSeal>(mConfig.datagramSecret);
    }

    RoomService::~RoomService()
    {
        stop();
    }

    bool RoomService::start()
    {
        // After the lifetime runs out mRunning is false but the thread is still joinable, so
        // stop() has to come before another start().
        if (mRunning.load() || mThread.joinable())
            return false;
        if (mImpl->seal && !mImpl->seal->valid())
        {
            mImpl->log("the datagram secret is not a 32-byte AES-256 key, not started");
            return false;
        }
        LoopbackOptions options;
        options.port = mConfig.port;
        options.receiveBuffer = 1 << 20;
        int const fd = openLoopback(SOCK_DGRAM, options, mPort);
        if (fd < 0)
            return false;
        mImpl->fd = fd;
        // An endpoint that cannot bind is dropped and the service still starts, so tcp() can be
        // null even with Config::tcp set. stop() keeps a bound endpoint, and a later start()
        // reuses it. The raw Impl pointer in the log callback stays valid because mImpl is
        // declared before mTcp and mWs and so is destroyed after them.
        if (mConfig.tcp && !mTcp)
        {
            TcpConfig tcp;
            tcp.lifetimeMs = mConfig.lifetimeMs;
            tcp.handler = mImpl->handler;
            tcp.log = [im = mImpl.get()](std::string const& line) { im->log(line); };
            tcp.clockStart = mConfig.clockStart;
            tcp.firstPeerID = 0x8001; // apart from the UDP sessions' IDs
            mTcp = std::make_unique<TcpEndpoint>(tcp);
            if (!mTcp->bind())
                mTcp.reset();
        }
        if (mConfig.ws && !mWs)
        {
            WsConfig ws;
            ws.lifetimeMs = mConfig.lifetimeMs;
            ws.handler = mImpl->handler;
            ws.log = [im = mImpl.get()](std::string const& line) { im->log(line); };
            ws.clockStart = mConfig.clockStart;
            ws.firstPeerID = 0xC001; // apart from the UDP and TCP sessions' IDs
            mWs = std::make_unique<WsEndpoint>(ws);
            if (!mWs->bind())
                mWs.reset();
        }
        mStop.store(false);
        // Set before the thread exists: run() clears it when it ends, and setting it afterwards
        // could overwrite that and report a finished service as running.
        mRunning.store(true);
        mThread = std::thread([this] { run(); });
        return true;
    }

    // Joins before closing the socket, so run() does not work on a closed descriptor. It must not
    // be called from the service thread, which would then be joining itself.
    void RoomService::stop()
    {
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
        if (mImpl->fd >= 0)
        {
            ::close(mImpl->fd);
            mImpl->fd = -1;
        }
        mRunning.store(false);
    }

    void RoomService::run()
    {
        Impl& im = *mImpl;
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        im.log("room service on 127.0.0.1:" + std::to_string(mPort));
        // Slots for one receive call; left uninitialised, the kernel writes what arrives.
        std::unique_ptr<std::uint8_t[]> const buf(new std::uint8_t[IO_BATCH * RECEIVE_SLOT]);
        std::array<mmsghdr, IO_BATCH> msgs{};
        std::array<iovec, IO_BATCH> iov{};
        std::array<sockaddr_in, IO_BATCH> from{};
        while (!mStop.load() && Clock::now() < deadline)
        {
            // Resends are due within milliseconds of a loopback round trip; wake often enough for them.
            int wait = 5;
            for (auto const& [id, s] : im.sessions)
                if (s->awaitingAcks())
                    wait = 1;
            pollfd p{im.fd, POLLIN, 0};
            ::poll(&p, 1, wait);
            {
                std::lock_guard<std::mutex> lock(im.mutex);
                im.current = im.faults;
            }
            // Several datagrams per call; every datagram of a call is answered before the next call,
            // the replies of one session in as few datagrams as fit.
            for (int taken = 0; taken < MAX_RECEIVED_PER_PASS;)
            {
                // The last call is trimmed so that a pass stays within the cap: with batches of 32
                // and a cap of 100, say, the calls would ask for 32, 32, 32 and 4. The cap lets
                // tasks, timers and endpoints have their turn under steady traffic.
                int const want = std::min(IO_BATCH, MAX_RECEIVED_PER_PASS - taken);
                for (int i = 0; i < want; ++i)
                {
                    iov[static_cast<std::size_t>(i)] = {buf.get() + static_cast<std::size_t>(i) * RECEIVE_SLOT,
                                                        RECEIVE_SLOT};
                    // recvmmsg() writes the address length and flags back into the headers, so
                    // they are rebuilt before each call.
                    msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
                    h = msghdr{};
                    h.msg_name = &from[static_cast<std::size_t>(i)];
                    h.msg_namelen = sizeof(sockaddr_in);
                    h.msg_iov = &iov[static_cast<std::size_t>(i)];
                    h.msg_iovlen = 1;
                }
                int const n = ::recvmmsg(im.fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
                if (n <= 0)
                    break;
                taken += n;
                im.beginReceive(static_cast<std::uint64_t>(n));
                for (int i = 0; i < n; ++i)
                    im.handle(static_cast<std::uint8_t const*>(iov[static_cast<std::size_t>(i)].iov_base),
                              msgs[static_cast<std::size_t>(i)].msg_len, from[static_cast<std::size_t>(i)]);
                im.flushDirty();
                im.sendPending();
                if (n < want)
                    break;
            }
            std::deque<std::function<void()>> tasks;
            {
                // Switches set before a task was queued apply to what the task sends.
                std::lock_guard<std::mutex> lock(im.mutex);
                // Swapped out and run after the lock is released, because a task may call
                // setFaults() or faults(), which take the same mutex.
                tasks.swap(im.tasks);
                im.current = im.faults;
            }
            for (auto& t : tasks)
                t();
            im.flushDirty();
            im.sendPending();
            im.service();
            im.flushDirty();
            im.sendPending();
            if (mTcp)
                mTcp->serviceOnce(0);
            if (mWs)
                mWs->serviceOnce(0);
        }
        if (!mStop.load())
            im.log("room service lifetime of " + std::to_string(mConfig.lifetimeMs) + " ms is over, stopping");
        // This bypasses closeSession() with its onClosed() call and its sessionsClosed count.
        // Publishing afterwards brings sessionCount() to 0 and empties peerIDs().
        im.sessions.clear();
        im.publishPeers();
        mRunning.store(false);
    }

    void RoomService::feed(std::uint8_t const* data, std::size_t size, std::uint16_t fromPort)
    {
        if (mThread.joinable())
            return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(fromPort);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mImpl->receive(data, size, from);
        mImpl->flushDirty();
        mImpl->service();
        mImpl->flushDirty();
        mImpl->outCount = 0; // nowhere to send them
    }

    void RoomService::setFaults(Faults const& f)
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        // The service thread works from its own copy, current, and sees this change at its next
        // snapshot.
        mImpl->faults = f;
    }

    Faults RoomService::faults() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->faults;
    }

    void RoomService::withSession(std::uint16_t peerID, std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        im->post(
            [im, peerID, fn = std::move(fn)]()
            {
                // Looked up when the task runs, since the session may have ended after the call
                // was made. The iterator is used again after fn, so fn must not remove the
                // session.
                auto it = im->sessions.find(peerID);
                if (it == im->sessions.end())
                    return;
                fn(*it->second);
                it->second->flush();
            });
    }

    void RoomService::forEachSession(std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        im->post(
            [im, fn = std::move(fn)]()
            {
                for (auto& [id, s] : im->sessions)
                {
                    fn(*s);
                    s->flush();
                }
            });
    }

    std::vector<CapturedRequest> RoomService::captured() const
    {
        return mImpl->capturedCopy();
    }

    std::vector<std::string> RoomService::logLines() const
    {
        return mImpl->logCopy();
    }

    bool RoomService::waitForLog(std::string const& part, int timeoutMs) const
    {
        return mImpl->waitForLog(part, timeoutMs);
    }

    Counters RoomService::counters() const
    {
        return mImpl->countersCopy();
    }

    std::vector<std::uint16_t> RoomService::peerIDs() const
    {
        // The session table itself is left to the service thread; publishPeers() refreshes this
        // list under the same mutex.
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->peerIDs;
    }
} // namespace Kestro::RoomService
