// Local spawning: the spawnable list, spawn and despawn, automatic networking of children placed
// under the spawn parent, the sub-spawner binding and the room clean-up.
#include "src/kestro_spawner.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <algorithm>
#include <string>
#include <cstring>

using namespace godot;

namespace
{
// Objects are checked by instance id because a pointer to a freed object cannot be tested. Script
// handlers may free nearly anything during a spawn, so ids are noted before they run and checked
// afterwards.
bool alive(uint64_t p_id) { return p_id != 0 && ObjectDB::get_instance(p_id) != nullptr; }

// The first words of a new object's buffer from the captured values; the core's tail is never seeded.
void seed(KestroCore::Object &p_object, const PackedByteArray &p_initial)
{
    const size_t buffer = p_object.words.size();
    // The sizes are unsigned, so a buffer shorter than the tail would wrap round to a huge number;
    // it counts as no room instead.
    const size_t room = buffer > KestroCore::Tail::Words ? buffer - KestroCore::Tail::Words : 0;
    // Whole words only, and never more than fit before the tail. With a buffer of 10 words and a
    // tail of 3, room is 7; 40 captured bytes make 10 words, so 7 are copied.
    const size_t count = std::min(static_cast<size_t>(p_initial.size()) / 4, room);
    if (count > 0) {
        std::memcpy(p_object.words.data(), p_initial.ptr(), count * 4);
    }
    // Set even when there were no words to copy.
    p_object.engineAttached = true;
}
} // namespace

// The hash depends on the path alone, so peers agree on a type when the scene has the same path on
// each of them. Moving a scene file changes its type. An empty path gives 0.
uint32_t KestroSpawner::type_hash_of(const String &p_path) { return p_path.is_empty() ? 0 : p_path.hash(); }

void KestroSpawner::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("add_spawnable_scene", "scene"), &KestroSpawner::add_spawnable_scene);
    ClassDB::bind_method(D_METHOD("remove_spawnable_scene", "scene"), &KestroSpawner::remove_spawnable_scene);
    ClassDB::bind_method(D_METHOD("get_spawnable_scene_count"), &KestroSpawner::get_spawnable_scene_count);
    ClassDB::bind_method(D_METHOD("get_spawnable_scene", "index"), &KestroSpawner::get_spawnable_scene);
    ClassDB::bind_method(D_METHOD("clear_spawnable_scenes"), &KestroSpawner::clear_spawnable_scenes);

    ClassDB::bind_method(D_METHOD("set_spawn_path", "path"), &KestroSpawner::set_spawn_path);
    ClassDB::bind_method(D_METHOD("get_spawn_path"), &KestroSpawner::get_spawn_path);
    ADD_PROPERTY(PropertyInfo(Variant::NODE_PATH, "spawn_path"), "set_spawn_path", "get_spawn_path");

    ClassDB::bind_method(D_METHOD("set_spawnable_scenes_list", "scenes"), &KestroSpawner::set_spawnable_scenes_list);
    ClassDB::bind_method(D_METHOD("get_spawnable_scenes_list"), &KestroSpawner::get_spawnable_scenes_list);
    // The hint spells out element type, element hint and class, so that the inspector offers only
    // PackedScene resources for the slots.
    ADD_PROPERTY(PropertyInfo(Variant::ARRAY, "spawnable_scenes", PROPERTY_HINT_ARRAY_TYPE,
                              String((std::to_string(int(Variant::OBJECT)) + "/" + std::to_string(int(PROPERTY_HINT_RESOURCE_TYPE)) + ":PackedScene").c_str())),
                 "set_spawnable_scenes_list", "get_spawnable_scenes_list");

    // The default is an invalid Callable, which finish_spawn takes to mean that there is no
    // function to call.
    ClassDB::bind_method(D_METHOD("spawn", "scene", "pre_spawn_function"), &KestroSpawner::spawn, DEFVAL(Callable()));
    ClassDB::bind_method(D_METHOD("despawn", "node"), &KestroSpawner::despawn);

    ClassDB::bind_method(D_METHOD("set_spawn_as_sub_object", "enabled"), &KestroSpawner::set_spawn_as_sub_object);
    ClassDB::bind_method(D_METHOD("is_spawn_as_sub_object"), &KestroSpawner::is_spawn_as_sub_object);
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "spawn_as_sub_object"), "set_spawn_as_sub_object", "is_spawn_as_sub_object");

    ClassDB::bind_method(D_METHOD("bind_root_replicator", "replicator"), &KestroSpawner::bind_root_replicator);
    ClassDB::bind_method(D_METHOD("is_sub_spawner"), &KestroSpawner::is_sub_spawner);

    ClassDB::bind_method(D_METHOD("set_spawn_map_mode", "mode"), &KestroSpawner::set_spawn_map_mode);
    ClassDB::bind_method(D_METHOD("get_spawn_map_mode"), &KestroSpawner::get_spawn_map_mode);
    ADD_PROPERTY(PropertyInfo(Variant::INT, "spawn_map_mode", PROPERTY_HINT_ENUM, "Unbound,Bound"), "set_spawn_map_mode",
                 "get_spawn_map_mode");

    // Bound as plain methods without a property, so the sequence is neither shown in the inspector
    // nor saved with the scene.
    ClassDB::bind_method(D_METHOD("set_bound_map_sequence", "sequence"), &KestroSpawner::set_bound_map_sequence);
    ClassDB::bind_method(D_METHOD("get_bound_map_sequence"), &KestroSpawner::get_bound_map_sequence);

    ADD_SIGNAL(MethodInfo("spawned", PropertyInfo(Variant::OBJECT, "node", PROPERTY_HINT_NODE_TYPE, "Node")));
    ADD_SIGNAL(MethodInfo("despawned", PropertyInfo(Variant::OBJECT, "node", PROPERTY_HINT_NODE_TYPE, "Node")));

    BIND_ENUM_CONSTANT(SPAWN_MAP_UNBOUND);
    BIND_ENUM_CONSTANT(SPAWN_MAP_BOUND);
}

