#pragma once

#include "transport/Internal/SocketPlatform.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // Most hosts the list can hold, and how many the built-in list has.
    inline constexpr unsigned int COUNT_ADDRESSES = 6;

    // The process-wide STUN server address: a fallback until a resolver thread has found one
    // of the configured hosts. The host list and the fallback are settings; tests point them
    // at loopback so nothing leaves the machine.
    class StunServers
    {
    public:
        class DNSResolutionState
        {
        public:
            enum Value : int
            {
                NEVER = 0,
                RUNNING = 1,
                RESOLVED = 2,
                FAILED = 3
            };
        };

        // A copy of the address in use. The first call of the process installs the fallback.
        static sockaddr_in getAddress();
        // Starts one resolution run on a helper thread and returns at once.
        static void resolveDNS();
        static int getDNSResolutionState();

        // Replaces the host list (1 to COUNT_ADDRESSES entries, host names or numeric IPv4) and
        // the fallback; the address becomes the fallback and the state 0. Refused (false) while
        // a resolution runs or with an empty or oversized list.
        static bool setServers(char const* const* hostnames, unsigned short const* ports, unsigned int count,
                               sockaddr_in const& fallback);
        // Back to the built-in list and fallback.
        static bool resetServers();

        // Name lookup of one host (IPv4 only); true with the address on success. The default
        // asks getaddrinfo; tests install their own so no name ever leaves the machine.
        using Resolver = bool (*)(char const* host, in_addr& address);
        // nullptr restores the default. Only while no resolution runs.
        static void setResolver(Resolver resolver);

    private:
        static void resolveDNS(void* unused);
        static bool getAddrInfo(char const* host, unsigned short port);
    };
} // namespace Quarnel::Tarvex::Internal::Punchthrough
