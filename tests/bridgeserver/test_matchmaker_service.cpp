// The engine-side matchmaker against our room service's matchmaking roles in a child process, over
// UDP on 127.0.0.1: cloud and local connects, custom authentication, rooms and disconnects.
#include "src/kestro_matchmaker.h"
#include "src/kestro_player.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_room_listing.h"
#include "src/kestro_sorvic_session.h"
#include "src/kestro_value_converter.h"

#include "tests/bridgeserver/room_service_child.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace SorvicCore::Matchmaking;
using State = KestroMatchmaker::State;
using Lines = std::vector<std::string>;

namespace
{
// Copies the UTF-8 code units one for one, with no transcoding, so that a library string can be
// compared with plain literals and printed by a failing assertion.
std::string s(std::u8string_view p_text) { return std::string(p_text.begin(), p_text.end()); }

// The session client with the default name server replaced by the test's: a cloud connect then
// reaches our room service, and everything else is the real client.
class LoopbackSession : public KestroSorvicSession
{
public:
    // p_name_server is taken by value and kept as UTF-8 bytes; it is converted to the library's
    // string type in Connect, and then only for a cloud connect.
    LoopbackSession(const ClientConstructOptions &p_options, std::string p_name_server)
        : KestroSorvicSession(p_options), name_server(std::move(p_name_server))
    {
    }
    Task<std::optional<Error<ConnectError>>> Connect(ConnectOptions p_options) override
    {
        // The flag has to be taken before the address is filled in below. Afterwards a cloud
        // connect and a local one both carry an address and could not be told apart.
        cloud = p_options.ServerAddress.empty();
        if (cloud) {
            // A local connect skips this branch, so the address it was given reaches the real
            // client unchanged.
            p_options.ServerAddress = KestroValueConverter::to_u8string(name_server);
        }
        return KestroSorvicSession::Connect(std::move(p_options));
    }
    // Describes the latest Connect on this session; it stays false until one has run, so a false
    // value means something only once the player is connected.
    bool cloud = false;

private:
    std::string name_server;
};

// One matchmaker with every callback recorded.
struct Player {
    // Wires the matchmaker so that what it reports ends up as text in events, in the order in
    // which it was reported. The callbacks capture this, so a Player must stay at the address
    // where it was built; the tests hold it as a local and pass pointers to it.
    explicit Player(const std::string &p_name_server)
    {
        matchmaker.set_session_factory([this, p_name_server](const ClientConstructOptions &p_options) {
            // Overwritten each time a session is built. Tests read it straight after a connect
            // call, before any service() pass, so the factory has to have run inside that call.
            construct = p_options;
            return std::make_unique<LoopbackSession>(p_options, p_name_server);
        });
        // These are the defaults for the app id and version. The cloud test later passes "2.0" to
        // one connect and expects that value, not "1.0", in the construct options.
        matchmaker.initialize("bridge-app", "1.0");
        matchmaker.on_connected = [this] { events.push_back("connected"); };
        matchmaker.on_room_joined = [this] { events.push_back("room_joined"); };
        matchmaker.on_room_left = [this] { events.push_back("room_left"); };
        // The text behind the prefix comes from the library and may vary, so tests mostly compare
        // the start of such an event and not the whole string.
        matchmaker.on_error = [this](const std::string &p_text) { events.push_back("error:" + p_text); };
        matchmaker.on_disconnected = [this](const std::string &p_text) { events.push_back("disconnected:" + p_text); };
        // The number becomes part of the event text, so a test can wait for one particular player:
        // "player_joined:2" is the second player's arrival, while "player_joined:1" is what the
        // room's creator gets for itself.
        matchmaker.on_player_joined = [this](int32_t p_number, const std::string &) {
            events.push_back("player_joined:" + std::to_string(p_number));
        };
        matchmaker.on_player_left = [this](int32_t p_number, bool) { events.push_back("player_left:" + std::to_string(p_number)); };
        matchmaker.on_room_list_updated = [this](const std::vector<RoomListing> &p_list) { last_list = p_list; };
        // The event and the step's data are stored in the same callback, so once saw("auth_step")
        // is true after a service() pass, step is filled as well.
        matchmaker.on_custom_auth_step = [this](const SorvicDictionary &p_step) {
            events.push_back("auth_step");
            step = p_step;
        };
    }
    // Matches a whole event and looks through everything recorded since events was last cleared. A
    // test that waits for the same event a second time has to clear events first, or the old entry
    // satisfies the wait at once.
    bool saw(const std::string &p_event) const { return std::find(events.begin(), events.end(), p_event) != events.end(); }
    // Gives an empty string both when there is no session and when the session is in no room, so
    // callers can compare the result without checking rtc themselves.
    std::string room_name() const
    {
        const std::optional<Room> room = matchmaker.rtc ? matchmaker.rtc->GetCurrentRoom() : std::nullopt;
        return room ? s(room->GetName()) : std::string();
    }

