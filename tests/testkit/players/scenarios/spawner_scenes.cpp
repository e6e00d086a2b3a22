// A player with a spawner of one networked scene under the root and an arena scene to load, for
// the spawning and scene tests. Until the singleton routes the core's object events to its
// spawners itself, this scenario does it, as the singleton will: a ready remote root is offered
// to each spawner until one claims it, a destroyed one to all.
#include "tests/testkit/players/PlayerHost.h"

#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/resource_loader.hpp>

#include <vector>

using namespace godot;

namespace
{
// The runner without its gears; runner_with_gears builds on this tree. The replicator is a direct
// child of the root, and the caller takes over the whole tree.
Node *player_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Runner");
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    root->add_child(replicator);
    return root;
}

// Unlike the runner and the scout, a gear leaves its replicator at the default root replication
// mode.
Node *gear_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Gear");
    root->add_child(memnew(KestroReplicator));
    return root;
}

// A runner carries a sub-spawner of gears, bound to the runner's replicator when ready.
Node *runner_with_gears()
{
    Node *root = player_scene();
    KestroSpawner *gears = memnew(KestroSpawner);
    // gears_held finds the sub-spawner by this name, so the two must change together.
    gears->set_name("Gears");
    gears->set_spawn_as_sub_object(true);
    // This load runs whenever a runner is built, so the gear scene has to be registered by then;
    // the scenario registers it before the runner.
    gears->add_spawnable_scene(ResourceLoader::get_singleton()->load("res://gear.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE));
    root->add_child(gears);
    return root;
}

// Seen only by players with user interest key 4, and despawned when it leaves their interest.
Node *scout_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Scout");
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    replicator->set_interest_mode(KestroReplicator::INTEREST_USER);
    replicator->set_interest_key(4);
    // The interest exit handler in Routing::follow despawns a node only if this flag is set and
    // the mode is not global, so the scout needs both this line and the user mode above.
    replicator->set_interest_destroy_on_exit(true);
    root->add_child(replicator);
    return root;
}

// Root and crate each have a replicator, so the arena holds two networked objects. The name
// "Crate" is used by arena_ids and arena_crate to find the node and by crate_gone to compute its
// object identifier, so a rename has to reach all three.
Node *arena_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Arena");
    root->add_child(memnew(KestroReplicator));
    Node2D *crate = memnew(Node2D);
    crate->set_name("Crate");
    crate->add_child(memnew(KestroReplicator));
    root->add_child(crate);
    return root;
}

