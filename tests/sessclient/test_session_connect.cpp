// The session client connecting to our room service over real loopback sockets: every region mode,
// refusals translated, custom authentication steps, disconnecting in each connection state,
// reconnecting with a rejoin, and the guards of the single-flight operations.
#include <gtest/gtest.h>

#include <algorithm>

#include "matchmaking/ClientState.h"
#include "matchmaking/RoomOptions.h"
#include "session/LogOutput.h"
#include "session/Logger.h"
#include "session/ToStringType.h"
#include "tests/sessclient/SessionRig.h"

using namespace Kestro::SessionTest;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    // Only "us" carries 0 where the others carry 30. It stands second, so a choice by list order
    // gives "eu" and a choice by ping gives "us".
    HostConfig threeRegions()
    {
        HostConfig c;
        c.regions = {{"eu", 30, false}, {"us", 0, false}, {"asia", 30, false}};
        return c;
    }

    // Joins code and text into one string, so a single comparison checks both and a failure prints
    // both: code 59 gives "59 Disconnect already in progress". An empty optional is success.
    template <typename T> std::string message(std::optional<Error<T>> const& e)
    {
        return e ? std::to_string(static_cast<int>(e->Code)) + " " + str(e->Message) : "ok";
    }
    // For operations that return a value: the error is the second alternative, so it is looked up
    // by index and whatever value type comes first counts as "ok".
    template <typename V, typename T> std::string message(std::variant<V, Error<T>> const& e)
    {
        auto const* error = std::get_if<1>(&e);
        return error ? std::to_string(static_cast<int>(error->Code)) + " " + str(error->Message) : "ok";
    }

    // A failed ASSERT here returns from this helper alone, and the calling test goes on.
    void disconnectFully(Rig& s)
    {
        auto d = s.client->Disconnect();
        ASSERT_TRUE(s.until(d));
        EXPECT_EQ(message(d.GetResult()), "ok");
        EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
    }
} // namespace

TEST(SessionConnect, ConnectsThenDisconnectsWithEventsInOrder)
{
    // Each protocol gets its own host and client, so nothing recorded for UDP can satisfy the TCP
    // round.
    for (auto protocol : {ConnectionProtocol::Udp, ConnectionProtocol::Tcp})
    {
        SCOPED_TRACE(static_cast<int>(protocol));
        Rig s(RegionSelectionMode::Default, HostConfig(), protocol);
        ASSERT_TRUE(s.started);
        std::vector<std::string> seen;
        auto a = s.client->OnDisconnected.Subscribe(
            [&](DisconnectCause c) { seen.push_back("disconnected " + std::to_string(int(c))); });
        auto b = s.client->OnRoomLeft.Subscribe([&] { seen.push_back("room left"); });
        int appStats = 0;
        auto c = s.client->OnAppStatsUpdated.Subscribe([&] { ++appStats; });

        auto connect = s.client->Connect(s.options());
        // Nothing has serviced the client yet: the state changes inside Connect itself, while the
        // task stays open until pumping brings the answers.
        EXPECT_EQ(s.client->GetState(), SessionState::Connecting);
        EXPECT_FALSE(connect.IsReady());
        ASSERT_TRUE(s.until(connect));
        EXPECT_EQ(message(connect.GetResult()), "ok");
        EXPECT_EQ(s.client->GetState(), SessionState::Connected);
        EXPECT_TRUE(s.client->IsConnected());
        EXPECT_FALSE(s.client->IsInRoom());
        EXPECT_TRUE(s.client->IsInLobby()) << "joins the default lobby by itself";
        // The statistics may arrive after the connect has finished, so the client is serviced
        // further until the event fires.
        EXPECT_TRUE(pump(*s.client, [&] { return appStats > 0; })) << "the master's statistics after the lobby join";
        EXPECT_EQ(str(s.client->GetBestRegion()), "eu") << "mode 0: the first listed region";

        auto disconnect = s.client->Disconnect();
        if (!disconnect.IsReady()) // over TCP the report may come inside the call
        {
            EXPECT_EQ(s.client->GetState(), SessionState::Disconnecting);
        }
        ASSERT_TRUE(s.until(disconnect));
        EXPECT_EQ(message(disconnect.GetResult()), "ok");
        EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
        EXPECT_EQ(s.client->GetDisconnectCause(), DisconnectCause::None);
        // The whole list is compared, so a second disconnect report or a stray room event fails
        // here as well.
        EXPECT_EQ(seen, (std::vector<std::string>{"disconnected 0"})) << "not in a room: no room left";
        EXPECT_EQ(str(s.client->GetBestRegion()), "eu") << "kept after the disconnect";
    }
}