// ---- the spawnable list ---------------------------------------------------------------------

void KestroSpawner::add_spawnable_scene(const Ref<PackedScene> &p_scene)
{
    ERR_FAIL_COND_MSG(p_scene.is_null(), "Cannot register a null scene.");
    const String path = p_scene->get_path();
    // The path is what entries are searched by and what the type hash is made from, so a scene
    // built in memory cannot be listed.
    ERR_FAIL_COND_MSG(path.is_empty(), "Scene has no resource path (must be saved to disk).");
    // Adding a listed scene again changes nothing and is not an error.
    if (find_by_path(path)) {
        return;
    }
    spawnable_scenes.push_back(SpawnableScene{p_scene, path, type_hash_of(path)});
}

void KestroSpawner::remove_spawnable_scene(const Ref<PackedScene> &p_scene)
{
    if (p_scene.is_null()) {
        return;
    }
    const String path = p_scene->get_path();
    // Compared by path and not by reference, so another loaded copy of the same scene removes the
    // entry too. Later entries move down by one index.
    const auto found = std::find_if(spawnable_scenes.begin(), spawnable_scenes.end(),
                                    [&](const SpawnableScene &p_entry) { return p_entry.path == path; });
    if (found != spawnable_scenes.end()) {
        spawnable_scenes.erase(found);
    }
}

Ref<PackedScene> KestroSpawner::get_spawnable_scene(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)spawnable_scenes.size(), Ref<PackedScene>());
    return spawnable_scenes[static_cast<size_t>(p_index)].scene;
}

