// The engine-side matchmaker against a scripted session client: states, slots, callbacks and the
// exact log lines, for orderings no server can force.
#include "scripted_session.h"

#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/project_settings.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace bridge_test;
using State = KestroMatchmaker::State;
using Lines = std::vector<std::string>;

// Runs a KestroMatchmaker on scripted session clients, so that the test decides when each connect,
// join, leave or region query ends. A request starts a task and changes the state; answering that
// task has no visible effect until the next service(), which takes the result, moves the state and
// fires the callback. The fixture records callbacks as strings and reads the log from the captured
// console, and both are emptied when taken, so each check covers what happened since the last one.
// The access struct exposes the task slots and region fields that the public interface does not
// show.
struct KestroMatchmakerTestAccess {
    static const std::string &region(const KestroMatchmaker &p_m) { return p_m.region; }
    static bool needs_select_region(const KestroMatchmaker &p_m) { return p_m.needs_select_region; }
    static bool has_void_task(const KestroMatchmaker &p_m) { return p_m.void_task.has_value(); }
    static bool has_room_task(const KestroMatchmaker &p_m) { return p_m.room_task.has_value(); }
    static bool has_regions_task(const KestroMatchmaker &p_m) { return p_m.regions_task.has_value(); }
};
using Access = KestroMatchmakerTestAccess;

namespace
{
// Copies the UTF-8 units one by one, so the bytes stay the same and can be compared with ordinary
// string literals.
std::string s(std::u8string_view p_text) { return std::string(p_text.begin(), p_text.end()); }

Error<ConnectError> connect_error(ConnectError p_code, const char8_t *p_text) { return {p_code, p_text}; }

class MatchmakerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests compare info lines, which are printed from this level upwards, so the level
        // must be in place before the matchmaker runs.
        set_log_level(KestroProjectSettings::LOG_LEVEL_INFO);
        kestro_standin::clear_capture();
        matchmaker = std::make_unique<KestroMatchmaker>();
        // The factory is only stored here and runs when a connect needs a client, which is why
        // refused requests leave sessions_made at 0.
        matchmaker->set_session_factory([this](const ClientConstructOptions &p_options) {
            auto created = std::make_unique<ScriptedSession>(p_options);
            // The raw pointer must be taken before the return hands ownership to the caller. It
            // refers to the newest client and is valid only as long as that client lives.
            session = created.get();
            ++sessions_made;
            return created;
        });
        matchmaker->initialize("app-1", "1.0");
        install_callbacks();
        kestro_standin::clear_capture();
    }
    // The matchmaker goes first because its callbacks write to events, and events is declared
    // later and would otherwise be destroyed before it.
    void TearDown() override { matchmaker.reset(); }

    void set_log_level(int p_level)
    {
        host.project_settings().set_setting("kestro/debug/log_level", p_level);
        KestroProjectSettings::load_settings();
    }
    // Each callback becomes one string that holds its arguments, so a single vector comparison
    // checks order, count and values. For example, player 2 leaving as inactive gives
    // "player_left:2:inactive".
    void install_callbacks()
    {
        matchmaker->on_connected = [this] { events.push_back("connected"); };
        matchmaker->on_room_joined = [this] { events.push_back("room_joined"); };
        matchmaker->on_room_left = [this] { events.push_back("room_left"); };
        matchmaker->on_error = [this](const std::string &p_text) { events.push_back("error:" + p_text); };
        matchmaker->on_disconnected = [this](const std::string &p_text) { events.push_back("disconnected:" + p_text); };
        matchmaker->on_player_left = [this](int32_t p_n, bool p_inactive) {
            events.push_back("player_left:" + std::to_string(p_n) + (p_inactive ? ":inactive" : ""));
        };
        matchmaker->on_player_joined = [this](int32_t p_n, const std::string &p_user) {
            events.push_back("player_joined:" + std::to_string(p_n) + ":" + p_user);
        };
        matchmaker->on_master_client_changed = [this](int32_t p_new, int32_t p_old) {
            events.push_back("master:" + std::to_string(p_new) + "<-" + std::to_string(p_old));
        };
        matchmaker->on_room_list_updated = [this](const std::vector<RoomListing> &p_list) {
            events.push_back("room_list:" + std::to_string(p_list.size()));
        };
        matchmaker->on_custom_auth_step = [this](const SorvicDictionary &p_data) {
            events.push_back("auth_step:" + std::to_string(p_data.Keys.size()));
        };
    }
    // The bridge's lines since the last call, without their prefix.
    Lines take_lines()
    {
        Lines out;
        for (const std::string &line : kestro_standin::console()) {
            const std::string prefix = "[Kestro Godot] ";
            // A line without the bridge's prefix is kept with a leading "?", so output from
            // elsewhere makes a comparison fail instead of passing unnoticed.
            out.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "?" + line);
        }
        kestro_standin::clear_capture();
        return out;
    }
    // Hands over the recorded events and leaves an empty list, so a later check cannot see them
    // again.
    Lines take_events() { return std::exchange(events, {}); }

    void connect_cloud(const std::string &p_region = "best")
    {
        matchmaker->connect_to_cloud(p_region, "ann", AuthenticationValues(), "");
    }
    // Connected, through a best-region connect.
    void reach_connected()
    {
        connect_cloud();
        session->answer(session->connects, ScriptedSession::VoidConnect());
        // The answer only completes the task; this call is what collects it and moves the state.
        matchmaker->service();
        // A failing ASSERT leaves this helper only, not the test that called it, so later failures
        // in the same test may just follow from this one.
        ASSERT_EQ(matchmaker->get_state(), State::Connected);
        take_events();
        take_lines();
    }
    void reach_in_room()
    {
        // Starts with a fresh connect, so it can be called from Idle or Connected, but not while
        // another operation is running.
        reach_connected();
        matchmaker->create_room("r", CreateRoomOptions());
        session->answer(session->creates, ScriptedSession::Created(Room()));
        matchmaker->service();
        ASSERT_EQ(matchmaker->get_state(), State::InRoom);
        take_events();
        take_lines();
    }

    // Declared first so that the host exists before the matchmaker is built and is still there
    // when it is destroyed.
    kestro_standin::Host host;
    std::unique_ptr<KestroMatchmaker> matchmaker;
    // Not owned. Replacing or destroying the matchmaker can leave it dangling until the factory
    // sets it again.
    ScriptedSession *session = nullptr;
    int sessions_made = 0;
    Lines events;
};

