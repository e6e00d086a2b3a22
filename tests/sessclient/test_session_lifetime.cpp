// Lifetimes around the session client: frames of operations pending when the client goes are freed
// (LeakSanitizer checks the whole run), the client may be destroyed from its own event handlers and
// continuations inside Service, and coroutine parameters and temporaries live exactly as long as
// their frame (a compiler that ends them early or twice fails the probe or AddressSanitizer).
#include <gtest/gtest.h>

#include "tests/sessclient/SessionRig.h"
#include "tests/testkit/TestThreads.h"

using namespace Kestro::SessionTest;
using SorvicCore::Common::Task;

namespace
{
    // Counts the objects alive; a copy or move is one more, a destruction one less.
    struct Probe
    {
        static inline int alive = 0;
        static inline int destroyed = 0;
        std::string text;
        explicit Probe(std::string t) : text(std::move(t)) { ++alive; }
        Probe(Probe const& o) : text(o.text) { ++alive; }
        Probe(Probe&& o) noexcept : text(std::move(o.text)) { ++alive; }
        ~Probe()
        {
            --alive;
            ++destroyed;
        }
    };

    ConnectOptions nowhere()
    {
        ConnectOptions o;
        o.ServerAddress = u8"127.0.0.1:1";
        o.UseBackgroundSendReceiveThread = false;
        return o;
    }

    // The user's side: parameters by value and a temporary Task in the co_await, both needed after
    // the suspension.
    Task<std::string> connectFlow(SorvicClient& client, ConnectOptions options, Probe probe)
    {
        std::string const user = str(options.Username);
        auto result = co_await client.Connect(std::move(options));
        co_return probe.text + " " + user + " " + (result ? str(result->Message) : std::string("ok"));
    }

    Task<int> destroyAfter(Task<std::optional<Error<ConnectError>>>& connect, std::unique_ptr<SorvicClient>& holder,
                           bool& resumed)
    {
        co_await connect;
        resumed = true;
        holder.reset(); // inside Service, inside the connect report
        co_return 1;
    }
} // namespace

TEST(SessionLifetime, ParametersAndTemporariesLiveAcrossTheSuspension)
{
    Rig s;
    ASSERT_TRUE(s.started);
    Probe::alive = 0;
    std::string const longUser(200, 'u'); // on the heap: a freed copy would show under AddressSanitizer
    {
        auto flow = connectFlow(*s.client, s.options(u8(longUser)), Probe(std::string(100, 'p')));
        EXPECT_FALSE(flow.IsReady());
        EXPECT_EQ(Probe::alive, 1) << "exactly the frame's parameter copy while suspended";
        ASSERT_TRUE(s.until(flow));
        EXPECT_EQ(flow.GetResult(), std::string(100, 'p') + " " + longUser + " ok");
    }
    EXPECT_EQ(Probe::alive, 0);
    auto d = s.client->Disconnect();
    ASSERT_TRUE(s.until(d));
}

TEST(SessionLifetime, PendingFramesAreFreedWithTheClient)
{
    Kestro::Testkit::TestThreads threads;
    Probe::alive = 0;
    Task<std::optional<Error<ConnectError>>> held;
    Task<std::variant<std::vector<RegionInfo>, Error<RegionError>>> regions;
    Task<std::string> chain;
    {
        SorvicClient client(constructOptions(RegionSelectionMode::Select));
        chain = connectFlow(client, nowhere(), Probe("chained"));
        regions = client.AvailableRegions();
        (void)client.AvailableRegions(); // 59 at once, dropped
        EXPECT_FALSE(regions.IsReady());
        EXPECT_FALSE(chain.IsReady());
        EXPECT_FALSE(regions.IsAbandoned()) << "slow while the client lives";
        EXPECT_EQ(Probe::alive, 1);
    }
    EXPECT_FALSE(regions.IsReady()) << "never completed";
    EXPECT_FALSE(chain.IsReady());
    EXPECT_TRUE(regions.IsAbandoned()) << "a caller that polls can tell";
    EXPECT_TRUE(chain.IsAbandoned()) << "also through an awaiting chain";
    {
        SorvicClient client(constructOptions());
        held = client.Connect(nowhere());
        auto dropped = client.Reconnect(); // 59 at once
        EXPECT_TRUE(dropped.IsReady());
        SorvicClient other(constructOptions());
        (void)other.Connect(nowhere()); // detached, freed with its client
    }
    EXPECT_FALSE(held.IsReady());
    EXPECT_TRUE(held.IsAbandoned());
    chain = {};
    EXPECT_EQ(Probe::alive, 0) << "the chained frame was freed with its Task";
    EXPECT_TRUE(threads.waitUntilGone());
}

TEST(SessionLifetime, ClientDestroyedFromItsOwnDisconnectHandler)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    bool fired = false;
    s.client->OnDisconnected.Subscribe([&](DisconnectCause) {
        fired = true;
        s.client.reset(); // what an engine does when a script reconnects from the signal
    });
    s.client->OnRoomLeft.Subscribe([] { ADD_FAILURE() << "not in a room"; });
    auto d = s.client->Disconnect();
    ASSERT_TRUE(pump([&] { return s.client.get(); }, [&] { return fired; }));
    EXPECT_EQ(s.client, nullptr);
    EXPECT_FALSE(d.IsReady()) << "a destroyed client completes nothing";
    EXPECT_TRUE(d.IsAbandoned());
}

TEST(SessionLifetime, ClientDestroyedFromAContinuation)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto connect = s.client->Connect(s.options());
    bool resumed = false;
    auto after = destroyAfter(connect, s.client, resumed);
    ASSERT_TRUE(pump([&] { return s.client.get(); }, [&] { return resumed; }));
    EXPECT_TRUE(after.IsReady());
    EXPECT_EQ(after.GetResult(), 1);
    EXPECT_FALSE(connect.GetResult().has_value());
    EXPECT_EQ(s.client, nullptr);
}

TEST(SessionLifetime, ClientDestroyedFromAnErrorHandlerWithOperationsPending)
{
    Kestro::Testkit::TestThreads threads;
    auto client = std::make_unique<SorvicClient>(constructOptions(RegionSelectionMode::Select));
    auto connect = client->Connect(nowhere());
    auto regions = client->AvailableRegions();
    client->OnError.Subscribe([&](ClientError, std::u8string_view) { client.reset(); });
    client->OnError.Subscribe([](ClientError, std::u8string_view) { ADD_FAILURE() << "broadcaster gone"; });
    {
        // As inside Service: the matchmaking client is on the stack around its report.
        SorvicClient::Impl* inner = &impl(*client);
        SorvicClient::Impl::Entry inside(inner);
        inner->connectionErrorReturn(1040);
        EXPECT_EQ(client, nullptr);
        EXPECT_TRUE(inner->orphaned) << "kept until the outermost call returns";
    }
    EXPECT_FALSE(connect.IsReady());
    EXPECT_FALSE(regions.IsReady());
    EXPECT_TRUE(connect.IsAbandoned());
    EXPECT_TRUE(regions.IsAbandoned());
    // The connect's address resolution runs on a thread of its own, which may outlive the client.
    EXPECT_TRUE(threads.waitUntilGone());
}