// Replaces the whole list. Elements may be scenes or path strings; a string that is empty or does
// not load adds no entry.
void KestroSpawner::set_spawnable_scenes_list(const Array &p_scenes)
{
    spawnable_scenes.clear();
    for (int64_t i = 0; i < p_scenes.size(); ++i) {
        const Variant element = p_scenes[i];
        if (element.get_type() == Variant::STRING) {
            const String path = element;
            if (path.is_empty()) {
                continue;
            }
            Ref<PackedScene> scene = ResourceLoader::get_singleton()->load(path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
            if (scene.is_null()) {
                WARN_PRINT(vformat("[Kestro Godot] KestroSpawner: failed to load spawnable scene '%s'.", path));
                continue;
            }
            // The path is read back from the loaded scene because it can differ from the string
            // given, for example when that was a uid reference. Later searches compare against
            // get_path.
            const String loaded_path = scene->get_path();
            spawnable_scenes.push_back(SpawnableScene{scene, loaded_path, type_hash_of(loaded_path)});
            continue;
        }
        // Empty slots stay, so entry indexes follow the array's.
        Ref<PackedScene> scene(Object::cast_to<PackedScene>(element.operator Object *()));
        const String path = scene.is_valid() ? scene->get_path() : String();
        spawnable_scenes.push_back(SpawnableScene{scene, path, type_hash_of(path)});
    }
}

// The array is built afresh, so changing it does not change the spawner's list until it is set
// again.
TypedArray<PackedScene> KestroSpawner::get_spawnable_scenes_list() const
{
    TypedArray<PackedScene> out;
    for (const SpawnableScene &entry : spawnable_scenes) {
        out.push_back(entry.scene);
    }
    return out;
}

// The pointer leads into the vector and dies with the next change to the list, so callers that run
// scripts afterwards copy the entry first.
const KestroSpawner::SpawnableScene *KestroSpawner::find_by_path(const String &p_path) const
{
    for (const SpawnableScene &entry : spawnable_scenes) {
        if (entry.path == p_path) {
            return &entry;
        }
    }
    return nullptr;
}

const KestroSpawner::SpawnableScene *KestroSpawner::find_by_hash(uint64_t p_type_hash) const
{
    // The core carries 64 bits; scene hashes are 32, so a larger id names no scene.
    if (p_type_hash > 0xFFFFFFFFull) {
        return nullptr;
    }
    for (const SpawnableScene &entry : spawnable_scenes) {
        // The cast loses nothing, as larger values were turned away above.
        if (entry.type_hash == static_cast<uint32_t>(p_type_hash)) {
            return &entry;
        }
    }
    return nullptr;
}

// ---- helpers ----------------------------------------------------------------------------------

Node *KestroSpawner::spawn_parent() const
{
    Node *parent = get_node_or_null(spawn_path);
    // With no spawn path, or one that leads nowhere, the spawner itself is the parent. The cast is
    // needed because this method is const but callers add children to the result.
    return parent ? parent : const_cast<KestroSpawner *>(this);
}

// The map number that goes into new object ids; 0 unless the spawner is in Bound mode.
uint16_t KestroSpawner::map_sequence() const { return spawn_map_mode == SPAWN_MAP_BOUND ? bound_map_sequence : 0; }

KestroReplicator *KestroSpawner::get_root_replicator() const
{
    // Held by id, so a root replicator that has been freed reads as null instead of leaving a
    // dangling pointer.
    return _root_replicator_id ? Object::cast_to<KestroReplicator>(ObjectDB::get_instance(_root_replicator_id)) : nullptr;
}

void KestroSpawner::add_instance(Node *p_instance)
{
    // An instance that already has a parent stays where it is: a child networked on entering the
    // tree is placed already, and a pre-spawn function may have put the node elsewhere.
    if (!p_instance->is_inside_tree() && p_instance->get_parent() == nullptr) {
        // This fires _on_child_entered_tree on the spot. The instance must have been recorded by
        // then, or the handler would network it a second time.
        spawn_parent()->add_child(p_instance);
    }
}

void KestroSpawner::add_remote_instance(Node *p_instance)
{
    const uint64_t self = get_instance_id();
    // A remote instance usually comes from a listed scene, so without this flag the child handler
    // would take it for a local child and create another object for it.
    adding_remote_child = true;
    spawn_parent()->add_child(p_instance);
    // Code run by the node's entry may have freed the spawner, and the flag would then be written
    // into freed memory.
    if (alive(self)) {
        adding_remote_child = false;
    }
}

// Keeps the two maps as inverses of each other: node to object for despawn, object id to node for
// lookups from the network side. With p_registry false the singleton's shared registry is left
// alone.
void KestroSpawner::record(Node *p_instance, const Spawned &p_spawned, bool p_registry)
{
    const uint64_t instance_id = p_instance->get_instance_id();
    spawned_by_node[instance_id] = p_spawned;
    node_by_object_id[p_spawned.id] = instance_id;
    Kestro *kestro = Kestro::get_singleton();
    if (p_registry && kestro && kestro->get_object_registry()) {
        kestro->get_object_registry()->add(instance_id, p_spawned.id);
    }
}

// Takes the replicators waiting for this root and returns at most one. The others have left the
// pending set as well, so they stay unbound.
std::vector<KestroReplicator *> KestroSpawner::take_replicators(Node *p_instance) const
{
    std::vector<KestroReplicator *> taken = KestroReplicator::take_pending_for_root(p_instance);
    if (taken.size() < 2) {
        return taken;
    }
    // Each replicator lays its words out from the start of the object: two on one root would
    // overwrite each other every tick. The first in child order keeps the root.
    KestroReplicator *first = Kestro::replicator_of(p_instance);
    // The root's replicator may not be among those just taken, for instance when it was not
    // pending; then the first one taken is used.
    if (first == nullptr || std::find(taken.begin(), taken.end(), first) == taken.end()) {
        first = taken.front();
    }
    for (KestroReplicator *extra : taken) {
        if (extra != first) {
            ERR_PRINT(vformat("[Kestro Godot] A networked root takes one KestroReplicator: '%s' under '%s' is left unbound.",
                              String(extra->get_name()), String(p_instance->get_name())));
        }
    }
    return {first};
}

// The usual case of one replicator is served without building a vector. Only when several wait
// does the full path run, which picks one and reports the rest.
KestroReplicator *KestroSpawner::take_replicator(Node *p_instance) const
{
    bool several = false;
    KestroReplicator *single = KestroReplicator::take_single_pending_for_root(p_instance, several);
    if (!several) {
        return single;
    }
    const std::vector<KestroReplicator *> taken = take_replicators(p_instance);
    return taken.empty() ? nullptr : taken.front();
}

// ---- spawning ---------------------------------------------------------------------------------

Node *KestroSpawner::spawn(const Ref<PackedScene> &p_scene, const Callable &p_pre_spawn_function)
{
    Kestro *client = Kestro::get_singleton();
    ERR_FAIL_NULL_V_MSG(client, nullptr, "Kestro singleton not available.");
    ERR_FAIL_COND_V_MSG(!client->is_in_room(), nullptr, "Must be in a room to spawn objects.");
    ERR_FAIL_COND_V_MSG(spawnable_scenes.empty(), nullptr, "No spawnable scenes registered.");
    // The master alone creates objects in this mode. This is an ordinary situation for a client
    // running shared game code, so it gets a warning and a null result instead of an error.
    if (client->get_simulation_mode() == Kestro::SIMULATION_CLIENT_SERVER && !client->is_master_client()) {
        WARN_PRINT("[Kestro Godot] KestroSpawner::spawn: in client-server authority mode only the master/server can spawn.");
        return nullptr;
    }
    // A null scene means the first entry of the list, which the check above has shown to exist.
    const SpawnableScene *spawnable = p_scene.is_null() ? &spawnable_scenes.front() : find_by_path(p_scene->get_path());
    ERR_FAIL_NULL_V_MSG(spawnable, nullptr,
                        vformat("Scene '%s' is not registered as spawnable.", p_scene.is_valid() ? p_scene->get_path() : String()));
    const SpawnableScene entry = *spawnable; // the pre-spawn function may change the list
    // An entry can be an empty slot without a scene; that gives a null instance and ends in the
    // error below.
    Node *instance = entry.scene.is_valid() ? entry.scene->instantiate(PackedScene::GEN_EDIT_STATE_DISABLED) : nullptr;
    ERR_FAIL_NULL_V_MSG(instance, nullptr, "Failed to instantiate scene.");
    // Noted before finalize, which runs script code that may free the instance.
    const uint64_t instance_id = instance->get_instance_id();
    bool sub = false;
    if (!finalize(instance, entry, p_pre_spawn_function, sub)) {
        // Each failing path of finalize returns before it adds the instance to the tree, so the
        // node can be deleted directly and need not be queued.
        if (alive(instance_id)) {
            memdelete(instance);
        }
        ERR_FAIL_V_MSG(nullptr, sub ? "Failed to create Kestro sub-object." : "Failed to create Kestro object.");
    }
    // A handler may have freed the instance already.
    return alive(instance_id) ? instance : nullptr;
}

// Picks the route for a new instance. Single player is tested first, so there a sub-spawner's
// instances also become plain local objects. r_sub only tells the caller which error text fits.
bool KestroSpawner::finalize(Node *p_instance, const SpawnableScene &p_entry, const Callable &p_pre_spawn, bool &r_sub)
{
    Kestro *kestro = Kestro::get_singleton();
    r_sub = false;
    if (kestro && kestro->is_singleplayer()) {
        return finalize_singleplayer(p_instance, p_pre_spawn);
    }
    if (is_sub_spawner()) {
        r_sub = true;
        return finalize_sub_object(p_instance, p_entry);
    }
    return finalize_local(p_instance, p_entry, p_pre_spawn);
}

// Single player has no core object behind the node: the id is put together here and the replicator
// is bound to the id alone.
bool KestroSpawner::finalize_singleplayer(Node *p_instance, const Callable &p_pre_spawn)
{
    const std::vector<KestroReplicator *> replicators = take_replicators(p_instance);
    KestroReplicator *child_replicator = replicators.empty() ? nullptr : replicators.front();
    ERR_FAIL_COND_V_MSG(!child_replicator, false, "Spawned object scene must have a KestroReplicator child.");
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectId id;
    id.origin = 1;
    id.map = map_sequence();
    // The counter belongs to the singleton, so several spawners in one room cannot hand out the
    // same id.
    id.counter = kestro->next_singleplayer_object_counter();
    // The first false says that no core object exists, which makes despawn skip the unbinding and
    // the destruction; the second says that it is no sub-object.
    record(p_instance, Spawned{id, false, false}, true);
    child_replicator->bind_singleplayer(id);
    return finish_spawn(p_instance, child_replicator, p_pre_spawn);
}

// The pre-spawn function, then into the tree and the signals; any of them may free the spawner or
// the instance.
bool KestroSpawner::finish_spawn(Node *p_instance, KestroReplicator *p_replicator, const Callable &p_pre_spawn)
{
    // The ids are read while all three objects are certain to exist; after the first script call
    // the pointers alone prove nothing.
    const uint64_t self = get_instance_id();
    const uint64_t instance_id = p_instance->get_instance_id();
    const uint64_t replicator_id = p_replicator->get_instance_id();
    if (p_pre_spawn.is_valid()) {
        p_pre_spawn.call(p_replicator, p_instance);
        // Still a success, since the object was created and bound. A false here would make spawn
        // report a failed creation; instead, spawn finds out by itself whether the instance
        // survived.
        if (!alive(self) || !alive(instance_id)) {
            return true;
        }
    }
    // The pre-spawn function has run by now, so the values it set are in place when the instance's
    // own enter-tree and ready code runs.
    add_instance(p_instance);
    if (alive(replicator_id)) {
        // The replicator's signal goes out before the spawner's, and each is preceded by its own
        // check because the earlier one may have freed the target of the next.
        p_replicator->_emit_spawned();
    }
    if (alive(self) && alive(instance_id)) {
        emit_signal("spawned", p_instance);
    }
    return true;
}

// The order counts: the state is captured from the node, the core object is created to that size,
// its words are filled, the node is recorded and bound, and only then do scripts and the tree see
// it.
bool KestroSpawner::finalize_local(Node *p_instance, const SpawnableScene &p_entry, const Callable &p_pre_spawn)
{
    const std::vector<KestroReplicator *> replicators = take_replicators(p_instance);
    KestroReplicator *child_replicator = replicators.empty() ? nullptr : replicators.front();
    ERR_FAIL_COND_V_MSG(!child_replicator, false, "Spawned object scene must have a KestroReplicator child.");
    KestroReplicator *first = Kestro::replicator_of(p_instance);
    // Captured before the object exists, because the creation call takes the values as well.
    const PackedByteArray initial = first ? first->capture_initial_state(p_instance) : PackedByteArray();
    const int32_t words = first ? first->compute_word_count(p_instance) : 0;
    const uint8_t owner_mode = first ? static_cast<uint8_t>(first->get_owner_mode()) : 0;
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectRoot *object = kestro->create_kestro_object(words, p_entry.type_hash, initial, map_sequence(), owner_mode);
    if (object == nullptr) {
        // Back to the pending set: an automatically networked child stays in the tree and may be bound later.
        KestroReplicator::restore_pending(replicators);
        return false;
    }
    // Filled before binding, so the replicator never meets the object with unset words.
    seed(*object, initial);
    // Recorded with a core object and as a root. This has to precede finish_spawn, whose add_child
    // triggers the child handler.
    record(p_instance, Spawned{object->id, true, false}, true);
    child_replicator->bind_kestro_object(object);
    return finish_spawn(p_instance, child_replicator, p_pre_spawn);
}

bool KestroSpawner::finalize_sub_object(Node *p_instance, const SpawnableScene &p_entry)
{
    KestroReplicator *_root_replicator = get_root_replicator();
    // The root is checked before any replicator is taken, so a refusal at this stage leaves the
    // instance's replicators pending for a later attempt.
    ERR_FAIL_COND_V_MSG(!_root_replicator, false, "Sub-spawner has no root replicator bound.");
    ERR_FAIL_COND_V_MSG(!_root_replicator->get_kestro_object(), false,
                        "Cannot create sub-object: root replicator is not bound to a Kestro object.");
    // A sub-object belongs to its root, so only the client that holds authority over the root may
    // add one.
    ERR_FAIL_COND_V_MSG(!_root_replicator->has_authority(), false, "Only the authority client can create sub-objects.");
    const std::vector<KestroReplicator *> replicators = take_replicators(p_instance);
    KestroReplicator *child_replicator = replicators.empty() ? nullptr : replicators.front();
    ERR_FAIL_COND_V_MSG(!child_replicator, false, "Sub-object scene must have a KestroReplicator child.");
    const int32_t words = child_replicator->compute_word_count(p_instance);
    const PackedByteArray initial = child_replicator->capture_initial_state(p_instance);
    // Derived from the node's name. For a spawned instance this is read before add_child, where
    // Godot may rename a node that clashes with a sibling.
    const uint32_t key = String(p_instance->get_name()).hash();
    KestroCore::ObjectRoot *root_object = _root_replicator->get_kestro_object();
    kestro_godot_print(vformat("LOCAL sub-object spawn: scene='%s' type_hash=%d root=(%d,%d) spawner=%d", p_entry.path,
                               int64_t(p_entry.type_hash), int64_t(root_object->id.origin),
                               int64_t(static_cast<uint32_t>(root_object->id.counter)), int64_t(get_instance_id())));
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectChild *child_handle = kestro->create_sub_object(root_object, words, p_entry.type_hash, key, initial);
    // The replicators go back before the macro below returns, so a child that is already in the
    // tree can still be networked later.
    if (!child_handle) {
        KestroReplicator::restore_pending(replicators);
    }
    ERR_FAIL_COND_V_MSG(!child_handle, false, "Failed to create Kestro sub-object.");
    seed(*child_handle, initial);
    child_replicator->bind_kestro_sub_object(child_handle);
    // Both flags are set: despawn has to unbind a core object and destroy it as a sub-object.
    record(p_instance, Spawned{child_handle->id, true, true}, true);
    const uint64_t self = get_instance_id();
    const uint64_t instance_id = p_instance->get_instance_id();
    const uint64_t replicator_id = child_replicator->get_instance_id();
    // The same closing steps as in finish_spawn, with the same checks, since entering the tree and
    // each signal run script code.
    add_instance(p_instance);
    if (alive(replicator_id)) {
        child_replicator->_emit_spawned();
    }
    if (alive(self) && alive(instance_id)) {
        emit_signal("spawned", p_instance);
    }
    return true;
}

// Networks listed scenes that game code adds under the spawn parent by hand. It runs for every
// child that enters there, so most of it is the sorting out of nodes that are none of its
// business.
void KestroSpawner::_on_child_entered_tree(Node *p_node)
{
    Kestro *kestro = Kestro::get_singleton();
    if (adding_remote_child || p_node == nullptr || kestro == nullptr || !kestro->is_in_room()) {
        return;
    }
    const String scene_file = p_node->get_scene_file_path();
    // Only the root of an instantiated scene has a file path; nodes built in code are ignored.
    if (scene_file.is_empty()) {
        return;
    }
    const SpawnableScene *found = find_by_path(scene_file);
    // Nodes that came through spawn were recorded before they were added, so they stop here. So
    // does a networked node that leaves the tree and returns.
    if (found == nullptr || spawned_by_node.count(p_node->get_instance_id()) != 0) {
        return;
    }
    // The master rule of spawn holds here too: a client in a Client Server room networks nothing by adding children.
    if (!kestro->is_singleplayer() && kestro->get_simulation_mode() == Kestro::SIMULATION_CLIENT_SERVER &&
        !kestro->is_master_client()) {
        WARN_PRINT(vformat("[Kestro Godot] KestroSpawner: in client-server authority mode only the master/server can spawn; '%s' is not networked.",
                           String(p_node->get_name())));
        return;
    }
    // Copied because finalize runs signal handlers that may change the list under the pointer.
    const SpawnableScene entry = *found;
    bool sub = false;
    // The result is not used: on failure the child simply stays in the tree without networking,
    // since this node belongs to whoever added it.
    finalize(p_node, entry, Callable(), sub);
}

// Undoes a spawn in a fixed order: permission, forgetting, unbinding, destroying, signal, freeing.
// A node this spawner did not record is ignored.
void KestroSpawner::despawn(Node *p_node)
{
    ERR_FAIL_NULL(p_node);
    const uint64_t instance_id = p_node->get_instance_id();
    const auto found = spawned_by_node.find(instance_id);
    if (found == spawned_by_node.end()) {
        return;
    }
    // A copy, because the map entry is erased before its values are last used.
    const Spawned spawned = found->second;
    Kestro *kestro = Kestro::get_singleton();
    KestroObjectRegistry *registry = kestro ? kestro->get_object_registry() : nullptr;
    // The core refuses to destroy what this player cannot modify: asked before anything is
    // forgotten or unbound, so a refused despawn leaves the node networked as it was.
    if (kestro && !kestro->is_singleplayer()) {
        KestroCore::Client *core = kestro->get_client();
        KestroCore::Object *object = core ? core->FindObject(spawned.id, false) : nullptr;
        // An object the core no longer knows does not block the despawn; the local clean-up goes
        // ahead.
        ERR_FAIL_COND_MSG(object && !core->CanModify(object),
                          vformat("[Kestro Godot] KestroSpawner::despawn: this player cannot modify the networked object of '%s'; it is not despawned.",
                                  String(p_node->get_name())));
    }
    // Both maps forget the node before the core hears of it: its destroy event comes back at once.
    spawned_by_node.erase(found);
    // With both entries gone, the destroy event that returns finds no node here and cannot start a
    // second despawn.
    node_by_object_id.erase(spawned.id);
    // Unbound while the object still exists: the core may free it as soon as it is destroyed.
    if (spawned.has_object) {
        if (KestroReplicator *replicator = Kestro::replicator_of(p_node)) {
            replicator->unbind_kestro_object();
        }
    }
    if (kestro && kestro->is_singleplayer()) {
        if (registry) {
            // The id must be looked up before the next line, which removes the registry entry it
            // is read from.
            node_by_object_id.erase(registry->get_object_id(instance_id));
            registry->remove_by_godot_id(instance_id);
        }
    } else if (spawned.sub_object) {
        if (registry) {
            registry->remove_by_object_id(spawned.id);
        }
        KestroCore::Client *core = kestro ? kestro->get_client() : nullptr;
        KestroCore::Object *object = core ? core->FindObject(spawned.id, false) : nullptr;
        // The cast to a child is valid only for an object that is no root, so that is tested
        // first.
        if (object && !object->IsRoot()) {
            kestro->destroy_sub_object_local(static_cast<KestroCore::ObjectChild *>(object));
        }
    } else {
        if (registry) {
            registry->remove_by_godot_id(instance_id);
        }
        KestroCore::Client *core = kestro ? kestro->get_client() : nullptr;
        // If the core has already dropped the object there is nothing left to destroy, and the
        // node still goes below.
        if (KestroCore::ObjectRoot *root = core ? core->FindObjectRoot(spawned.id) : nullptr) {
            kestro->destroy_object_local(root);
        }
    }
    // Destroying the object can call back into code that frees the node; then there is nothing to
    // announce.
    if (!alive(instance_id)) {
        return;
    }
    // Handlers get a node that still exists but is no longer networked.
    emit_signal("despawned", p_node);
    // A handler that took the node out of the tree keeps it: only a node still inside is queued
    // for freeing.
    if (alive(instance_id) && p_node->is_inside_tree()) {
        p_node->queue_free();
    }
}

// Clears this spawner's nodes locally and asks the core to destroy nothing, unlike despawn.
void KestroSpawner::despawn_all()
{
    // The map is moved out first, so a handler that calls despawn or spawn during the loop cannot
    // disturb the iteration, and no node is despawned twice.
    const std::unordered_map<uint64_t, Spawned> nodes = std::move(spawned_by_node);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    spawned_by_node.clear();
    node_by_object_id.clear();
    out_of_interest.clear();
    // Read up front, since a handler may free the spawner. From here on the loop touches members
    // only after checking self, and the remaining nodes are still cleaned up.
    const bool global = !is_sub_spawner();
    const uint64_t self = get_instance_id();
    for (const auto &[instance_id, spawned] : nodes) {
        (void)spawned;
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(instance_id))) {
            if (alive(self)) {
                emit_signal("despawned", node);
            }
            if (alive(instance_id) && !node->is_queued_for_deletion()) {
                node->queue_free();
            }
            // queue_free only marks the node until the end of the frame, so its replicator can
            // still be reached and must let go of the object now.
            if (alive(instance_id)) {
                if (KestroReplicator *replicator = Kestro::replicator_of(node)) {
                    replicator->unbind_kestro_object();
                }
            }
        }
        Kestro *kestro = Kestro::get_singleton();
        // Runs even when the node itself is already gone, so that no stale id stays behind. A
        // sub-spawner leaves the shared registry as it is.
        if (global && kestro && kestro->get_object_registry()) {
            kestro->get_object_registry()->remove_by_godot_id(instance_id);
        }
    }
}

