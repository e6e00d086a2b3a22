/*
 * Takes one client peer through a fixed sequence of steps against a running service and stops at
 * the first that fails. The peer reports to a Listener, which appends every status, response and
 * event to its vectors and removes none. serviceUntil keeps the peer serviced until a condition on
 * those vectors, or on the peer's own values, holds; operation() builds a request and its answer
 * on top of that. The steps depend on their order: encrypted operations come after the key
 * exchange, and the status history is compared as a whole at the end.
 */
#include "demo/udp_flow.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ValueObject.h"
#include "roomservice/RoomService.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"
#include "transport/TarvexPeer.h"

namespace Kestro::Demo
{
    namespace
    {
        using Quarnel::Common::JString;
        using Quarnel::Common::ValueObject;
        using Quarnel::Tarvex::EventData;
        using Quarnel::Tarvex::OperationRequest;
        using Quarnel::Tarvex::OperationResponse;
        using Quarnel::Tarvex::Parameters;
        using Quarnel::Tarvex::TarvexPeer;
        using Behaviour = RoomService::DefaultBehaviour;
        namespace StatusCode = Quarnel::Tarvex::StatusCode;

        // Applies to each wait separately, so a slow run can take several times this long in
        // total.
        constexpr int STEP_TIMEOUT_MS = 3000;

        // Codes without a case share the default text, which is why the callers print the number
        // beside the name.
        char const* statusName(int code)
        {
            switch (code)
            {
            case StatusCode::CONNECT_FAILED:
                return "CONNECT_FAILED";
            case StatusCode::CONNECTED:
                return "CONNECTED";
            case StatusCode::DISCONNECTED:
                return "DISCONNECTED";
            case StatusCode::CONNECTION_LOST:
                return "CONNECTION_LOST";
            case StatusCode::SEND_ERROR:
                return "SEND_ERROR";
            case StatusCode::RECEIVE_ERROR:
                return "RECEIVE_ERROR";
            case StatusCode::TIMEOUT_DISCONNECT:
                return "TIMEOUT_DISCONNECT";
            case StatusCode::DISCONNECT_BY_SERVER:
                return "DISCONNECT_BY_SERVER";
            case StatusCode::DISCONNECT_BY_SERVER_REASON_1:
                return "DISCONNECT_BY_SERVER_REASON_1";
            case StatusCode::DISCONNECT_BY_SERVER_REASON_3:
                return "DISCONNECT_BY_SERVER_REASON_3";
            case StatusCode::ENCRYPTION_ESTABLISHED:
                return "ENCRYPTION_ESTABLISHED";
            case StatusCode::ENCRYPTION_FAILED:
                return "ENCRYPTION_FAILED";
            default:
                return "a queue warning";
            }
        }

        // Copies the characters into a std::string, so the result does not depend on the lifetime
        // of the converted text. Callers that pass c_str() straight to printf are fine, as the
        // temporary lives until that call ends.
        std::string utf8(JString const& s)
        {
            return s.UTF8Representation().cstr();
        }

        class Listener : public Quarnel::Tarvex::TarvexListener
        {
        public:
            // The peer logs warnings and errors only; each is a hint of what went wrong.
            void debugReturn(int, JString const& line) override { std::printf("  [peer] %s\n", utf8(line).c_str()); }
            void onOperationResponse(OperationResponse const& response) override
            {
                std::printf("  response  %s\n", utf8(response.toString(true, true)).c_str());
                // Appending may move the vector's storage, so operation() remembers a response by
                // index and not by reference.
                responses.push_back(response);
            }
            void onStatusChanged(int code) override
            {
                std::printf("  status    %d %s\n", code, statusName(code));
                statuses.push_back(code);
            }
            void onEvent(EventData const& event) override
            {
                std::printf("  event     %s\n", utf8(event.toString(true, true)).c_str());
                events.push_back(event);
            }

            // Tells whether the code has arrived at any time since the start, not whether it is
            // the current state.
            bool has(int code) const
            {
                for (int s : statuses)
                    if (s == code)
                        return true;
                return false;
            }

