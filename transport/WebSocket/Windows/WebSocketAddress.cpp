/*
 * Splits a WebSocket address into host, port, TLS flag and request path. The scheme is taken off
 * first, then the text is cut at the first slash or question mark, and a port is sought only in
 * the part before the cut. The request path is put together last, and the result tells whether
 * host and port can be used.
 */
#include "transport/WebSocket/Windows/WebSocketAddress.h"

#include "common/Helpers/PercentEncoding.h"
#include "common/UTF8String.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::Helpers::percentEncode;

    bool WebSocketAddress::parse(JString const& address, JString const& appID, JString const& path,
                                 VersionInfo const& version, WebSocketAddress& out)
    {
        out = WebSocketAddress{};
        JString rest = address;
        if (address.startsWith(JString(L"wss://")))
        {
            rest = address.substring(6);
            out.port = DEFAULT_SECURE_PORT;
            out.secure = true;
        }
        else if (address.startsWith(JString(L"ws://")))
            rest = address.substring(5);

        int cut = -1;
        for (unsigned int i = 0; i < rest.length(); ++i)
            if (rest[i] == L'/' || rest[i] == L'?')
            {
                cut = static_cast<int>(i);
                break;
            }
        JString const authority = cut < 0 ? rest : rest.substring(0, static_cast<unsigned int>(cut));
        out.path = cut < 0 ? JString() : rest.substring(static_cast<unsigned int>(cut));
        if (out.path.length() && out.path[0] == L'?')
            out.path = JString(L"/") + out.path;

        bool portOk = true;
        int const colon = authority.indexOf(L':');
        if (colon >= 0)
        {
            out.host = authority.substring(0, static_cast<unsigned int>(colon));
            // Decimal digits up to the first other character, as the port; at most five of them.
            unsigned long value = 0;
            unsigned int digits = 0;
            for (unsigned int i = static_cast<unsigned int>(colon) + 1; i < authority.length(); ++i)
            {
                wchar_t const c = authority[i];
                // A sixth digit raises the count to 6 before the break, so host:123456 is refused
                // below, not cut to 12345. Five digits keep value at 99999 or less, so it cannot
                // overflow.
                if (c < L'0' || c > L'9' || ++digits > 5)
                    break;
                value = value * 10 + static_cast<unsigned long>(c - L'0');
            }
            portOk = digits >= 1 && digits <= 5 && value >= 1 && value <= 65535;
            out.port = portOk ? static_cast<unsigned short>(value) : 0;
        }
        else
            out.host = authority;

        if (path.length())
            out.path += path;
        else
        {
            JString id;
            id = static_cast<unsigned int>(version.getClientLibIdentifier());
            out.path += JString(L"/?libversion=") + percentEncode(JString(VersionInfo::M_CLIENT_VERSION)) +
                        JString(L"&sid=") + id + JString(L"&app=") + percentEncode(appID);
        }
        return out.host.length() > 0 && portOk;
    }
} // namespace Quarnel::Tarvex::Internal
