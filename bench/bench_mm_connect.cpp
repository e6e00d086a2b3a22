// Connect to connected on loopback: the matchmaking client through the whole flow (name server with
// key exchange, region list and authentication, hop to the master server, its authentication and the
// default lobby) against the transport alone connecting three times (the three hops' bare connects).
// The ratio line is the flow's time over the transport's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"
#include "transport/TarvexPeer.h"

namespace
{
    using Quarnel::Common::JString;

    // Both benchmarks share this one host. It is built and started on the first call, which each
    // benchmark makes before its timed loop, so startup is not measured.
    Kestro::RoomService::Match::Host& host()
    {
        // The lambda fills in the configuration first, because the host takes it in its
        // constructor.
        static Kestro::RoomService::Match::Host instance(
            []
            {
                Kestro::RoomService::Match::HostConfig c;
                c.lifetimeMs = 600000;
                return c;
            }());
        // Being static, this runs start() once, however often host() is called.
        static bool const started = instance.start();
        (void)started;
        return instance;
    }

    // Calls service until done holds, or returns false after ten seconds. The condition is tested
    // first, so one that already holds costs no service call. There is no sleep between passes, as
    // its granularity would be added to the measured connect times.
    template <typename Service, typename Done> bool pump(Service const& service, Done const& done)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            service();
        }
        return true;
    }

    // The callbacks only record what happened; the conditions given to pump read these fields
    // between service calls.
    struct FlowListener : Quarnel::Brannic::Listener
    {
        bool connected = false;
        bool disconnected = false;
        // Set by a connection error or by the connect result. A nonzero value ends the wait for a
        // connect at once, without running into the ten-second limit.
        int error = 0;
        void debugReturn(int, JString const&) override {}
        void connectionErrorReturn(int code) override { error = code; }
        void clientErrorReturn(int) override {}
        void warningReturn(int) override {}
        void serverErrorReturn(int) override {}
        void joinRoomEventAction(int, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override {}
        void leaveRoomEventAction(int, bool) override {}
        void customEventAction(int, unsigned char, Quarnel::Common::Object const&) override {}
        void connectReturn(int code, JString const&, JString const&, JString const&) override
        {
            connected = code == 0;
            error = code;
        }
        void disconnectReturn() override { disconnected = true; }
        void leaveRoomReturn(int, JString const&) override {}
    };

    void BM_ClientFullFlow(benchmark::State& state)
    {
        std::string const address = host().nameServerAddress().udp;
        FlowListener listener;
        Quarnel::Brannic::Client client(listener, L"bench", L"1.0");
        // Both sides without the background send-receive thread, as the transport run connects.
        Quarnel::Brannic::ConnectOptions const options(Quarnel::Brannic::AuthenticationValues(), L"b",
                                                       JString(address.c_str()), 0, false, false);
        for (auto _ : state)
        {
            // connected is still true from the previous round and would end the next wait before
            // anything was exchanged.
            listener.connected = listener.disconnected = false;
            client.connect(options);
            // pump also returns true when an error ended the wait, so connected has to be tested
            // separately.
            if (!pump([&] { client.service(); }, [&] { return listener.connected || listener.error; }) ||
                !listener.connected)
            {
                state.SkipWithError("the flow did not complete");
                break;
            }
            // Only the way up to connected is timed here. The closing is still pumped to its end,
            // so that the next round does not begin in the middle of a disconnect.
            state.PauseTiming();
            client.disconnect();
            pump([&] { client.service(); }, [&] { return listener.disconnected; });
            state.ResumeTiming();
        }
        state.SetItemsProcessed(state.iterations());
    }

    // Keeps just the latest status code, which is what each wait below compares with the state it
    // expects.
    struct PeerListener : Quarnel::Tarvex::TarvexListener
    {
        int last = 0;
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(Quarnel::Tarvex::OperationResponse const&) override {}
        void onStatusChanged(int code) override { last = code; }
        void onEvent(Quarnel::Tarvex::EventData const&) override {}
    };

    void BM_TransportThreeConnects(benchmark::State& state)
    {
        std::string const address = host().nameServerAddress().udp;
        PeerListener listener;
        // One peer serves every hop, so its construction stays outside the timing.
        Quarnel::Tarvex::TarvexPeer peer(listener, Quarnel::Tarvex::ConnectionProtocol::UDP, 1);
        for (auto _ : state)
        {
            // Three connects make one iteration, and so one item, to stand against one whole flow.
            // They all go to the name server's address.
            for (int hop = 0; hop < 3; ++hop)
            {
                // Forgets the previous hop's status, so that a CONNECTED seen below belongs to
                // this connect.
                listener.last = 0;
                peer.connect(JString(address.c_str()), L"bench");
                if (!pump([&] { peer.service(); },
                          [&] { return listener.last == Quarnel::Tarvex::StatusCode::CONNECTED; }))
                {
                    state.SkipWithError("no connect");
                    return;
                }
                // A hop closes the connection before opening the next; the flow's time includes it.
                peer.disconnect();
                pump([&] { peer.service(); },
                     [&] { return listener.last == Quarnel::Tarvex::StatusCode::DISCONNECTED; });
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

// Wall-clock time counts the waiting for the host as well as this thread's work. It also appends
// "/real_time" to the run's name, which the pairing in main spells out.
BENCHMARK(BM_ClientFullFlow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransportThreeConnects)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The transport run is recognised by its prefix, whatever suffix follows, and names the flow
    // run as its partner. With 6 ms for the flow and 2 ms for the transport, flow time over
    // transport time is 3.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        { return name.rfind("BM_TransportThreeConnects", 0) == 0 ? std::string("BM_ClientFullFlow/real_time") : ""; },
        "flow time / transport time", 36);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
