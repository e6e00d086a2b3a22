// Remote objects as a player's nodes see them: spawners that claim roots as told and give each a
// node with a replicator, the replicator reporting sub-objects and authority, and commands that
// create and destroy the local player's networked objects through the singleton.
//
//   core_spawner <tag> <all|none|type> [owner mode]  a spawner claiming every root, none, or those
//                                        of one type; its replicators' signals are events "node.<signal>"
//   core_create <type> [owner mode]      a root of ours: replies "origin:counter"
//   core_create_sub <counter> <type>     a sub-object of our root with that counter
//   core_destroy <counter>               destroys our root with that counter
//   core_has_node <origin> <counter>     whether the object has a registered node
//   core_stats_watch                     streams each "kestro:stats" report as an event
//
// Events: "<tag>.created o:c", "<tag>.destroyed o:c", "<tag>.interest_exit o:c",
// "<tag>.interest_enter o:c", "node.sub_created o:c", "node.sub_destroyed o:c".
#include "tests/testkit/players/PlayerHost.h"

#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Client.h"

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>

using namespace godot;

namespace
{
// Drives the object registry and spawner callbacks from text commands and reports what they do as
// event lines. Each command first runs ensure_classes, which points the shared current player at
// the caller, and the spawner and replicator callbacks then stream through that pointer. A spawner
// must exist before remote roots can be claimed; a claimed root gets a node, a replicator and a
// registry entry, which core_has_node looks up later. Ids are printed as origin:counter, and the
// counter printed by core_create is the handle that core_create_sub and core_destroy take. A
// missing room or object ends a command with a PlayerError.
std::string id_text(const KestroCore::ObjectId &p_id) { return std::to_string(p_id.origin) + ":" + std::to_string(p_id.counter); }

// Set by ensure_classes and dereferenced by the callbacks below without a null check, so a command
// has to call ensure_classes before it creates a spawner or replicator.
kestro_player::Player *current = nullptr;

class CoreEventsReplicator : public KestroReplicator
{
    GDCLASS(CoreEventsReplicator, KestroReplicator)

public:
    // Reports the child and returns true without making a node for it, so the event line is the
    // sole trace a test gets of a sub-object.
    bool _on_remote_sub_object_created(KestroCore::ObjectChild *p_child) override
    {
        current->event("node.sub_created " + id_text(p_child->id));
        return true;
    }
    void _on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child) override
    {
        current->event("node.sub_destroyed " + id_text(p_child->id));
    }

protected:
    static void _bind_methods() {}
    void _notification(int p_what)
    {
        // Predelete arrives while the object is still whole, the last moment to take its pointer
        // out of the singleton's list. The singleton is tested first because it may already be
        // gone when the process shuts down.
        if (p_what == NOTIFICATION_PREDELETE && Kestro::get_singleton()) {
            Kestro::get_singleton()->unregister_replicator(this);
        }
    }
};

class CoreEventsSpawner : public KestroSpawner
{
    GDCLASS(CoreEventsSpawner, KestroSpawner)

public:
    std::string tag;
    int64_t claim = -1; // -1 all, -2 none, else a type
    int64_t owner_mode = 0; // of the replicators it creates

