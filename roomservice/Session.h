#pragma once

// A client connection as server logic sees it, and the handler that server logic implements.
// Both transports (reliable UDP and TCP) present their connections this way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/Message.h"
#include "roomservice/Wire.h"

namespace Kestro::RoomService
{
    struct SendOptions
    {
        std::uint8_t channel = 0;
        bool reliable = true;
        bool encrypt = false;
    };

    struct MessageInfo
    {
        std::uint8_t messageType = 0;
        bool encrypted = false;
        bool reliable = true;
        std::uint8_t channel = 0;
    };

    // What the service saw of one client message, for tests.
    struct CapturedRequest
    {
        std::uint16_t peerID = 0;
        std::uint8_t messageType = 0;
        std::uint8_t code = 0;
        bool encrypted = false;
        bool reliable = true;
        std::uint8_t channel = 0;
        std::vector<std::uint8_t> keys;
        Bytes rawParams;
    };

    // One client connection as a handler sees it. Only valid on the service thread, inside a
    // handler call or a posted task.
    class Session
    {
    public:
        virtual ~Session() = default;
        virtual std::uint16_t peerID() const = 0;
        virtual Protocol protocol() const = 0;
        virtual InitRequest const& init() const = 0;
        virtual bool hasPayloadKey() const = 0;
        virtual std::string remote() const = 0;
        // Takes a payload key agreed elsewhere (the name server's user-data key) instead of a key
        // exchange; false when the transport cannot.
        virtual bool usePayloadKey(Crypto::Key const&) { return false; }

        // Every transport builds these the same way, on top of sendMessageLayer.
        void sendResponse(std::uint8_t opCode, std::int16_t returnCode, std::optional<std::string> debug,
                          Parameters const& params, SendOptions opts)
        {
            sendMessageLayer(MessageType::OPERATION_RESPONSE,
                             responseBody(protocol(), opCode, returnCode, debug, params), opts);
        }
        void sendEvent(std::uint8_t code, Parameters const& params, SendOptions opts)
        {
            sendMessageLayer(MessageType::EVENT, eventBody(protocol(), code, params), opts);
        }
        void sendDisconnectMessage(std::int16_t code, std::optional<std::string> debug, Parameters const& params,
                                   SendOptions opts)
        {
            sendMessageLayer(MessageType::DISCONNECT_MESSAGE, disconnectBody(protocol(), code, debug, params), opts);
        }
        void sendMessage(Bytes const& typedValue, SendOptions opts)
        {
            sendMessageLayer(MessageType::MESSAGE, typedValue, opts);
        }
        void sendRawMessage(Bytes const& bytes, SendOptions opts)
        {
            sendMessageLayer(MessageType::RAW_MESSAGE, bytes, opts);
        }
        // Any message-layer message: F3, type, body (the body is encrypted when opts.encrypt).
        virtual void sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts) = 0;
        // CT_DISCONNECT with the reason in its reserved byte; the session ends soon after.
        virtual void disconnect(std::uint8_t reason) = 0;

        // Raw access for fault scenarios: the next reliable sequence number of a channel (taken),
        // and one datagram of hand-made commands with this session's header.
        virtual std::uint32_t takeReliableSequence(std::uint8_t channel) = 0;
        virtual void sendCommands(std::vector<Wire::Command> const& commands) = 0;
        virtual void sendDatagramBytes(Bytes const& datagram) = 0;
        virtual std::uint32_t challenge() const = 0;
    };

    class OperationHandler
    {
    public:
        virtual ~OperationHandler() = default;
        // The init arrived and was answered.
        virtual void onConnected(Session&) {}
        virtual void onOperation(Session& session, OperationRequest const& request, MessageInfo const& info) = 0;
        virtual void onClosed(Session&) {}
        // Once per pass of the service loop, on the service thread.
        virtual void onService() {}
    };
} // namespace Kestro::RoomService