TEST(SessionConnect, BestRegionByPing)
{
    Rig s(RegionSelectionMode::Best, threeRegions());
    ASSERT_TRUE(s.started);
    // Both calls come before Connect and are checked without pumping, so the refusals must be
    // complete when the calls return.
    auto regions = s.client->AvailableRegions();
    ASSERT_TRUE(regions.IsReady()) << "mode 2 never receives a list: refused at once";
    EXPECT_EQ(message(regions.GetResult()), "60 Failed to request regions: the region selection mode is not Select");
    auto select = s.client->SelectRegion(u8"eu");
    ASSERT_TRUE(select.IsReady());
    EXPECT_EQ(message(select.GetResult()), "60 Region selection was rejected");

    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    EXPECT_EQ(message(connect.GetResult()), "ok");
    // "us" is second in the list, so this cannot come from taking the first entry.
    EXPECT_EQ(str(s.client->GetBestRegion()), "us");
    EXPECT_EQ(s.client->GetRegionSelectionMode(), RegionSelectionMode::Best);
    EXPECT_FALSE(s.client->SetRegionSelectionMode(RegionSelectionMode::Select)) << "refused while connected";
    disconnectFully(s);
    // The same call that was refused above succeeds once the client is fully disconnected.
    EXPECT_TRUE(s.client->SetRegionSelectionMode(RegionSelectionMode::Select));
    EXPECT_EQ(s.client->GetRegionSelectionMode(), RegionSelectionMode::Select);
    // The earlier refusal of this call depended on the mode alone. No connect follows, so the task
    // is still open when the test ends.
    auto waiting = s.client->AvailableRegions();
    EXPECT_FALSE(waiting.IsReady()) << "now a list can come with the next connect";
}

TEST(SessionConnect, RegionChosenByTheApplication)
{
    Rig s(RegionSelectionMode::Select, threeRegions());
    ASSERT_TRUE(s.started);
    // Asked before Connect, so the query is already waiting when the list arrives.
    auto early = s.client->AvailableRegions();
    EXPECT_FALSE(early.IsReady()) << "waits for the list of the next connect";
    // One query can wait at a time: the second is refused at once with code 59, and the first
    // stays open and still gets its list below.
    auto second = s.client->AvailableRegions();
    ASSERT_TRUE(second.IsReady());
    EXPECT_EQ(message(second.GetResult()), "59 Region query already in progress");

    auto connect = s.client->Connect(s.options());
    // Waits for the list and not for the connect, which cannot finish before SelectRegion is
    // called below.
    ASSERT_TRUE(s.until(early));
    auto listed = early.GetResult();
    // The index is checked first because std::get<0> throws when the variant holds the error.
    ASSERT_EQ(listed.index(), 0u) << message(listed);
    auto list = std::get<0>(listed);
    ASSERT_EQ(list.size(), 3u);
    char const* codes[] = {"eu", "us", "asia"};
    // The list keeps the order of the host's configuration, so entry i must carry the address of
    // the host's ping server i.
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(str(list[i].Region), codes[i]);
        EXPECT_EQ(str(list[i].Address), s.host.ping(i).udpAddress());
    }
    EXPECT_FALSE(connect.IsReady()) << "the flow waits for the application's choice";

    auto again = s.client->AvailableRegions();
    ASSERT_TRUE(again.IsReady()) << "known: a copy at once";
    EXPECT_EQ(std::get<0>(again.GetResult()), list);

    // The selection task reports just that the choice was accepted. The connect goes on from there
    // and needs more pumping.
    auto select = s.client->SelectRegion(u8"asia");
    ASSERT_TRUE(select.IsReady());
    EXPECT_EQ(message(select.GetResult()), "ok");
    ASSERT_TRUE(s.until(connect));
    EXPECT_EQ(message(connect.GetResult()), "ok");
    EXPECT_EQ(str(s.client->GetBestRegion()), "asia");
    disconnectFully(s);

    // The list of the last connect outlives the disconnect.
    auto after = s.client->AvailableRegions();
    // Ready without a new connect, unlike the first query of this test, which had to wait.
    ASSERT_TRUE(after.IsReady());
    EXPECT_EQ(std::get<0>(after.GetResult()).size(), 3u);
}