// The reuse mode asks for the resource already cached for the path, so that a spawn can be given
// the same scene that was registered with the spawner.
Ref<PackedScene> load(const char *p_path)
{
    return ResourceLoader::get_singleton()->load(p_path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
}

// Connects one client's object events to the spawners and replicators. Each frame follow() runs
// first to keep the subscriptions on the current client, then retry() works off the waiting
// sub-objects. One handler captures this, so the object must stay at one address while subscribed.
struct Routing {
    // The client the subscriptions belong to, or null when there is none; follow() compares it
    // with the singleton's to notice a change.
    KestroCore::Client *client = nullptr;
    std::vector<KestroCore::Subscription> subscriptions;
    // Sub-objects whose parent's node is not there yet, retried each frame (identifiers: the core owns them).
    std::vector<KestroCore::ObjectId> pending_children;

    // Goes from the object identifier to the Godot instance identifier through the registry, then
    // to the node through ObjectDB, so a freed node is not reached through a stale pointer.
    // Callers must expect null while the parent has no node.
    static KestroReplicator *replicator_for(::Kestro *p_kestro, const KestroCore::ObjectId &p_parent)
    {
        const uint64_t id = p_kestro->get_object_registry()->get_godot_id(p_parent);
        return ::Kestro::replicator_of(Object::cast_to<Node>(ObjectDB::get_instance(id)));
    }
    void retry(::Kestro *p_kestro)
    {
        // Without a client the identifiers cannot be looked up, so the waiting list is dropped.
        if (client == nullptr) {
            pending_children.clear();
            return;
        }
        // Walks backwards so that erasing does not skip an entry: with [a, b, c], erasing b at
        // index 1 moves c to index 1, which was already visited, and the loop goes on with a at 0.
        for (size_t i = pending_children.size(); i-- > 0;) {
            // The object may have been destroyed since it was queued, so it is looked up anew and
            // dropped if not found. The root test also guards the cast to ObjectChild below.
            KestroCore::Object *object = client->FindObject(pending_children[i], false);
            if (object == nullptr || object->IsRoot()) {
                pending_children.erase(pending_children.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            auto *child = static_cast<KestroCore::ObjectChild *>(object);
            // The entry leaves the list only when the parent's replicator accepts the child; with
            // no replicator yet, or a refusal, it stays for the next frame.
            if (KestroReplicator *replicator = replicator_for(p_kestro, child->parentId)) {
                if (replicator->_on_remote_sub_object_created(child)) {
                    pending_children.erase(pending_children.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }

    // Called every frame, and returns at once while the client is the same. On a change it
    // subscribes to the new client, or to nothing if there is none.
    void follow(::Kestro *p_kestro)
    {
        KestroCore::Client *now = p_kestro->get_client();
        if (now == client) {
            return;
        }
        // The old subscriptions are dropped before new ones are added, so handlers do not pile up
        // from one client to the next.
        subscriptions.clear();
        client = now;
        if (client == nullptr) {
            return;
        }
        // The first spawner to return true takes the object and ends the search. Claiming one may
        // create a runner, which brings a spawner of its own, so the loop walks a copy of the
        // list.
        subscriptions.push_back(client->OnObjectReady.Subscribe([p_kestro](KestroCore::ObjectRoot *p_root) {
            const std::vector<KestroSpawner *> spawners(p_kestro->get_spawners().begin(), p_kestro->get_spawners().end());
            for (KestroSpawner *spawner : spawners) {
                if (spawner->_on_remote_object_created(p_root)) {
                    return;
                }
            }
        }));
        // No spawner is singled out here: all are told to despawn the identifier. The registry
        // entry is removed after the loop, so it is still there while they work.
        subscriptions.push_back(client->OnObjectDestroyed.Subscribe([p_kestro](KestroCore::ObjectRoot const *p_root, KestroCore::DestroyModes) {
            const std::vector<KestroSpawner *> spawners(p_kestro->get_spawners().begin(), p_kestro->get_spawners().end());
            for (KestroSpawner *spawner : spawners) {
                spawner->_despawn_object(p_root->id);
            }
            p_kestro->get_object_registry()->remove_by_object_id(p_root->id);
        }));
        subscriptions.push_back(client->OnInterestExit.Subscribe([p_kestro](KestroCore::ObjectRoot *p_root) {
            const uint64_t id = p_kestro->get_object_registry()->get_godot_id(p_root->id);
            KestroReplicator *replicator = ::Kestro::replicator_of(Object::cast_to<Node>(ObjectDB::get_instance(id)));
            // The node stays if it has no replicator, did not ask to be destroyed on exit, is of
            // global interest, or is under this player's authority. A scout seen by another player
            // passes all four tests when it leaves that player's interest.
            if (replicator == nullptr || !replicator->get_interest_destroy_on_exit() ||
                replicator->get_interest_mode() == KestroReplicator::INTEREST_GLOBAL || replicator->has_authority()) {
                return;
            }
            const std::vector<KestroSpawner *> spawners(p_kestro->get_spawners().begin(), p_kestro->get_spawners().end());
            for (KestroSpawner *spawner : spawners) {
                if (spawner->_on_object_interest_exit(p_root)) {
                    // Unregistering matters for the way back: the interest enter handler ignores
                    // objects that still have a registered node, so without this a scout would not
                    // reappear.
                    p_kestro->get_object_registry()->remove_by_object_id(p_root->id);
                    return;
                }
            }
        }));
        subscriptions.push_back(client->OnInterestEnter.Subscribe([p_kestro](KestroCore::ObjectRoot *p_root) {
            // A registered object already has its node here, for instance one that is not
            // destroyed on exit, and must not get a second one.
            if (p_kestro->get_object_registry()->get_godot_id(p_root->id) != 0) {
                return;
            }
            const std::vector<KestroSpawner *> spawners(p_kestro->get_spawners().begin(), p_kestro->get_spawners().end());
            for (KestroSpawner *spawner : spawners) {
                if (spawner->_on_object_interest_enter(p_root)) {
                    return;
                }
            }
        }));
        // Only the identifier is kept, and the parent is looked for later in retry(), because a
        // child can be announced before its parent's node exists.
        subscriptions.push_back(client->OnSubObjectCreated.Subscribe([this](KestroCore::ObjectChild *p_child) {
            if (p_child != nullptr) {
                pending_children.push_back(p_child->id);
            }
        }));
        // Does nothing for a null child or a parent without a replicator. A child still waiting in
        // pending_children is not removed here; retry() drops it once the client no longer finds
        // it.
        subscriptions.push_back(client->OnSubObjectDestroyed.Subscribe([p_kestro](KestroCore::ObjectChild *p_child, KestroCore::DestroyModes) {
            if (KestroReplicator *replicator = p_child ? replicator_for(p_kestro, p_child->parentId) : nullptr) {
                replicator->_on_remote_sub_object_destroyed(p_child);
            }
        }));
    }
};
} // namespace

KESTRO_PLAYER_SCENARIO(spawner_scenes)
{
    kestro_standin::register_scene("res://gear.tscn", gear_scene);
    kestro_standin::register_scene("res://runner.tscn", runner_with_gears);
    kestro_standin::register_scene("res://arena.tscn", arena_scene);
    kestro_standin::register_scene("res://scout.tscn", scout_scene);
    KestroSpawner *spawner = memnew(KestroSpawner);
    // The commands below look the spawner up under the root by this name.
    spawner->set_name("Spawner");
    player.root()->add_child(spawner);
    // Only runners and scouts are spawned by this spawner; gears go through a runner's sub-spawner
    // and the arena through load_scene.
    spawner->add_spawnable_scene(load("res://runner.tscn"));
    spawner->add_spawnable_scene(load("res://scout.tscn"));
    player.watch_signals(spawner, "spawner");
    // Shared ownership lets the frame callback keep the routing alive after the scenario returns,
    // at the fixed address its handler relies on.
    auto routing = std::make_shared<Routing>();
    player.on_frame([routing](kestro_player::Player &, double) {
        // The singleton is fetched anew each frame, and a frame without one is skipped.
        if (::Kestro *kestro = ::Kestro::get_singleton()) {
            routing->follow(kestro);
            routing->retry(kestro);
        }
    });
}

KESTRO_PLAYER_COMMAND(spawn_runner, "spawn_runner: the spawner spawns its scene; answers the node's object identifier")
{
    Node *spawner = player.node("Spawner");
    if (spawner == nullptr) {
        throw kestro_player::PlayerError("no spawner: run the spawner_scenes scenario");
    }
    // Spawns by method name, as a script would. The result is taken out of the Variant as an
    // Object and then cast, so anything that is not a Node ends up as null.
    Node *node = Object::cast_to<Node>(spawner->call("spawn", load("res://runner.tscn")).operator Object *());
    if (node == nullptr) {
        throw kestro_player::PlayerError("spawn returned null");
    }
    return KestroCore::ToString(::Kestro::get_singleton()->get_object_registry()->get_object_id(node->get_instance_id()));
}

KESTRO_PLAYER_COMMAND(despawn_own_runners, "despawn_own_runners: despawns the nodes of objects this player created")
{
    auto *spawner = Object::cast_to<KestroSpawner>(player.node("Spawner"));
    if (spawner == nullptr) {
        throw kestro_player::PlayerError("no spawner");
    }
    const int64_t local = ::Kestro::get_singleton()->get_local_player_id();
    // The identifiers are collected first because despawning may change the container being
    // walked. Each entry's key is a node's instance identifier, and its value holds the object
    // identifier, whose origin is the creating player.
    std::vector<uint64_t> ids;
    for (const auto &entry : spawner->get_spawned_nodes()) {
        if (entry.second.id.origin == local) {
            ids.push_back(entry.first);
        }
    }
    for (uint64_t id : ids) {
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(id))) {
            spawner->despawn(node);
        }
    }
    // Counts the nodes that matched, including one that was already gone when its turn came.
    return std::to_string(ids.size());
}

KESTRO_PLAYER_COMMAND(runner_count, "runner_count: how many nodes the spawner holds")
{
    auto *spawner = Object::cast_to<KestroSpawner>(player.node("Spawner"));
    // A missing spawner counts as zero here, not as an error. Scouts are counted as well, since
    // the same spawner holds them.
    return std::to_string(spawner ? spawner->get_spawned_nodes().size() : 0);
}

KESTRO_PLAYER_COMMAND(load_arena, "load_arena: the singleton loads the arena scene; answers its sequence")
{
    return std::to_string(int64_t(player.kestro()->call("load_scene", load("res://arena.tscn"))));
}

KESTRO_PLAYER_COMMAND(arena_ids, "arena_ids: the object identifiers of the loaded arena's root and crate")
{
    ::Kestro *kestro = ::Kestro::get_singleton();
    Node *root = player.root();
    for (int32_t i = 0; i < root->get_child_count(); ++i) {
        Node *arena = root->get_child(i);
        // The arena is recognised by the scene it came from, so its node name does not matter; the
        // first match is answered.
        if (arena->get_scene_file_path() == String("res://arena.tscn")) {
            Node *crate = arena->get_node_or_null(NodePath("Crate"));
            // A missing crate is looked up as instance 0, so the answer still has two parts.
            return KestroCore::ToString(kestro->get_object_registry()->get_object_id(arena->get_instance_id())) + " " +
                   KestroCore::ToString(kestro->get_object_registry()->get_object_id(crate ? crate->get_instance_id() : 0));
        }
    }
    throw kestro_player::PlayerError("no arena loaded");
}

namespace
{
// The Gears sub-spawners of every runner this player's spawner holds, and how many gears they hold.
int64_t gears_held(kestro_player::Player &p_player, KestroSpawner **r_own_gears)
{
    auto *spawner = Object::cast_to<KestroSpawner>(p_player.node("Spawner"));
    if (spawner == nullptr) {
        throw kestro_player::PlayerError("no spawner");
    }
    const int64_t local = ::Kestro::get_singleton()->get_local_player_id();
    int64_t held = 0;
    for (const auto &entry : spawner->get_spawned_nodes()) {
        Node *runner = Object::cast_to<Node>(ObjectDB::get_instance(entry.first));
        // A node that is gone, or one without a sub-spawner such as a scout, gives null here and
        // is skipped.
        auto *gears = runner ? Object::cast_to<KestroSpawner>(runner->get_node_or_null(NodePath("Gears"))) : nullptr;
        if (gears == nullptr) {
            continue;
        }
        held += static_cast<int64_t>(gears->get_spawned_nodes().size());
        // The output is written only when a runner of this player is found, so the caller must set
        // it to null beforehand. With several own runners the last one visited wins. The total
        // covers all players' runners: two holding 2 and 1 gears give 3.
        if (r_own_gears && entry.second.id.origin == local) {
            *r_own_gears = gears;
        }
    }
    return held;
}
} // namespace

KESTRO_PLAYER_COMMAND(spawn_gear, "spawn_gear: the sub-spawner of this player's runner spawns a gear; answers its identifier")
{
    KestroSpawner *gears = nullptr;
    // Called only for the sub-spawner it hands back; the count is not used.
    gears_held(player, &gears);
    if (gears == nullptr) {
        throw kestro_player::PlayerError("no runner of this player");
    }
    // Having the node is not enough: the sub-spawner is bound to the runner's replicator only when
    // ready, and a gear needs that parent.
    if (!gears->is_sub_spawner()) {
        throw kestro_player::PlayerError("the runner's gears spawner is not bound");
    }
    Node *gear = Object::cast_to<Node>(gears->call("spawn", load("res://gear.tscn")).operator Object *());
    if (gear == nullptr) {
        throw kestro_player::PlayerError("spawn returned null");
    }
    return KestroCore::ToString(::Kestro::get_singleton()->get_object_registry()->get_object_id(gear->get_instance_id()));
}

KESTRO_PLAYER_COMMAND(gear_count, "gear_count [n frames]: answers once the runners' sub-spawners hold n gears, ERR after the frames")
{
    if (args.empty()) {
        return std::to_string(gears_held(player, nullptr));
    }
    const int64_t wanted = kestro_player::arg_int(args, 0, "n");
    const int64_t budget = args.size() > 1 ? kestro_player::arg_int(args, 1, "frames") : 600;
    // If the count already matches, the answer is given at once without waiting a frame.
    if (gears_held(player, nullptr) == wanted) {
        return std::to_string(wanted);
    }
    player.wait(
        [wanted](kestro_player::Player &p, std::string &r_reply) {
            // The count is stored on every try, matching or not. It must match exactly, so with 2
            // wanted, a jump from 1 to 3 keeps the wait going.
            const int64_t held = gears_held(p, nullptr);
            r_reply = std::to_string(held);
            return held == wanted;
        },
        budget, "gears not reached");
    return "";
}

KESTRO_PLAYER_COMMAND(spawn_scout, "spawn_scout: the spawner spawns a scout, seen under user interest key 4")
{
    Node *spawner = player.node("Spawner");
    if (spawner == nullptr) {
        throw kestro_player::PlayerError("no spawner");
    }
    Node *node = Object::cast_to<Node>(spawner->call("spawn", load("res://scout.tscn")).operator Object *());
    if (node == nullptr) {
        throw kestro_player::PlayerError("spawn returned null");
    }
    return KestroCore::ToString(::Kestro::get_singleton()->get_object_registry()->get_object_id(node->get_instance_id()));
}

namespace
{
// The loaded arena's crate node, or null once it is gone or on its way out.
Node *arena_crate(kestro_player::Player &p_player)
{
    Node *root = p_player.root();
    for (int32_t i = 0; i < root->get_child_count(); ++i) {
        Node *arena = root->get_child(i);
        if (arena->get_scene_file_path() == String("res://arena.tscn")) {
            Node *crate = arena->get_node_or_null(NodePath("Crate"));
            // A node queued for deletion can still be found in the tree until Godot frees it, so
            // it is treated as gone already.
            return crate && !crate->is_queued_for_deletion() ? crate : nullptr;
        }
    }
    return nullptr;
}
} // namespace

KESTRO_PLAYER_COMMAND(destroy_crate, "destroy_crate [frames]: claims the arena crate (nobody owns a scene object at first), then destroy_scene_object on it")
{
    const int64_t budget = args.empty() ? 600 : kestro_player::arg_int(args, 0, "frames");
    // The wait takes the command through its stages over several frames: find the crate and its
    // object, gain authority, then destroy it. The first two return false to be tried again.
    player.wait(
        [](kestro_player::Player &p, std::string &r_reply) {
            Node *crate = arena_crate(p);
            KestroReplicator *replicator = ::Kestro::replicator_of(crate);
            if (replicator == nullptr || replicator->get_kestro_object() == nullptr) {
                r_reply = "no crate";
                return false;
            }
            // Ownership is requested again on each try until authority arrives, as the request
            // does not take effect at once.
            if (!replicator->has_authority()) {
                ::Kestro::get_singleton()->set_want_owner(replicator->get_kestro_object());
                r_reply = "not the crate's authority";
                return false;
            }
            p.kestro()->call("destroy_scene_object", crate);
            // Checked right after the call, where a crate merely queued for deletion counts as
            // destroyed. Either answer ends the wait.
            r_reply = arena_crate(p) == nullptr ? "destroyed" : "still there";
            return true;
        },
        budget, "the crate never came under this player's authority");
    return "";
}

KESTRO_PLAYER_COMMAND(crate_gone, "crate_gone [frames]: answers once the arena's crate node is gone here and its object unregistered")
{
    const int64_t budget = args.empty() ? 600 : kestro_player::arg_int(args, 0, "frames");
    player.wait(
        [](kestro_player::Player &p, std::string &r_reply) {
            // The identifier is computed from the crate's name, not read from its node, because
            // the node may be gone by now.
            const KestroCore::ObjectId crate_id{0, 5, static_cast<uint64_t>(String("Crate").hash())};
            const bool registered = ::Kestro::get_singleton()->get_object_registry()->get_godot_id(crate_id) != 0;
            // Both must hold: a crate whose node is gone but whose identifier is still registered
            // reads "present". They also hold before any arena is loaded, so the command is
            // meaningful only after loading one.
            r_reply = arena_crate(p) == nullptr && !registered ? "gone" : "present";
            return r_reply == "gone";
        },
        budget, "the crate stayed");
    return "";
}
