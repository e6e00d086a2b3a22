// Script RPCs on the stand-in, as scripts reach them through the singleton's bindings: identifiers
// and tables, the sending checks with their texts, where calls run in a single-player room, calls
// arriving for objects and broadcast receivers, and the failure callbacks on the test clock.
#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_registry.h"
#include "src/kestro_rpc_result.h"
#include "src/register_types.h"

#include "simulation/Rpc.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
// Going through String gives a Variant of any type its printed form, so int 5 becomes "5". The
// returned std::string copies the bytes before the temporary UTF-8 buffer dies at the end of the
// statement.
std::string text(const Variant &p_value) { return String(p_value).utf8().get_data(); }

// Builds the settings of one method, to be stored under that method's name in a script's RPC
// config. The tests vary only call_local and leave p_mode at its default.
Dictionary settings(bool p_call_local, int64_t p_mode = KestroRpcRegistry::RPC_MODE_ANY_PEER)
{
    Dictionary out;
    out["rpc_mode"] = p_mode;
    out["transfer_mode"] = int64_t(2);
    out["call_local"] = p_call_local;
    out["channel"] = int64_t(0);
    return out;
}

// Each test gets its own loaded extension and a started host. Script methods made by script()
// append to calls, which take_calls() drains; errors() does the same for the captured reports, so
// a check sees what happened since the last drain.
class RpcDispatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before load() and start(), so the level is already in place whenever the extension
        // reads it.
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null singleton.
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        // Whatever was reported during loading and starting is dropped, so the first errors() in a
        // test lists just what the test caused.
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    // A script whose methods record each call as "name(args) from sender to target on node".
    Ref<Script> script(const String &p_path, const Dictionary &p_config, const std::vector<std::pair<const char *, int>> &p_methods)
    {
        Ref<Script> out;
        out.instantiate();
        out->set_path(p_path);
        out->_standin_set_rpc_config(p_config);
        // The number beside each name is the method's argument count: 1 for jump, 0 for land, 4
        // for the failure callbacks.
        for (const auto &method : p_methods) {
            // Copied into a string that the lambda captures by value, since the lambda runs long
            // after this loop has ended. It also captures this, so the script's methods may run
            // only while the fixture is alive.
            const std::string name = method.first;
            out->_standin_add_method(method.first, method.second, [this, name](Object *p_self, const Array &p_args) {
                std::string line = name + "(";
                for (int64_t i = 0; i < p_args.size(); ++i) {
                    // The separator goes before each argument but the first, giving "first(34, 9,
                    // 1, 2)" and, for no arguments, "land()".
                    line += (i ? ", " : "") + text(p_args[i]);
                }
                line += ") on " + text(Object::cast_to<Node>(p_self)->get_name());
                // The info is valid only while an RPC is running. Failure callbacks run outside
                // one, so their lines stop after the node's name: "first(34, 9, 1, 2) on
                // Listener".
                const Ref<KestroRpcInfo> info = kestro->get_rpc_info();
                if (info.is_valid()) {
                    line += " from " + std::to_string(info->get_sender()) + " to " + std::to_string(info->get_target()) + " at " +
                            (info->get_target_node() ? text(info->get_target_node()->get_name()) : std::string("null"));
                }
                // Recorded before the hook runs, so that calls made by the hook appear after the
                // line of the method that caused them.
                calls.push_back(line);
                if (hook) {
                    hook(p_self, p_args);
                }
                return Variant();
            });
        }
        return out;
    }
    // With a parent, the new node belongs to that parent. Without one, the caller has to add it to
    // the tree or free it.
    Node *node(const char *p_name, Node *p_parent = nullptr)
    {
        Node *out = memnew(Node);
        out->set_name(p_name);
        if (p_parent) {
            p_parent->add_child(out);
        }
        return out;
    }
    // res://player.gd on a root (with a replicator) and on its child Body.
    void build_player(const Dictionary &p_config, const std::function<void()> &p_before_tree = nullptr)
    {
        // No test puts shout in the config, so it stays a method that exists on the script but is
        // not an RPC.
        player_script = script("res://player.gd", p_config, {{"jump", 1}, {"land", 0}, {"shout", 1}});
        root = node("Player");
        // The replicator is a child of Player and serves its parent: the entries it builds give
        // Player as their root, and their paths are relative to Player.
        replicator = memnew(KestroReplicator);
        replicator->set_name("Replicator");
        root->add_child(replicator);
        body = node("Body", root);
        root->set_script(player_script);
        body->set_script(player_script);
        // Called while Player is still detached but complete, Body included. Nodes added here are
        // therefore present when the replicators take their tables.
        if (p_before_tree) {
            p_before_tree();
        }
        // The whole subtree enters the tree in this one step, so scripts and children must all be
        // in place by now.
        host.tree()->get_root()->add_child(root);
    }
    Lines take_calls()
    {
        // A moved-from vector is valid but its contents are unspecified; the clear() that follows
        // is what makes sure that the next check starts from an empty list.
        Lines out = std::move(calls);
        calls.clear();
        return out;
    }
    Lines errors()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            // The message is joined with " | " only when there is one, so a report with a bare
            // error compares equal to that text alone.
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        // Clearing here means that a report is seen by one check only; a second errors() in a row
        // is empty.
        kestro_standin::clear_capture();
        return out;
    }
    // callv() looks the method up by name, so the arguments pass through the bindings and their
    // checks, as they do when a script makes the call.
    Variant call_rpc(const char *p_method, const Array &p_args) { return kestro->callv(p_method, p_args); }
    static Array list(std::initializer_list<Variant> p_values)
    {
        Array out;
        for (const Variant &value : p_values) {
            out.push_back(value);
        }
        return out;
    }

    // Declared first and so destroyed last: the script reference, the hook and the shared array
    // below are released while the host object still exists.
    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    Lines calls;
    // Runs inside each logged method, after its line is recorded. Tests use it to act or look
    // around in the middle of a call; null means that methods just record.
    std::function<void(Object *, const Array &)> hook;
    Ref<Script> player_script;
    Node *root = nullptr;
    Node *body = nullptr;
    KestroReplicator *replicator = nullptr;
    // Kept as a member so that the hook can compare the array it receives with the very one the
    // test passed.
    Array shared;
};

