// The singleton's scripting surface as the engine's class registry holds it: every method with its
// argument names, types, class names, defaults, const flag and return, every signal with its
// arguments, every constant with its enumeration, all in registration order; then the calls a
// script makes with the defaults.
#include "tests/bridge/class_reference_reader.h"
#include "src/kestro.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
std::string s(const StringName &p_name) { return String(p_name).utf8().get_data(); }
// The buffer returned by utf8() is a temporary that dies at the end of this statement, so the text
// has to be copied into a std::string here; handing out the raw pointer would leave it dangling.
std::string s(const String &p_text) { return p_text.utf8().get_data(); }

std::string type_name(Variant::Type p_type)
{
    // NIL reads "Variant" because an argument or return registered with that type accepts any
    // value, as in interpolate_exponential(current: Variant, ...).
    static const std::map<Variant::Type, std::string> names = {
        {Variant::NIL, "Variant"}, {Variant::BOOL, "bool"},         {Variant::INT, "int"},           {Variant::FLOAT, "float"},
        {Variant::STRING, "String"}, {Variant::OBJECT, "Object"},   {Variant::CALLABLE, "Callable"}, {Variant::DICTIONARY, "Dictionary"},
        {Variant::ARRAY, "Array"},
    };
    const auto found = names.find(p_type);
    // A type outside the map still gives a usable text, "type" and its number, so a new argument
    // type fails the comparison with a visible difference instead of throwing.
    return found == names.end() ? "type" + std::to_string(int(p_type)) : found->second;
}

std::string typed(Variant::Type p_type, const StringName &p_class, bool p_bitfield = false)
{
    std::string out = type_name(p_type);
    // The class name is added whatever the base type is: an object argument reads Object<Node>,
    // and an enumeration, which is registered as an integer, reads int<Kestro.SceneLoadMode>.
    // Without a class name the bare type stands alone.
    if (!p_class.is_empty()) {
        out += std::string(p_bitfield ? "<bitfield " : "<") + s(p_class) + ">";
    }
    return out;
}

std::string value_text(const Variant &p_value)
{
    // Strings are quoted so that an empty default is visible as "" and cannot be confused with a
    // null one, which prints as null. Other values use the engine's own conversion to String,
    // giving texts such as -1 or 2.0.
    switch (p_value.get_type()) {
    case Variant::NIL:
        return "null";
    case Variant::STRING:
        return "\"" + s(String(p_value)) + "\"";
    default:
        return s(String(p_value));
    }
}

// "name(arg: type = default, ...) -> type const"; varargs end in "...".
std::string describe(const MethodBind &p_bind)
{
    std::string out = s(p_bind.name) + "(";
    if (p_bind.is_vararg) {
        // The fixed arguments of a vararg method are read from vararg_info, not from the argument
        // arrays used further down. Each one is followed by a comma, because the closing "..."
        // always comes after it: rpc gives "rpc(method: Callable, ...)".
        for (const PropertyInfo &argument : p_bind.vararg_info.arguments) {
            out += s(argument.name) + ": " + type_name(argument.type) + ", ";
        }
        const PropertyInfo &ret = p_bind.vararg_info.return_val;
        // Here the returned class is taken from the hint string, and only when the hint marks a
        // resource type. That is how rpc ends in Object<KestroRpcResult>. This branch returns
        // early, so neither defaults nor const appear in a vararg line.
        return out + "...) -> " + type_name(ret.type) + (ret.hint == PROPERTY_HINT_RESOURCE_TYPE ? "<" + s(ret.hint_string) + ">" : "");
    }
    // Defaults belong to the last arguments, so the first one that has a default is found by
    // subtraction. add_user_key has 3 arguments and 2 defaults, so first_default is 1: key gets
    // none, send_rate takes default 0 of the list (value 0) and player_id takes default 1 (value
    // -1). With no defaults the result equals the argument count and the test in the loop is never
    // true.
    const int first_default = p_bind.argument_count - static_cast<int>(p_bind.default_arguments.size());
    for (int i = 0; i < p_bind.argument_count; ++i) {
        const auto at = static_cast<size_t>(i);
        out += (i ? ", " : "") + s(p_bind.argument_names[at]) + ": " +
               typed(p_bind.argument_types[at], p_bind.argument_class_names[at], p_bind.argument_is_bitfield[at]);
        if (i >= first_default) {
            out += " = " + value_text(p_bind.default_arguments[static_cast<size_t>(i - first_default)]);
        }
    }
    out += ")";
    // A method without a return value gets no arrow at all, which keeps it apart from one
    // returning any value, written "-> Variant".
    if (p_bind.has_return) {
        out += " -> " + typed(p_bind.return_type, p_bind.return_class_name, p_bind.return_is_bitfield);
    }
    return out + (p_bind.is_const ? " const" : "");
}

