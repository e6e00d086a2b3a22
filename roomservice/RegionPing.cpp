/*
 * Answers region pings on a UDP socket and a TCP listener from one background thread. start()
 * opens both sockets and launches run(), which reads whatever has arrived, queues replies with a
 * due time and sends those that are due. The delay and silence switches and the counters are
 * atomics, so other threads can use them meanwhile; connections and queued replies are local to
 * run(). The loop ends on stop() or when the lifetime is over.
 */
#include "roomservice/RegionPing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "roomservice/Loopback.h"

namespace Kestro::RoomService
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Checks only the first 13 bytes, so the caller may pass a TCP buffer that holds more; a
        // longer UDP datagram that begins with a ping also passes.
        bool isPing(std::uint8_t const* d, std::size_t n)
        {
            if (n < 13 || d[12] != 0)
                return false;
            for (int i = 0; i < 12; ++i)
                if (d[i] != 0x7D)
                    return false;
            return true;
        }

        struct Reply
        {
            Clock::time_point due;
            int fd;           // TCP connection, or -1 for UDP
            sockaddr_in to{}; // UDP
        };

        struct Connection
        {
            std::vector<std::uint8_t> in;
        };
    } // namespace

    RegionPingResponder::RegionPingResponder(Config config) : mConfig(config)
    {
        mDelayMs.store(config.replyDelayMs);
        mSilent.store(config.silent);
    }

    RegionPingResponder::~RegionPingResponder()
    {
        stop();
    }

    bool RegionPingResponder::start()
    {
        // A thread that ended by its lifetime is still joinable, so this refuses until stop() has
        // joined it.
        if (mThread.joinable())
            return false;
        mUdp = openLoopback(SOCK_DGRAM, {}, mUdpPort);
        mTcp = openLoopback(SOCK_STREAM, {}, mTcpPort);
        if (mUdp < 0 || mTcp < 0)
        {
            stop();
            return false;
        }
        mStop.store(false);
        mThread = std::thread([this] { run(); });
        return true;
    }

    void RegionPingResponder::stop()
    {
        mStop.store(true);
        // Joining first means run() can no longer use the descriptors when they are closed.
        if (mThread.joinable())
            mThread.join();
        if (mUdp >= 0)
            ::close(mUdp);
        if (mTcp >= 0)
            ::close(mTcp);
        mUdp = mTcp = -1;
    }

    void RegionPingResponder::run()
    {
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        std::map<int, Connection> connections;
        std::vector<Reply> replies;
        std::uint8_t const answer[13] = {0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0};
        while (!mStop.load() && Clock::now() < deadline)
        {
            std::vector<pollfd> fds{{mUdp, POLLIN, 0}, {mTcp, POLLIN, 0}};
            for (auto const& [fd, _] : connections)
                fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 1);
            auto const now = Clock::now();
            // One due time serves all pings read in this pass. With a delay of 0 it equals now and
            // the answer leaves in the same pass; with 50 it waits for the first pass at least 50
            // ms later.
            auto const due = now + std::chrono::milliseconds(mDelayMs.load());
            std::uint8_t buf[2048];
            // The result of poll() is not looked at; reading goes on until the call fails, which
            // relies on mUdp being non-blocking.
            for (;;)
            {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(mUdp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    break;
                if (!isPing(buf, static_cast<std::size_t>(n)))
                    continue;
                ++mUdpPings;
                if (!mSilent.load())
                    replies.push_back({due, -1, from});
            }
            for (;;)
            {
                int c = ::accept(mTcp, nullptr, nullptr);
                if (c < 0)
                    break;
                setNonBlocking(c);
                connections.emplace(c, Connection{});
                ++mTcpConnections;
            }
            std::vector<int> gone;
            for (auto& [fd, conn] : connections)
            {
                for (;;)
                {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    {
                        gone.push_back(fd);
                        break;
                    }
                    if (n < 0)
                        break;
                    conn.in.insert(conn.in.end(), buf, buf + n);
                }
                // Records are cut at fixed 13-byte steps: 30 bytes give two records and leave 4
                // for the next read. A record that is not a ping is skipped whole.
                while (conn.in.size() >= 13)
                {
                    bool const ping = isPing(conn.in.data(), conn.in.size());
                    conn.in.erase(conn.in.begin(), conn.in.begin() + 13);
                    if (!ping)
                        continue;
                    ++mTcpPings;
                    if (!mSilent.load())
                        replies.push_back({due, fd, {}});
                }
            }
            for (int fd : gone)
            {
                // The kernel may give the same descriptor number to the next accepted connection,
                // so waiting replies are detached before close(); otherwise they would reach the
                // wrong client.
                for (auto& r : replies)
                    if (r.fd == fd)
                        r.fd = -2;
                connections.erase(fd);
                ::close(fd);
            }
            for (auto it = replies.begin(); it != replies.end();)
            {
                if (it->due > now)
                {
                    ++it;
                    continue;
                }
                if (it->fd == -1)
                    ::sendto(mUdp, answer, sizeof answer, MSG_NOSIGNAL, reinterpret_cast<sockaddr const*>(&it->to),
                             sizeof it->to);
                else if (it->fd >= 0)
                    ::send(it->fd, answer, sizeof answer, MSG_NOSIGNAL);
                it = replies.erase(it);
            }
        }
        for (auto const& [fd, _] : connections)
            ::close(fd);
    }
} // namespace Kestro::RoomService