    KestroMatchmaker matchmaker;
    ClientConstructOptions construct;
    Lines events;
    std::vector<RoomListing> last_list;
    SorvicDictionary step;
};

class MatchmakerService : public ::testing::Test
{
protected:
    // The log level is set before load_settings() reads it, because some tests assert on info
    // lines. Clearing the capture last keeps anything printed during the setup out of the first
    // console() result.
    void SetUp() override
    {
        host.project_settings().set_setting("kestro/debug/log_level", KestroProjectSettings::LOG_LEVEL_INFO);
        KestroProjectSettings::load_settings();
        kestro_standin::clear_capture();
    }
    // Starts the child with two regions, eu and us, which is where the "got 2 regions" line in the
    // cloud test comes from. p_extra is appended after the common arguments, and the two addresses
    // are read only once the child has started.
    void start(std::vector<std::string> p_extra = {})
    {
        std::vector<std::string> args{"--matchmaking", "--region", "eu", "--region", "us"};
        args.insert(args.end(), p_extra.begin(), p_extra.end());
        ASSERT_TRUE(service.start(args)) << service.error();
        name_server = service.udp_address("NAMESERVER");
        master = service.udp_address("MASTER");
        ASSERT_FALSE(name_server.empty());
        ASSERT_FALSE(master.empty());
    }
    // Services every player until the condition holds; the deadline only ends a run that stalled.
    bool until(std::vector<Player *> p_players, const std::function<bool()> &p_done, int p_timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            // All players are serviced from this one thread before the condition is looked at. A
            // test that needs one player to see another's action must pass both, since a player
            // left out gets no service() and so records nothing.
            for (Player *player : p_players) {
                player->matchmaker.service();
            }
            if (p_done()) {
                return true;
            }
            // Gives the child process time to run and answer instead of spinning through empty
            // passes.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Looks once more after the deadline, so a condition that came true during the last pass
        // or sleep still counts.
        return p_done();
    }
    // Compares the state after a complete service() pass, so it suits states in which a player
    // comes to rest; one that was entered and left within a single pass would be missed.
    bool reach(Player &p_player, State p_state) { return until({&p_player}, [&] { return p_player.matchmaker.get_state() == p_state; }); }
    // Takes the captured lines and empties the capture, so each result covers just the output
    // since the previous call. A test with several checks on the same output has to keep the
    // result, as the cloud test does with lines.
    Lines console()
    {
        Lines out = kestro_standin::console();
        kestro_standin::clear_capture();
        return out;
    }
    // Adds the extension's prefix and compares whole lines. A text that is merely part of a longer
    // line does not count, so p_line must be complete.
    static bool contains(const Lines &p_lines, const std::string &p_line)
    {
        return std::find(p_lines.begin(), p_lines.end(), "[Kestro Godot] " + p_line) != p_lines.end();
    }
    // Builds a room with two properties, of which just mode is shown to the lobby. The tests rely
    // on this difference: level must be missing from listings and must not influence random
    // matching.
    CreateRoomOptions room_options(const char8_t *p_mode)
    {
        CreateRoomOptions options;
        options.CustomProperties.Set(SorvicKey(std::u8string(u8"mode")), SorvicValue(std::u8string(p_mode)));
        options.CustomProperties.Set(SorvicKey(std::u8string(u8"level")), SorvicValue(std::int32_t(3)));
        options.LobbyProperties = {u8"mode"};
        options.MaxPlayers = 4;
        return options;
    }