// A list whose codes and ping addresses do not pair up is refused below: the pending query and the
// connect both end with the disconnect, with the matchmaking client's cause.
TEST(SessionConnect, UnpairedRegionListEndsThePendingQuery)
{
    Rig s(RegionSelectionMode::Select, threeRegions());
    ASSERT_TRUE(s.started);
    // Changes one field in a copy of the current script and sets it back, which keeps the other
    // settings. It happens before Connect, so the list sent during the connect is already the
    // unequal one.
    auto script = s.host.nameServerScript();
    script.unequalRegionLists = true;
    s.host.nameServer().setScript(script);
    // The query is opened before the connect, so both are pending when the list is refused.
    auto regions = s.client->AvailableRegions();
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(regions));
    EXPECT_EQ(message(regions.GetResult()), "2 Disconnected while operation was pending");
    // No pumping in between: by the time the query has ended, the same disconnect must have ended
    // the connect too.
    ASSERT_TRUE(connect.IsReady());
    EXPECT_EQ(message(connect.GetResult()), "2 Disconnected while operation was pending");
    EXPECT_EQ(s.client->GetDisconnectCause(), DisconnectCause::EmptyRegionList);
}

TEST(SessionConnect, RefusedAuthenticationIsTranslatedPerKind)
{
    struct Case
    {
        std::int16_t raw;
        std::string expected;
    };
    // 32767 and 32757 have session codes of their own, 10 and 13. 32760 has none here: it becomes
    // -1, and the raw number is added to the end of the text so that it is not lost.
    for (Case c : {Case{32767, "10 Connect failed: authentication refused (code 32767)"},
                   Case{32757, "13 Connect failed: authentication refused (code 32757)"},
                   Case{32760, "-1 Connect failed: authentication refused (code 32760) (Tarvex error 32760)"}})
    {
        SCOPED_TRACE(c.raw);
        // A new host and client for each code, so neither the script nor the recorded causes carry
        // over.
        Rig s;
        ASSERT_TRUE(s.started);
        auto script = s.host.nameServerScript();
        script.authReturnCode = c.raw;
        s.host.nameServer().setScript(script);
        std::vector<DisconnectCause> causes;
        auto sub = s.client->OnDisconnected.Subscribe([&](DisconnectCause d) { causes.push_back(d); });
        auto connect = s.client->Connect(s.options());
        ASSERT_TRUE(s.until(connect));
        EXPECT_EQ(message(connect.GetResult()), c.expected);
        EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
        // The disconnect report that follows finds the slot idle.
        ASSERT_TRUE(pump(*s.client, [&] { return !causes.empty(); }));
        // The report arrives after the connect has already failed, and must leave the state as it
        // was.
        EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
    }
}