TEST_F(MatchmakerTest, NewMatchmakerAndStateNames)
{
    // A separate object is used because the one in the fixture has already been initialized and
    // given callbacks.
    KestroMatchmaker fresh;
    EXPECT_EQ(fresh.get_state(), State::Idle);
    EXPECT_EQ(fresh.rtc, nullptr);
    EXPECT_FALSE(fresh.is_connected());
    EXPECT_FALSE(fresh.is_in_room());
    const char *names[] = {"Idle", "Connecting", "Connected", "JoiningRoom", "InRoom", "LeavingRoom", "Disconnecting"};
    // Casting 0 to 6 also fixes the numeric order of the states, so inserting or moving an
    // enumerator fails here.
    for (int i = 0; i <= 6; ++i) {
        EXPECT_STREQ(KestroMatchmaker::state_name(static_cast<State>(i)), names[i]);
    }
    // Values outside the enumeration give a printable name and not a null pointer, both just past
    // the end and at 255.
    EXPECT_STREQ(KestroMatchmaker::state_name(static_cast<State>(7)), "Unknown");
    EXPECT_STREQ(KestroMatchmaker::state_name(static_cast<State>(255)), "Unknown");
}

TEST_F(MatchmakerTest, BestRegionConnectNeverQueriesRegions)
{
    AuthenticationValues auth;
    auth.UserId = u8"u-1";
    auth.Type = 0;
    matchmaker->connect_to_cloud("best", "ann", auth, "");
    ASSERT_NE(session, nullptr);
    // The word "best" is turned into a selection mode and not stored as a region: the region stays
    // empty and no selection is pending.
    EXPECT_EQ(session->construct.RegionSelectionMode, RegionSelectionMode::Best);
    EXPECT_EQ(s(session->construct.AppId), "app-1");
    EXPECT_EQ(s(session->construct.AppVersion), "1.0");
    EXPECT_EQ(session->construct.ConnectionProtocol, ConnectionProtocol::Udp);
    EXPECT_FALSE(session->construct.UseAlternativePorts);
    EXPECT_FALSE(session->construct.AutoLobbyStats);
    EXPECT_EQ(session->construct.DisconnectTimeout, 10000);
    EXPECT_EQ(session->construct.PingInterval, 2000);
    EXPECT_FALSE(session->construct.CrcEnabled);
    EXPECT_EQ(session->construct.SentCountAllowance, 15);
    EXPECT_EQ(session->construct.QuickResendAttempts, 1);
    EXPECT_EQ(session->construct.LimitOfUnreliableCommands, 0);
    EXPECT_EQ(s(session->last_connect.Username), "ann");
    EXPECT_EQ(s(session->last_connect.AuthValues.UserId), "u-1");
    EXPECT_EQ(session->last_connect.AuthValues.Type, 0);
    EXPECT_TRUE(session->last_connect.ServerAddress.empty());
    EXPECT_FALSE(session->last_connect.TryUseDatagramEncryption);
    EXPECT_TRUE(session->last_connect.UseBackgroundSendReceiveThread);
    EXPECT_EQ(Access::region(*matchmaker), "");
    EXPECT_FALSE(Access::needs_select_region(*matchmaker));
    EXPECT_EQ(matchmaker->get_state(), State::Connecting);
    // The first line shows Idle because it is written before the state changes. The order also
    // shows that the client is created before Connect is called on it.
    EXPECT_EQ(take_lines(), (Lines{"connect_to_cloud: region=best username=ann state=Idle",
                                  "_ensure_rtc: creating new RTC, version=1.0 region_selection=2",
                                  "_ensure_rtc: RTC created successfully",
                                  "connect_to_cloud: calling rtc->Connect(), best=true needs_select_region=false",
                                  "connect_to_cloud: state -> Connecting, void_task has_value=true"}));

    // Two calls with the connect still open must not start anything else, so the list of client
    // calls stays at "Connect".
    matchmaker->service();
    matchmaker->service();
    EXPECT_EQ(session->calls, (Lines{"Connect"}));
    session->answer(session->connects, ScriptedSession::VoidConnect());
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    EXPECT_EQ(take_events(), (Lines{"connected"}));
    const Lines lines = take_lines();
    // The service calls above also wrote tick lines, so only the last three lines, those of the
    // completion, are compared.
    const Lines tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (Lines{"void_task ready! state=Connecting", "void_task OK, transitioning from Connecting",
                           "Connect complete -> Connected (all tasks cleared)"}));
}