    // The event goes out before the claim is checked, so a test also sees the roots that this
    // spawner turns down.
    bool _on_remote_object_created(KestroCore::ObjectRoot *p_root) override
    {
        current->event(tag + ".created " + id_text(p_root->id));
        // With claim 7 and a root of type 5 the second half holds (7 >= 0 and 5 != 7) and the root
        // is refused. With -1 neither half holds, so any type passes.
        if (claim == -2 || (claim >= 0 && static_cast<int64_t>(p_root->typeRef.typeId) != claim)) {
            return false;
        }
        Kestro *kestro = Kestro::get_singleton();
        Node *node = memnew(Node);
        // A root 3:12 becomes the node "Obj_3_12", which lets a test work out the node's name from
        // the id in the created event.
        node->set_name(String("Obj_") + String::num_int64(p_root->id.origin) + "_" + String::num_int64(int64_t(p_root->id.counter)));
        CoreEventsReplicator *replicator = memnew(CoreEventsReplicator);
        replicator->set_owner_mode(static_cast<KestroReplicator::OwnerMode>(owner_mode));
        node->add_child(replicator);
        // Watched before the replicator enters the tree, is registered or is bound, so signals
        // raised by those steps are streamed too.
        current->watch_signals(replicator, "node");
        // The node becomes a sibling of the spawner, directly under the player's root. The
        // replicator is already its child, so both enter the tree together.
        get_parent()->add_child(node);
        kestro->register_replicator(replicator);
        // Stores the node's instance id against the network id; core_has_node reads this entry
        // back.
        kestro->get_object_registry()->add(node->get_instance_id(), p_root->id);
        replicator->bind_kestro_object(p_root);
        return true;
    }
    // Streams the event and leaves the node alone; nothing here frees it.
    void _on_remote_object_destroyed(const KestroCore::ObjectRoot *p_root) override
    {
        current->event(tag + ".destroyed " + id_text(p_root->id));
    }
    // Returns false after the event and does not touch the node, as does the enter callback below.
    bool _on_object_interest_exit(KestroCore::ObjectRoot *p_root) override
    {
        current->event(tag + ".interest_exit " + id_text(p_root->id));
        return false;
    }
    bool _on_object_interest_enter(KestroCore::ObjectRoot *p_root) override
    {
        current->event(tag + ".interest_enter " + id_text(p_root->id));
        return false;
    }

protected:
    static void _bind_methods() {}
    void _notification(int p_what)
    {
        if (p_what == NOTIFICATION_PREDELETE && Kestro::get_singleton()) {
            Kestro::get_singleton()->unregister_spawner(this);
        }
    }
};

// Runs at the start of each command. The player pointer is refreshed every time, but the classes
// are registered once per process, because ClassDB takes a class name a single time; registration
// also has to come before the first memnew of either class.
void ensure_classes(kestro_player::Player &p_player)
{
    current = &p_player;
    static bool registered = false;
    if (!registered) {
        ClassDB::register_class<CoreEventsReplicator>();
        ClassDB::register_class<CoreEventsSpawner>();
        registered = true;
    }
}

KestroCore::Client &room_client()
{
    Kestro *kestro = Kestro::get_singleton();
    if (kestro == nullptr || kestro->get_client() == nullptr) {
        throw kestro_player::PlayerError("not in a networked room");
    }
    return *kestro->get_client();
}

// Builds the id from this player's own number, so a root created by another player is not found
// even when its counter matches. For player 2 and counter 5 the lookup is for 2:5, and a miss
// throws "no root 2:5".
KestroCore::ObjectRoot &own_root(int64_t p_counter)
{
    KestroCore::Client &client = room_client();
    const KestroCore::ObjectId id{client.LocalPlayerNumber(), 0, static_cast<uint64_t>(p_counter)};
    KestroCore::ObjectRoot *root = client.FindObjectRoot(id);
    if (root == nullptr) {
        throw kestro_player::PlayerError("no root " + id_text(id));
    }
    return *root;
}
} // namespace

KESTRO_PLAYER_COMMAND(core_spawner, "core_spawner <tag> <all|none|type> [owner mode]: a spawner that claims roots as told")
{
    ensure_classes(player);
    CoreEventsSpawner *spawner = memnew(CoreEventsSpawner);
    spawner->tag = kestro_player::arg_text(args, 0, "tag");
    // A type such as 7 may have been parsed as a number and "all" as text, so the argument is
    // turned back into text before it is compared with the two words.
    const std::string claim = args.size() > 1 ? args[1].stringify().utf8().get_data() : std::string("all");
    spawner->claim = claim == "all" ? -1 : (claim == "none" ? -2 : kestro_player::arg_int(args, 1, "type"));
    spawner->owner_mode = args.size() > 2 ? kestro_player::arg_int(args, 2, "owner mode") : 0;
    spawner->set_name(String::utf8(spawner->tag.c_str()));
    // The spawner needs a parent before it is registered, since its created callback adds nodes
    // through get_parent().
    player.root()->add_child(spawner);
    Kestro::get_singleton()->register_spawner(spawner);
    return spawner->tag;
}

