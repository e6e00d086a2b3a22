/*
 * Relays datagrams between loopback clients and one loopback server on a worker thread, applying
 * the configured faults on the way. Each client gets its own upstream socket, so the server sees
 * clients as separate ports and a reply is matched to its client by the socket it arrives on. The
 * worker loop in run() reads the ready sockets, passes each datagram to schedule(), which drops it
 * or queues it by due time, and then lets deliverDue() send what is due. Faults and statistics are
 * shared with the calling threads under the mutex in Impl.
 */
#include "tests/testkit/UdpFaultProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Kestro::Testkit
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Binds to port 0, so the kernel picks a free port. The socket must be non-blocking
        // because run() reads until recvfrom fails; a blocking one would stall the worker after
        // the last datagram.
        int openUdp()
        {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0)
                return -1;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }

        // Packs address and port, both left in network byte order, into 48 bits, so two different
        // senders never share a key. The value serves for lookup and is not converted back.
        std::uint64_t key(sockaddr_in const& a)
        {
            return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
        }

        double clamp01(double p)
        {
            return std::clamp(p, 0.0, 1.0);
        }
    } // namespace

    struct UdpFaultProxy::Impl
    {
        int listenFd = -1;
        sockaddr_in server{};
        std::mt19937 rng;
        // Guards the faults and statistics, which callers touch while the worker runs. The
        // generator, drop counters, client map and queue are used by the worker alone once it has
        // started.
        mutable std::mutex mutex;
        LinkFaults toServer, toClient;
        LinkStats statsToServer, statsToClient;
        unsigned countToServer = 0, countToClient = 0;

        struct Client
        {
            sockaddr_in address{};
            int upstream = -1;
        };
        std::map<std::uint64_t, Client> clients;

        struct Packet
        {
            bool toServer = true;
            std::uint64_t client = 0;
            std::vector<std::uint8_t> bytes;
        };
        // Ordered by due time; entries with equal times keep the order in which they were
        // inserted.
        std::multimap<Clock::time_point, Packet> queue;
        std::size_t queuedToServer = 0, queuedToClient = 0;

        ~Impl()
        {
            for (auto& [k, c] : clients)
                ::close(c.upstream);
            if (listenFd >= 0)
                ::close(listenFd);
        }

        // A probability of zero or less returns without using the generator, so switching a fault
        // on or off shifts the draws that follow it.
        bool chance(double p)
        {
            p = clamp01(p);
            if (p <= 0)
                return false;
            return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
        }

        // Decides the fate of one datagram on arrival. The faults are copied under the lock, so a
        // later setFaults() does not change datagrams already queued.
        void schedule(Packet p, std::size_t maxQueued)
        {
            LinkFaults f;
            LinkStats* st;
            unsigned* counter;
            {
                std::lock_guard<std::mutex> lock(mutex);
                f = p.toServer ? toServer : toClient;
                st = p.toServer ? &statsToServer : &statsToClient;
                counter = p.toServer ? &countToServer : &countToClient;
                ++st->received;
            }
            // Every random draw happens in a fixed order per datagram, so one seed gives one run.
            bool const lost = chance(f.loss);
            bool const dup = chance(f.duplicate);
            bool const held = chance(f.reorder);
            unsigned const jitter = f.jitterMs ? std::uniform_int_distribution<unsigned>(0, f.jitterMs)(rng) : 0;
            bool drop = f.blackhole || lost;
            // The counter moves only while dropEvery is set, and also counts datagrams already
            // lost by chance. With dropEvery 3, the counter values 3, 6 and 9 are dropped.
            if (f.dropEvery && ++*counter % f.dropEvery == 0)
                drop = true;
            std::lock_guard<std::mutex> lock(mutex);
            std::size_t& queued = p.toServer ? queuedToServer : queuedToClient;
            if (drop || queued >= maxQueued)
            {
                ++st->dropped;
                return;
            }
            // For example, delay 100, a jitter draw of 7 and a hold of 20 give 127 ms. A datagram
            // arriving 5 ms after a held one, with the same delay and jitter, is due 15 ms before
            // it and overtakes it.
            unsigned delay = std::min(f.delayMs + jitter + (held ? f.reorderDelayMs : 0), MAX_DELAY_MS);
            if (held)
                ++st->reordered;
            auto const due = Clock::now() + std::chrono::milliseconds(delay);
            // The copy needs room for two. With maxQueued 4 and 3 already queued, the original
            // still goes in but the copy is skipped and not counted.
            if (dup && queued + 1 < maxQueued)
            {
                ++st->duplicated;
                ++queued;
                queue.emplace(due, p);
            }
            ++queued;
            queue.emplace(due, std::move(p));
        }

        // Sends everything due at the moment of entry. A failed send is not retried and counts as
        // neither forwarded nor dropped.
        void deliverDue()
        {
            auto const now = Clock::now();
            while (!queue.empty() && queue.begin()->first <= now)
            {
                // The packet has to be moved out before erase() destroys its entry.
                Packet p = std::move(queue.begin()->second);
                queue.erase(queue.begin());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    --(p.toServer ? queuedToServer : queuedToClient);
                }
                auto it = clients.find(p.client);
                if (it == clients.end())
                    continue;
                ssize_t n;
                if (p.toServer)
                    n = ::sendto(it->second.upstream, p.bytes.data(), p.bytes.size(), 0,
                                 reinterpret_cast<sockaddr const*>(&server), sizeof server);
                else
                    n = ::sendto(listenFd, p.bytes.data(), p.bytes.size(), 0,
                                 reinterpret_cast<sockaddr const*>(&it->second.address), sizeof it->second.address);
                std::lock_guard<std::mutex> lock(mutex);
                if (n >= 0)
                    ++(p.toServer ? statsToServer : statsToClient).forwarded;
            }
        }
    };

    UdpFaultProxy::UdpFaultProxy(ProxyConfig config) : mConfig(config) {}

    UdpFaultProxy::~UdpFaultProxy()
    {
        // The worker uses mImpl, so it must be joined before the delete.
        stop();
        delete mImpl;
    }

    // Works once per object: mImpl stays set after stop() and after a failed open, so a further
    // call returns false.
    bool UdpFaultProxy::start()
    {
        if (mImpl)
            return false;
        mImpl = new Impl;
        mImpl->rng.seed(mConfig.seed);
        mImpl->toServer = mConfig.toServer;
        mImpl->toClient = mConfig.toClient;
        mImpl->server.sin_family = AF_INET;
        mImpl->server.sin_port = htons(mConfig.serverPort);
        mImpl->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mImpl->listenFd = openUdp();
        if (mImpl->listenFd < 0)
            return false;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(mImpl->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mStop.store(false);
        // Set before the thread exists, so that the false stored at the end of run() cannot be
        // overwritten.
        mRunning.store(true);
        mThread = std::thread([this] { run(); });
        return true;
    }

    // May be called repeatedly. It leaves mImpl in place, so the statistics can still be read
    // afterwards.
    void UdpFaultProxy::stop()
    {
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
        mRunning.store(false);
    }

    void UdpFaultProxy::setFaults(LinkFaults const& toServer, LinkFaults const& toClient)
    {
        // Before start() the faults go into the configuration, which start() copies; later they go
        // straight to the running worker.
        if (!mImpl)
        {
            mConfig.toServer = toServer;
            mConfig.toClient = toClient;
            return;
        }
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->toServer = toServer;
        mImpl->toClient = toClient;
    }

    LinkStats UdpFaultProxy::statsToServer() const
    {
        if (!mImpl)
            return {};
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->statsToServer;
    }

    LinkStats UdpFaultProxy::statsToClient() const
    {
        if (!mImpl)
            return {};
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->statsToClient;
    }

    void UdpFaultProxy::run()
    {
        Impl& im = *mImpl;
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        std::vector<std::uint8_t> buf(65536);
        while (!mStop.load() && Clock::now() < deadline)
        {
            // Rebuilt each round, with owners matching fds by index and the listening socket at 0.
            // A client added below has its upstream socket polled from the next round on.
            std::vector<pollfd> fds;
            std::vector<std::uint64_t> owners;
            fds.push_back({im.listenFd, POLLIN, 0});
            owners.push_back(0);
            for (auto& [k, c] : im.clients)
            {
                fds.push_back({c.upstream, POLLIN, 0});
                owners.push_back(k);
            }
            // At most 5 ms, so stop() and the lifetime are noticed soon even without traffic. An
            // overdue packet gives a negative wait, which becomes 0.
            int timeout = 5;
            {
                std::lock_guard<std::mutex> lock(im.mutex);
                if (!im.queue.empty())
                {
                    auto const wait =
                        std::chrono::duration_cast<std::chrono::milliseconds>(im.queue.begin()->first - Clock::now())
                            .count();
                    timeout = static_cast<int>(std::clamp<long long>(wait, 0, 5));
                }
            }
            ::poll(fds.data(), fds.size(), timeout);
            for (std::size_t i = 0; i < fds.size(); ++i)
            {
                if (!(fds[i].revents & POLLIN))
                    continue;
                // The cap keeps one busy socket from holding up the others and the deliveries.
                for (int n = 0; n < 1000; ++n)
                {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t const got =
                        ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                    if (got < 0)
                        break;
                    Impl::Packet p;
                    p.bytes.assign(buf.begin(), buf.begin() + got);
                    if (i == 0)
                    {
                        std::uint64_t const k = key(from);
                        if (!im.clients.count(k))
                        {
                            // Datagrams from clients beyond the limit are discarded before
                            // schedule(), so they appear in no statistic.
                            if (im.clients.size() >= mConfig.maxClients)
                                continue;
                            int const up = openUdp();
                            if (up < 0)
                                continue;
                            im.clients[k] = Impl::Client{from, up};
                        }
                        p.toServer = true;
                        p.client = k;
                    }
                    else
                    {
                        // Only the server may answer on an upstream socket.
                        if (from.sin_port != im.server.sin_port || from.sin_addr.s_addr != im.server.sin_addr.s_addr)
                            continue;
                        p.toServer = false;
                        p.client = owners[i];
                    }
                    im.schedule(std::move(p), mConfig.maxQueued);
                }
            }
            im.deliverDue();
        }
        mRunning.store(false);
    }
} // namespace Kestro::Testkit