TEST(SessionConnect, CustomAuthenticationStepsAreAnswered)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto script = s.host.nameServerScript();
    script.customAuthSteps = 1;
    script.customAuthParameters = "user=ann&code=1234";
    s.host.nameServer().setScript(script);

    std::vector<SorvicDictionary> steps;
    auto sub = s.client->OnCustomAuthenticationStep.Subscribe([&](SorvicDictionary const& d) { steps.push_back(d); });
    // The first attempt sends the user alone, while the script holds "user=ann&code=1234". The
    // code is left for the answer to the step.
    ConnectOptions o = s.options();
    o.AuthValues.Type = 0;
    o.AuthValues.Parameters = u8"user=ann";
    auto connect = s.client->Connect(o);
    // Waits for the step event, since the connect stays open until the step has been answered.
    ASSERT_TRUE(pump(*s.client, [&] { return !steps.empty(); }));
    // Every entry arrives with its own type: numbers, the prompt text, the array of texts.
    ASSERT_EQ(steps[0].Keys.size(), 4u);
    auto const* step = steps[0].Find(SorvicKey(std::u8string(u8"step")));
    ASSERT_NE(step, nullptr);
    // std::get throws if the entry has another type, so this checks the type along with the value.
    EXPECT_EQ(std::get<std::int32_t>(*step), 1);
    auto const* of = steps[0].Find(SorvicKey(std::u8string(u8"of")));
    ASSERT_NE(of, nullptr);
    EXPECT_EQ(std::get<std::int32_t>(*of), 1);
    auto const* prompt = steps[0].Find(SorvicKey(std::u8string(u8"prompt")));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(str(std::get<std::u8string>(*prompt)), "enter the code");
    auto const* methods = steps[0].Find(SorvicKey(std::u8string(u8"methods")));
    ASSERT_NE(methods, nullptr);
    auto const& choices = std::get<std::vector<std::u8string>>(*methods);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(str(choices[0]), "sms");
    EXPECT_EQ(str(choices[1]), "mail");
    EXPECT_FALSE(connect.IsReady());

    // The full text that the script holds, sent while the first Connect is still pending. That
    // same task then finishes, with no second Connect.
    AuthenticationValues answer;
    answer.Type = 0;
    answer.Parameters = u8"user=ann&code=1234";
    ASSERT_TRUE(s.client->SendCustomAuthData(answer));
    ASSERT_TRUE(s.until(connect));
    EXPECT_EQ(message(connect.GetResult()), "ok");
    // Still one step: the answer was accepted and did not bring another prompt.
    EXPECT_EQ(steps.size(), 1u);
    disconnectFully(s);
}

TEST(SessionConnect, GuardsOfConnectAndDisconnect)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto idle = s.client->Disconnect();
    ASSERT_TRUE(idle.IsReady()) << "disconnected: success at once";
    EXPECT_EQ(message(idle.GetResult()), "ok");
    // This client has not been in a room yet. The failed attempt must also leave the state at
    // Disconnected, checked below.
    auto noGameServer = s.client->Reconnect();
    ASSERT_TRUE(noGameServer.IsReady()) << "no game server to go back to";
    EXPECT_EQ(message(noGameServer.GetResult()), "1 Failed to initiate reconnection");
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);

    // Nothing is pumped until both refusals are checked, so the first connect is certain to be in
    // progress. It must still end with "ok" afterwards: a refused call does not disturb the
    // running one.
    auto first = s.client->Connect(s.options());
    auto second = s.client->Connect();
    ASSERT_TRUE(second.IsReady());
    EXPECT_EQ(message(second.GetResult()), "57 Already connected or connecting");
    auto reconnect = s.client->Reconnect();
    ASSERT_TRUE(reconnect.IsReady());
    EXPECT_EQ(message(reconnect.GetResult()), "59 Connection already in progress");
    ASSERT_TRUE(s.until(first));
    EXPECT_EQ(message(first.GetResult()), "ok");
    // The code depends on the state: 59 while the connect was running, 57 now that it has
    // finished.
    auto reconnected = s.client->Reconnect();
    ASSERT_TRUE(reconnected.IsReady());
    EXPECT_EQ(message(reconnected.GetResult()), "57 Must be disconnected to reconnect");

    // Refused, but the options are stored for the next Connect().
    ConnectOptions other = s.options(u8"zed");
    auto stored = s.client->Connect(other);
    ASSERT_TRUE(stored.IsReady());
    EXPECT_EQ(message(stored.GetResult()), "57 Already connected or connecting");

    // The first disconnect is still waiting for its report when the second is called, so the
    // second gets code 59 and the first finishes normally.
    auto d1 = s.client->Disconnect();
    auto d2 = s.client->Disconnect();
    ASSERT_TRUE(d2.IsReady());
    EXPECT_EQ(message(d2.GetResult()), "59 Disconnect already in progress");
    ASSERT_TRUE(s.until(d1));

    // Connect without arguments takes the stored options. The player name "zed" below proves that
    // they came from the refused call and not from the first connect, which used "ann".
    auto next = s.client->Connect();
    ASSERT_TRUE(s.until(next));
    EXPECT_EQ(message(next.GetResult()), "ok");
    EXPECT_EQ(str(Quarnel::Common::ToStringType(impl(*s.client).client.getLocalPlayer().getName())), "zed");
    disconnectFully(s);

    // Nothing listens on the address: the transport refuses at once or the connection fails later.
    ConnectOptions nowhere = s.options();
    nowhere.ServerAddress = u8"127.0.0.1:1";
    auto failed = s.client->Connect(nowhere);
    ASSERT_TRUE(s.until(failed, 10000));
    // Here a value means an error. Its code is left open, because it may differ between a refusal
    // at once and a later failure.
    EXPECT_TRUE(failed.GetResult().has_value());
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
}