TEST_F(RpcDispatch, IdentifiersAndTables)
{
    // Worked out by hand: the engine's String hash (h = h * 33 + c from 5381, 32 bits) plus 1024.
    EXPECT_EQ(KestroRpcRegistry::compute_id("res://player.gd", "jump", NodePath(".")), 3740344543u);
    // Script and method are the same as above and only the path differs, which is enough to give
    // another identifier. One script can thus serve several nodes under one replicator.
    EXPECT_EQ(KestroRpcRegistry::compute_id("res://player.gd", "jump", NodePath("Body")), 1429390751u);

    Dictionary config;
    config["jump"] = settings(true);
    config["land"] = Dictionary(); // no call_local: false
    // A nested replicator keeps its subtree out of the outer table; the tables are taken when the
    // replicators enter the tree.
    Node *weapon = nullptr;
    // Both pointers are filled in by the lambda, which runs inside build_player(), so they are set
    // once that call returns.
    KestroReplicator *inner = nullptr;
    build_player(config, [&] {
        weapon = node("Weapon", body);
        weapon->set_script(player_script);
        inner = memnew(KestroReplicator);
        weapon->add_child(inner);
        node("Muzzle", inner)->set_script(player_script);
        Node *plain = node("Plain", root);
        // This script's RPC config is the int 3. It has to count as no config at all: Plain gets
        // no entry, and the check at the end of the test finds no error reported.
        Ref<Script> not_a_dictionary = script("res://odd.gd", Dictionary(), {});
        not_a_dictionary->_standin_set_rpc_config(int64_t(3));
        plain->set_script(not_a_dictionary);
    });

    // Paths in a replicator's table are relative to its root, so "." is Player itself and "Body"
    // its child.
    const KestroRpcEntry *jump = replicator->_find_rpc_entry("jump", NodePath("."));
    ASSERT_NE(jump, nullptr);
    EXPECT_EQ(jump->id, 3740344543u);
    EXPECT_TRUE(jump->call_local);
    EXPECT_EQ(jump->get_root(), root);
    EXPECT_EQ(jump->replicator, replicator);
    const KestroRpcEntry *body_jump = replicator->_find_rpc_entry("jump", NodePath("Body"));
    ASSERT_NE(body_jump, nullptr);
    EXPECT_EQ(body_jump->id, 1429390751u);
    const KestroRpcEntry *land = replicator->_find_rpc_entry("land", NodePath("."));
    ASSERT_NE(land, nullptr);
    EXPECT_FALSE(land->call_local);
    // The inner replicator was never given a name, so the one it has is read back to spell the
    // path. Muzzle carries the same script as Player, so only the nested replicator can be what
    // keeps it out.
    EXPECT_EQ(replicator->_find_rpc_entry("jump", NodePath("Body/Weapon/" + String(inner->get_name()) + "/Muzzle")), nullptr);
    EXPECT_EQ(replicator->_find_rpc_entry("shout", NodePath(".")), nullptr) << "not annotated";
    EXPECT_EQ(replicator->_find_rpc_entry("jump", NodePath("Plain")), nullptr);
    // The inner replicator's root is Weapon.
    const KestroRpcEntry *inner_jump = inner->_find_rpc_entry("jump", NodePath("."));
    ASSERT_NE(inner_jump, nullptr);
    EXPECT_EQ(inner_jump->get_root(), weapon);

    // A receiver registered twice keeps one entry per identifier; unregistering removes them.
    KestroRpcIdTable ids;
    KestroRpcKeyTable keys;
    // Registered into tables local to this test, not those of the singleton, so their sizes can be
    // checked exactly: jump and land, two entries, after both registrations.
    KestroRpcRegistry::register_receiver(root, ids, keys);
    KestroRpcRegistry::register_receiver(root, ids, keys);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(keys.size(), 2u);
    // Receivers are keyed by absolute path, here "/root/Player", while a replicator's entries use
    // paths relative to its root.
    EXPECT_EQ(keys.count(KestroRpcKey{"jump", NodePath("/root/Player")}), 1u);
    EXPECT_TRUE(errors().empty());
}