TEST_F(MatchmakerTest, ExplicitRegionIsQueriedOnTheFirstServiceAndSelectedUnchecked)
{
    // Only the exact lower-case "best" is special. "Best" and the empty string count as explicit
    // regions, and "zz" is passed on although the answer below lists just eu and us.
    for (const std::string region : {"Best", "", "zz"}) {
        // Each pass needs a new matchmaker in Idle, since the previous one is left in Connecting,
        // where a connect is refused.
        matchmaker = std::make_unique<KestroMatchmaker>();
        matchmaker->set_session_factory([this](const ClientConstructOptions &p_options) {
            auto created = std::make_unique<ScriptedSession>(p_options);
            session = created.get();
            return created;
        });
        install_callbacks();
        kestro_standin::clear_capture();
        connect_cloud(region);
        EXPECT_EQ(session->construct.RegionSelectionMode, RegionSelectionMode::Select) << region;
        EXPECT_EQ(Access::region(*matchmaker), region);
        EXPECT_TRUE(Access::needs_select_region(*matchmaker));
        EXPECT_EQ(session->calls, (Lines{"Connect"}));
        take_lines();

        matchmaker->service(); // queries, the query waits
        matchmaker->service(); // a running query is waited for, not asked again
        EXPECT_EQ(session->calls, (Lines{"Connect", "AvailableRegions"}));
        session->answer(session->regions,
                        ScriptedSession::Regions(KestroSessionSurface::RegionList{{u8"eu", u8"a"}, {u8"us", u8"b"}}));
        matchmaker->service();
        EXPECT_EQ(session->calls, (Lines{"Connect", "AvailableRegions", "SelectRegion(" + region + ")"}));
        // Clearing this flag is what keeps later service calls from querying and selecting again,
        // so the call list stays at three entries.
        EXPECT_FALSE(Access::needs_select_region(*matchmaker));
        matchmaker->service();
        EXPECT_EQ(session->calls.size(), 3u); // selected once
        const Lines lines = take_lines();
        // Tick lines are mixed in with these, so the test searches for the line and does not rely
        // on its position.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "service: calling AvailableRegions()"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "service: got 2 regions, calling SelectRegion('" + region + "')"),
                  lines.end());
        // Selecting a region does not complete the connect. The state stays Connecting until the
        // connect task itself is answered.
        EXPECT_EQ(matchmaker->get_state(), State::Connecting);
    }
}

TEST_F(MatchmakerTest, VersionOverrideIsForThatClientOnly)
{
    // The last argument replaces the version given to initialize for this one connect. The helper
    // below passes an empty string there and gets 1.0 again.
    matchmaker->connect_to_cloud("best", "ann", AuthenticationValues(), "2.5");
    EXPECT_EQ(s(session->construct.AppVersion), "2.5");
    session->answer(session->connects, ScriptedSession::VoidConnect());
    matchmaker->service();
    reach_connected(); // a connect from Connected replaces the client (a new one is made)
    EXPECT_EQ(s(session->construct.AppVersion), "1.0");
    EXPECT_EQ(sessions_made, 2);

    // Unlike connect_to_cloud, connect_local does not replace a live connection, so no third
    // client is made.
    matchmaker->connect_local("127.0.0.1:1", "bob", AuthenticationValues()); // refused in Connected
    EXPECT_EQ(sessions_made, 2);
    EXPECT_EQ(take_lines(), (Lines{"connect_local: address=127.0.0.1:1 state=Connected",
                                  "connect_local: REJECTED, wrong state=Connected"}));
    // The lambda runs inside the client's next service, as a real event would. The timeout takes
    // the matchmaker to Idle, from which connect_local is accepted.
    session->at_next_service([this] { session->OnDisconnected.Dispatch(DisconnectCause::TimeoutDisconnect); });
    matchmaker->service();
    matchmaker->connect_local("127.0.0.1:1", "bob", AuthenticationValues());
    EXPECT_EQ(s(session->construct.AppVersion), "1.0");
    // A local connect selects no region: it uses the default mode and gives the server address
    // directly.
    EXPECT_EQ(session->construct.RegionSelectionMode, RegionSelectionMode::Default);
    EXPECT_EQ(s(session->last_connect.ServerAddress), "127.0.0.1:1");
    EXPECT_EQ(matchmaker->get_state(), State::Connecting);
}

