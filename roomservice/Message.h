#pragma once

// The message layer as the server sees it: every message is F3, a type byte (bit 7 = body encrypted)
// and a body written in the connection's value protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/Values.h"

namespace Kestro::RoomService
{
    namespace MessageType
    {
        enum : std::uint8_t
        {
            INIT = 0,
            INIT_RESPONSE = 1,
            OPERATION_REQUEST = 2,
            OPERATION_RESPONSE = 3,
            EVENT = 4,
            DISCONNECT_MESSAGE = 5,
            INTERNAL_OPERATION_REQUEST = 6,
            INTERNAL_OPERATION_RESPONSE = 7,
            MESSAGE = 8,
            RAW_MESSAGE = 9
        };
    }

    // One parameter: its key, the typed value's bytes as sent, and the decoded value when it is of a
    // kind the small codec reads.
    struct Parameter
    {
        std::uint8_t key = 0;
        Bytes raw;
        std::optional<Value> value;
    };

    // Parameters in wire order. `raw` is the whole section after the count, so a handler can echo or
    // decode it even when some value was of a kind the small codec does not read (then `complete`
    // is false and `list` holds the parameters before it).
    struct Parameters
    {
        unsigned count = 0;
        Bytes raw;
        std::vector<Parameter> list;
        bool complete = true;

        Parameter const* find(std::uint8_t key) const;
    };

    // Builds a parameter section from values.
    class ParameterWriter
    {
    public:
        explicit ParameterWriter(Protocol p) : mProtocol(p) {}
        ParameterWriter& add(std::uint8_t key, Value const& v);
        // A value already encoded with its type code (for example by the project's serializer).
        ParameterWriter& addRaw(std::uint8_t key, Bytes const& typedValue);
        Parameters take();

    private:
        Protocol mProtocol;
        Parameters mParams;
    };

    struct OperationRequest
    {
        std::uint8_t code = 0;
        Parameters params;
    };

    // Parses an operation body (types 2 and 6). False when the body ends before the count or inside
    // a parameter the codec can read.
    bool parseOperationBody(Bytes const& body, Protocol p, OperationRequest& out, std::string* why);

    // Bodies of server messages (without the F3 header).
    Bytes responseBody(Protocol p, std::uint8_t opCode, std::int16_t returnCode,
                       std::optional<std::string> const& debug, Parameters const& params);
    Bytes eventBody(Protocol p, std::uint8_t code, Parameters const& params);
    Bytes disconnectBody(Protocol p, std::int16_t code, std::optional<std::string> const& debug,
                         Parameters const& params);

    struct InitRequest
    {
        Protocol protocol = Protocol::P16;
        bool textForm = false;
        std::string appID;
        bool ipv6 = false;
        std::uint8_t clientLibrary = 0;
        std::string clientVersion;
        // Text form only: the custom init data (one typed value) and the request's fields.
        Bytes customData;
        std::string host;
    };

    // Parses the first message of a connection: the 41-byte binary block or the text request.
    bool parseInit(Bytes const& message, InitRequest& out, std::string* why);
} // namespace Kestro::RoomService
