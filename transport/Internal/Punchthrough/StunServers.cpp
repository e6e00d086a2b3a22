/*
 * Finds a STUN server address on a helper thread while other threads keep reading the current one.
 * resolveDNS claims the run by moving gState to RUNNING, the thread walks a copy of the host list
 * until one lookup succeeds, and getAddrInfo stores the address under gMutex before the final
 * state is published. getAddress returns the fallback until then. setServers claims the same
 * RUNNING state while it swaps the settings, so a swap and a resolution exclude each other.
 */
#include "transport/Internal/Punchthrough/StunServers.h"

#include "common/Helpers/Thread.h"

#include "transport/Internal/SocketPlatform.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    namespace
    {
        constexpr unsigned int MAX_HOST_LENGTH = 255;

        struct HostList
        {
            // The extra byte holds the terminator, so a name of exactly 255 characters still fits.
            char names[COUNT_ADDRESSES][MAX_HOST_LENGTH + 1];
            unsigned short ports[COUNT_ADDRESSES];
            unsigned int count;
        };

        // Five hosts of one public STUN service, one of another.
        char const* const defaultHostnames[COUNT_ADDRESSES] = {"stun.l.google.com",  "stun1.l.google.com",
                                                               "stun2.l.google.com", "stun3.l.google.com",
                                                               "stun4.l.google.com", "stun.stunprotocol.org"};
        unsigned short const defaultPorts[COUNT_ADDRESSES] = {19302, 19302, 19302, 19302, 19302, 3478};

        sockaddr_in defaultFallback()
        {
            // RFC 5737 TEST-NET-1: routable for picking an interface, but nobody answers there.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(19302);
            a.sin_addr.s_addr = htonl(0xC0000201u); // 192.0.2.1
            return a;
        }

        // mAddress and the settings are read by the servicing thread and written by the
        // resolver thread, so they sit behind a mutex; the state keeps its release/acquire
        // order so a reader that sees 2 also sees the address that led to it.
        std::mutex gMutex;
        sockaddr_in gAddress{};
        bool gFallbackInitialised = false;
        sockaddr_in gFallback = defaultFallback();
        // The list starts zeroed and strncpy writes at most 255 bytes, so the last byte of every
        // name stays 0.
        HostList gHosts = []
        {
            HostList h{};
            for (unsigned int i = 0; i < COUNT_ADDRESSES; ++i)
            {
                std::strncpy(h.names[i], defaultHostnames[i], MAX_HOST_LENGTH);
                h.ports[i] = defaultPorts[i];
            }
            h.count = COUNT_ADDRESSES;
            return h;
        }();
        std::atomic<int> gState{StunServers::DNSResolutionState::NEVER};
        // owned by the resolver thread; reset only while no thread runs
        unsigned int gNextHostIndex = 0;

        // Takes the first IPv4 entry of the answer. On failure address is left as it was, and the
        // result list is freed on every path.
        bool systemResolver(char const* host, in_addr& address)
        {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* result = nullptr;
            if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
            {
                if (result)
                    freeaddrinfo(result);
                return false;
            }
            bool ok = false;
            for (addrinfo* r = result; r && !ok; r = r->ai_next)
            {
                if (r->ai_family != AF_INET || r->ai_addrlen < sizeof(sockaddr_in))
                    continue;
                sockaddr_in a;
                // Copied out instead of read through a cast pointer, which keeps clear of
                // alignment and aliasing rules.
                std::memcpy(&a, r->ai_addr, sizeof(a));
                address = a.sin_addr;
                ok = true;
            }
            freeaddrinfo(result);
            return ok;
        }

        std::atomic<StunServers::Resolver> gResolver{&systemResolver};
    } // namespace

    sockaddr_in StunServers::getAddress()
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Runs at most once: getAddrInfo and setServers also set the flag, so an address they
        // stored earlier is not overwritten by the fallback.
        if (!gFallbackInitialised)
        {
            gAddress = gFallback;
            gFallbackInitialised = true;
        }
        return gAddress;
    }

    int StunServers::getDNSResolutionState()
    {
        return gState.load(std::memory_order_acquire);
    }

    void StunServers::resolveDNS()
    {
        // A failed exchange reloads expected, so the RUNNING test is repeated with the current
        // value. Of two callers that race, one starts the thread and the other returns.
        int expected = gState.load(std::memory_order_acquire);
        // one run at a time
        do
        {
            if (expected == DNSResolutionState::RUNNING)
                return;
        } while (!gState.compare_exchange_weak(expected, DNSResolutionState::RUNNING, std::memory_order_acq_rel));
        if (!Common::Helpers::Thread::create(&StunServers::resolveDNS, nullptr))
            gState.store(DNSResolutionState::FAILED, std::memory_order_release); // else it would stay "running" forever
    }

    // Body of the helper thread. It must be entered with gState already RUNNING, because that
    // state is what gives it sole use of gNextHostIndex.
    void StunServers::resolveDNS(void*)
    {
        // Name resolution needs the socket library; this thread holds it while it runs.
        struct Library
        {
            bool held = SocketPlatform::acquire();
            ~Library()
            {
                if (held)
                    SocketPlatform::release();
            }
        } const library;
        // The lookups work on a copy, so gMutex is not held while a name server is slow to answer
        // and getAddress does not have to wait for it.
        HostList hosts;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            hosts = gHosts;
        }
        bool resolved = false;
        // A run begins with the host after the last one tried. With six hosts and a success at
        // index 2, the next run tries 3, 4, 5 and then 0, 1, 2.
        const unsigned int start = gNextHostIndex < hosts.count ? gNextHostIndex : 0;
        unsigned int i = start;
        for (; i < hosts.count && !resolved; ++i)
        {
            resolved = getAddrInfo(hosts.names[i], hosts.ports[i]);
            gNextHostIndex = i + 1;
        }
        // Reached when the last host was tried, whether it resolved or not; the next run then
        // starts at the front unless the loop below moves the index on.
        if (i >= hosts.count)
            gNextHostIndex = 0;
        // Wraps round to the hosts skipped at the front, so a failed run has tried each host once.
        // Starting at 3 of 6 and failing throughout, it leaves the index at 3 again.
        for (unsigned int j = 0; j < start && !resolved; ++j)
        {
            resolved = getAddrInfo(hosts.names[j], hosts.ports[j]);
            gNextHostIndex = j + 1;
        }
        // published last: whoever sees the run ended may start the next one
        gState.store(resolved ? DNSResolutionState::RESOLVED : DNSResolutionState::FAILED, std::memory_order_release);
    }

    bool StunServers::getAddrInfo(char const* host, unsigned short port)
    {
        in_addr found{};
        // The lookup may block, so it runs before the lock is taken. A failure leaves the previous
        // address in use.
        if (!gResolver.load(std::memory_order_acquire)(host, found))
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = found;
        a.sin_port = htons(port);
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gAddress = a;
            gFallbackInitialised = true;
        }
        return true;
    }

    void StunServers::setResolver(Resolver resolver)
    {
        gResolver.store(resolver ? resolver : &systemResolver, std::memory_order_release);
    }

    bool StunServers::setServers(char const* const* hostnames, unsigned short const* ports, unsigned int count,
                                 sockaddr_in const& fallback)
    {
        if (!hostnames || !ports || !count || count > COUNT_ADDRESSES)
            return false;
        // The new list is built on the side, so a null or overlong name at any position returns
        // before the current settings are touched.
        HostList h{};
        for (unsigned int i = 0; i < count; ++i)
        {
            if (!hostnames[i] || std::strlen(hostnames[i]) > MAX_HOST_LENGTH)
                return false;
            std::strncpy(h.names[i], hostnames[i], MAX_HOST_LENGTH);
            h.ports[i] = ports[i];
        }
        h.count = count;

        // RUNNING serves as the lock here too: while it is held, resolveDNS returns without
        // starting a thread, so gNextHostIndex can be reset below. A reader of the state may see
        // RUNNING for that short time.
        int expected = gState.load(std::memory_order_acquire);
        do
        {
            if (expected == DNSResolutionState::RUNNING)
                return false;
        } while (!gState.compare_exchange_weak(expected, DNSResolutionState::RUNNING, std::memory_order_acq_rel));
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gHosts = h;
            gFallback = fallback;
            gAddress = fallback;
            gFallbackInitialised = true;
            // The old index counts positions in the old list and would make the first run skip
            // entries of the new one.
            gNextHostIndex = 0;
        }
        // Ends the claim. Without this store the state would stay RUNNING and every later
        // resolution or change of settings would be refused.
        gState.store(DNSResolutionState::NEVER, std::memory_order_release);
        return true;
    }

    // Refused like any other setServers call while a resolution runs, so the result needs
    // checking.
    bool StunServers::resetServers()
    {
        return setServers(defaultHostnames, defaultPorts, COUNT_ADDRESSES, defaultFallback());
    }
} // namespace Quarnel::Tarvex::Internal::Punchthrough