TEST_F(MatchmakerTest, FailedRegionQueryEndsTheAttemptButTheConnectStaysInItsSlot)
{
    connect_cloud("eu");
    matchmaker->service();
    // The query is refused while the connect is still unanswered, which leaves one finished and
    // one open task for the next service call.
    session->answer(session->regions,
                    ScriptedSession::Regions(Error<RegionError>{RegionError::OperationInProgress, u8"Region query already in progress"}));
    take_lines();
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_EQ(take_events(), (Lines{"error:Region query already in progress (code: 59)"}));
    Lines lines = take_lines();
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
              (Lines{"service: AvailableRegions failed: Region query already in progress (code: 59)",
                     "ERROR: Region query already in progress (code: 59) (Connecting -> Idle)"}));
    // Only the region slot is cleared. The connect task keeps its place and is still polled in
    // Idle, which explains the late results below.
    EXPECT_TRUE(Access::has_void_task(*matchmaker));
    EXPECT_FALSE(Access::has_regions_task(*matchmaker));

    // The connect finishing later changes nothing; failing later reports a second time.
    session->answer(session->connects, ScriptedSession::VoidConnect());
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_TRUE(take_events().empty());
    lines = take_lines();
    EXPECT_EQ(lines.back(), "void_task OK but unexpected state: Idle");

    // This attempt fails twice: the region query reports code 2 and returns to Idle, then the
    // connect reports code 1 from there. A listener for errors must cope with two reports for one
    // attempt.
    connect_cloud("eu");
    matchmaker->service();
    session->answer(session->regions, ScriptedSession::Regions(Error<RegionError>{RegionError::Disconnected, u8"gone"}));
    matchmaker->service();
    session->answer(session->connects,
                    ScriptedSession::VoidConnect(connect_error(ConnectError::ConnectionFailed, u8"no route")));
    matchmaker->service();
    EXPECT_EQ(take_events(), (Lines{"error:gone (code: 2)", "error:no route (code: 1)"}));
}

// Every pass ends in Idle, so the next case can start with a new connect. The cases cover connect,
// room and leave tasks that are still open when the disconnect arrives, as well as states with no
// open task.
TEST_F(MatchmakerTest, UnrequestedDisconnectInEveryStateDropsEverySlot)
{
    const struct {
        const char *name;
        std::function<void()> reach;
    } cases[] = {
        {"Connecting", [this] { connect_cloud(); }},
        {"Connected", [this] { reach_connected(); }},
        {"JoiningRoom",
         [this] {
             reach_connected();
             matchmaker->join_room("r", JoinRoomOptions(), MatchmakingOptions());
         }},
        {"InRoom", [this] { reach_in_room(); }},
        {"LeavingRoom",
         [this] {
             reach_in_room();
             matchmaker->leave_room();
         }},
    };
    for (const auto &c : cases) {
        c.reach();
        ASSERT_STREQ(KestroMatchmaker::state_name(matchmaker->get_state()), c.name);
        take_events();
        take_lines();
        // The event comes up through the client's own service and not through a finished task, so
        // the pending task is still unanswered when the state drops to Idle.
        session->at_next_service([this] { session->OnDisconnected.Dispatch(DisconnectCause::DisconnectByServer); });
        matchmaker->service();
        EXPECT_EQ(matchmaker->get_state(), State::Idle) << c.name;
        EXPECT_EQ(take_events(), (Lines{"disconnected:Disconnected (cause: 3)"})) << c.name;
        EXPECT_EQ(take_lines().front(), std::string("OnDisconnected fired, cause=3 state=") + c.name);
        EXPECT_FALSE(Access::has_void_task(*matchmaker));
        // The slots must be empty before the late answers below, or a result from the lost
        // connection could still be reported or change the state.
        EXPECT_FALSE(Access::has_room_task(*matchmaker));
        // Whatever was pending completes into the void and frees itself.
        session->answer(session->connects, ScriptedSession::VoidConnect(connect_error(ConnectError::Disconnected, u8"x")));
        // All three kinds are answered in every case, whichever one was pending, and none of them
        // may produce an event.
        session->answer(session->joins, ScriptedSession::Joined(Room()));
        session->answer(session->leaves, ScriptedSession::Left());
        matchmaker->service();
        matchmaker->service();
        EXPECT_TRUE(take_events().empty()) << c.name;
    }
}

