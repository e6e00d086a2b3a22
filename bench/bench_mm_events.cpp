// Raising room events on loopback: one matchmaking client raises 10^4 events of 32 bytes to the two other
// players of its room on our game server, against the transport facade of the same connection sending
// the same operation (253 with the same parameters, built once) 10^4 times, and building it each time.
// The game server and the two receivers run in a child process; the time measured is the raising
// thread's CPU time, sends included, until its queue is empty. The ratio line is the client's cost per
// event over the transport's.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/OperationCode.h"
#include "matchmaking/ParameterCode.h"
#include "matchmaking/ReceiverGroup.h"
#include "roomservice/Matchmaking/Host.h"

namespace
{
    using Quarnel::Common::JString;
    using Quarnel::Common::Object;

    constexpr int EVENTS = 10000;
    constexpr int SERVICE_EVERY = 100;
    constexpr unsigned char MARKER_CODE = 2;

    struct QuietListener : Quarnel::Brannic::Listener
    {
        std::atomic<bool> connected{false};
        std::atomic<bool> joined{false};
        std::atomic<long> events{0};
        void debugReturn(int, JString const&) override {}
        void connectionErrorReturn(int) override {}
        void clientErrorReturn(int) override {}
        void warningReturn(int) override {}
        void serverErrorReturn(int) override {}
        void joinRoomEventAction(int, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override {}
        void leaveRoomEventAction(int, bool) override {}
        std::atomic<long> markers{0};
        void customEventAction(int, unsigned char code, Object const&) override
        {
            ++events;
            if (code == MARKER_CODE)
                ++markers;
        }
        void connectReturn(int code, JString const&, JString const&, JString const&) override { connected = code == 0; }
        void disconnectReturn() override {}
        void leaveRoomReturn(int, JString const&) override {}
        void createRoomReturn(int, Quarnel::Common::Hashtable const&, Quarnel::Common::Hashtable const&, int code,
                              JString const&) override
        {
            joined = code == 0;
        }
        void joinOrCreateRoomReturn(int, Quarnel::Common::Hashtable const&, Quarnel::Common::Hashtable const&, int code,
                                    JString const&) override
        {
            joined = code == 0;
        }
        void joinRoomReturn(int, Quarnel::Common::Hashtable const&, Quarnel::Common::Hashtable const&, int code,
                            JString const&) override
        {
            joined = code == 0;
        }
    };

    struct Member
    {
        QuietListener listener;
        Quarnel::Brannic::Client client{listener, L"bench", L"1.0"};
    };

    template <typename Done> bool pump(Member& m, Done const& done)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            m.client.service();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // The room service and the two receivers live in a child process, so that nothing of theirs (threads,
    // the shared memory pools) competes with the raising client; it writes the name server's address
    // once both receivers are in the room, and ends with the benchmark.
    [[noreturn]] void runReceivers(int out)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Kestro::RoomService::Match::HostConfig config;
        config.lifetimeMs = 600000;
        Kestro::RoomService::Match::Host host(config);
        if (!host.start())
            ::_exit(1);
        std::string const address = host.nameServerAddress().udp;
        Member receivers[2];
        for (int i = 0; i < 2; ++i)
        {
            Member& m = receivers[i];
            m.client.connect(Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"r",
                                                              JString(address.c_str()), 0, false, false));
            if (!pump(m, [&m] { return m.listener.connected.load(); }))
                ::_exit(1);
            if (i == 0)
                m.client.opJoinOrCreateRoom(L"bench");
            else
                m.client.opJoinRoom(L"bench");
            if (!pump(m, [&m] { return m.listener.joined.load(); }))
                ::_exit(1);
        }
        std::string const line = address + "\n";
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ::_exit(1);
        ::close(out);
        for (;;)
        {
            for (Member& m : receivers)
                m.client.service();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::string gNameServer;

    // The raiser, in this process: joins the receivers' room once.
    struct Room
    {
        Member raiser;
        bool ready = false;

        Room()
        {
            if (gNameServer.empty())
                return;
            raiser.client.connect(Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"b",
                                                                   JString(gNameServer.c_str()), 0, false, false));
            if (!pump(raiser, [this] { return raiser.listener.connected.load(); }))
                return;
            raiser.client.opJoinRoom(L"bench");
            ready = pump(raiser, [this] { return raiser.listener.joined.load(); });
        }
    };

    Room& room()
    {
        static Room instance;
        return instance;
    }

    Object payload()
    {
        unsigned char bytes[32];
        for (unsigned i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7);
        return Quarnel::Common::ValueObject<unsigned char const*>(bytes, static_cast<int>(sizeof bytes));
    }