// Methods another part of the tree binds later; none now.
const std::set<std::string> kNotYetBound = {};

// Each test gets its own started host and a class record already checked for null, since a fatal
// failure in SetUp keeps the test body from running.
class SingletonSurface : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the class record is looked up only after the library has been loaded
        // and the host started.
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        info = ClassDB::get_class_info("Kestro");
        ASSERT_NE(info, nullptr);
        // Done last, so that messages reported during start-up are not counted by tests that
        // inspect the captured errors.
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    kestro_standin::Host host;
    // Points into the registry and is not owned here; it is fetched anew for every test.
    const ClassDB::ClassInfo *info = nullptr;
};

TEST_F(SingletonSurface, MethodsInRegistrationOrder)
{
    // Rows must match the text built by describe character for character, including spaces. The
    // connect_to_tarvex row is two adjacent literals that the compiler joins into one, so a comma
    // between them would make it two rows.
    const Lines table = {
        "set_app_id(app_id: String)",
        "is_initialized() -> bool const",
        "get_default_region() -> String const",
        "get_configured_app_id() -> String const",
        "get_configured_app_version() -> String const",
        "connect_to_tarvex(username: String = \"\", region: String = \"\", app_version: String = \"\", auth: "
        "Object<KestroAuthValues> = null)",
        "disconnect_from_tarvex()",
        "send_auth_intermediate_step_data(auth: Object<KestroAuthValues> = null) -> bool",
        "join_room(name: String = \"\", options: Object<KestroRoomOptions> = null)",
        "join_or_create_room(name: String = \"\", options: Object<KestroRoomOptions> = null)",
        "create_room(name: String = \"\", options: Object<KestroRoomOptions> = null)",
        "leave_room()",
        "get_room_list() -> Array const",
        "create_singleplayer_room()",
        "is_singleplayer() -> bool const",
        "get_room() -> Object<KestroRoom> const",
        "get_connection_status() -> int<Kestro.ConnectionStatus> const",
        "is_connected_to_tarvex() -> bool const",
        "is_in_room() -> bool const",
        "is_master_client() -> bool const",
        "get_local_player_id() -> int const",
        "get_simulation_mode() -> int<Kestro.SimulationMode> const",
        "get_network_time() -> float const",
        "get_rtt() -> float const",
        "interpolate_exponential(current: Variant, target: Variant, decay_time: float, delta: float) -> Variant",
        "interpolate_exponential_angle(current: Variant, target: Variant, decay_time: float, delta: float) -> Variant",
        "set_scene_load_mode(mode: int<Kestro.SceneLoadMode>)",
        "get_scene_load_mode() -> int<Kestro.SceneLoadMode> const",
        "set_scene_parent(parent: Object<Node>)",
        "get_scene_parent() -> Object<Node> const",
        "set_scene_loader(loader: Callable)",
        "load_scene(scene: Object<PackedScene>) -> int",
        "register_current_scene() -> int",
        "unload_scene(sequence: int)",
        "destroy_scene_object(node: Object<Node>)",
        "notify_scene_ready(scene_root: Object<Node>, sequence: int)",
        "get_loaded_scenes() -> Array const",
        "_deferred_scene_load(sequence: int, scene: Object<PackedScene>)",
        "get_rpc_info() -> Object<KestroRpcInfo> const",
        "get_rpc_sender() -> int const",
        "register_broadcast_receiver(node: Object<Node>)",
        "unregister_broadcast_receiver(node: Object<Node>)",
        "rpc(method: Callable, ...) -> Object<KestroRpcResult>",
        "rpc_to(target: int, method: Callable, ...) -> Object<KestroRpcResult>",
        "rpc_to_player(player_id: int, method: Callable, ...) -> Object<KestroRpcResult>",
        "_on_debugger_message(msg: String, data: Array) -> bool",
        "_get_monitor_bps_sent() -> float const",
        "_get_monitor_bps_recv() -> float const",
        "_get_monitor_sync_outbound_us() -> float const",
        "_get_monitor_sync_inbound_us() -> float const",
        "_get_monitor_service_us() -> float const",
        "_get_monitor_update_total_us() -> float const",
        "set_area_keys(keys: Array, player_id: int = -1)",
        "get_area_keys(player_id: int = -1) -> Array const",
        "clear_area_keys(player_id: int = -1)",
        "add_user_key(key: int, send_rate: int = 0, player_id: int = -1)",
        "remove_user_key(key: int, player_id: int = -1)",
        "clear_user_keys(player_id: int = -1)",
        "get_user_keys(player_id: int = -1) -> Array const",
        "clear_all_interest_keys(player_id: int = -1)",
    };
    // Guards the table itself: a forgotten comma would silently join two neighbouring rows into
    // one, and this count catches it before the comparison.
    ASSERT_EQ(table.size(), 60u);
    Lines bound;
    // Walks method_order because the rows are compared by position; the methods container serves
    // only for lookup by name.
    for (const StringName &name : info->method_order) {
        bound.push_back(describe(*info->methods.at(name)));
    }
    // Rows still to come from other work are left out of the comparison until they are bound;
    // everything else must be there exactly, in order, and nothing more.
    Lines expected;
    size_t missing = 0;
    for (const std::string &row : table) {
        // The name is the part of the row before the first parenthesis: "leave_room()" gives
        // leave_room.
        const std::string name = row.substr(0, row.find('('));
        const bool present = info->methods.count(StringName(name.c_str())) != 0;
        // A row is skipped only if its name is listed as pending and is also absent from the
        // registry. Once a pending method is bound, its row is compared like the others, even if
        // the name is still in the list. With the list empty, no row is skipped and an unbound
        // method fails the comparison below.
        if (kNotYetBound.count(name) && !present) {
            ++missing;
            continue;
        }
        expected.push_back(row);
    }
    EXPECT_EQ(bound, expected);
    // Skipped rows are added back, so bound and pending methods together must still make up the
    // full 60.
    EXPECT_EQ(bound.size() + missing, 60u);
    // Flags other than const do not show in the text from describe, so they are checked on their
    // own, with the method's name in the failure message.
    for (const StringName &name : info->method_order) {
        // The kit adds the const and vararg flags by itself.
        EXPECT_EQ(info->methods.at(name)->flags & ~uint32_t(METHOD_FLAG_CONST | METHOD_FLAG_VARARG), uint32_t(METHOD_FLAGS_DEFAULT))
            << s(name);
    }
    // Pairs such as set_scene_parent and get_scene_parent are bound as plain methods; registering
    // a property over one of them would fail here.
    EXPECT_TRUE(info->properties.empty());
}