TEST_F(MatchmakerTest, RequestedDisconnectReportsOnceWhateverTheOutcome)
{
    matchmaker->disconnect(); // no session client yet
    EXPECT_EQ(take_lines(), (Lines{"disconnect: state=Idle", "disconnect: REJECTED"}));
    reach_in_room();
    // The state changes at once, but the disconnected callback waits until the disconnect task has
    // been answered.
    matchmaker->disconnect();
    EXPECT_EQ(matchmaker->get_state(), State::Disconnecting);
    EXPECT_EQ(take_lines(), (Lines{"disconnect: state=InRoom", "disconnect: state -> Disconnecting"}));
    matchmaker->disconnect();
    EXPECT_EQ(take_lines(), (Lines{"disconnect: state=Disconnecting", "disconnect: REJECTED"}));

    session->at_next_service([this] { session->OnDisconnected.Dispatch(DisconnectCause::None); });
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Disconnecting); // the event only logs
    EXPECT_TRUE(take_events().empty());
    // The end of the task, not its success, completes the disconnect: even this error leads to
    // Idle and one callback. Its text has no cause number, unlike that of an unrequested
    // disconnect.
    session->answer(session->disconnects,
                    ScriptedSession::VoidDisconnect(Error<DisconnectError>{DisconnectError::OperationInProgress, u8"busy"}));
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_EQ(take_events(), (Lines{"disconnected:Disconnected"})); // its error is not reported
    // Having a client is not enough. In Idle there is nothing to disconnect, so the request is
    // refused just as it was before the first connect.
    matchmaker->disconnect();
    EXPECT_EQ(take_lines().back(), "disconnect: REJECTED");
}

TEST_F(MatchmakerTest, TickLogAtTheFirstAndEvery120thTransitionalCall)
{
    connect_cloud();
    take_lines();
    std::vector<int> logged_at;
    // The range reaches just past the third tick. A line appears when the number of earlier calls
    // is a multiple of 120: call 121 has 120 before it and call 241 has 240.
    for (int call = 1; call <= 245; ++call) {
        matchmaker->service();
        const Lines lines = take_lines();
        if (!lines.empty()) {
            logged_at.push_back(call);
            EXPECT_EQ(lines, (Lines{"service tick: state=Connecting void_task=true room_task=false "
                                    "region_select_task=false rtc=true",
                                    "  void_task.IsReady()=false"}));
        }
    }
    EXPECT_EQ(logged_at, (std::vector<int>{1, 121, 241}));

    // Only a call made in Idle, Connected or InRoom restarts the count.
    session->answer(session->connects, ScriptedSession::VoidConnect());
    matchmaker->service(); // Connected now, after the count went on (246)
    take_lines();
    matchmaker->create_room("r", CreateRoomOptions());
    take_lines();
    // The call that reached Connected began in Connecting, and no call was made in Connected, so
    // the count runs on and the next line would come at call 361.
    matchmaker->service(); // 247: no line
    EXPECT_TRUE(take_lines().empty());
    session->answer(session->creates, ScriptedSession::Created(Room()));
    matchmaker->service();
    // The call before this one began in JoiningRoom and so did not restart the count. Without this
    // one, the call after leave_room would be number 249 and print nothing.
    matchmaker->service(); // InRoom: count back to 0
    matchmaker->leave_room();
    take_lines();
    matchmaker->service();
    // A leave uses the same slot as a connect, so void_task is true and room_task false.
    EXPECT_EQ(take_lines(), (Lines{"service tick: state=LeavingRoom void_task=true room_task=false "
                                   "region_select_task=false rtc=true",
                                   "  void_task.IsReady()=false"}));
}

