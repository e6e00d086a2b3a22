#pragma once

// Our loopback room service: the server side of reliable UDP and of the message layer, for tests and
// the demo. It binds to 127.0.0.1 only, runs on its own thread and stops by itself after its
// lifetime. Name, master and game server logic plug in as an OperationHandler; without one the
// DefaultBehaviour answers.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/Message.h"
#include "roomservice/Wire.h"

namespace Kestro::RoomService
{
    // Switches that make the service misbehave on purpose; all off by default.
    struct Faults
    {
        bool silent = false;                    // receive as usual but send nothing
        bool ignoreIncoming = false;            // drop every datagram unread
        unsigned dropIncomingEvery = 0;         // drop every Nth received datagram (0 = none)
        unsigned dropOutgoingEvery = 0;         // drop every Nth datagram to send
        bool duplicateOutgoing = false;         // send every datagram twice
        bool wrongChallenge = false;            // stamp a challenge other than the client's
        bool forceCrc = false;                  // send with CRC even to a client that sends none
        bool corruptCrc = false;                // send CRC datagrams with a wrong CRC
        bool trailingGarbage = false;           // one extra byte after the last command
        bool reverseFragments = false;          // send each fragment series last-first
        bool badFragmentOffset = false;         // shift the offset of fragment 1 of each series by one
        bool noVerifyConnect = false;           // acknowledge CT_CONNECT, never verify
        bool noInitResponse = false;            // accept the init, never answer it
        std::int16_t keyExchangeReturnCode = 0; // non-zero: refuse the key exchange with it
        bool keyExchangeWithoutKey = false;     // answer the key exchange without the public key
        int keyExchangeDelayMs = 0;             // answer the key exchange this late
        bool badPadding = false;                // encrypted messages go out with invalid padding
    };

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

    class RoomService;
    class TcpEndpoint;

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
    };

    // Answers without any server logic:
    // - any operation: a response with return code 0 and the request's parameters, on the request's
    //   channel, reliability and encryption;
    // - OP_RAISE_EVENT: a response, then event code (parameter 1, default 1) with the parameters;
    // - OP_DISCONNECT: CT_DISCONNECT with reason parameter 1 (default 0), no response;
    // - OP_DISCONNECT_MESSAGE: a disconnect message, code parameter 1, text parameter 2;
    // - OP_MESSAGE / OP_RAW_MESSAGE: a message of parameter 1's value / bytes;
    // - OP_LARGE_RESPONSE: a response carrying parameter 1 (a number, at most 1 MiB) bytes under key 1.
    class DefaultBehaviour : public OperationHandler
    {
    public:
        static constexpr std::uint8_t OP_RAISE_EVENT = 200;
        static constexpr std::uint8_t OP_DISCONNECT = 201;
        static constexpr std::uint8_t OP_DISCONNECT_MESSAGE = 202;
        static constexpr std::uint8_t OP_MESSAGE = 203;
        static constexpr std::uint8_t OP_RAW_MESSAGE = 204;
        static constexpr std::uint8_t OP_LARGE_RESPONSE = 205;

        void onOperation(Session& session, OperationRequest const& request, MessageInfo const& info) override;
    };

    struct Config
    {
        std::uint16_t port = 0;       // 0 = ephemeral
        int lifetimeMs = 60000;       // the service stops by itself after this
        int sessionTimeoutMs = 15000; // a client silent this long is forgotten
        std::size_t maxSessions = 64;
        std::size_t maxMessageSize = 4u << 20;       // largest reassembled message
        std::uint32_t receiveWindow = 4096;          // reliable commands accepted ahead of the next one
        std::size_t maxInFlightBytes = 32u << 10;    // reliable bytes sent and not yet acknowledged
        std::size_t maxStoredBytes = 8u << 20;       // incoming commands held per session, undelivered
        std::shared_ptr<OperationHandler> handler;   // null = DefaultBehaviour
        std::function<void(std::string const&)> log; // also kept in logLines(); null = not printed
        Faults faults;
        bool tcp = false; // also serve TCP (TcpEndpoint.h) on a port of its own, from the service thread
    };

    struct Counters
    {
        std::uint64_t datagramsIn = 0;
        std::uint64_t datagramsOut = 0;
        std::uint64_t dropped = 0; // malformed, foreign or refused
        std::uint64_t resends = 0;
        std::uint64_t sessionsOpened = 0;
        std::uint64_t sessionsClosed = 0;
        std::uint64_t pings = 0;
    };

    class RoomService
    {
    public:
        explicit RoomService(Config config = {});
        ~RoomService();
        RoomService(RoomService const&) = delete;
        RoomService& operator=(RoomService const&) = delete;

        // Binds 127.0.0.1 and starts the service thread. False when the socket cannot be bound.
        bool start();
        void stop();
        bool running() const { return mRunning.load(); }
        std::uint16_t port() const { return mPort; }
        // The TCP endpoint when Config::tcp is set, else null; same handler, same thread.
        TcpEndpoint* tcp() const { return mTcp.get(); }

        void setFaults(Faults const& f);
        Faults faults() const;

        // Runs fn on the service thread with the session of that peer ID (skipped when none).
        void withSession(std::uint16_t peerID, std::function<void(Session&)> fn);
        // Runs fn on the service thread for every session.
        void forEachSession(std::function<void(Session&)> fn);

        // Handles one datagram as if it had come from 127.0.0.1:fromPort, on the caller's thread, and
        // runs the timers once. Only for a service that was not started (fuzzing); replies go nowhere.
        void feed(std::uint8_t const* data, std::size_t size, std::uint16_t fromPort);

        std::vector<CapturedRequest> captured() const;
        std::vector<std::string> logLines() const;
        bool waitForLog(std::string const& part, int timeoutMs) const;
        Counters counters() const;
        std::size_t sessionCount() const { return mSessionCount.load(); }
        std::vector<std::uint16_t> peerIDs() const;

        // Implementation, shared with the session objects.
        struct Impl;

    private:
        void run();

        Config mConfig;
        std::unique_ptr<Impl> mImpl;
        std::thread mThread;
        std::atomic<bool> mRunning{false};
        std::atomic<bool> mStop{false};
        std::atomic<std::size_t> mSessionCount{0};
        std::uint16_t mPort = 0;
        std::unique_ptr<TcpEndpoint> mTcp;
    };
} // namespace Kestro::RoomService
