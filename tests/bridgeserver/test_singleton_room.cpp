// The singleton in a room of our room service (matchmaking roles and the simulation plug-in in a
// child process on 127.0.0.1): its signals in order with their arguments, a second player
// joining and leaving, a property set through the room view and seen by that player, leave and
// disconnect.
#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_value_converter.h"
#include "tests/bridge/signal_recorder.h"
#include "tests/bridgeserver/room_service_child.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <gdextension_interface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace godot;
using namespace SorvicCore::Matchmaking;
using Lines = std::vector<std::string>;
using State = KestroMatchmaker::State;

// The singleton is reached as scripts reach it: by name, its methods called by name.
extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

namespace
{
class SingletonRoom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<std::string> args{"--matchmaking", "--sim-plugin"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(service.start(args)) << service.error();
        name_server = service.udp_address("NAMESERVER");
        master = service.udp_address("MASTER");
        ASSERT_FALSE(name_server.empty());
        ASSERT_FALSE(master.empty());
        ProjectSettings &settings = host.project_settings();
        settings.set_setting("kestro/connection/app_id", "bridge-app");
        settings.set_setting("kestro/connection/mode", 1);
        settings.set_setting("kestro/connection/local_server_address", String::utf8(master.c_str()));
        settings.set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Engine::get_singleton()->get_singleton("Kestro");
        ASSERT_NE(kestro, nullptr);
        signals.attach(kestro);
        bob.initialize("bridge-app", "1.0");
        bob.on_player_left = [this](int32_t p_number, bool) { bob_events.push_back("player_left:" + std::to_string(p_number)); };
    }
    void TearDown() override { host.stop(); }