TEST_F(MatchmakerTest, RoomOperationsFromConnectedAndTheirOutcomes)
{
    reach_connected();
    CreateRoomOptions options;
    options.CustomProperties.Set(SorvicKey(std::u8string(u8"mode")), SorvicValue(std::u8string(u8"ctf")));
    options.CustomProperties.Set(SorvicKey(std::int32_t(7)), SorvicValue(std::int32_t(1)));
    options.CustomProperties.Set(SorvicKey(std::u8string(u8"map")), SorvicValue(std::int32_t(3)));
    // "map" is listed first although it was set last, and it must come first in the result.
    // "absent" has no value and the key 7 is not listed, so both drop out and two properties
    // remain.
    options.LobbyProperties = {u8"map", u8"absent", u8"mode"};
    JoinRoomOptions rejoin;
    rejoin.Rejoin = true;

    // Random join-or-create: expected properties are the lobby-listed ones present, in list order.
    matchmaker->join_or_create_room("", options, rejoin);
    EXPECT_EQ(session->calls.back(), "JoinRandomOrCreateRoom");
    ASSERT_EQ(session->last_matchmaking.ExpectedProperties.Keys.size(), 2u);
    EXPECT_TRUE(session->last_matchmaking.ExpectedProperties.Keys[0] == SorvicKey(std::u8string(u8"map")));
    EXPECT_TRUE(session->last_matchmaking.ExpectedProperties.Keys[1] == SorvicKey(std::u8string(u8"mode")));
    EXPECT_EQ(session->last_matchmaking.MaxPlayers, 0);
    EXPECT_TRUE(session->last_matchmaking.LobbyName.empty());
    EXPECT_TRUE(session->last_matchmaking.SqlLobbyFilter.empty());
    EXPECT_EQ(take_lines(), (Lines{"join_or_create_room: name= state=Connected", "join_or_create_room: state -> JoiningRoom"}));
    EXPECT_EQ(matchmaker->get_state(), State::JoiningRoom);
    // The room list is only given out in Connected. While a join is running the caller gets an
    // empty list and a log line, not an error callback.
    EXPECT_TRUE(matchmaker->get_room_list().empty());
    EXPECT_EQ(take_lines(), (Lines{"get_room_list: REJECTED, not Connected (to Master Server)"}));

    session->answer(session->joins, ScriptedSession::Joined(Error<JoinRoomError>{JoinRoomError::NoMatchFound, u8"No match found"}));
    matchmaker->service();
    // A failed join ends in Connected and not in Idle, because the connection to the server is
    // unaffected and another room can be tried at once.
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    EXPECT_EQ(take_events(), (Lines{"error:No match found (code: 24)"}));

    // A refusal at once arrives on the next service.
    session->join_at_once = ScriptedSession::Joined(Error<JoinRoomError>{JoinRoomError::InvalidArgument, u8"Rejoin refused"});
    matchmaker->join_or_create_room("named", options, rejoin);
    EXPECT_EQ(session->last_room_name, "named");
    EXPECT_TRUE(session->last_join.Rejoin);
    EXPECT_TRUE(take_events().empty());
    matchmaker->service();
    EXPECT_EQ(take_events(), (Lines{"error:Rejoin refused (code: 61)"}));

    MatchmakingOptions wanted;
    wanted.MaxPlayers = 4;
    // The empty name again means a random room, and the matchmaking options given by the caller
    // reach the client, here with MaxPlayers 4.
    matchmaker->join_room("", JoinRoomOptions(), wanted);
    EXPECT_EQ(session->calls.back(), "JoinRandomRoom");
    EXPECT_EQ(session->last_matchmaking.MaxPlayers, 4);
    session->answer(session->joins, ScriptedSession::Joined(Room()));
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::InRoom);
    EXPECT_EQ(take_events(), (Lines{"room_joined"}));
    EXPECT_EQ(take_lines().back(), "Room joined -> InRoom (all tasks cleared)");

    matchmaker->leave_room();
    EXPECT_EQ(session->calls.back(), "LeaveRoom(false)");
    session->answer(session->leaves, ScriptedSession::Left(Error<LeaveRoomError>{LeaveRoomError::OperationFailed, u8"nope"}));
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Connected); // a failed leave also ends in Connected
    // Only the error is reported. There is no room_left event after a failed leave, although the
    // state has moved on.
    EXPECT_EQ(take_events(), (Lines{"error:nope (code: 60)"}));

    // Back in Connected, the same request that was refused while joining now returns the client's
    // list.
    session->room_list.resize(2);
    EXPECT_EQ(matchmaker->get_room_list().size(), 2u);
}