// Each row breaks one rule of a sending method and expects the complete report. Lists are compared
// whole, so a second report, from a check that should not have been reached, also fails the row.
TEST_F(RpcDispatch, SendingChecksAndTheirTexts)
{
    Dictionary config;
    config["jump"] = settings(false);
    build_player(config);
    // Loose has the RPC script and is in the tree, but neither it nor a parent has a replicator,
    // so the script alone is not enough to send.
    Node *loose = node("Loose");
    host.tree()->get_root()->add_child(loose);
    loose->set_script(player_script);
    Node *gone = node("Gone");
    // Made while the node is alive and used after it is freed, so the callable still names its
    // method but leads to no object.
    const Callable gone_jump(gone, "jump");
    memdelete(gone);

    const Callable jump(root, "jump");
    // Part of the text of those checks that report the value they return. The last three rows fail
    // a null check instead, whose report has no such part.
    const std::string returning = " Returning: Ref<KestroRpcResult>()";
    const struct {
        const char *what;
        const char *method;
        Array args;
        // Whether the row needs a room. The room is made or left only when this differs from the
        // present state, so rows in a run that agree share one room.
        bool in_room;
        std::string error;
    } cases[] = {
        {"rpc without arguments", "rpc", Array(), true,
         "Condition \"p_arg_count < 1\" is true." + returning + " | rpc() requires at least 1 argument: Callable."},
        {"rpc with an int", "rpc", list({int64_t(3)}), true,
         "Condition \"p_args[0]->get_type() != Variant::CALLABLE\" is true." + returning + " | rpc() first argument must be a Callable."},
        {"rpc_to with one argument", "rpc_to", list({int64_t(0)}), true,
         "Condition \"p_arg_count < 2\" is true." + returning + " | rpc_to() requires at least 2 arguments: target (int), Callable."},
        {"rpc_to with a text target", "rpc_to", list({String("all"), jump}), true,
         "Condition \"p_args[0]->get_type() != Variant::INT\" is true." + returning + " | rpc_to() first argument must be an int target."},
        {"rpc_to without a callable", "rpc_to", list({int64_t(0), int64_t(1)}), true,
         "Condition \"p_args[1]->get_type() != Variant::CALLABLE\" is true." + returning + " | rpc_to() second argument must be a Callable."},
        {"rpc_to_player with one argument", "rpc_to_player", list({jump}), true,
         "Condition \"p_arg_count < 2\" is true." + returning +
             " | rpc_to_player() requires at least 2 arguments: player_id (int), Callable."},
        {"rpc_to_player with a text player", "rpc_to_player", list({String("1"), jump}), true,
         "Condition \"p_args[0]->get_type() != Variant::INT\" is true." + returning +
             " | rpc_to_player() first argument must be an int player_id."},
        {"rpc_to_player without a callable", "rpc_to_player", list({int64_t(1), String("jump")}), true,
         "Condition \"p_args[1]->get_type() != Variant::CALLABLE\" is true." + returning +
             " | rpc_to_player() second argument must be a Callable."},
        {"rpc_to_player to player 0", "rpc_to_player", list({int64_t(0), jump}), true,
         "Condition \"player_id <= 0\" is true." + returning + " | rpc_to_player() player_id must be > 0."},
        {"outside a room", "rpc", list({jump}), false,
         "Condition \"!is_in_room()\" is true." + returning + " | Cannot send RPC: not in a room."},
        {"a lambda", "rpc", list({callable_mp(root, &Node::get_name)}), true,
         "Condition \"method == StringName()\" is true." + returning + " | RPC callable must reference a named method (not a lambda)."},
        {"an unannotated method", "rpc", list({Callable(body, "shout")}), true,
         "Parameter \"entry\" is null. | Method 'shout' on node 'Body' is not configured as an RPC. Add @rpc annotation."},
        {"a node without a replicator", "rpc", list({Callable(loose, "jump")}), true,
         "Parameter \"replicator\" is null. | No KestroReplicator found for object 'Node'. Is this a networked node or child of one?"},
        {"a freed object", "rpc", list({gone_jump}), true,
         "Parameter \"replicator\" is null. | No KestroReplicator found for object '<null>'. Is this a networked node or child of one?"},
    };
    for (const auto &c : cases) {
        if (c.in_room != kestro->is_in_room()) {
            if (c.in_room) {
                kestro->create_singleplayer_room();
            } else {
                kestro->leave_room();
            }
            host.step(0.0);
        }
        // Drops whatever the change of room reported, leaving the call's own reports for the
        // comparison below.
        kestro_standin::clear_capture();
        const Variant result = call_rpc(c.method, c.args);
        // A refused call returns an empty reference, which reads as a null object, and not a
        // handle whose failure could be waited for.
        EXPECT_EQ(static_cast<Object *>(result), nullptr) << c.what;
        EXPECT_EQ(errors(), Lines{c.error}) << c.what;
        EXPECT_TRUE(take_calls().empty()) << c.what;
    }
}