TEST_F(SingletonSurface, SignalsInRegistrationOrder)
{
    const Lines table = {
        "room_joined()",
        "room_left()",
        "room_list_updated(room_list: Array array type \"KestroRoomListing\" (default))",
        "connected_to_tarvex()",
        "custom_authentication_response(data: Dictionary (default))",
        "disconnected_from_tarvex()",
        "connection_failed(error: String (default))",
        "connection_status_changed(status: int<Kestro.ConnectionStatus> (default, enum))",
        "scene_load_requested(sequence: int (default), scene: Object resource type \"PackedScene\" (default))",
        "scene_ready(sequence: int (default))",
        "scene_unloaded(sequence: int (default), path: String (default))",
        "player_left(player_id: int (default), is_inactive: bool (default))",
        "player_joined(player_id: int (default), user_id: String (default))",
        "master_client_changed(new_master_id: int (default), old_master_id: int (default))",
        "interest_enter(node: Object node type \"Node\" (default))",
        "interest_exit(node: Object node type \"Node\" (default))",
    };
    // Only the hints these signals use have a name. Any other is printed as its number, so an
    // unexpected hint appears in the difference.
    const std::map<uint32_t, std::string> hints = {
        {PROPERTY_HINT_ARRAY_TYPE, "array type"}, {PROPERTY_HINT_RESOURCE_TYPE, "resource type"}, {PROPERTY_HINT_NODE_TYPE, "node type"}};
    // The key is the complete usage value, not a single bit: an enumeration argument must carry
    // exactly the default usage plus the enum bit to read "default, enum". Any other combination
    // falls back to its number.
    const std::map<uint32_t, std::string> usages = {{PROPERTY_USAGE_DEFAULT, "default"},
                                                    {PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_ENUM, "default, enum"}};
    Lines registered;
    for (const MethodInfo &signal : info->signals) {
        std::string line = s(signal.name) + "(";
        for (size_t i = 0; i < signal.arguments.size(); ++i) {
            const PropertyInfo &argument = signal.arguments[i];
            line += (i ? ", " : "") + s(argument.name) + ": " + typed(argument.type, argument.class_name);
            // An argument without a hint gets no hint text, so "sequence: int (default)" goes
            // straight from type to usage, while a node argument reads: Object node type "Node"
            // (default).
            if (argument.hint != PROPERTY_HINT_NONE) {
                line += " " + (hints.count(argument.hint) ? hints.at(argument.hint) : std::to_string(argument.hint)) + " \"" +
                        s(argument.hint_string) + "\"";
            }
            line += " (" + (usages.count(argument.usage) ? usages.at(argument.usage) : std::to_string(argument.usage)) + ")";
        }
        registered.push_back(line + ")");
    }
    // Both sides are ordered lists, so two signals registered in swapped order fail even though
    // their texts are right.
    EXPECT_EQ(registered, table);
}