KESTRO_PLAYER_COMMAND(core_create, "core_create <type> [owner mode]: a root of ours, replies origin:counter")
{
    ensure_classes(player);
    // Called for its check alone: outside a room it throws here, before any object is asked for.
    room_client();
    const int64_t mode = args.size() > 1 ? kestro_player::arg_int(args, 1, "owner mode") : 0;
    KestroCore::ObjectRoot *root = Kestro::get_singleton()->create_kestro_object(
        4, static_cast<uint32_t>(kestro_player::arg_int(args, 0, "type")), PackedByteArray(), 0, static_cast<uint8_t>(mode));
    if (root == nullptr) {
        throw kestro_player::PlayerError("create_kestro_object refused");
    }
    return id_text(root->id);
}

KESTRO_PLAYER_COMMAND(core_create_sub, "core_create_sub <counter> <type>: a sub-object of our root")
{
    ensure_classes(player);
    KestroCore::ObjectRoot &root = own_root(kestro_player::arg_int(args, 0, "counter"));
    KestroCore::ObjectChild *child = Kestro::get_singleton()->create_sub_object(
        &root, 2, static_cast<uint32_t>(kestro_player::arg_int(args, 1, "type")), 11, PackedByteArray());
    if (child == nullptr) {
        throw kestro_player::PlayerError("create_sub_object refused");
    }
    return id_text(child->id);
}

KESTRO_PLAYER_COMMAND(core_destroy, "core_destroy <counter>: destroys our root with that counter")
{
    ensure_classes(player);
    // own_root throws for an unknown counter, so the reply "destroyed" implies that the root was
    // found.
    Kestro::get_singleton()->destroy_object_local(&own_root(kestro_player::arg_int(args, 0, "counter")));
    return "destroyed";
}

KESTRO_PLAYER_COMMAND(core_has_node, "core_has_node <origin> <counter>: whether the object has a registered node")
{
    ensure_classes(player);
    // The origin comes from the command line, so unlike own_root this lookup also covers other
    // players' objects.
    const KestroCore::ObjectId id{static_cast<int32_t>(kestro_player::arg_int(args, 0, "origin")), 0,
                                  static_cast<uint64_t>(kestro_player::arg_int(args, 1, "counter"))};
    return Kestro::get_singleton()->get_object_registry()->get_godot_id(id) != 0 ? "true" : "false";
}

// The stand-in's debugger peer: active, a window of one second, and every "kestro:stats" the
// player sends streamed as an event "<message> <data>".
KESTRO_PLAYER_COMMAND(core_stats_watch, "core_stats_watch: the debugger active, each statistics report streamed as an event")
{
    ensure_classes(player);
    EngineDebugger *debugger = EngineDebugger::get_singleton();
    if (debugger == nullptr) {
        throw kestro_player::PlayerError("no engine debugger");
    }
    debugger->set_active(true);
    Array window;
    window.push_back(1.0);
    if (!debugger->deliver("kestro:set_window", window)) {
        throw kestro_player::PlayerError("the \"kestro\" capture refused set_window");
    }
    // Passes on what the peer has collected since the last frame and then empties it, so a report
    // is not streamed twice.
    player.on_frame([](kestro_player::Player &p_player, double) {
        EngineDebugger *peer = EngineDebugger::get_singleton();
        for (const EngineDebugger::Message &message : peer->sent()) {
            p_player.event(std::string(message.message.utf8().get_data()) + " " + Variant(message.data).stringify().utf8().get_data());
        }
        peer->clear_sent();
    });
    return "watching";
}