TEST_F(MatchmakerTest, RefusedRequestsOnlyLog)
{
    // Each request is paired with the two lines it must write: what was asked and in which state,
    // then the reason for the refusal.
    const std::vector<std::pair<std::function<void()>, Lines>> requests = {
        {[this] { matchmaker->create_room("r", CreateRoomOptions()); },
         {"create_room: name=r state=Idle", "create_room: REJECTED, not Connected"}},
        {[this] { matchmaker->join_room("r", JoinRoomOptions(), MatchmakingOptions()); },
         {"join_room: name=r state=Idle", "join_room: REJECTED, not Connected"}},
        {[this] { matchmaker->join_or_create_room("r", CreateRoomOptions(), JoinRoomOptions()); },
         {"join_or_create_room: name=r state=Idle", "join_or_create_room: REJECTED, not Connected"}},
        {[this] { matchmaker->leave_room(); }, {"leave_room: state=Idle", "leave_room: REJECTED, not InRoom"}},
    };
    for (const auto &[request, lines] : requests) {
        request();
        EXPECT_EQ(take_lines(), lines);
        EXPECT_EQ(matchmaker->get_state(), State::Idle);
    }
    // The state is checked before a client is created, so refused requests make none.
    EXPECT_EQ(sessions_made, 0);
    connect_cloud();
    take_lines();
    // A second connect during the first is refused and leaves the running attempt and its client
    // in place. No callback tells the caller, only the log.
    connect_cloud(); // in Connecting
    EXPECT_EQ(take_lines(), (Lines{"connect_to_cloud: region=best username=ann state=Connecting",
                                  "connect_to_cloud: REJECTED, wrong state=Connecting"}));
    EXPECT_EQ(sessions_made, 1);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(MatchmakerTest, SessionEventsReachTheirCallbacks)
{
    reach_in_room();
    Player joined;
    joined.Number = 2;
    joined.UserId = u8"bob";
    SorvicDictionary step;
    step.Set(SorvicKey(std::u8string(u8"step")), SorvicValue(std::int32_t(1)));
    // The session client keeps its own state, separate from that of the matchmaker, which remains
    // InRoom through all these events.
    session->state = SessionState::Connecting;
    // Capturing by reference works because the lambda runs within the service call below, while
    // joined and step are still alive.
    session->at_next_service([&] {
        session->OnError.Dispatch(ClientError::PluginReportedError, u8"plugin said no");
        session->OnPlayerJoined.Dispatch(joined);
        session->OnPlayerLeft.Dispatch(2, true);
        session->OnMasterClientChanged.Dispatch(1, 2);
        session->OnRoomListUpdated.Dispatch(std::vector<RoomListing>(3));
        session->OnCustomAuthenticationStep.Dispatch(step);
    });
    matchmaker->service();
    // Events arrive in the order of dispatch. The master change carries the new number first, so
    // Dispatch(1, 2) reads "1<-2".
    EXPECT_EQ(take_events(), (Lines{"error:plugin said no (code: 41)", "player_joined:2:bob", "player_left:2:inactive",
                                   "master:1<-2", "room_list:3", "auth_step:1"}));
    EXPECT_EQ(take_lines(), (Lines{"OnError: plugin said no (code: 41)", "OnPlayerJoined: player=2",
                                   "OnPlayerLeft: player=2 inactive=true", "OnMasterClientChanged: new=1 old=2",
                                   "OnRoomListUpdated: listings.size()=3",
                                   "OnCustomAuthStep: data.size()=1 authentation state = 1"}));
    EXPECT_EQ(matchmaker->get_state(), State::InRoom); // error events change no state
}

TEST_F(MatchmakerTest, NotifyRoomLeftLeavesTheRoomWithoutARequest)
{
    // From Idle the call writes its line but does not move the state.
    matchmaker->notify_room_left();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_EQ(take_lines(), (Lines{"notify_room_left: Idle -> Connected"}));
    reach_in_room();
    matchmaker->notify_room_left();
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    // The room has already been left, so this request is refused and no leave task is started.
    matchmaker->leave_room();
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    reach_in_room();
    matchmaker->leave_room();
    // Here a leave is still open. The call moves to Connected at once and empties the slot, so the
    // answer that follows finds no one waiting for it.
    matchmaker->notify_room_left();
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    EXPECT_FALSE(Access::has_void_task(*matchmaker));
    session->answer(session->leaves, ScriptedSession::Left());
    matchmaker->service();
    EXPECT_TRUE(take_events().empty()); // no callback, the dropped leave frees itself
}

// Each callback is optional. An empty std::function throws when it is called, so every place that
// fires one has to check it first.
TEST_F(MatchmakerTest, WithoutCallbacksEverythingStillRunsAndLogs)
{
    matchmaker->on_connected = nullptr;
    matchmaker->on_room_joined = nullptr;
    matchmaker->on_room_left = nullptr;
    matchmaker->on_error = nullptr;
    matchmaker->on_disconnected = nullptr;
    matchmaker->on_player_left = nullptr;
    matchmaker->on_player_joined = nullptr;
    matchmaker->on_master_client_changed = nullptr;
    matchmaker->on_room_list_updated = nullptr;
    matchmaker->on_custom_auth_step = nullptr;
    // The helper still works here because it checks the state and does not depend on recorded
    // events.
    reach_in_room();
    session->at_next_service([this] {
        session->OnError.Dispatch(ClientError::OperationFailed, u8"e");
        session->OnPlayerLeft.Dispatch(3, false);
        session->OnDisconnected.Dispatch(DisconnectCause::TimeoutDisconnect);
    });
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_EQ(take_lines(), (Lines{"OnError: e (code: 60)", "OnPlayerLeft: player=3 inactive=false",
                                   "OnDisconnected fired, cause=5 state=InRoom"}));
}

TEST_F(MatchmakerTest, NothingIsPrintedBelowInfo)
{
    for (int level : {0, 1, 2}) {
        set_log_level(level);
        // Each pass ends with a disconnect, so the next level needs a new matchmaker to be able to
        // connect.
        matchmaker = std::make_unique<KestroMatchmaker>();
        matchmaker->set_session_factory([this](const ClientConstructOptions &p_options) {
            auto created = std::make_unique<ScriptedSession>(p_options);
            session = created.get();
            return created;
        });
        // The capture is not cleared after this call, so lines from initialize would fail the test
        // too.
        matchmaker->initialize("a", "b");
        // An explicit region takes the longer path, so the lines of the region query are covered
        // as well as those of the connect.
        connect_cloud("eu");
        for (int i = 0; i < 3; ++i) {
            matchmaker->service();
        }
        session->answer(session->connects, ScriptedSession::VoidConnect());
        matchmaker->service();
        matchmaker->disconnect();
        matchmaker->create_room("x", CreateRoomOptions());
        EXPECT_TRUE(kestro_standin::console().empty()) << level;
    }
}

TEST_F(MatchmakerTest, TaskEndingWithAnExceptionIsReportedOnceAndCleared)
{
    connect_cloud();
    // The text of a std::exception becomes part of the error message, with -1 in place of a client
    // error code.
    session->answer_with_exception(session->connects, std::make_exception_ptr(std::runtime_error("frame broke")));
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_FALSE(Access::has_void_task(*matchmaker));
    EXPECT_EQ(take_events(), (Lines{"error:Session operation ended with an internal error: frame broke (code: -1)"}));
    // The slot must be emptied when the exception is caught. A task left there would report the
    // same error on each of these calls.
    matchmaker->service();
    matchmaker->service();
    EXPECT_TRUE(take_events().empty());

    reach_connected();
    matchmaker->create_room("r", CreateRoomOptions());
    // An int has no message to read, so the report says "unknown exception". It also shows that
    // exceptions not derived from std::exception do not escape service().
    session->answer_with_exception(session->creates, std::make_exception_ptr(42));
    matchmaker->service();
    // An exception takes the same way back as an ordinary failure: a room operation returns to
    // Connected, a connect or region query to Idle.
    EXPECT_EQ(matchmaker->get_state(), State::Connected);
    EXPECT_EQ(take_events(), (Lines{"error:Session operation ended with an internal error: unknown exception (code: -1)"}));
    EXPECT_FALSE(Access::has_room_task(*matchmaker));

    connect_cloud("eu");
    matchmaker->service();
    session->answer_with_exception(session->regions, std::make_exception_ptr(std::runtime_error("regions broke")));
    matchmaker->service();
    EXPECT_EQ(matchmaker->get_state(), State::Idle);
    EXPECT_FALSE(Access::has_regions_task(*matchmaker));
}

TEST_F(MatchmakerTest, CustomAuthDataBeforeAnyConnectIsRefused)
{
    // With no client yet, the call returns false and writes an engine error. This is a check of
    // the pointer, not of the state.
    EXPECT_FALSE(matchmaker->send_custom_auth_data(AuthenticationValues()));
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].error, "Parameter \"rtc\" is null.");
    connect_cloud();
    // A client exists as soon as a connect has begun, so data can be sent while still in
    // Connecting, as authentication steps need. The return value is the client's own answer, as
    // the next two lines show.
    EXPECT_TRUE(matchmaker->send_custom_auth_data(AuthenticationValues()));
    session->custom_auth_answer = false;
    EXPECT_FALSE(matchmaker->send_custom_auth_data(AuthenticationValues()));
    EXPECT_EQ(session->calls.back(), "SendCustomAuthData");
}

