#pragma once

// Where a WebSocket address leads: host, port, TLS and the request path with its query. Pure, so
// the rules are tested on every platform.

#include "common/JString.h"
#include "transport/Internal/VersionInfo.h"

namespace Quarnel::Tarvex::Internal
{
    struct WebSocketAddress
    {
        static constexpr unsigned short DEFAULT_PORT = 9090;
        static constexpr unsigned short DEFAULT_SECURE_PORT = 19090;

        Common::JString host;
        unsigned short port = DEFAULT_PORT;
        bool secure = false;
        Common::JString path;

        // [ws:// | wss://] host [":" port] [path]. The host ends at the first "/" (or "?"), and a
        // port is read from that authority only, so a ":" in the path is no port. The request path
        // is the address's path followed by `path` when it is given, else by the query with the
        // client version, the client library identifier and the application identifier, each
        // value percent-encoded. False when no host or no port in 1..65535 results.
        static bool parse(Common::JString const& address, Common::JString const& appID, Common::JString const& path,
                          VersionInfo const& version, WebSocketAddress& out);
    };
} // namespace Quarnel::Tarvex::Internal