TEST_F(SingletonSurface, ConstantsInRegistrationOrder)
{
    const Lines table = {
        "ConnectionStatus.STATUS_DISCONNECTED = 0",
        "ConnectionStatus.STATUS_CONNECTING_TO_TARVEX = 1",
        "ConnectionStatus.STATUS_CONNECTED_TO_TARVEX = 2",
        "ConnectionStatus.STATUS_JOINING_ROOM = 3",
        "ConnectionStatus.STATUS_IN_ROOM = 4",
        "ConnectionStatus.STATUS_ERROR = 5",
        "ConnectionStatus.STATUS_DISCONNECTING = 6",
        "RpcTarget.TARGET_ALL = 0",
        "RpcTarget.TARGET_MASTER = -1",
        "RpcTarget.TARGET_PLUGIN = -2",
        "RpcTarget.TARGET_OWNER = -3",
        "bitfield RpcError.RPC_ERROR_PLAYER_MISSING = 32",
        "bitfield RpcError.RPC_ERROR_OBJECT_MISSING = 64",
        "bitfield RpcError.RPC_ERROR_MAP_INCORRECT = 128",
        "bitfield RpcError.RPC_ERROR_MAX_ATTEMPTS = 256",
        "SceneLoadMode.SCENE_LOAD_AUTO = 0",
        "SceneLoadMode.SCENE_LOAD_CUSTOM = 1",
        "SimulationMode.SIMULATION_SHARED = 0",
        "SimulationMode.SIMULATION_CLIENT_SERVER = 1",
        "bitfield InputFlags.INPUT_FLAGS_NEW = 1",
        "bitfield InputFlags.INPUT_FLAGS_FIRST_SLICE = 2",
    };
    Lines registered;
    for (const ClassDB::ConstantInfo &constant : info->constants) {
        // The enumeration name is part of the line, so a constant bound to the wrong enumeration,
        // or as a plain enum value instead of a bitfield one, fails even when its number is
        // correct.
        registered.push_back(std::string(constant.is_bitfield ? "bitfield " : "") + s(constant.enum_name) + "." + s(constant.name) +
                             " = " + std::to_string(constant.value));
    }
    EXPECT_EQ(registered, table);
    // The failure bits are those a returned call carries.
    EXPECT_EQ(int(Kestro::RPC_ERROR_PLAYER_MISSING | Kestro::RPC_ERROR_OBJECT_MISSING | Kestro::RPC_ERROR_MAP_INCORRECT |
                  Kestro::RPC_ERROR_MAX_ATTEMPTS),
              int(KestroCore::RpcFlags::FailureMask));
}

TEST_F(SingletonSurface, ScriptsCallWithTheDefaults)
{
    // The calls go through call() by name, as a script's would, so missing arguments are filled
    // from the registered defaults; calling the C++ methods directly would not exercise them.
    Object *kestro = Kestro::get_singleton();
    // Every argument has a default: reachable with none.
    EXPECT_EQ(kestro->call("get_area_keys"), Variant(Array()));
    EXPECT_EQ(kestro->call("get_user_keys"), Variant(Array()));
    kestro->call("clear_all_interest_keys");
    // Nothing has connected in this test, so the status must still be the disconnected one. Both
    // sides are widened to int64_t to compare the returned Variant with the enumeration as plain
    // integers.
    EXPECT_EQ(int64_t(kestro->call("get_connection_status")), int64_t(Kestro::STATUS_DISCONNECTED));
    // Variable arguments: rpc with none reaches the method, whose check reports it.
    kestro_standin::clear_capture();
    EXPECT_EQ(static_cast<Object *>(kestro->call("rpc")), nullptr);
    // This must be fatal: the next line reads element 0, which does not exist if nothing was
    // reported.
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].message, "rpc() requires at least 1 argument: Callable.");
    kestro_standin::clear_capture();
    // connect_to_tarvex with no arguments reaches the method (no application id set: refused there).
    kestro->call("connect_to_tarvex");
    // Checks only that something was reported, leaving the wording open, unlike the exact message
    // expected from rpc above.
    EXPECT_FALSE(kestro_standin::errors().empty());
    kestro_standin::clear_capture();
}
} // namespace

