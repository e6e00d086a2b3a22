// Every role at once from several client threads while a test thread changes the scripts: the
// shared accounts, room directory, logs and scripts are touched from every service thread. Runs in
// the ThreadSanitizer pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/mmserver/GameFlow.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::CommonScript;
using Quarnel::Tarvex::ConnectionProtocol;

// Four client threads, each with its own Client, go through name server, master and game server
// into one room, while a fifth thread sets scripts and reads the room list and logs. The clients
// report through atomic counters, and the expectations are checked on the test thread after all
// have ended.
TEST(MatchConcurrency, ClientsThroughEveryRoleFromSeveralThreads)
{
    Host host;
    ASSERT_TRUE(host.start());
    constexpr int kThreads = 4;
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i]
            {
                // Threads 0 and 2 use UDP, 1 and 3 TCP, so both transports meet in the same room.
                Client c(i % 2 ? ConnectionProtocol::TCP : ConnectionProtocol::UDP);
                bool const tcp = i % 2 != 0;
                auto pick = [tcp](Kestro::RoomService::Match::Endpoint const& e) { return tcp ? e.tcp : e.udp; };
                // From here each step runs only while ok holds, so a failed step does not drag the
                // rest through their timeouts.
                bool ok = c.connect(pick(host.nameServerAddress())) && c.encrypt();
                auto auth = ok ? c.call(231, authOnceRequest("eu", tcp ? 1 : 0), true) : std::nullopt;
                std::string const token = auth ? asString(auth->getParameterForCode(221)).value_or("") : "";
                ok = ok && !token.empty() && c.disconnect();
                ok = ok && c.connectWithToken(pick(host.masterAddress()), token) && c.call(229, Parameters(), false);
                Parameters create;
                create.put(255, str("shared"));
                // No thread creates the room beforehand: with 215 = 1 the same join request makes
                // it for the first to arrive and enters it for the others.
                create.put(215, byte(1));
                create.put(250, ValueObject<bool>(true));
                auto m = ok ? c.call(226, create, false) : std::nullopt;
                ok = ok && m && m->getReturnCode() == 0 && c.disconnect();
                ok = ok && c.connectWithToken(pick(host.gameServerAddress()), token);
                auto joined = ok ? c.call(226, create, false) : std::nullopt;
                ok = ok && joined && joined->getReturnCode() == 0;
                for (int e = 0; ok && e < 20; ++e)
                    ok = c.peer.opCustom(OperationRequest(253, raise(1, "hello")), e % 2 == 0);
                // Keeps servicing the peer so that the raised events go out and those of the other
                // threads come in before the leave.
                c.idle(50);
                ok = ok && c.call(254, Parameters(), false) && c.disconnect();
                if (!ok)
                    ++failures;
                ++done;
            });
    std::thread scripts(
        [&]
        {
            while (!stop.load())
            {
                // Sets a default common script and puts the current name server script back, so
                // the clients' steps keep succeeding under constant writes.
                host.master().setCommonScript(CommonScript{});
                host.nameServer().setScript(host.nameServerScript());
                (void)host.rooms().list();
                (void)host.logLines();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    for (auto& t : threads)
        t.join();
    // Set only after the clients are joined, so the writes last as long as they run; joining the
    // script thread first would wait forever.
    stop = true;
    scripts.join();
    EXPECT_EQ(done.load(), kThreads);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(host.rooms().find("shared")) << "the room goes with its last player";
}