TEST(SessionConnect, DisconnectWhileConnectingFailsTheConnectFirst)
{
    Rig s;
    ASSERT_TRUE(s.started);
    std::vector<std::string> order;
    auto a = s.client->OnDisconnected.Subscribe([&](DisconnectCause) { order.push_back("OnDisconnected"); });
    auto b = s.client->OnRoomLeft.Subscribe([&] { order.push_back("OnRoomLeft"); });
    // No servicing between the two calls, so the disconnect meets a connect that is still pending.
    auto connect = s.client->Connect(s.options());
    auto disconnect = s.client->Disconnect();
    if (!disconnect.IsReady())
    {
        EXPECT_EQ(s.client->GetState(), SessionState::Disconnecting);
    }
    // Records the moment a task is first seen ready. pump services the client before it asks, so
    // events fired in the same pass are already in the list, and the search keeps a name from
    // being entered twice.
    auto watch = [&](auto& task, std::string name) {
        return pump(*s.client, [&] {
            if (task.IsReady() && std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
            return task.IsReady();
        });
    };
    ASSERT_TRUE(watch(disconnect, "disconnect done"));
    ASSERT_TRUE(connect.IsReady());
    // The connect ends with an error while the disconnect that caused it reports success.
    EXPECT_EQ(message(connect.GetResult()), "2 Disconnected while operation was pending");
    EXPECT_EQ(message(disconnect.GetResult()), "ok");
    // OnRoomLeft is subscribed but must be absent, since the client never reached a room.
    EXPECT_EQ(order, (std::vector<std::string>{"OnDisconnected", "disconnect done"}));
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);

    // The same client connects again.
    auto again = s.client->Connect();
    ASSERT_TRUE(s.until(again));
    EXPECT_EQ(message(again.GetResult()), "ok");
    disconnectFully(s);
}

TEST(SessionConnect, ReconnectRejoinsAndReportsSuccess)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    ASSERT_EQ(message(connect.GetResult()), "ok");
    // The room is created through the matchmaking client beneath, past the session client's own
    // operations.
    auto& mm = impl(*s.client).client;
    // Both times to live are set so that the player's place and the empty room outlast the
    // disconnect. Without them the room ends with its last player and there is nothing to rejoin.
    ASSERT_TRUE(mm.opCreateRoom(L"T", Quarnel::Brannic::RoomOptions().setPlayerTtl(60000).setEmptyRoomTtl(60000)));
    // The disconnect must wait for JOINED: by then the client has a game server and a room to go
    // back to.
    ASSERT_TRUE(pump(*s.client, [&] { return mm.getState() == ClientState::JOINED; }));
    disconnectFully(s);

    auto reconnect = s.client->Reconnect();
    EXPECT_EQ(s.client->GetState(), SessionState::Connecting);
    ASSERT_TRUE(s.until(reconnect));
    EXPECT_EQ(message(reconnect.GetResult()), "ok") << "the rejoin's answer finishes it";
    EXPECT_EQ(s.client->GetState(), SessionState::InRoom);
    EXPECT_TRUE(s.client->IsInRoom());
    // Compares addresses: the session client hands out the matchmaking client's own room object,
    // not a copy.
    EXPECT_EQ(s.client->GetLiveMutableRoom(), &mm.getCurrentlyJoinedRoom());

    // Disconnecting from the room: the report fires OnDisconnected, then OnRoomLeft, then finishes.
    std::vector<std::string> order;
    // Subscribed after the first disconnect, so the list holds the events of the second one alone.
    auto a = s.client->OnDisconnected.Subscribe([&](DisconnectCause) { order.push_back("OnDisconnected"); });
    auto b = s.client->OnRoomLeft.Subscribe([&] { order.push_back("OnRoomLeft"); });
    auto d = s.client->Disconnect();
    // With both events recorded the list has two entries and "done" becomes the third. The size
    // limit stops further entries, and a task that finished too early would put "done" before an
    // event and fail the comparison.
    ASSERT_TRUE(pump(*s.client, [&] {
        if (d.IsReady() && order.size() < 3)
            order.push_back("done");
        return d.IsReady();
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"OnDisconnected", "OnRoomLeft", "done"}));
    EXPECT_EQ(s.client->GetLiveMutableRoom(), nullptr);
}