    // Steps the engine (and the second player) until the condition holds; the deadline only ends
    // a run that stalled.
    bool until(const std::function<bool()> &p_done, int p_timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            host.step(0.0, 1, 1.0 / 60.0);
            bob.service();
            if (p_done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p_done();
    }
    bool saw(const std::string &p_prefix)
    {
        const Lines &seen = signals.seen();
        return std::any_of(seen.begin(), seen.end(), [&](const std::string &p_line) { return p_line.rfind(p_prefix, 0) == 0; });
    }
    Lines signals_except_status()
    {
        Lines out;
        for (const std::string &line : signals.take()) {
            if (line.rfind("connection_status_changed", 0) != 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The lobby's empty room list comes on the server's own time after the leave (within the frames
    // the leave check steps, or later): taken out of the checks and counted.
    Lines without_empty_room_lists(const Lines &p_lines)
    {
        Lines out;
        for (const std::string &line : p_lines) {
            if (line == "room_list_updated([])") {
                ++empty_room_lists;
            } else {
                out.push_back(line);
            }
        }
        return out;
    }
    int empty_room_lists = 0;

    std::vector<std::string> extra;
    kestro_test::RoomServiceChild service;
    std::string name_server;
    std::string master;
    kestro_standin::Host host;
    Object *kestro = nullptr;
    kestro_test::SignalRecorder signals;
    KestroMatchmaker bob;
    Lines bob_events;
};

TEST_F(SingletonRoom, CreateJoinSetLeaveDisconnect)
{
    kestro->call("connect_to_tarvex", String("ann"));
    ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    EXPECT_EQ(int64_t(kestro->call("get_connection_status")), 2);
    // The statuses the frames reported on the way, each once.
    EXPECT_EQ(signals.take(), (Lines{"connection_status_changed(1)", "connection_status_changed(2)", "room_list_updated([])",
                                     "connected_to_tarvex()"}));

    kestro->call("create_room", String("arena"));
    EXPECT_EQ(int64_t(kestro->call("get_connection_status")), 3);
    ASSERT_TRUE(until([&] { return saw("room_joined"); }));
    // The session reports our own arrival (with its user id) and the first master before the
    // simulation has started.
    EXPECT_EQ(signals_except_status(), (Lines{"master_client_changed(1, 0)", "player_joined(1, user-1)", "room_joined()"}));
    EXPECT_TRUE(bool(kestro->call("is_in_room")));
    EXPECT_TRUE(bool(kestro->call("is_master_client")));
    EXPECT_EQ(int64_t(kestro->call("get_local_player_id")), 1);
    Object *room = kestro->call("get_room");
    ASSERT_NE(room, nullptr);
    const Variant keep = kestro->call("get_room"); // scripts hold the reference
    EXPECT_EQ(String(room->call("get_room_name")), String("arena"));
    const Dictionary properties = room->call("get_custom_properties");
    EXPECT_EQ(String(properties["kestro_config"]), String("{\"SimulationMode\":\"Shared\",\"InputRate\":60}"));

    bob.connect_local(master, "bob", AuthenticationValues());
    ASSERT_TRUE(until([&] { return bob.get_state() == State::Connected; }));
    bob.join_room("arena", JoinRoomOptions(), MatchmakingOptions());
    ASSERT_TRUE(until([&] { return bob.get_state() == State::InRoom && saw("player_joined"); }));
    Lines seen = signals_except_status();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("player_joined(2, ", 0), 0u) << seen[0];
    EXPECT_NE(seen[0], "player_joined(2, )") << "the room publishes user ids";
    EXPECT_EQ(int64_t(room->call("get_player_count")), 2);

    EXPECT_TRUE(bool(room->call("set_property", String("score"), 7)));
    ASSERT_TRUE(until([&] {
        const auto snapshot = bob.rtc->GetCurrentRoom();
        return snapshot && snapshot->GetCustomProperties().Find(SorvicKey(std::u8string(u8"score"))) != nullptr;
    }));

    bob.leave_room();
    ASSERT_TRUE(until([&] { return saw("player_left"); }));
    EXPECT_EQ(signals_except_status(), Lines{"player_left(2, false)"});

    kestro->call("leave_room");
    EXPECT_FALSE(bool(kestro->call("is_in_room")));
    EXPECT_TRUE(String(keep.operator Object *()->call("get_room_name")).is_empty()) << "a kept view goes neutral";
    ASSERT_TRUE(until([&] { return int64_t(kestro->call("get_connection_status")) == 2 && saw("room_left"); }));
    // Only once, although the matchmaker's leave reports it again.
    for (int i = 0; i < 20; ++i) {
        host.step(0.0, 1, 1.0 / 60.0);
    }
    EXPECT_EQ(without_empty_room_lists(signals_except_status()), Lines{"room_left()"});

    kestro->call("disconnect_from_tarvex");
    ASSERT_TRUE(until([&] { return saw("disconnected_from_tarvex"); }));
    EXPECT_EQ(without_empty_room_lists(signals_except_status()), Lines{"disconnected_from_tarvex()"});
    EXPECT_EQ(int64_t(kestro->call("get_connection_status")), 0);

    // Connecting again makes a new session client; the next room works as the first.
    kestro->call("connect_to_tarvex", String("ann"));
    ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    kestro->call("join_or_create_room", String("second"));
    ASSERT_TRUE(until([&] { return saw("room_joined"); }));
    kestro->call("disconnect_from_tarvex");
    ASSERT_TRUE(until([&] { return saw("disconnected_from_tarvex"); }));
    const Lines rest = signals_except_status();
    EXPECT_EQ(without_empty_room_lists(rest), (Lines{"connected_to_tarvex()", "master_client_changed(1, 0)", "player_joined(1, user-3)",
                                                     "room_joined()", "room_left()", "disconnected_from_tarvex()"}));
    EXPECT_EQ(empty_room_lists, 1);
}

TEST_F(SingletonRoom, MasterHandOverAndJoinWhileJoining)
{
    kestro->call("connect_to_tarvex", String("ann"));
    ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    bob.connect_local(master, "bob", AuthenticationValues());
    ASSERT_TRUE(until([&] { return bob.get_state() == State::Connected; }));
    CreateRoomOptions options;
    options.CustomProperties.Set(SorvicKey(std::u8string(u8"kestro_config")),
                                 SorvicValue(std::u8string(u8"{\"SimulationMode\":\"Shared\",\"InputRate\":60}")));
    options.OptionFlags |= 8;
    bob.create_room("hall", options);
    ASSERT_TRUE(until([&] { return bob.get_state() == State::InRoom; }));

    kestro->call("join_room", String("hall"));
    kestro->call("join_room", String("hall"));
    EXPECT_EQ(kestro_standin::errors().size(), 1u) << "a second join while joining is refused";
    ASSERT_TRUE(until([&] { return saw("room_joined"); }));
    EXPECT_FALSE(bool(kestro->call("is_master_client")));
    signals.take();

    bob.leave_room();
    ASSERT_TRUE(until([&] { return saw("master_client_changed"); }));
    const Lines seen = signals_except_status();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "master_client_changed(2, 1)"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "player_left(1, false)"), seen.end());
    ASSERT_TRUE(until([&] { return bool(kestro->call("is_master_client")); }));
}
} // namespace

namespace
{
// Calls a method of an object by name when the signal it is connected to arrives with the given
// status, as a script's handler would.
class CallOnStatus : public CallableCustom
{
public:
    CallOnStatus(Object *p_target, const char *p_method, int64_t p_status) : target(p_target), method(p_method), status(p_status) {}
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        if (p_argcount == 1 && int64_t(*p_arguments[0]) == status) {
            target->call(StringName(String::utf8(method.c_str())));
        }
        r_return_value = Variant();
        r_call_error.error = GDEXTENSION_CALL_OK;
    }
    bool is_valid() const override { return true; }

private:
    Object *target;
    std::string method;
    int64_t status;
};

// A script that leaves from its synchronous status handler, in the middle of the frame that
// entered the room: the frame goes on with no client and nothing is touched after it ended.
TEST_F(SingletonRoom, LeavingFromTheStatusHandlerEndsTheFrameCleanly)
{
    kestro->connect("connection_status_changed", Callable(new CallOnStatus(kestro, "leave_room", 4)));
    kestro->call("connect_to_tarvex", String("ann"));
    ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    kestro->call("create_room", String("brief"));
    ASSERT_TRUE(until([&] { return saw("room_left"); }));
    EXPECT_FALSE(bool(kestro->call("is_in_room")));
    ASSERT_TRUE(until([&] { return int64_t(kestro->call("get_connection_status")) == 2; }));
    // The next room starts as any other.
    kestro->call("join_or_create_room", String("again"));
    ASSERT_TRUE(until([&] { return saw("connection_status_changed(3)"); }));
}
} // namespace

// The game server drops the client when it asks to change a property.
class SingletonRoomDropped : public SingletonRoom
{
protected:
    SingletonRoomDropped() { extra = {"--disconnect-on", "252"}; }
};

TEST_F(SingletonRoomDropped, ServerSideDisconnectReportsNoRoomLeft)
{
    kestro->call("connect_to_tarvex", String("ann"));
    ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    kestro->call("create_room", String("fragile"));
    ASSERT_TRUE(until([&] { return saw("room_joined"); }));
    signals.take();
    Object *room = kestro->call("get_room");
    ASSERT_NE(room, nullptr);
    room->call("set_property", String("score"), 1);
    ASSERT_TRUE(until([&] { return saw("disconnected_from_tarvex"); }));
    // The session reports the lost connection as an error first, then the disconnect; no leave.
    EXPECT_EQ(signals_except_status(), (Lines{"connection_failed(Connection error: 1041 (code: 1))", "disconnected_from_tarvex()"}));
    EXPECT_FALSE(bool(kestro->call("is_in_room")));
    EXPECT_EQ(int64_t(kestro->call("get_connection_status")), 0);
}
