#pragma once

#include <cstddef>

namespace Quarnel::Tarvex::Internal
{
    // A ws or wss URL taken apart. Only plain ASCII is taken: a host of letters, digits, '-', '.'
    // and '_' or a bracketed IPv6 literal, an optional port 1-65535, and a path (with its query)
    // of printable characters. User info, fragments, spaces and control characters are refused,
    // so nothing from the URL can change the request it goes into.
    class WebSocketUrl
    {
    public:
        static constexpr std::size_t MAX_HOST = 255;
        static constexpr std::size_t MAX_PATH = 8191;

        // False when the text is not such a URL.
        bool parse(char const* url);

        bool getSecure() const { return mSecure; }
        // Without brackets for IPv6.
        char const* getHost() const { return mHost; }
        bool getHostIsIPv6() const { return mIPv6; }
        unsigned short getPort() const { return mPort; }
        // "/" at least; the query included.
        char const* getPath() const { return mPath; }

    private:
        bool mSecure = false;
        bool mIPv6 = false;
        unsigned short mPort = 0;
        char mHost[MAX_HOST + 1] = {};
        char mPath[MAX_PATH + 1] = {};
    };
} // namespace Quarnel::Tarvex::Internal