// jump is not call_local and land is. The rows pair them with each kind of target to show that
// call_local adds a local run when the call goes to everybody, but adds none to a call addressed
// to another player or the plug-in.
TEST_F(RpcDispatch, WhereCallsRunInASinglePlayerRoom)
{
    Dictionary config;
    config["jump"] = settings(false);
    config["land"] = settings(true);
    build_player(config);
    Node *lobby = node("Lobby");
    host.tree()->get_root()->add_child(lobby);
    // Lobby has no replicator above it, so its calls can only go through the broadcast
    // registration that follows.
    lobby->set_script(script("res://lobby.gd",
                             [] {
                                 Dictionary d;
                                 d["jump"] = settings(false);
                                 d["land"] = settings(true);
                                 return d;
                             }(),
                             {{"jump", 1}, {"land", 0}}));
    // Registered before there is a room; the rows below show that the registration still holds
    // once the room exists.
    kestro->register_broadcast_receiver(lobby);
    kestro->create_singleplayer_room();
    host.step(0.0);
    kestro_standin::clear_capture();

    const Callable jump(root, "jump"), land(root, "land"), lobby_jump(lobby, "jump"), lobby_land(lobby, "land");
    const struct {
        const char *what;
        const char *method;
        Array args;
        // An empty list means that the call was accepted, with a valid handle and no error, and
        // yet ran on no node here.
        Lines ran;
    } cases[] = {
        {"rpc, not call_local: sent to nobody", "rpc", list({jump, int64_t(1)}), {}},
        {"rpc, call_local", "rpc", list({land}), {"land() on Player from 1 to 0 at Player"}},
        {"to the local player", "rpc_to_player", list({int64_t(1), jump, int64_t(2)}), {"jump(2) on Player from 1 to 0 at Player"}},
        {"to another player, call_local", "rpc_to_player", list({int64_t(2), land}), {}},
        {"to the master", "rpc_to", list({int64_t(Kestro::TARGET_MASTER), jump, int64_t(3)}), {"jump(3) on Player from 1 to 0 at Player"}},
        {"to the plug-in, call_local", "rpc_to", list({int64_t(Kestro::TARGET_PLUGIN), land}), {}},
        {"to the owner", "rpc_to", list({int64_t(Kestro::TARGET_OWNER), jump, int64_t(4)}), {"jump(4) on Player from 1 to 0 at Player"}},
        {"broadcast, not call_local", "rpc", list({lobby_jump, int64_t(5)}), {}},
        {"broadcast, call_local", "rpc", list({lobby_land}), {"land() on Lobby from 1 to 0 at Lobby"}},
        {"broadcast to the owner, call_local", "rpc_to", list({int64_t(Kestro::TARGET_OWNER), lobby_land}), {}},
    };
    for (const auto &c : cases) {
        const Variant result = call_rpc(c.method, c.args);
        const Ref<KestroRpcResult> handle = result;
        ASSERT_TRUE(handle.is_valid()) << c.what;
        // Sequence 0 is given for calls that ran here as well as for those that reached nobody, so
        // it does not tell the two apart.
        EXPECT_EQ(handle->get_sequence(), 0u) << c.what;
        EXPECT_EQ(take_calls(), c.ran) << c.what;
        EXPECT_TRUE(errors().empty()) << c.what;
    }
    // Arguments reach a local run as the caller passed them, without the wire.
    hook = [this](Object *, const Array &p_args) { EXPECT_TRUE(Array(p_args[0]).same_as(shared)); };
    // The hook reads the member when it runs, so assigning it after the hook is set is early
    // enough. same_as() compares identity: an equal copy, such as a trip through the serializer
    // would make, would fail.
    shared = list({int64_t(1)});
    call_rpc("rpc_to_player", list({int64_t(1), jump, shared}));
    EXPECT_EQ(take_calls().size(), 1u);
    // Outside a call there is no context: the sender reads -1 and the info is empty, so the
    // finished local run has left nothing behind.
    EXPECT_EQ(kestro->get_rpc_sender(), -1);
    EXPECT_FALSE(kestro->get_rpc_info().is_valid());

    // A receiver is found by its present path as registered: renamed, its calls find nothing until
    // it registers again, and then run at the new path.
    hook = nullptr;
    lobby->set_name("Hall");
    // The callable still refers to the living node, but the node's path is now "/root/Hall" and
    // the registration was made for "/root/Lobby", so the call is refused with one error.
    EXPECT_FALSE(Ref<KestroRpcResult>(call_rpc("rpc", list({lobby_land}))).is_valid());
    EXPECT_EQ(take_calls(), Lines{});
    EXPECT_EQ(errors().size(), 1u);
    kestro->register_broadcast_receiver(lobby);
    EXPECT_TRUE(Ref<KestroRpcResult>(call_rpc("rpc", list({lobby_land}))).is_valid());
    EXPECT_EQ(take_calls(), Lines{"land() on Hall from 1 to 0 at Hall"});
    lobby->set_name("Lobby");
    // Renaming by itself runs nothing, so the next line recorded must come from the call below.
    EXPECT_EQ(take_calls(), Lines{});
    call_rpc("rpc", list({lobby_land}));
    EXPECT_EQ(take_calls(), Lines{"land() on Lobby from 1 to 0 at Lobby"}) << "the first registration's key still holds";
}