// ---- sub-spawner binding ---------------------------------------------------------------------

void KestroSpawner::bind_root_replicator(KestroReplicator *p_replicator)
{
    const uint64_t new_id = p_replicator ? p_replicator->get_instance_id() : 0;
    // Binding the same replicator again would add this spawner to its list twice.
    if (new_id == _root_replicator_id) {
        return;
    }
    // Null when the old replicator has been freed, in which case there is no list to leave.
    if (KestroReplicator *current = get_root_replicator()) {
        current->remove_sub_spawner(this);
    }
    // The new id is stored before the replicator is told, so the spawner already counts as a
    // sub-spawner during that call. A null replicator stores 0 and makes it a global spawner
    // again.
    _root_replicator_id = new_id;
    if (p_replicator) {
        p_replicator->add_sub_spawner(this);
    }
}

void KestroSpawner::set_spawn_as_sub_object(bool p_enabled)
{
    if (p_enabled == spawn_as_sub_object) {
        return;
    }
    spawn_as_sub_object = p_enabled;
    // Outside the tree there are no ancestors to search; the flag is only stored, and the ready
    // notification does the scan.
    if (!is_inside_tree()) {
        return;
    }
    if (p_enabled && !is_sub_spawner()) {
        _scan_and_bind_root_replicator();
    } else if (!p_enabled && is_sub_spawner()) {
        bind_root_replicator(nullptr);
    }
}