TEST(SessionConnect, RefusedRejoinReportsTheServersAnswer)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    auto& mm = impl(*s.client).client;
    ASSERT_TRUE(mm.opCreateRoom(L"gone")); // no time to live: the room ends with its last player
    ASSERT_TRUE(pump(*s.client, [&] { return mm.getState() == ClientState::JOINED; }));
    disconnectFully(s);
    // Waits until the host has dropped the room. Reconnecting earlier could still find it and
    // succeed.
    ASSERT_TRUE(pump(*s.client, [&] { return !s.host.rooms().find("gone"); }));

    auto reconnect = s.client->Reconnect();
    ASSERT_TRUE(s.until(reconnect));
    auto result = reconnect.GetResult();
    ASSERT_TRUE(result.has_value());
    // rfind with position 0 tests for a prefix. The rest is the server's own text, which is
    // printed on failure but not fixed here.
    EXPECT_EQ(str(result->Message).rfind("Rejoin failed: ", 0), 0u) << str(result->Message);
    // The exact state after the refusal is left open. It may be neither in a room nor still
    // connecting, and Disconnect must bring it to Disconnected from wherever it is.
    EXPECT_NE(s.client->GetState(), SessionState::InRoom);
    EXPECT_NE(s.client->GetState(), SessionState::Connecting);
    auto d = s.client->Disconnect();
    ASSERT_TRUE(s.until(d));
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
}

// The master pushes a fresh token (event 223) after the lobby join: reported, never logged.
TEST(SessionConnect, SecretsAreNeverLogged)
{
    // Keeps a copy of each logged line of every level. It registers itself by address and removes
    // itself when destroyed. Being declared before the rig, it is destroyed after it, so it is
    // still there for lines logged while the client is torn down.
    struct Sink : SorvicCore::Common::LogOutput
    {
        Sink() { SorvicCore::Common::AddLogOutput(this); }
        ~Sink() override { SorvicCore::Common::RemoveLogOutput(this); }
        void add(char8_t const* t) { lines.push_back(str(t)); }
        void Trace(char8_t const* t) override { add(t); }
        void Debug(char8_t const* t) override { add(t); }
        void Info(char8_t const* t) override { add(t); }
        void Warning(char8_t const* t) override { add(t); }
        void Error(char8_t const* t) override { add(t); }
        std::vector<std::string> lines;
    } sink;
    Rig s;
    ASSERT_TRUE(s.started);
    Kestro::RoomService::Match::MasterServerScript script;
    script.secretUpdateAfterJoinLobby = true;
    // Set before Connect, so the push is already in place when the client joins the lobby.
    s.host.master().setScript(script);
    // Both log settings come before Connect, so the whole exchange runs under them. The mask is
    // not tied to this client, which is why it is put back below.
    SorvicCore::Common::SetLogLevelsFromBitmask(31);
    impl(*s.client).client.setDebugOutputLevel(5);
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    // Counts lines that equal the text exactly, so a line with the secret appended would not be
    // counted.
    auto received = [&] {
        return std::count(sink.lines.begin(), sink.lines.end(), std::string("Auth secret received"));
    };
    // Two such lines prove that the secrets did arrive. Without this the search below could pass
    // because nothing was received.
    EXPECT_TRUE(pump(*s.client, [&] { return received() >= 2; })) << "the name server's and event 223's";
    disconnectFully(s);
    SorvicCore::Common::SetLogLevelsFromBitmask(SorvicCore::Common::Logger::DefaultMask);
    auto const secrets = s.host.state().secrets();
    // With an empty list the loop below would check nothing and pass.
    ASSERT_GE(secrets.size(), 2u);
    // Searches for each secret anywhere in each line, so one embedded in a longer message is found
    // too. The lines of the disconnect are included.
    for (auto const& line : sink.lines)
        for (auto const& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