TEST_F(RpcDispatch, AReceiverIsFoundAtItsPresentPathAndAsRegistered)
{
    Node *hall = node("Hall", host.tree()->get_root());
    Node *lobby = node("Lobby", hall);
    Dictionary config;
    config["land"] = settings(true);
    // land is call_local, so a call that finds the receiver shows at once as a recorded run.
    lobby->set_script(script("res://lobby.gd", config, {{"land", 0}}));
    kestro->register_broadcast_receiver(lobby);
    kestro->create_singleplayer_room();
    host.step(0.0);
    kestro_standin::clear_capture();
    const Callable land(lobby, "land");
    // One expected line serves all rows, because the changes touch the parent or the registration
    // and never the name of Lobby.
    const Lines ran = {"land() on Lobby from 1 to 0 at Lobby"};
    // A node has one parent at a time, so it is taken out before it is added again. No
    // registration is made here, which leaves the old path registered.
    const auto move_to = [&](Node *p_parent) {
        lobby->get_parent()->remove_child(lobby);
        p_parent->add_child(lobby);
    };
    // Each call is made right after one that found the receiver where it was seen last.
    const auto call = [&](const char *p_what, bool p_found) {
        // Found means a valid handle, one run and no error; not found means an empty handle, no
        // run and exactly one error.
        EXPECT_EQ(Ref<KestroRpcResult>(call_rpc("rpc", list({land}))).is_valid(), p_found) << p_what;
        EXPECT_EQ(take_calls(), p_found ? ran : Lines{}) << p_what;
        EXPECT_EQ(errors().size(), p_found ? 0u : 1u) << p_what;
    };
    // Each change makes the receiver unreachable and its undo restores the starting state, so the
    // rows do not depend on one another.
    const struct {
        const char *what;
        std::function<void()> change;
        std::function<void()> undo;
    } cases[] = {
        {"its parent renamed", [&] { hall->set_name("Room"); }, [&] { hall->set_name("Hall"); }},
        {"moved up to the root", [&] { move_to(host.tree()->get_root()); }, [&] { move_to(hall); }},
        {"out of the tree with its parent", [&] { host.tree()->get_root()->remove_child(hall); },
         [&] { host.tree()->get_root()->add_child(hall); }},
        {"unregistered", [&] { kestro->unregister_broadcast_receiver(lobby); }, [&] { kestro->register_broadcast_receiver(lobby); }},
    };
    for (const auto &c : cases) {
        call(c.what, true);
        c.change();
        call(c.what, false);
        c.undo();
        // For the first three rows nothing registers again, so the key must have survived the time
        // when the path did not match. Only the last row's undo makes a new registration.
        call(c.what, true);
    }
    // Freed right after a call that found it: the same callable reaches no object any more.
    call("before it is freed", true);
    // Deleting the node also takes it out of Hall. The error expected below is no longer that of a
    // receiver not found at its path, but the one for an object that cannot be resolved.
    memdelete(lobby);
    EXPECT_FALSE(Ref<KestroRpcResult>(call_rpc("rpc", list({land}))).is_valid());
    EXPECT_EQ(take_calls(), Lines{});
    EXPECT_EQ(errors(), Lines{"Parameter \"replicator\" is null. | No KestroReplicator found for object '<null>'. Is this a "
                              "networked node or child of one?"});
}