    // Members are destroyed in reverse order, so the child process goes before the host. The
    // players are locals of the test bodies and are gone before either of them.
    kestro_standin::Host host;
    kestro_test::RoomServiceChild service;
    std::string name_server;
    std::string master;
};

// Runs three connects against one service: "best", a named region that exists and one that does
// not. The construct options are checked before the first service() pass, the outcome after it.
TEST_F(MatchmakerService, CloudConnectWithTheBestRegionAndWithAnExplicitOne)
{
    start();
    Player best(name_server);
    best.matchmaker.connect_to_cloud("best", "ann", AuthenticationValues(), "");
    EXPECT_EQ(best.construct.RegionSelectionMode, RegionSelectionMode::Best);
    ASSERT_TRUE(reach(best, State::Connected)) << ::testing::PrintToString(best.events);
    // The list is compared as a whole, so an extra error event on the way to Connected fails the
    // test too.
    EXPECT_EQ(best.events, (Lines{"connected"}));
    EXPECT_TRUE(best.matchmaker.rtc->IsConnected());
    // The region list is requested for a named region, not for "best". This console() call also
    // drains the first player's output, so the lines read further down belong to the second
    // player.
    EXPECT_FALSE(contains(console(), "service: calling AvailableRegions()"));

    Player chosen(name_server);
    chosen.matchmaker.connect_to_cloud("us", "bob", AuthenticationValues(), "2.0");
    EXPECT_EQ(chosen.construct.RegionSelectionMode, RegionSelectionMode::Select);
    EXPECT_EQ(s(chosen.construct.AppVersion), "2.0");
    ASSERT_TRUE(reach(chosen, State::Connected)) << ::testing::PrintToString(chosen.events);
    const Lines lines = console();
    EXPECT_TRUE(contains(lines, "service: calling AvailableRegions()"));
    EXPECT_TRUE(contains(lines, "service: got 2 regions, calling SelectRegion('us')"));
    EXPECT_TRUE(contains(lines, "Connect complete -> Connected (all tasks cleared)"));

    // A region the list does not have is still asked for; the service refuses it.
    Player unknown(name_server);
    // The check is that the player falls back to Idle, not that the call itself refuses the name:
    // the connect starts as usual and fails while it is being serviced.
    unknown.matchmaker.connect_to_cloud("mars", "cy", AuthenticationValues(), "");
    ASSERT_TRUE(until({&unknown}, [&] { return unknown.matchmaker.get_state() == State::Idle; }));
    ASSERT_FALSE(unknown.events.empty());
    EXPECT_FALSE(unknown.saw("connected"));
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // last event is taken because error events may come before the disconnect.
    EXPECT_EQ(unknown.events.back().rfind("disconnected:Disconnected (cause: ", 0), 0u)
        << ::testing::PrintToString(unknown.events);
}

TEST_F(MatchmakerService, LocalConnectToAGivenServer)
{
    start();
    // A self-hosted server is reached at its master's address and authenticates there directly:
    // no name server, no region.
    Player local(name_server);
    AuthenticationValues auth;
    auth.UserId = u8"local-user";
    local.matchmaker.connect_local(master, "ann", auth);
    // Default takes the place of Best or Select here: with the address given, there is no region
    // to choose.
    EXPECT_EQ(local.construct.RegionSelectionMode, RegionSelectionMode::Default);
    ASSERT_TRUE(reach(local, State::Connected)) << ::testing::PrintToString(local.events);
    // The cast holds because the factory set in Player builds nothing but LoopbackSession objects.
    // A false flag shows that the matchmaker itself passed an address and the name server was not
    // filled in.
    EXPECT_FALSE(static_cast<LoopbackSession *>(local.matchmaker.rtc.get())->cloud);
    // The line is logged with the state from before the connect, hence Idle and not Connecting.
    EXPECT_TRUE(contains(console(), "connect_local: address=" + master + " state=Idle"));
    local.matchmaker.create_room("home", room_options(u8"ctf"));
    ASSERT_TRUE(reach(local, State::InRoom)) << ::testing::PrintToString(local.events);
    EXPECT_EQ(local.room_name(), "home");
    local.matchmaker.disconnect();
    ASSERT_TRUE(reach(local, State::Idle));
    // Fixes the order as well as the content: the creator's own player_joined comes before
    // room_joined, and a requested disconnect from a room ends in a plain "Disconnected", with no
    // cause and no room_left.
    EXPECT_EQ(local.events, (Lines{"connected", "player_joined:1", "room_joined", "disconnected:Disconnected"}));

    // A name server is no master: the connect gives up with a cause, cleanly.
    Player wrong(name_server);
    wrong.matchmaker.connect_local(name_server, "bob", AuthenticationValues());
    ASSERT_TRUE(reach(wrong, State::Idle));
    // One event in total: this failure arrives as the disconnect alone, with no error event before
    // it.
    ASSERT_EQ(wrong.events.size(), 1u) << ::testing::PrintToString(wrong.events);
    EXPECT_EQ(wrong.events[0].rfind("disconnected:Disconnected (cause: ", 0), 0u) << wrong.events[0];
}

TEST_F(MatchmakerService, IntegerKeyedListingPropertiesAreLeftOut)
{
    // Another client's library may list properties under integer keys: the listing keeps its
    // text-keyed properties and drops the rest without a fault.
    start({"--listing-int-key", "7"});
    Player ann(name_server);
    Player bob(name_server);
    ann.matchmaker.connect_to_cloud("best", "ann", AuthenticationValues(), "");
    bob.matchmaker.connect_to_cloud("best", "bob", AuthenticationValues(), "");
    // Both players must be connected before the room is created. Bob stays outside the room,
    // because the listing is read from his side of the lobby.
    ASSERT_TRUE(until({&ann, &bob}, [&] {
        return ann.matchmaker.get_state() == State::Connected && bob.matchmaker.get_state() == State::Connected;
    }));
    ann.matchmaker.create_room("arena", room_options(u8"ctf"));
    const RoomListing *found = nullptr;
    ASSERT_TRUE(until({&ann, &bob}, [&] {
        // found points into bob's room list, which a service() call may replace. It is therefore
        // looked up again on each pass, and read after the wait before anything is serviced again.
        found = nullptr;
        for (const RoomListing &listing : bob.matchmaker.get_room_list()) {
            if (s(listing.Name) == "arena") {
                found = &listing;
            }
        }
        return found != nullptr;
    }));
    godot::Ref<KestroRoomListing> listing;
    listing.instantiate();
    listing->set_listing(*found);
    // The whole dictionary is compared as text, so one additional key of whatever type would fail
    // this. It covers both the integer key and level, which the room has but does not list.
    EXPECT_EQ(godot::Variant(listing->get_custom_properties()).stringify(), godot::String("{ \"mode\": \"ctf\" }"));
    EXPECT_EQ(listing->get_player_count(), 1);
}

// Follows one login that pauses for an answer: the step arrives as a callback while the state is
// still Connecting, send_custom_auth_data() replies, and the same connect then runs on to
// Connected.
TEST_F(MatchmakerService, CustomAuthenticationWithAnIntermediateStep)
{
    start({"--custom-auth-steps", "1"});
    Player player(name_server);
    EXPECT_FALSE(player.matchmaker.send_custom_auth_data(AuthenticationValues())); // nothing to answer yet
    AuthenticationValues auth;
    auth.Type = 0;
    auth.Parameters = u8"user=ann";
    player.matchmaker.connect_to_cloud("best", "ann", auth, "");
    ASSERT_TRUE(until({&player}, [&] { return player.saw("auth_step"); })) << ::testing::PrintToString(player.events);
    EXPECT_EQ(player.matchmaker.get_state(), State::Connecting);
    const godot::Dictionary step = KestroValueConverter::dictionary_to_variant(player.step);
    // Every entry of the step arrives with its type: numbers, the prompt, the choices.
    EXPECT_EQ(step["prompt"], godot::Variant("enter the code"));
    EXPECT_EQ(step["step"], godot::Variant(1));
    EXPECT_EQ(step["of"], godot::Variant(1));
    // The type is checked before the conversion below, because a Variant holding a generic Array
    // would convert to a PackedStringArray as well and hide a wrong type.
    ASSERT_EQ(step["methods"].get_type(), godot::Variant::PACKED_STRING_ARRAY);
    const godot::PackedStringArray methods = step["methods"];
    ASSERT_EQ(methods.size(), 2);
    EXPECT_EQ(methods[0], godot::String("sms"));
    EXPECT_EQ(methods[1], godot::String("mail"));

    // The same call returned false at the top of the test; it is accepted now because a step is
    // waiting for its answer.
    EXPECT_TRUE(player.matchmaker.send_custom_auth_data(auth));
    ASSERT_TRUE(reach(player, State::Connected)) << ::testing::PrintToString(player.events);
    // The service was started with one step, so exactly one auth_step may appear before connected.
    // A step reported twice would show up here.
    EXPECT_EQ(player.events, (Lines{"auth_step", "connected"}));
}

// Ann creates "arena" and stays in it for the whole test, which keeps the room alive while bob
// joins and leaves again and again. Each random join below depends on that.
TEST_F(MatchmakerService, RoomsCreatedJoinedAndLeft)
{
    start();
    Player ann(name_server);
    Player bob(name_server);
    ann.matchmaker.connect_to_cloud("best", "ann", AuthenticationValues(), "");
    bob.matchmaker.connect_to_cloud("best", "bob", AuthenticationValues(), "");
    ASSERT_TRUE(until({&ann, &bob}, [&] {
        return ann.matchmaker.get_state() == State::Connected && bob.matchmaker.get_state() == State::Connected;
    }));

    ann.matchmaker.create_room("arena", room_options(u8"ctf"));
    ASSERT_TRUE(until({&ann, &bob}, [&] { return ann.matchmaker.is_in_room(); })) << ::testing::PrintToString(ann.events);
    EXPECT_EQ(ann.room_name(), "arena");

    // The lobby lists the room with its lobby-listed property only.
    ASSERT_TRUE(until({&ann, &bob}, [&] {
        for (const RoomListing &listing : bob.matchmaker.get_room_list()) {
            if (s(listing.Name) == "arena") {
                return true;
            }
        }
        return false;
    }));
    godot::Ref<KestroRoomListing> listing;
    listing.instantiate();
    // No service() runs between the wait above and this loop, so the entry that ended the wait is
    // still in the list and the listing does get filled.
    for (const RoomListing &entry : bob.matchmaker.get_room_list()) {
        if (s(entry.Name) == "arena") {
            listing->set_listing(entry);
        }
    }
    EXPECT_EQ(listing->get_max_players(), 4);
    EXPECT_EQ(listing->get_player_count(), 1);
    EXPECT_TRUE(listing->get_is_open());
    EXPECT_EQ(godot::Variant(listing->get_custom_properties()).stringify(), godot::String("{ \"mode\": \"ctf\" }"));

    // Named join; the other player is seen joining and, later, leaving.
    bob.matchmaker.join_room("arena", JoinRoomOptions(), MatchmakingOptions());
    // The two halves arrive over separate connections and in no fixed order: bob's own entry into
    // the room, and ann being told about it. Waiting for both makes sure that ann's member list
    // already holds player 2 when it is read next.
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.matchmaker.is_in_room() && ann.saw("player_joined:2"); }))
        << ::testing::PrintToString(bob.events);
    const std::optional<Room> seen = ann.matchmaker.rtc->GetCurrentRoom();
    ASSERT_TRUE(seen.has_value());
    godot::Ref<KestroPlayer> kept;
    // The full name is needed because the test's own Player struct would be found first.
    for (const SorvicCore::Matchmaking::Player &member : seen->GetPlayers()) {
        if (member.Number == 2) {
            kept.instantiate();
            kept->set_player(member);
        }
    }
    ASSERT_TRUE(kept.is_valid());
    bob.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.saw("room_left") && ann.saw("player_left:2"); }));
    // Leaving a room leads back to Connected and not to Idle, so bob can join again without a new
    // connect.
    EXPECT_EQ(bob.matchmaker.get_state(), State::Connected);
    EXPECT_EQ(kept->get_number(), 2); // kept after the player left
    EXPECT_EQ(kept->get_name(), godot::String("bob"));
    EXPECT_FALSE(kept->get_is_master_client());

    // Random join, then a random join-or-create that matches on the lobby-listed property.
    bob.matchmaker.join_room("", JoinRoomOptions(), MatchmakingOptions());
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.matchmaker.is_in_room(); })) << ::testing::PrintToString(bob.events);
    EXPECT_EQ(bob.room_name(), "arena");
    // Removes the room_left of the first leave; without this the next wait would end at once,
    // before bob has left.
    bob.events.clear();
    bob.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.saw("room_left"); }));

    CreateRoomOptions same = room_options(u8"ctf");
    // Arena was created with level 3, so 99 would rule it out if level took part in the matching.
    // Landing in arena shows that mode alone decides.
    same.CustomProperties.Set(SorvicKey(std::u8string(u8"level")), SorvicValue(std::int32_t(99))); // not lobby-listed
    bob.matchmaker.join_or_create_room("", same, JoinRoomOptions());
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.matchmaker.is_in_room(); })) << ::testing::PrintToString(bob.events);
    EXPECT_EQ(bob.room_name(), "arena");
    bob.events.clear();
    bob.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.saw("room_left"); }));

    bob.matchmaker.join_or_create_room("", room_options(u8"race"), JoinRoomOptions()); // nothing matches: a new room
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.matchmaker.is_in_room(); })) << ::testing::PrintToString(bob.events);
    // The room was created without a name from the caller, so the test can only require that it
    // has one and that it is not arena.
    EXPECT_NE(bob.room_name(), "arena");
    EXPECT_FALSE(bob.room_name().empty());
    bob.events.clear();
    bob.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.saw("room_left"); }));

    // Named join-or-create of a room that does not exist creates it; a named join of one that does not fails.
    bob.matchmaker.join_or_create_room("second", room_options(u8"dm"), JoinRoomOptions());
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.matchmaker.is_in_room(); }));
    EXPECT_EQ(bob.room_name(), "second");
    bob.events.clear();
    bob.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann, &bob}, [&] { return bob.saw("room_left"); }));
    // Clears the room_left that ended the previous wait, so events[0] below is the first reaction
    // to the failed join.
    bob.events.clear();
    bob.matchmaker.join_room("nowhere", JoinRoomOptions(), MatchmakingOptions());
    ASSERT_TRUE(until({&ann, &bob}, [&] { return !bob.events.empty(); }));
    EXPECT_EQ(bob.events[0].rfind("error:", 0), 0u) << bob.events[0];
    // A refused join is reported as an error and leaves the connection as it was.
    EXPECT_EQ(bob.matchmaker.get_state(), State::Connected);
}