    // Sends what is queued and waits until nothing is left to send.
    bool drain(Quarnel::Brannic::Client& client)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        client.service();
        while (client.getQueuedOutgoingCommands() > 0)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            client.service();
        }
        return true;
    }

    // The server has handled the previous batch (a marker raised to everyone, the raiser included, came
    // back behind it) and the receivers had a moment to take theirs: the next batch starts quiet.
    bool settle(Room& r)
    {
        long const before = r.raiser.listener.markers;
        Quarnel::Brannic::RaiseEventOptions options;
        options.setReceiverGroup(Quarnel::Brannic::ReceiverGroup::ALL);
        if (!r.raiser.client.opRaiseEvent(true, Quarnel::Common::ValueObject<int>(0), MARKER_CODE, options))
            return false;
        if (!pump(r.raiser, [&] { return r.raiser.listener.markers > before; }))
            return false;
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < end)
        {
            r.raiser.client.service();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    template <typename Send> void raise(benchmark::State& state, Send const& send)
    {
        Room& r = room();
        if (!r.ready)
        {
            state.SkipWithError("the room could not be made");
            return;
        }
        for (auto _ : state)
        {
            state.PauseTiming();
            bool const quiet = settle(r);
            state.ResumeTiming();
            if (!quiet)
            {
                state.SkipWithError("the receivers fell behind");
                return;
            }
            for (int i = 0; i < EVENTS; ++i)
            {
                if (!send(r.raiser.client))
                {
                    state.SkipWithError("a send was refused");
                    return;
                }
                if (i % SERVICE_EVERY == SERVICE_EVERY - 1)
                    r.raiser.client.service();
            }
            if (!drain(r.raiser.client))
            {
                state.SkipWithError("the queue did not drain");
                return;
            }
        }
        state.SetItemsProcessed(state.iterations() * EVENTS);
    }

    void BM_ClientRaiseEvent(benchmark::State& state)
    {
        Object const content = payload();
        Quarnel::Brannic::RaiseEventOptions const options;
        raise(state, [&](Quarnel::Brannic::Client& client) { return client.opRaiseEvent(true, content, 1, options); });
    }

    void BM_TransportSameOperation(benchmark::State& state)
    {
        // The parameters the client's builder writes for these options: the content and the code.
        Quarnel::Tarvex::Parameters parameters;
        parameters.put(Quarnel::Brannic::ParameterCode::DATA, payload());
        parameters.put(Quarnel::Brannic::ParameterCode::EVENT_CODE, Quarnel::Common::ValueObject<unsigned char>(1));
        Quarnel::Tarvex::OperationRequest const request(Quarnel::Brannic::OperationCode::RAISE_EVENT, parameters);
        raise(state, [&](Quarnel::Brannic::Client& client)
              { return static_cast<Quarnel::Tarvex::TarvexPeer&>(client.getPeer()).opCustom(request, true, 0, false); });
    }
    void BM_TransportBuiltEachTime(benchmark::State& state)
    {
        Object const content = payload();
        raise(state, [&](Quarnel::Brannic::Client& client)
              {
                  Quarnel::Tarvex::Parameters parameters;
                  parameters.put(Quarnel::Brannic::ParameterCode::DATA, content);
                  parameters.put(Quarnel::Brannic::ParameterCode::EVENT_CODE, Quarnel::Common::ValueObject<unsigned char>(1));
                  return static_cast<Quarnel::Tarvex::TarvexPeer&>(client.getPeer())
                      .opCustom(Quarnel::Tarvex::OperationRequest(Quarnel::Brannic::OperationCode::RAISE_EVENT,
                                                                  std::move(parameters)),
                                true, 0, false);
              });
    }
} // namespace

BENCHMARK(BM_TransportBuiltEachTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientRaiseEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportSameOperation)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Before any thread exists: the child hosts the room service and the receivers.
    int fds[2];
    if (::pipe(fds) != 0)
        return 1;
    pid_t const child = ::fork();
    if (child == 0)
    {
        ::close(fds[0]);
        runReceivers(fds[1]);
    }
    ::close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    char buffer[128] = {};
    if (child > 0 && ::poll(&wait, 1, 20000) == 1)
    {
        ssize_t const n = ::read(fds[0], buffer, sizeof buffer - 1);
        std::string const text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        gNameServer = text.substr(0, text.find('\n'));
    }
    ::close(fds[0]);
    if (gNameServer.empty())
        std::fprintf(stderr, "bench_mm_events: the receivers' room could not be made\n");
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            bool const transport = name.rfind("BM_TransportSameOperation", 0) == 0 ||
                                   name.rfind("BM_TransportBuiltEachTime", 0) == 0;
            return transport ? std::string("BM_ClientRaiseEvent") : std::string();
        },
        "client cost / transport cost", 28);
    int const result = KestroBench::runWithRatios(argc, argv, reporter);
    if (child > 0)
        ::kill(child, SIGKILL);
    return result;
}