TEST_F(RpcDispatch, ArrivingCallsReachTheirNodesWithTheirContext)
{
    Dictionary config;
    config["jump"] = settings(false);
    config["land"] = settings(true);
    build_player(config);
    Node *lobby = node("Lobby");
    host.tree()->get_root()->add_child(lobby);
    Dictionary lobby_config;
    lobby_config["jump"] = settings(false);
    lobby->set_script(script("res://lobby.gd", lobby_config, {{"jump", 1}}));
    kestro->register_broadcast_receiver(lobby);
    kestro->create_singleplayer_room();
    host.step(0.0);
    const KestroCore::ObjectId player_id{2, 5, 7};
    // Gives Player the identifier that arriving calls use to name it. Without this entry, calls
    // for player_id would be dropped as calls for a missing object.
    kestro->get_object_registry()->add(root->get_instance_id(), player_id);
    kestro_standin::clear_capture();

    // The path is relative to the replicator's root here and absolute for the receiver below, as
    // in the tables the two identifiers are looked up in.
    const uint64_t body_jump = KestroRpcRegistry::compute_id("res://player.gd", "jump", NodePath("Body"));
    const uint64_t lobby_jump = KestroRpcRegistry::compute_id("res://lobby.gd", "jump", NodePath("/root/Lobby"));
    // One int argument, 5, with its low byte first; it arrives as jump(5). The second payload
    // announces one argument of a type the reader does not know, so it is refused and not just
    // read short.
    const std::vector<uint8_t> five = {0x01, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> bad = {0x01, 0xFF};
    // Builds a call as it would arrive from the network. The payload is only a view of p_payload,
    // so the vector must live until _on_user_rpc() returns; the five and bad vectors above do.
    auto call = [&](uint64_t p_id, KestroCore::ObjectId p_object, int32_t p_source, int32_t p_target, const std::vector<uint8_t> &p_payload) {
        KestroCore::Rpc rpc;
        rpc.id = p_id;
        rpc.object = p_object;
        rpc.source = p_source;
        rpc.target = p_target;
        rpc.sequence = 9;
        rpc.payload = KestroCore::ByteView(p_payload.data(), p_payload.size());
        kestro->_on_user_rpc(rpc);
    };

    call(body_jump, player_id, 3, -1, five);
    // The object identifier names Player and the hashed path names Body, so the method runs on
    // Body while the info gives Player, the networked object, as its target node.
    EXPECT_EQ(take_calls(), Lines{"jump(5) on Body from 3 to -1 at Player"});
    // With an empty object identifier the call is looked up among the broadcast receivers by its
    // identifier alone, and the receiver itself is the target node.
    call(lobby_jump, KestroCore::ObjectId{}, 4, 0, five);
    EXPECT_EQ(take_calls(), Lines{"jump(5) on Lobby from 4 to 0 at Lobby"});
    EXPECT_TRUE(errors().empty());

    // Unknown identifiers are reported; a missing object is dropped without a word.
    call(77, KestroCore::ObjectId{}, 4, 0, five);
    call(78, player_id, 4, 0, five);
    // The method is known but object {2, 5, 8} was never registered. Of the three calls this one
    // adds no line to the errors below, which hold only 77 and 78.
    call(body_jump, KestroCore::ObjectId{2, 5, 8}, 4, 0, five);
    EXPECT_EQ(errors(), (Lines{"Received broadcast RPC with unknown ID: 77", "[Kestro Godot] Received RPC with unknown ID: 78"}));
    EXPECT_TRUE(take_calls().empty());

    // A malformed payload is dropped with an error naming the call; the next call runs.
    call(body_jump, player_id, 4, 0, bad);
    call(lobby_jump, KestroCore::ObjectId{}, 4, 0, bad);
    EXPECT_EQ(errors(), (Lines{"[Kestro Godot] Dropped RPC 'jump' from player 4: its arguments are malformed.",
                               "[Kestro Godot] Dropped RPC 'jump' from player 4: its arguments are malformed."}));
    call(body_jump, player_id, 4, 0, five);
    EXPECT_EQ(take_calls(), Lines{"jump(5) on Body from 4 to 0 at Player"});

    // A method that runs a local call sees its own sender again afterwards.
    hook = [this](Object *p_self, const Array &) {
        if (Object::cast_to<Node>(p_self)->get_name() == StringName("Body")) {
            hook = nullptr;
            call_rpc("rpc_to_player", list({int64_t(1), Callable(root, "land")}));
            calls.push_back("after: " + std::to_string(kestro->get_rpc_sender()));
        }
    };
    call(body_jump, player_id, 6, 0, five);
    // The outer line comes first because it is recorded before the hook. The inner run has its own
    // sender 1, and the final 6 shows that the outer context came back after it.
    EXPECT_EQ(take_calls(), (Lines{"jump(5) on Body from 6 to 0 at Player", "land() on Player from 1 to 0 at Player", "after: 6"}));

    // The info a method keeps outlives the call; its node reads null once freed.
    Ref<KestroRpcInfo> kept;
    hook = [&](Object *, const Array &) { kept = kestro->get_rpc_info(); };
    call(lobby_jump, KestroCore::ObjectId{}, 4, 0, five);
    hook = nullptr;
    ASSERT_TRUE(kept.is_valid());
    // The call is over, yet the kept reference still answers with the sender it was made for.
    EXPECT_EQ(kept->get_sender(), 4);
    EXPECT_EQ(kept->get_target_node(), lobby);
    // Taken out of the tables before it is freed, so the last call in this test finds no entry and
    // is reported as an unknown identifier.
    kestro->unregister_broadcast_receiver(lobby);
    memdelete(lobby);
    EXPECT_EQ(kept->get_target_node(), nullptr);
    // The property as scripts read it gives null too, the same as the C++ getter above.
    EXPECT_EQ(static_cast<Object *>(kept->get("target_node")), nullptr);
    call(lobby_jump, KestroCore::ObjectId{}, 4, 0, five);
    EXPECT_EQ(errors(), (Lines{"Received broadcast RPC with unknown ID: " + std::to_string(lobby_jump)}));
    // Drops the line that the call with the kept info recorded.
    take_calls();
}

// Callbacks wait under a call's identifier and sequence number. The test follows them to each end:
// run by a matching failure, expired by the clock, and forgotten when the room is left.
TEST_F(RpcDispatch, FailureCallbacksRunOnceEachAndExpireOnTheClock)
{
    kestro->create_singleplayer_room();
    host.step(0.0);
    Node *listener = node("Listener");
    host.tree()->get_root()->add_child(listener);
    listener->set_script(script("res://listener.gd", Dictionary(), {{"first", 4}, {"second", 4}, {"third", 4}}));
    // The clock stands at 10 s, in microseconds, for all registrations up to the expiry check.
    kestro_standin::set_ticks_usec(10'000'000);

    Ref<KestroRpcResult> result;
    result.instantiate();
    // The handle stands for call 2000 with sequence 5, the pair that the failure below has to
    // match.
    result->_fill(2000, 5);
    // Chained registrations on one call: both run when it fails.
    const Variant chained = result->call("on_fail", Callable(listener, "first"));
    // on_fail() returns the handle it was called on, which is what makes chaining possible.
    EXPECT_EQ(Object::cast_to<KestroRpcResult>(static_cast<Object *>(chained)), result.ptr());
    result->on_fail(Callable(listener, "second"), 0.5);
    Ref<KestroRpcResult> other;
    other.instantiate();
    other->_fill(2000, 6);
    other->on_fail(Callable(listener, "third"));
    Ref<KestroRpcResult> unsent;
    unsent.instantiate();
    unsent->_fill(2000, 0);
    unsent->on_fail(Callable(listener, "third"));
    // first and second for sequence 5, third for sequence 6, and third again for the handle with
    // sequence 0, which is counted although no failure will match it.
    EXPECT_EQ(kestro->_pending_rpc_fail_callbacks(), 4u);

    KestroCore::Rpc failed;
    failed.id = 2000;
    failed.sequence = 5;
    failed.flags = KestroCore::RpcFlags::Bounced | KestroCore::RpcFlags::PlayerMissing;
    failed.target = 9;
    failed.source = 1;
    failed.attempts = 2;
    kestro->_on_rpc_failed(failed);
    // The callback receives flags, target, source and attempts in that order: the two flags
    // combine to 34, then 9, 1 and 2. They run in the order they were registered.
    EXPECT_EQ(take_calls(), (Lines{"first(34, 9, 1, 2) on Listener", "second(34, 9, 1, 2) on Listener"}));
    // The same failure again finds nothing, because callbacks are removed when they run.
    kestro->_on_rpc_failed(failed);
    failed.sequence = 0;
    // One callback is waiting under 2000 with sequence 0, but a failure with sequence 0 must not
    // run it; it stays until it expires.
    kestro->_on_rpc_failed(failed);
    failed.id = 2001;
    failed.sequence = 6;
    // Sequence 6 is waiting, but under 2000 and not 2001, so nothing runs: both numbers have to
    // match.
    kestro->_on_rpc_failed(failed);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(kestro->_pending_rpc_fail_callbacks(), 2u);

    // Registered at 10 s with 2 s to live: kept at 11.999 s, gone from the first frame at 12 s.
    kestro_standin::set_ticks_usec(11'999'000);
    // Only the clock set above moves time here; the step provides the frame in which expired
    // callbacks are removed.
    host.step(0.0, 1, 0.0);
    EXPECT_EQ(kestro->_pending_rpc_fail_callbacks(), 2u);
    kestro_standin::set_ticks_usec(12'000'000);
    host.step(0.0, 1, 0.0);
    EXPECT_EQ(kestro->_pending_rpc_fail_callbacks(), 0u);
    failed.id = 2000;
    // The sequence is still 6 from above, so this failure matches the third callback exactly.
    // Nothing runs because it has expired.
    kestro->_on_rpc_failed(failed);
    EXPECT_TRUE(take_calls().empty());

    // A callback may leave the room (which forgets the rest) without harm.
    result->on_fail(Callable(listener, "first"));
    result->on_fail(Callable(listener, "second"));
    hook = [this](Object *, const Array &) { kestro->leave_room(); };
    failed.sequence = 5;
    kestro->_on_rpc_failed(failed);
    hook = nullptr;
    // Both ran, although the first had already left the room and so emptied the waiting list.
    // Callbacks picked for a failure must therefore not depend on that list while they run.
    EXPECT_EQ(take_calls().size(), 2u);
    EXPECT_EQ(kestro->_pending_rpc_fail_callbacks(), 0u);
    EXPECT_TRUE(errors().empty());
}
} // namespace