TEST_F(MatchmakerTest, CallbacksMayDestroyTheMatchmaker)
{
    // From _poll_tasks (a finished task) ...
    connect_cloud();
    // This destroys the matchmaker, and the callback stored in it, while its service() is still
    // running. After firing a callback, that code must not touch a member again.
    matchmaker->on_connected = [this] { matchmaker.reset(); };
    session->answer(session->connects, ScriptedSession::VoidConnect());
    matchmaker->service();
    EXPECT_EQ(matchmaker, nullptr);

    // ... and from inside the session client's service (an event).
    SetUp();
    reach_in_room();
    matchmaker->join_room("late", JoinRoomOptions(), MatchmakingOptions()); // refused: a pending leave stays
    matchmaker->leave_room();
    matchmaker->on_disconnected = [this](const std::string &) { matchmaker.reset(); };
    // Here the client's service and its Dispatch are also on the call stack when the matchmaker is
    // destroyed, which makes this a deeper case than the finished task above.
    session->at_next_service([this] { session->OnDisconnected.Dispatch(DisconnectCause::Exception); });
    matchmaker->service();
    EXPECT_EQ(matchmaker, nullptr);

    // A callback that replaces itself is safe too.
    SetUp();
    int calls = 0;
    matchmaker->on_error = [this, &calls](const std::string &) {
        // The count goes up before the callback clears itself, since assigning nullptr may destroy
        // the lambda and its captures.
        ++calls;
        matchmaker->on_error = nullptr;
    };
    // Refused in Idle, and a refusal must not reach on_error. The final count of 1 therefore
    // belongs to the failed connect alone.
    matchmaker->create_room("r", CreateRoomOptions());
    connect_cloud();
    session->answer(session->connects, ScriptedSession::VoidConnect(connect_error(ConnectError::ConnectionFailed, u8"x")));
    matchmaker->service();
    EXPECT_EQ(calls, 1);
}
} // namespace
