/*
 * Splits a ws or wss URL into security flag, host, port and request path in one pass from left to
 * right, refusing whatever does not fit. Fields are written as parsing goes on, so after a false
 * result they may mix old and new values and should not be used.
 */
#include "transport/WebSocket/WebSocketUrl.h"

#include <cstring>
#include <strings.h>

namespace Quarnel::Tarvex::Internal
{
    namespace
    {
        bool isHostChar(char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_';
        }
        // Checks the character set, not the structure of the address, so ":::" passes.
        bool isIPv6Char(char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        }
    } // namespace

    bool WebSocketUrl::parse(char const* url)
    {
        if (!url)
            return false;
        char const* p;
        if (!strncasecmp(url, "wss://", 6))
        {
            mSecure = true;
            p = url + 6;
        }
        else if (!strncasecmp(url, "ws://", 5))
        {
            mSecure = false;
            p = url + 5;
        }
        else
            return false;

        std::size_t hostLength = 0;
        mIPv6 = false;
        if (*p == '[')
        {
            char const* close = std::strchr(p, ']');
            if (!close)
                return false;
            // p is at the opening bracket; "[::1]" gives 5 - 1 - 1 = 3 characters, stored without
            // brackets.
            hostLength = static_cast<std::size_t>(close - p - 1);
            if (!hostLength || hostLength > MAX_HOST)
                return false;
            for (std::size_t i = 0; i < hostLength; ++i)
                if (!isIPv6Char(p[1 + i]))
                    return false;
            std::memcpy(mHost, p + 1, hostLength);
            mIPv6 = true;
            p = close + 1;
        }
        else
        {
            while (isHostChar(p[hostLength]))
                ++hostLength;
            if (!hostLength || hostLength > MAX_HOST)
                return false;
            std::memcpy(mHost, p, hostLength);
            p += hostLength;
        }
        mHost[hostLength] = 0;

        mPort = mSecure ? 443 : 80;
        if (*p == ':')
        {
            ++p;
            unsigned long port = 0;
            std::size_t digits = 0;
            while (p[digits] >= '0' && p[digits] <= '9')
            {
                port = port * 10 + static_cast<unsigned long>(p[digits] - '0');
                // Tested after each digit, so port cannot overflow however many digits follow;
                // 65536 fails at its last digit.
                if (port > 65535)
                    return false;
                ++digits;
            }
            // Refuses a colon with no digits, and port 0.
            if (!digits || !port)
                return false;
            mPort = static_cast<unsigned short>(port);
            p += digits;
        }
        // Catches a host ended by a character outside its set, such as the @ of "user@host".
        if (*p && *p != '/' && *p != '?')
            return false;

        std::size_t pathLength = 0;
        if (*p != '/')
            mPath[pathLength++] = '/';
        for (; *p; ++p)
        {
            unsigned char const c = static_cast<unsigned char>(*p);
            // buildRequest() copies the path unescaped into the request line, so a space or CR LF
            // here would break that line. Non-ASCII characters must arrive percent-encoded.
            if (c <= 0x20 || c >= 0x7F || c == '#')
                return false;
            if (pathLength >= MAX_PATH)
                return false;
            mPath[pathLength++] = *p;
        }
        mPath[pathLength] = 0;
        return true;
    }
} // namespace Quarnel::Tarvex::Internal
