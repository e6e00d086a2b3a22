#pragma once

#include <cstddef>

#include "transport/WebSocket/WebSocketBuffer.h"
#include "transport/WebSocket/WebSocketUrl.h"

namespace Quarnel::Tarvex::Internal
{
    // The opening handshake of RFC 6455, client side.
    namespace WebSocketHandshake
    {
        constexpr std::size_t KEY_LENGTH = 24;    // base64 of 16 bytes
        constexpr std::size_t ACCEPT_LENGTH = 28; // base64 of a SHA-1 digest
        constexpr std::size_t MAX_RESPONSE_HEAD = 16 * 1024;

        // A fresh Sec-WebSocket-Key from 16 random bytes; false when no randomness was had.
        bool makeKey(char (&key)[KEY_LENGTH + 1]);
        // base64(SHA-1(key + the protocol's GUID)).
        void computeAccept(char const* key, char (&accept)[ACCEPT_LENGTH + 1]);
        // The GET request with the Upgrade headers; protocols may be empty.
        bool buildRequest(WebSocketBuffer& out, WebSocketUrl const& url, char const* key, char const* const* protocols,
                          unsigned int protocolCount);

        enum class Result
        {
            NEED_MORE, // no complete head yet
            ACCEPTED,
            REFUSED
        };

        // Checks the head of the server's answer in head/size: status 101, the Upgrade and
        // Connection headers, the accept value for key, no extensions, and the sub-protocol:
        // exactly one of those offered, or none when none was offered. On ACCEPTED headSize is
        // the length of the head (what follows is frame data) and chosen the index of the
        // sub-protocol taken (-1 for none). On REFUSED error says why.
        Result checkResponse(char const* head, std::size_t size, char const* key, char const* const* protocols,
                             unsigned int protocolCount, std::size_t& headSize, int& chosen, char const*& error);
    } // namespace WebSocketHandshake
} // namespace Quarnel::Tarvex::Internal