namespace
{
// Within one source file a reopened unnamed namespace is the same namespace, so the fixture and
// the text helpers are visible here.
TEST_F(SingletonSurface, RpcInfoAndResultAsScriptsSeeThem)
{
    const ClassDB::ClassInfo *result = ClassDB::get_class_info("KestroRpcResult");
    const ClassDB::ClassInfo *rpc_info = ClassDB::get_class_info("KestroRpcInfo");
    ASSERT_NE(result, nullptr);
    ASSERT_NE(rpc_info, nullptr);
    // These two classes are looked up separately; the fixture's own record covers only the
    // singleton.
    Lines result_methods, info_methods, info_properties;
    for (const StringName &name : result->method_order) {
        result_methods.push_back(describe(*result->methods.at(name)));
    }
    for (const StringName &name : rpc_info->method_order) {
        info_methods.push_back(describe(*rpc_info->methods.at(name)));
    }
    // Properties are listed with their accessor names, so an entry wired to the wrong getter is
    // caught as well as a wrong type or hint.
    for (const auto &record : rpc_info->properties) {
        info_properties.push_back(s(record.info.name) + ": " + type_name(record.info.type) + " hint " + std::to_string(record.info.hint) + " " +
                                  s(record.info.hint_string) + " get " + s(record.getter) + " set " + s(record.setter));
    }
    EXPECT_EQ(result_methods, Lines{"on_fail(callback: Callable, ttl: float = 2.0) -> Object<KestroRpcResult>"});
    // The extra parentheses around Lines{...} are needed because the macro would otherwise split
    // its arguments at the commas inside the braces. The single-element list above has no such
    // comma.
    EXPECT_EQ(info_methods, (Lines{"get_sender() -> int const", "get_target() -> int const", "get_target_node() -> Object<Node> const"}));
    // The spacing is significant. An empty hint string leaves two spaces before "get", and an
    // empty setter leaves the line ending in "set " with a trailing space, which is how a
    // read-only property appears.
    EXPECT_EQ(info_properties, (Lines{"sender: int hint 0  get get_sender set ", "target: int hint 0  get get_target set ",
                                      "target_node: Object hint " + std::to_string(PROPERTY_HINT_NODE_TYPE) + " Node get get_target_node set "}));
    EXPECT_EQ(result->parent_name, StringName("RefCounted"));
    EXPECT_EQ(rpc_info->parent_name, StringName("RefCounted"));
}

// Every binding of the singleton and the RPC classes has its line in the class reference.
TEST_F(SingletonSurface, ClassReferenceDescribesEveryBinding)
{
    for (const char *name : {"Kestro", "KestroRpcInfo", "KestroRpcResult"}) {
        const std::string xml = kestro_test::class_reference_text(name);
        // A fatal failure ends the whole test, so the classes after this one are not examined; the
        // streamed name tells which text came back empty.
        ASSERT_FALSE(xml.empty()) << name;
        const auto documented = [&xml](const char *p_element) { return kestro_test::documented_names(xml, p_element); };
        // Hides the fixture's member of the same name, because each round needs the record of its
        // own class.
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(name);
        // Sets are used because the reference may list names in a different order from
        // registration; only the names themselves are compared here.
        std::set<std::string> methods, members, signals, constants;
        std::set<std::string> described = documented("method");
        for (const StringName &method : info->method_order) {
            methods.insert(s(method));
            // The debugger statistics' methods are described with their own work.
            if (kNotYetBound.count(s(method))) {
                // Adding the name to the documented side makes both sets agree on it whether or
                // not the reference has an entry yet.
                described.insert(s(method));
            }
        }
        for (const auto &record : info->properties) {
            members.insert(s(record.info.name));
        }
        for (const MethodInfo &signal : info->signals) {
            signals.insert(s(signal.name));
        }
        for (const ClassDB::ConstantInfo &constant : info->constants) {
            constants.insert(s(constant.name));
        }
        // Equality works in both directions: a bound method without a description fails, and so
        // does a description left behind after its method was removed or renamed. The three checks
        // below do the same for properties, signals and constants.
        EXPECT_EQ(described, methods) << name;
        EXPECT_EQ(documented("member"), members) << name;
        EXPECT_EQ(documented("signal"), signals) << name;
        EXPECT_EQ(documented("constant"), constants) << name;
    }
}
} // namespace
