// kestro-client-windows: the Windows build of the transport, run under wine against our room service
// running natively: reliable UDP with payload encryption, reliable UDP with datagram encryption,
// TCP and WebSocket (over WinHTTP), each with operations both ways. Exits 0 when every step worked.
//   kestro-client-windows --udp HOST:PORT --tcp HOST:PORT --ws ws://HOST:PORT --sealed HOST:PORT
// (--sealed: a room service started with the --datagram-secret this program uses.)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"
#include "common/ValueObject.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

using namespace Quarnel::Tarvex;
using Quarnel::Common::JString;

namespace
{
    // Turns the peer's callbacks into records that the waits in flow() can poll. Each connection
    // gets its own listener, so no result carries over from one flow to the next.
    struct Listener : TarvexListener
    {
        // Statuses are only appended, so has() tells whether a code was ever reported, not whether
        // it is the current state.
        std::vector<int> statuses;
        // One pair per response: operation code, then the length of the echoed array.
        std::vector<std::pair<int, int>> responses;
        void debugReturn(int, JString const& line) override { std::printf("  %s\n", line.UTF8Representation().cstr()); }
        void onOperationResponse(OperationResponse const& r) override
        {
            Quarnel::Common::Object const& p = r.getParameterForCode(1);
            // A parameter that is not a one-dimensional array counts as length 0. Operation 1,
            // sent without a payload, is therefore expected as {1, 0}, and operation 2 as {2,
            // 20000}.
            responses.emplace_back(r.getOperationCode(), p.getDimensions() == 1 ? p.getSizes()[0] : 0);
        }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        bool has(int code) const
        {
            for (int s : statuses)
                if (s == code)
                    return true;
            return false;
        }
    };

    // Services the peer until the predicate holds or the time is up. The predicate is tested
    // before the clock, so a condition that already holds returns true without servicing the peer
    // at all.
    bool until(TarvexPeer& peer, std::function<bool()> const& pred, int ms = 8000)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            peer.service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Connect, an operation of 0 and of 20000 bytes echoed, payload encryption and an encrypted
    // operation (not on a sealed connection, whose datagrams are encrypted already), disconnect.
    bool flow(char const* name, unsigned char protocol, std::string const& address, bool sealed)
    {
        std::printf("\n== %s: %s ==\n", name, address.c_str());
        // The listener is declared before the peer that refers to it, so it is destroyed after the
        // peer.
        Listener listener;
        TarvexPeer peer(listener, protocol, 1);
        peer.setDisconnectTimeout(5000);
        Quarnel::Common::Object custom;
        if (sealed)
        {
            std::vector<unsigned char> secret(32);
            for (std::size_t i = 0; i < secret.size(); ++i)
                secret[i] = static_cast<unsigned char>(0x10 + i);
            // The key has to be set before connect(), as the datagrams of the connection are
            // encrypted with it.
            peer.initUDPEncryption(Quarnel::Common::JVector<unsigned char>(secret.data(), 32));
            // Sent along with the connect request; for the other flows custom stays an empty
            // object.
            custom = Quarnel::Common::ValueObject<int>(1);
        }
        // Waiting for either status ends the wait early when the connection is refused, instead of
        // using up the full 8 seconds. The last test then tells the two outcomes apart.
        if (!peer.connect(JString(address.c_str()), JString(L"windows-demo"), custom) ||
            !until(peer, [&] { return listener.has(StatusCode::CONNECTED) || listener.has(StatusCode::DISCONNECTED); }) ||
            !listener.has(StatusCode::CONNECTED))
        {
            std::printf("  FAILED: no connection\n");
            return false;
        }
        std::printf("  connected\n");
        // Sends one operation and waits for its echo. It must not overlap with another operation,
        // since it takes the newest response for its own.
        auto operation = [&](unsigned char code, int bytes, bool encrypt)
        {
            Parameters params;
            std::vector<unsigned char> payload(static_cast<std::size_t>(bytes), 0x42);
            // With 0 bytes the parameter is left out altogether, and the listener then records
            // length 0.
            if (bytes)
                params.put(1, Quarnel::Common::ValueObject<unsigned char const*>(payload.data(), bytes));
            // Counted before sending, so responses to earlier operations cannot satisfy the wait.
            std::size_t const before = listener.responses.size();
            bool const ok = peer.opCustom(OperationRequest(code, params), true, 0, encrypt) &&
                            until(peer, [&] { return listener.responses.size() > before; }) &&
                            listener.responses.back() == std::make_pair(static_cast<int>(code), bytes);
            std::printf("  operation %d with %d bytes%s: %s\n", code, bytes, encrypt ? ", encrypted" : "",
                        ok ? "echoed" : "FAILED");
            return ok;
        };
        // The second operation runs only if the first was echoed.
        bool ok = operation(1, 0, false) && operation(2, 20000, false);
        if (ok && !sealed)
        {
            // The encrypted operation must wait for the established status; establishEncryption()
            // returning true only means that the exchange has begun.
            ok = peer.establishEncryption() &&
                 until(peer, [&] { return listener.has(StatusCode::ENCRYPTION_ESTABLISHED); }) && operation(3, 300, true);
            std::printf("  payload encryption: %s\n", ok ? "established" : "FAILED");
        }
        // Reached after failed operations too. The result of the wait is ignored, so a slow
        // disconnect does not turn a good run into a failure.
        peer.disconnect();
        until(peer, [&] { return listener.has(StatusCode::DISCONNECTED); });
        return ok;
    }
} // namespace

int main(int argc, char** argv)
{
    std::string udp, tcp, ws, sealed;
    // Options and values come in pairs, and a last option without a value is not read.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        // The chained conditional yields a reference to one of the strings, which is what lets it
        // stand on the left of the assignment.
        std::string const a = argv[i];
        (a == "--udp" ? udp : a == "--tcp" ? tcp : a == "--ws" ? ws : a == "--sealed" ? sealed : udp) = argv[i + 1];
    }
    // All four addresses are required, as each flow needs its own endpoint.
    if (udp.empty() || tcp.empty() || ws.empty() || sealed.empty())
    {
        std::fprintf(stderr, "usage: kestro-client-windows --udp HOST:PORT --tcp HOST:PORT --ws ws://HOST:PORT --sealed HOST:PORT\n");
        return 2;
    }
    // As & does not short-circuit, all four flows run and report even when one has failed.
    bool const ok = flow("reliable UDP", ConnectionProtocol::UDP, udp, false) &
                    flow("reliable UDP, datagram encryption", ConnectionProtocol::UDP, sealed, true) &
                    flow("TCP", ConnectionProtocol::TCP, tcp, false) &
                    flow("WebSocket over WinHTTP", ConnectionProtocol::WS, ws, false);
    std::printf("\n%s\n", ok ? "kestro-client-windows: every step worked" : "kestro-client-windows: FAILED");
    return ok ? 0 : 1;
}