            std::vector<int> statuses;
            std::vector<OperationResponse> responses;
            std::vector<EventData> events;
        };

        // Services the peer until done() or the deadline; true when done.
        bool serviceUntil(TarvexPeer& peer, std::function<bool()> const& done, int timeoutMs = STEP_TIMEOUT_MS)
        {
            // The steady clock does not jump when the system time is changed, so the wait keeps
            // its length.
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done())
            {
                // The deadline is looked at after the condition, so a result brought by the last
                // service call still counts as done.
                if (std::chrono::steady_clock::now() >= end)
                    return false;
                peer.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }

        // Returns 1 so that a step can print its reason and leave the flow in one statement.
        int fail(char const* what)
        {
            std::printf("  FAILED: %s\n", what);
            return 1;
        }

        // Sends one operation and waits for its successful response; with echoed, that response must
        // carry the request's parameters unchanged.
        bool operation(TarvexPeer& peer, Listener& listener, OperationRequest const& request, bool encrypt, bool echoed,
                       unsigned char channel = 0)
        {
            std::printf("  request   %s%s\n", utf8(request.toString(true, true)).c_str(),
                        encrypt ? " (encrypted)" : "");
            // Taken before sending, so that an earlier response with the same operation code
            // cannot pass for this one. With 2 responses stored, the search below starts at index
            // 2.
            std::size_t const before = listener.responses.size();
            // A refused request ends here at once instead of waiting out the timeout.
            if (!peer.opCustom(request, true, channel, encrypt))
                return false;
            // Lives outside the lambda because it carries the result: the index of the matching
            // response. After a timeout it equals the size of the vector, so it may be used as an
            // index only when answered is true.
            std::size_t answer = 0;
            bool const answered =
                serviceUntil(peer,
                             [&]
                             {
                                 // Each poll searches again from the first new response, passing
                                 // over those with other operation codes.
                                 for (answer = before; answer < listener.responses.size(); ++answer)
                                     if (listener.responses[answer].getOperationCode() == request.getOperationCode())
                                         return true;
                                 return false;
                             });
            // The order matters: the short circuit keeps a timed-out wait from reading past the
            // end of the responses.
            if (!answered || listener.responses[answer].getReturnCode() != 0)
                return false;
            if (echoed &&
                !(listener.responses[answer].getParameters().getHashtable() == request.getParameters().getHashtable()))
            {
                std::printf("  the response does not carry the request's parameters\n");
                return false;
            }
            return true;
        }
    } // namespace

