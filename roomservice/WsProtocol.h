#pragma once

// The server side of RFC 6455 for the room service's WebSocket endpoint: the opening handshake
// (request parsing, Sec-WebSocket-Accept, sub-protocol choice, refusals) and frames (client frames
// must be masked, server frames are not). Pure functions over bytes, so they are tested and fuzzed
// without sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "roomservice/Wire.h"

namespace Kestro::RoomService::Ws
{
    namespace Opcode
    {
        constexpr std::uint8_t CONTINUATION = 0x0;
        constexpr std::uint8_t TEXT = 0x1;
        constexpr std::uint8_t BINARY = 0x2;
        constexpr std::uint8_t CLOSE = 0x8;
        constexpr std::uint8_t PING = 0x9;
        constexpr std::uint8_t PONG = 0xA;
    } // namespace Opcode

    namespace CloseCode
    {
        constexpr std::uint16_t NORMAL = 1000;
        constexpr std::uint16_t GOING_AWAY = 1001;
        constexpr std::uint16_t PROTOCOL_ERROR = 1002;
        constexpr std::uint16_t UNSUPPORTED_DATA = 1003;
        constexpr std::uint16_t NO_STATUS = 1005; // never on the wire
        constexpr std::uint16_t INVALID_PAYLOAD = 1007;
        constexpr std::uint16_t TOO_BIG = 1009;
    } // namespace CloseCode

    struct UpgradeRequest
    {
        std::string path;                   // request target as sent, query included
        std::string key;                    // Sec-WebSocket-Key
        std::vector<std::string> protocols; // Sec-WebSocket-Protocol entries, in offered order
        std::string userAgent;
        std::string host;
    };

    enum class HandshakeResult
    {
        INCOMPLETE, // no blank line yet
        BAD,        // answer with `status` and close
        OK,         // `consumed` bytes were the request; what follows are frames
    };

    // Parses the client's opening request from the start of `in`. Only a GET with Upgrade websocket,
    // Connection containing upgrade, version 13 and a 16-byte base64 key passes. The request is
    // refused once it exceeds maxBytes without ending.
    HandshakeResult parseUpgrade(Bytes const& in, std::size_t maxBytes, UpgradeRequest& out, std::size_t& consumed,
                                 int& status, std::string& why);

    // base64(SHA-1(key + the RFC's GUID)).
    std::string acceptKey(std::string const& key);

    // "101 Switching Protocols" with the accept key, and the sub-protocol when not empty.
    Bytes upgradeResponse(std::string const& key, std::string const& protocol);
    // A plain HTTP refusal with a short text body.
    Bytes refusal(int status, std::string const& text);

    // Value of one query parameter of a request target, percent-decoded ("+" stays "+"); empty when
    // absent. `found` tells absent from empty.
    std::string queryValue(std::string const& target, std::string const& name, bool* found = nullptr);

    // One unmasked server frame.
    Bytes frame(std::uint8_t opcode, std::uint8_t const* payload, std::size_t size, bool fin = true);
    inline Bytes frame(std::uint8_t opcode, Bytes const& payload, bool fin = true)
    {
        return frame(opcode, payload.data(), payload.size(), fin);
    }
    Bytes closeFrame(std::uint16_t code, std::string const& reason);

    // What one client frame or the message it completes amounts to.
    struct Event
    {
        enum Kind
        {
            NONE,    // a fragment was taken, the message is not complete yet
            BINARY,  // a whole binary message in `payload`
            TEXT,    // a whole text message in `payload`
            PING,    // answer with a pong of `payload`
            PONG,
            CLOSE,   // `code` (NO_STATUS when the frame had none) and `reason`
            FAILURE, // the stream is broken: close with `code`, `reason` says why
        };
        Kind kind = NONE;
        Bytes payload;
        std::uint16_t code = 0;
        std::string reason;
    };

    // Reads client frames one at a time and joins fragments into messages of at most maxMessage bytes.
    class FrameReader
    {
    public:
        explicit FrameReader(std::size_t maxMessage) : mMaxMessage(maxMessage) {}
        // Takes one frame from in[pos...]; false when the frame is not complete yet (pos unchanged).
        // After a FAILURE the reader takes nothing more.
        bool next(Bytes const& in, std::size_t& pos, Event& out);
        bool failed() const { return mFailed; }

    private:
        bool fail(Event& out, std::uint16_t code, std::string why);

        std::size_t mMaxMessage;
        bool mInMessage = false;
        std::uint8_t mMessageOpcode = 0;
        Bytes mMessage;
        bool mFailed = false;
    };
} // namespace Kestro::RoomService::Ws
