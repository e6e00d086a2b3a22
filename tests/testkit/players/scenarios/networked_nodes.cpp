// Networked nodes for two-player tests, standing in for a spawner: the authority creates a node with
// a replicator and its networked object; the other player adopts the next remote object that
// becomes ready with a node of the same kind. The frame driver then writes, sends, reads and
// smooths their state as for any bound replicator.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"
#include "tests/testkit/players/scenarios/rpc_methods.h"

#include "src/kestro_network_view.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_vector2_array.hpp>
#include <godot_cpp/variant/typed_array.hpp>

#include <deque>
#include <memory>

using namespace godot;
using namespace kestro_player;

namespace
{
// Builds a node with a replicator on each side of a networked object and ties both to the same
// core object. spawn_networked makes the node first, derives the object's size and initial state
// from its replicator, then creates and binds the object. On the other side watch_remote must run
// before the object becomes ready; its id is queued in the shared RemoteRoots, from which
// adopt_remote takes the oldest one that still exists. Both ways go through make_node, so the same
// settings work on either side. drive and set_points then change properties for the replicators to
// carry.
std::string id_text(const KestroCore::ObjectId &p_id) { return KestroCore::ToString(p_id); }

KestroCore::Client &room_client()
{
    KestroCore::Client *client = KestroNetworkView::client();
    if (client == nullptr) {
        throw PlayerError("not in a room");
    }
    return *client;
}

// Turns pairs into the engine's property list form, where type is the Variant type number: [["hp",
// 2]] declares an integer variable hp.
Ref<Script> script_with(const Variant &p_members)
{
    if (p_members.get_type() != Variant::ARRAY) {
        throw PlayerError("members wants [[name, type], ...]");
    }
    const Array members = p_members;
    TypedArray<Dictionary> list;
    for (int64_t i = 0; i < members.size(); ++i) {
        const Array member = members[i];
        if (member.size() != 2) {
            throw PlayerError("a member is [name, type]");
        }
        Dictionary entry;
        entry["name"] = member[0];
        entry["type"] = member[1];
        entry["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
        list.push_back(entry);
    }
    Ref<Script> script;
    script.instantiate();
    script->_standin_set_script_property_list(list);
    return script;
}

// Accepts plain and array properties in one list: [":position", [":points", 16]] replicates
// position as it is and points with a capacity of 16. The entries are added in the order given.
Ref<KestroReplicationConfig> config_from(const Variant &p_entries)
{
    if (p_entries.get_type() != Variant::ARRAY) {
        throw PlayerError("config wants [\":property\", [\":array\", capacity], ...]");
    }
    const Array entries = p_entries;
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    for (int64_t i = 0; i < entries.size(); ++i) {
        const Variant entry = entries[i];
        if (entry.get_type() == Variant::ARRAY) {
            const Array array = entry;
            config->add_array_property(NodePath(String(array[0])), int32_t(int64_t(array[1])));
        } else {
            config->add_property(NodePath(String(entry)));
        }
    }
    return config;
}

// A node of the class with a replicator child that replicates its root, added under the tree root.
KestroReplicator *make_node(Player &p_player, const std::string &p_name, const std::string &p_class, const Args &p_args,
                            size_t p_options)
{
    Node *node = Object::cast_to<Node>(ClassDB::instantiate(StringName(String::utf8(p_class.c_str()))));
    if (node == nullptr) {
        throw PlayerError("no node class '" + p_class + "'");
    }
    node->set_name(String::utf8(p_name.c_str()));
    // "replicator <class>" among the settings picks the replicator's class (a server or shared one).
    String replicator_class = "KestroReplicator";
    // A separate first pass, because the replicator has to exist before the other settings can be
    // applied to it. Settings are read in pairs, so a last name without a value is ignored.
    for (size_t i = p_options; i + 1 < p_args.size(); i += 2) {
        if (arg_text(p_args, i, "setting") == "replicator") {
            replicator_class = String::utf8(arg_text(p_args, i + 1, "replicator class").c_str());
        }
    }
    KestroReplicator *replicator = Object::cast_to<KestroReplicator>(ClassDB::instantiate(StringName(replicator_class)));
    if (replicator == nullptr) {
        // The node is not in the tree yet and nothing else owns it, so it has to be freed by hand
        // before the throw.
        memdelete(node);
        throw PlayerError("no replicator class '" + std::string(replicator_class.utf8().get_data()) + "'");
    }
    replicator->set_name("Replicator");
    // Set before the settings loop, so a "root_replication_mode" pair can still override it.
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    // Optional settings: name value pairs after the fixed arguments. "members" gives the root a
    // script with those variables ([[name, type], ...]), "config" the replication configuration
    // (entries ":property" or [":property", capacity]), "node.<property>" a property of the root;
    // others go to the replicator's setters.
    for (size_t i = p_options; i + 1 < p_args.size(); i += 2) {
        const std::string setting = arg_text(p_args, i, "setting");
        if (setting == "replicator") {
            continue;
        }
        // Pairs are applied in order. "members" and "rpcs" both set the root's script, so the
        // later one replaces the earlier, and either has to come before a "node.<property>" pair
        // that sets one of its variables.
        if (setting == "members") {
            node->set_script(script_with(p_args[i + 1]));
        } else if (setting == "rpcs") {
            // A script with annotated methods (["res://path.gd", [method, mode, call_local], ...]).
            node->set_script(rpc_script(p_player, p_args[i + 1]));
        } else if (setting == "config") {
            replicator->set_replication_config(config_from(p_args[i + 1]));
        } else if (setting.rfind("node.", 0) == 0) {
            // A property of the root itself, set before the replicator first sees it.
            node->set(StringName(String::utf8(setting.substr(5).c_str())), p_args[i + 1]);
        } else {
            // The setting's name is put behind "set_", so "owner_mode 1" calls set_owner_mode(1).
            replicator->call(StringName(String::utf8(("set_" + setting).c_str())), p_args[i + 1]);
        }
    }
    // Joined to the node and the tree after all settings are in, so the replicator enters the tree
    // with its final script and configuration.
    node->add_child(replicator);
    p_player.root()->add_child(node);
    return replicator;
}

// Remote roots that became ready and were not adopted yet, by id (the core owns them).
struct RemoteRoots {
    // Ids and not pointers, because a root can be destroyed while it waits here.
    std::deque<KestroCore::ObjectId> ready;
    SorvicCore::Common::Subscription subscription;
    KestroCore::Client *client = nullptr;

    void watch(KestroCore::Client &p_client)
    {
        // Watching the same client again must not clear the queue, since adopt_remote calls this
        // each time and would lose the ids already noted. A different client means another room,
        // where the old ids no longer apply.
        if (client == &p_client) {
            return;
        }
        client = &p_client;
        ready.clear();
        subscription = p_client.OnObjectReady.Subscribe([this](KestroCore::ObjectRoot *p_root) {
            // This player's own objects become ready too and are left out, or adopt_remote would
            // bind a second node to them.
            if (p_root && !p_root->createdLocally) {
                ready.push_back(p_root->id);
            }
        });
    }
};

// The sum of two values of one kind (numbers and vectors); the first one unchanged otherwise.
Variant add(const Variant &p_a, const Variant &p_b)
{
    // The first value decides the kind of sum. Integers are added as doubles, so 3 and 1 give 4.0,
    // and a kind not listed comes back unchanged, which makes drive a no-op for it.
    switch (p_a.get_type()) {
    case Variant::VECTOR2:
        return Vector2(p_a) + Vector2(p_b);
    case Variant::VECTOR3:
        return Vector3(p_a) + Vector3(p_b);
    case Variant::FLOAT:
    case Variant::INT:
        return double(p_a) + double(p_b);
    default:
        return p_a;
    }
}

// One queue per process, since noting an object and adopting it happen in separate commands. It
// lives until exit, which keeps the pointer captured by the subscription valid.
RemoteRoots &remote_roots()
{
    static RemoteRoots roots;
    return roots;
}
} // namespace

KESTRO_PLAYER_COMMAND(spawn_networked,
                      "spawn_networked <name> <class> [setting value]...: a node with a replicator (\"replicator <class>\" picks its class) and its networked object, owned here")
{
    KestroCore::Client &client = room_client();
    remote_roots().watch(client);
    KestroReplicator *replicator = make_node(player, arg_text(args, 0, "name"), arg_text(args, 1, "class"), args, 2);
    // Derived from the replicator's configuration, so it is computed after make_node has applied
    // the settings. The same number serves as the object's size and as part of its type.
    const auto words = static_cast<unsigned long>(replicator->compute_word_count());
    // Taken after the "node.<property>" settings were applied, so the object is created with those
    // starting values.
    const PackedByteArray initial = replicator->capture_initial_state(replicator->get_root_node());
    KestroCore::ObjectRoot *object = client.CreateObject(
        words, KestroCore::TypeRef{1, static_cast<uint32_t>(words)}, reinterpret_cast<const char8_t *>(initial.ptr()),
        static_cast<unsigned long>(initial.size()), 0,
        static_cast<KestroCore::ObjectOwnerModes>(static_cast<uint8_t>(replicator->get_owner_mode())), 0, 0, client.GetNewObjectId(0));
    if (object == nullptr) {
        throw PlayerError("the core refused the object");
    }
    replicator->bind_kestro_object(object);
    return id_text(object->id);
}

KESTRO_PLAYER_COMMAND(watch_remote, "watch_remote: starts noting remote objects that become ready (before they arrive)")
{
    // Objects that became ready before this call are not noted, which is why a test runs it before
    // the other player spawns.
    remote_roots().watch(room_client());
    return "";
}

KESTRO_PLAYER_COMMAND(adopt_remote,
                      "adopt_remote <name> <class> [frames=600] [setting value]...: binds the next ready remote object to a new node")
{
    remote_roots().watch(room_client());
    const std::string name = arg_text(args, 0, "name");
    const std::string kind = arg_text(args, 1, "class");
    // The settings start at the fourth argument, so the frame count has to be written out whenever
    // settings follow.
    const int64_t budget = args.size() > 2 ? arg_int(args, 2, "frames") : 600;
    // Captured by value, since the wait may call this many frames after the command has returned.
    auto adopt = [name, kind, args](Player &p, std::string &r_reply) {
        RemoteRoots &roots = remote_roots();
        KestroCore::Client *client = KestroNetworkView::client();
        while (client && !roots.ready.empty()) {
            const KestroCore::ObjectId id = roots.ready.front();
            // Removed before the lookup, so an id is tried once, even when the object is gone or
            // make_node throws.
            roots.ready.pop_front();
            KestroCore::ObjectRoot *root = client->FindObjectRoot(id);
            if (root == nullptr) {
                continue; // gone again before it was adopted
            }
            KestroReplicator *replicator = make_node(p, name, kind, args, 3);
            replicator->bind_kestro_object(root);
            // Pulls the object's state into the new node right after binding, without leaving that
            // to the frame driver.
            replicator->sync_inbound(true);
            r_reply = id_text(id);
            return true;
        }
        return false;
    };
    std::string reply;
    // Tried once at once, so an object that is already queued is answered straight away. Otherwise
    // the wait repeats the same attempt until the frame budget runs out.
    if (adopt(player, reply)) {
        return reply;
    }
    player.wait(adopt, budget, "no remote object became ready");
    return "";
}

KESTRO_PLAYER_COMMAND(drive, "drive <node path> <property> <step> <frames>: adds step to the property after each of the next frames")
{
    Node *node = arg_node(player, args, 0);
    const StringName property(String::utf8(arg_text(args, 1, "property").c_str()));
    if (args.size() < 3) {
        throw PlayerError("missing step");
    }
    const Variant step = args[2];
    // An absolute frame number: at frame 100 with 30 frames the last step is added in frame 130. A
    // negative count is treated as 0.
    const uint64_t until = player.frame() + static_cast<uint64_t>(std::max<int64_t>(arg_int(args, 3, "frames"), 0));
    const uint64_t id = node->get_instance_id();
    player.on_frame([id, property, step, until](Player &p, double) {
        Node *target = Object::cast_to<Node>(ObjectDB::get_instance(id));
        if (target && p.frame() <= until) {
            // Adds to the value the property has now, so changes made by others in between are
            // kept and not overwritten by a precomputed path.
            target->set(property, add(target->get(property), step));
        }
    });
    return "";
}

KESTRO_PLAYER_COMMAND(set_points, "set_points <node path> <property> <x> <y> ...: sets a PackedVector2Array property")
{
    Node *node = arg_node(player, args, 0);
    PackedVector2Array points;
    // Coordinates are taken in pairs from the third argument on. A last x without a y is dropped,
    // and no pairs at all set an empty array.
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        points.push_back(Vector2(real_t(arg_real(args, i, "x")), real_t(arg_real(args, i + 1, "y"))));
    }
    node->set(StringName(String::utf8(arg_text(args, 1, "property").c_str())), points);
    // Read back from the node, so the reply shows what the property really holds and not what was
    // sent.
    return format_value(node->get(StringName(String::utf8(arg_text(args, 1, "property").c_str()))));
}