    int runUdpFlow(unsigned short port)
    {
        // Declared before the peer that reports to it, so it is destroyed after the peer.
        Listener listener;
        TarvexPeer peer(listener, Quarnel::Tarvex::ConnectionProtocol::UDP, 1);
        // Switched on before connecting, so that the statistics printed later can take in the
        // connection's own traffic.
        peer.setTrafficStatsEnabled(true);
        std::string const address = "127.0.0.1:" + std::to_string(port);

        std::printf("-- connect to %s over reliable UDP\n", address.c_str());
        if (!peer.connect(JString(address.c_str()), JString(L"kestro-demo")))
            return fail("connect refused");
        // Any status ends the wait, so a failure code is reported without using up the three
        // seconds. The second test then insists on CONNECTED.
        if (!serviceUntil(peer, [&] { return listener.has(StatusCode::CONNECTED) || !listener.statuses.empty(); }) ||
            !listener.has(StatusCode::CONNECTED))
            return fail("not connected in time");
        std::printf("  peer ID %d\n", peer.getPeerID());

        std::printf("-- key exchange\n");
        if (!peer.establishEncryption())
            return fail("key exchange not started");
        // Waits for either outcome, so that ENCRYPTION_FAILED ends the step early; only
        // ENCRYPTION_ESTABLISHED lets it go on.
        if (!serviceUntil(peer,
                          [&] {
                              return listener.has(StatusCode::ENCRYPTION_ESTABLISHED) ||
                                     listener.has(StatusCode::ENCRYPTION_FAILED);
                          }) ||
            !listener.has(StatusCode::ENCRYPTION_ESTABLISHED))
            return fail("payload encryption not established");

        std::printf("-- operations (echoed by the service)\n");
        Parameters greeting;
        greeting.put(1, ValueObject<int>(5));
        // The letters outside ASCII make the echo comparison cover text encoding in both
        // directions.
        greeting.put(2, ValueObject<JString>(JString(L"grüße")));
        if (!operation(peer, listener, OperationRequest(10, greeting), false, true))
            return fail("no response to operation 10");
        Parameters secret;
        secret.put(1, ValueObject<JString>(JString(L"only for the service")));
        secret.put(2, ValueObject<double>(2.5));
        // Goes over channel 1, while the other operations use the default channel 0.
        if (!operation(peer, listener, OperationRequest(11, secret), true, true, 1))
            return fail("no response to the encrypted operation 11");
        Parameters numbers;
        numbers.put(3, ValueObject<bool>(true));
        if (!operation(peer, listener, OperationRequest(12, numbers), true, true))
            return fail("no response to the encrypted operation 12");

        std::printf("-- an event raised by the service\n");
        Parameters raise;
        // Asks for event code 77, which the check on the received event looks for. The text in
        // parameter 2 is printed with the event but not compared.
        raise.put(1, ValueObject<unsigned char>(77));
        raise.put(2, ValueObject<JString>(JString(L"hello from the room")));
        // Passes false for echoed, so a return code of 0 is enough and the response's parameters
        // are not compared.
        if (!operation(peer, listener, OperationRequest(Behaviour::OP_RAISE_EVENT, raise), false, false))
            return fail("no response to the raise-event operation");
        // The event may have arrived while operation() was still waiting for the response. The
        // listener has kept it, so this wait then succeeds at once; events[0] is read only after
        // the wait has found an event.
        if (!serviceUntil(peer, [&] { return !listener.events.empty(); }) || listener.events[0].getCode() != 77)
            return fail("event 77 did not arrive");

        std::printf("-- server time and round trip\n");
        peer.fetchServerTimestamp();
        // A server time of 0 is taken as not yet known. Waiting for the outgoing queue to empty as
        // well means no command is left queued when the figures are printed.
        if (!serviceUntil(peer, [&] { return peer.getServerTime() != 0 && peer.getQueuedOutgoingCommands() == 0; }))
            return fail("no server time");
        std::printf("  server time %d ms (offset %d ms)\n", peer.getServerTime(), peer.getServerTimeOffset());
        std::printf("  round trip %d ms (variance %d ms)\n", peer.getRoundTripTime(), peer.getRoundTripTimeVariance());

        std::printf("-- traffic statistics\n");
        std::printf("  incoming    %s\n", utf8(peer.getTrafficStatsIncoming().toString()).c_str());
        std::printf("  outgoing    %s\n", utf8(peer.getTrafficStatsOutgoing().toString()).c_str());
        std::printf("  game level  %s\n", utf8(peer.getTrafficStatsGameLevel().toString()).c_str());
        std::printf("  vital       %s\n", utf8(peer.vitalStatsToString(false)).c_str());

        std::printf("-- disconnect\n");
        peer.disconnect();
        // The peer has to be serviced further after disconnect(), until the status reports the end
        // of the connection.
        if (!serviceUntil(peer, [&] { return listener.has(StatusCode::DISCONNECTED); }))
            return fail("no disconnect report");

        std::string codes;
        for (int code : listener.statuses)
            codes += (codes.empty() ? "" : ", ") + std::to_string(code) + " " + statusName(code);
        std::printf("  status codes received: %s\n", codes.c_str());
        std::vector<int> const expected{StatusCode::CONNECTED, StatusCode::ENCRYPTION_ESTABLISHED,
                                        StatusCode::DISCONNECTED};
        // Compares number and order as well as values, so an additional warning or a repeated
        // status fails the run even when every step before it passed.
        if (listener.statuses != expected)
            return fail("unexpected status codes");
        return 0;
    }
} // namespace Kestro::Demo