// Walks upward from the parent and binds the first replicator found, so the nearest networked
// ancestor becomes the root.
void KestroSpawner::_scan_and_bind_root_replicator()
{
    for (Node *ancestor = get_parent(); ancestor; ancestor = ancestor->get_parent()) {
        if (KestroReplicator *replicator = Kestro::replicator_of(ancestor)) {
            bind_root_replicator(replicator);
            return;
        }
    }
    WARN_PRINT(vformat("[Kestro Godot] KestroSpawner '%s' has spawn_as_sub_object=true but no KestroReplicator was found in any ancestor. Staying in global-spawner mode.",
                       String(get_path())));
}

// ---- lifecycle --------------------------------------------------------------------------------

void KestroSpawner::connect_spawn_parent()
{
    Node *parent = spawn_parent();
    const Callable handler = callable_mp(this, &KestroSpawner::_on_child_entered_tree);
    // Godot reports an error for a second identical connection, so an existing one is kept.
    if (!parent->is_connected("child_entered_tree", handler)) {
        parent->connect("child_entered_tree", handler);
    }
    // Remembered so that the disconnect reaches this very node later.
    connected_parent_id = parent->get_instance_id();
}

void KestroSpawner::disconnect_spawn_parent()
{
    // The node connected at tree entry, even when spawn_path has changed since.
    Node *parent = connected_parent_id ? Object::cast_to<Node>(ObjectDB::get_instance(connected_parent_id)) : nullptr;
    // A freshly built callable serves here, because Godot compares such callables by object and
    // method.
    const Callable handler = callable_mp(this, &KestroSpawner::_on_child_entered_tree);
    if (parent && parent->is_connected("child_entered_tree", handler)) {
        parent->disconnect("child_entered_tree", handler);
    }
    connected_parent_id = 0;
}

void KestroSpawner::_notification(int p_what)
{
    switch (p_what) {
    case NOTIFICATION_ENTER_TREE: {
        if (Kestro *kestro = Kestro::get_singleton()) {
            kestro->register_spawner(this);
        }
        // Connected on entry, so children that enter the spawn parent afterwards are seen.
        connect_spawn_parent();
    } break;
    case NOTIFICATION_READY: {
        // A root that was bound by hand through bind_root_replicator is kept and not searched for
        // again.
        if (spawn_as_sub_object && !is_sub_spawner()) {
            _scan_and_bind_root_replicator();
        }
    } break;
    case NOTIFICATION_EXIT_TREE: {
        // Everything that points at this spawner from outside is undone here: the signal, the root
        // replicator's list and the singleton's list. The record of spawned nodes is left alone.
        disconnect_spawn_parent();
        bind_root_replicator(nullptr);
        if (Kestro *kestro = Kestro::get_singleton()) {
            kestro->unregister_spawner(this);
        }
    } break;
    default:
        break;
    }
}