TEST_F(MatchmakerService, DisconnectsRequestedAndFromTheServer)
{
    start({"--disconnect-on", "254:1"}); // leaving a room makes the game server drop the client
    Player ann(name_server);
    ann.matchmaker.connect_to_cloud("best", "ann", AuthenticationValues(), "");
    ASSERT_TRUE(reach(ann, State::Connected));
    ann.matchmaker.create_room("doomed", CreateRoomOptions());
    ASSERT_TRUE(reach(ann, State::InRoom));
    // Drops the events of connecting and creating, so what follows is purely the reaction to
    // leave_room().
    ann.events.clear();
    ann.matchmaker.leave_room();
    ASSERT_TRUE(until({&ann}, [&] { return ann.matchmaker.get_state() == State::Idle; })) << ::testing::PrintToString(ann.events);
    // The session client reports the lost connection as an error event, then the disconnect; the
    // dropped leave is never reported.
    ASSERT_FALSE(ann.events.empty());
    EXPECT_EQ(ann.events.back().rfind("disconnected:Disconnected (cause: ", 0), 0u) << ::testing::PrintToString(ann.events);
    EXPECT_FALSE(ann.saw("room_left"));

    // A requested disconnect from a room, with a join pending elsewhere: one "Disconnected".
    Player bob(name_server);
    bob.matchmaker.connect_to_cloud("best", "bob", AuthenticationValues(), "");
    ASSERT_TRUE(reach(bob, State::Connected));
    bob.matchmaker.create_room("kept", CreateRoomOptions());
    // No service() call separates the create from the disconnect, so the create cannot have
    // finished and bob goes from Connected to Idle without entering the room.
    bob.matchmaker.disconnect(); // drops the pending create: it frees itself when it ends
    ASSERT_TRUE(reach(bob, State::Idle));
    // Keeps servicing after Idle, so that a late report from the dropped create would still be
    // recorded and break the exact comparison below.
    for (int i = 0; i < 50; ++i) {
        bob.matchmaker.service();
    }
    EXPECT_EQ(bob.events, (Lines{"connected", "disconnected:Disconnected"}));

    // A connect dropped while it runs (a new connect replaces the client) is freed as well.
    bob.matchmaker.connect_to_cloud("us", "bob", AuthenticationValues(), "");
    // One pass sets the connect going but does not complete it, so the second connect meets a
    // matchmaker that is still Connecting and the disconnect has running work to drop.
    bob.matchmaker.service();
    bob.matchmaker.connect_to_cloud("best", "bob", AuthenticationValues(), ""); // refused: still Connecting
    bob.matchmaker.disconnect();
    ASSERT_TRUE(reach(bob, State::Idle));
}
} // namespace
