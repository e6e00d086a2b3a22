/*
 * Fills and empties a table of scene slots keyed by sequence, from local load and unload calls and
 * from reports about the room's scene table. A slot is put in the table before its load starts,
 * because the later steps look it up by sequence. Loading ends in notify_scene_ready, which binds
 * the replicators under the scene root to scene objects and then emits scene_ready. Nodes are
 * remembered by instance id and looked up again after signals, since handlers may free them. A
 * slot with the path "." stands for the running scene, which is bound in place and never
 * instantiated or freed here.
 */
#include "src/kestro_scene_handler.h"

#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/kestro_value_converter.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/typed_array.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_set>

using namespace godot;

namespace
{
// Replicators ordered by their root's path inside the scene, so every client binds them alike.
struct ReplicatorPathComparator {
    Node *scene_root;
    // Empty when the replicator's root cannot be resolved; such entries sort first and
    // bind_scene_objects skips them with a warning.
    String key(KestroReplicator *p_replicator) const
    {
        Node *root = p_replicator->get_node_or_null(p_replicator->get_root_path());
        return root ? String(scene_root->get_path_to(root)) : String();
    }
    // Compares keys computed beforehand, so sorting does not walk the node tree again for each
    // comparison.
    bool operator()(const std::pair<String, KestroReplicator *> &p_a, const std::pair<String, KestroReplicator *> &p_b) const
    {
        return p_a.first < p_b.first;
    }
};

// The sequence under which the master's table holds its running scene; 5, the master's first,
// while the table has none yet.
uint32_t running_scene_sequence(const KestroCore::Client *p_client)
{
    if (p_client != nullptr) {
        for (const auto &[sequence, data] : p_client->MapTable()) {
            // The running scene is stored as the single byte "."; entries under sequence 0 are
            // passed over because 0 stands for no scene.
            if (sequence != 0 && data.Length() == 1 && data.Data()[0] == '.') {
                return sequence;
            }
        }
    }
    return 5;
}

// Copies whole 32-bit words of the initial state into a new object and leaves the last Tail::Words
// words of its buffer untouched. The count is the smaller of what was captured and what fits: 10
// captured bytes give 2 words, and the last 2 bytes are dropped.
void seed_words(KestroCore::Object &p_object, const PackedByteArray &p_initial)
{
    const size_t buffer = p_object.words.size();
    // The size is compared first because the subtraction is unsigned: a buffer shorter than the
    // tail would wrap to a huge room.
    const size_t room = buffer > KestroCore::Tail::Words ? buffer - KestroCore::Tail::Words : 0;
    const size_t count = std::min(static_cast<size_t>(p_initial.size()) / 4, room);
    if (count > 0) {
        std::memcpy(p_object.words.data(), p_initial.ptr(), count * 4);
    }
}
} // namespace

// The pointer leads into the vector's storage, so it is good only until the next put or erase.
// Callers that emit signals in between look the slot up again or copy what they need first.
KestroSceneHandler::SceneSlot *KestroSceneHandler::find(uint32_t p_sequence)
{
    for (auto &entry : loaded_scenes) {
        if (entry.first == p_sequence) {
            return &entry.second;
        }
    }
    return nullptr;
}

const KestroSceneHandler::SceneSlot *KestroSceneHandler::find(uint32_t p_sequence) const
{
    return const_cast<KestroSceneHandler *>(this)->find(p_sequence);
}

// Replaces the slot of a known sequence in place, which keeps sequences unique and the order of
// first insertion. The root_id is replaced with the rest of the slot.
KestroSceneHandler::SceneSlot &KestroSceneHandler::put(uint32_t p_sequence, SceneSlot p_slot)
{
    if (SceneSlot *slot = find(p_sequence)) {
        *slot = std::move(p_slot);
        return *slot;
    }
    loaded_scenes.emplace_back(p_sequence, std::move(p_slot));
    return loaded_scenes.back().second;
}

void KestroSceneHandler::erase(uint32_t p_sequence)
{
    for (auto it = loaded_scenes.begin(); it != loaded_scenes.end(); ++it) {
        if (it->first == p_sequence) {
            // Erasing invalidates the iterator, so the walk ends here; put leaves at most one
            // entry per sequence to find.
            loaded_scenes.erase(it);
            return;
        }
    }
}

// The parent is held as an instance id, so one freed in the meantime comes back as null instead of
// a dangling pointer.
Node *KestroSceneHandler::get_scene_parent() const
{
    return scene_parent == 0 ? nullptr : Object::cast_to<Node>(ObjectDB::get_instance(scene_parent));
}

// Setting a loader also switches the mode to custom, even for an invalid callable; start_load then
// falls back to the scene_load_requested signal.
void KestroSceneHandler::set_scene_loader(const Callable &p_loader)
{
    scene_loader = p_loader;
    scene_load_mode = Kestro::SCENE_LOAD_CUSTOM;
}

Array KestroSceneHandler::get_loaded_scenes() const
{
    Array out;
    for (const auto &[sequence, slot] : loaded_scenes) {
        // A new Dictionary for each slot: dictionaries are shared by reference, so a reused one
        // would make all the rows show the last scene.
        Dictionary entry;
        entry["sequence"] = int64_t(sequence);
        entry["path"] = slot.path;
        entry["scene"] = slot.scene;
        out.push_back(entry);
    }
    return out;
}

// Returns a copy, so a caller may load or unload scenes while walking it.
std::vector<uint32_t> KestroSceneHandler::get_loaded_sequences() const
{
    std::vector<uint32_t> out;
    out.reserve(loaded_scenes.size());
    for (const auto &entry : loaded_scenes) {
        out.push_back(entry.first);
    }
    return out;
}

bool KestroSceneHandler::is_allowed_remote_path(const String &p_path)
{
    if (p_path == ".") {
        return true;
    }
    if (!p_path.begins_with("res://") || p_path.find("..") >= 0 || p_path.find("\\") >= 0 || p_path.find("://", 6) >= 0) {
        return false;
    }
    if (!p_path.ends_with(".tscn") && !p_path.ends_with(".scn")) {
        return false;
    }
    // Asked last, so the loader sees only paths that have already passed the text checks.
    ResourceLoader *loader = ResourceLoader::get_singleton();
    return loader != nullptr && loader->exists(p_path, "PackedScene");
}

// The configured parent if it still exists, otherwise the tree's root window; null when the main
// loop is not a SceneTree.
Node *KestroSceneHandler::default_parent() const
{
    if (Node *parent = get_scene_parent()) {
        return parent;
    }
    if (SceneTree *tree = Object::cast_to<SceneTree>(Engine::get_singleton()->get_main_loop())) {
        return tree->get_root();
    }
    return nullptr;
}

// Custom mode hands the scene to the project: a valid loader is called at once, inside this call,
// while the signal and the default load are deferred. The slot must already be in the table, since
// the loader may ask for it straight away.
void KestroSceneHandler::start_load(uint32_t p_sequence, const Ref<PackedScene> &p_scene)
{
    if (scene_load_mode == Kestro::SCENE_LOAD_CUSTOM) {
        if (scene_loader.is_valid()) {
            scene_loader.call(int64_t(p_sequence), p_scene);
        } else {
            owner->call_deferred("emit_signal", "scene_load_requested", int64_t(p_sequence), p_scene);
        }
        return;
    }
    owner->call_deferred("_deferred_scene_load", int64_t(p_sequence), p_scene);
}

// Returns the sequence the scene is stored under. A null scene means the running one: the master
// adds it to the table as ".", other clients register it under the sequence the master's table
// gives it. With neither a client nor singleplayer the sequence stays 0.
uint32_t KestroSceneHandler::load_scene(const Ref<PackedScene> &p_scene)
{
    String path;
    if (p_scene.is_null()) {
        if (find(0)) {
            return 0;
        }
        if (!owner->is_master_client()) {
            // Under the master's sequence for it, which is 5 only when the master loaded nothing before.
            const uint32_t running = running_scene_sequence(owner->get_client());
            // Registering the running scene twice returns the existing sequence and does not bind
            // or signal again.
            if (find(running)) {
                return running;
            }
            put(running, SceneSlot{Ref<PackedScene>(), ".", 0});
            auto_load_scene(running, Ref<PackedScene>());
            return running;
        }
        path = ".";
    } else {
        path = p_scene->get_path();
    }
    uint32_t sequence = 0;
    if (KestroCore::Client *client = owner->get_client()) {
        const CharString bytes = path.utf8();
        sequence = client->MapAdd(reinterpret_cast<const uint8_t *>(bytes.get_data()), static_cast<uint64_t>(bytes.length()));
    } else if (owner->is_singleplayer()) {
        // The counter starts at 4, so the first singleplayer scene gets 5, the same number
        // running_scene_sequence falls back to.
        sequence = static_cast<uint32_t>(++local_sequence);
    }
    // Must come before auto_load_scene, which recognises the running scene by the "." in its slot;
    // without the slot it would take the branch that drops the scene.
    put(sequence, SceneSlot{p_scene, path, 0});
    if (p_scene.is_null()) {
        auto_load_scene(sequence, p_scene);
        return sequence;
    }
    start_load(sequence, p_scene);
    return sequence;
}

// Applies one entry of the room's table. An empty path unloads; a path already held under the
// sequence changes nothing, so repeated reports do no harm; anything else is checked before a slot
// is made for it.
void KestroSceneHandler::on_scene_change(uint32_t p_sequence, const uint8_t *p_data, size_t p_length)
{
    const String path = (p_data == nullptr || p_length == 0)
                            ? String()
                            : KestroValueConverter::to_godot_string(std::u8string_view(reinterpret_cast<const char8_t *>(p_data), p_length));
    SceneSlot *slot = find(p_sequence);
    if (path.is_empty()) {
        if (slot) {
            // Copied before the erase, which invalidates the slot pointer; the signal still needs
            // the path.
            const String old_path = slot->path;
            free_scene_root(p_sequence);
            erase(p_sequence);
            owner->emit_signal("scene_unloaded", int64_t(p_sequence), old_path);
        }
        return;
    }
    if (slot && slot->path == path) {
        return;
    }
    if (std::find(unloaded_unconfirmed.begin(), unloaded_unconfirmed.end(), p_sequence) != unloaded_unconfirmed.end()) {
        return;
    }
    // The path comes from another player: only scenes of this project are loaded.
    if (!is_allowed_remote_path(path)) {
        ERR_PRINT(vformat("[Kestro Godot] Refused scene '%s' for remote scene change: not a scene of this project.", path));
        return;
    }
    if (path == ".") {
        put(p_sequence, SceneSlot{Ref<PackedScene>(), ".", 0});
        // The running scene is already in the tree, so it skips start_load and a custom loader is
        // not asked for it.
        owner->call_deferred("_deferred_scene_load", int64_t(p_sequence), Ref<PackedScene>());
        return;
    }
    Ref<PackedScene> scene = ResourceLoader::get_singleton()->load(path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    // No slot is stored on failure, so a later report of the same entry tries the load again.
    if (scene.is_null()) {
        ERR_PRINT(vformat("[Kestro Godot] Failed to load scene '%s' for remote scene change.", path));
        return;
    }
    put(p_sequence, SceneSlot{scene, path, 0});
    start_load(p_sequence, scene);
}

// From here on on_scene_change accepts the sequence again. A sequence that is not in the list is
// ignored.
void KestroSceneHandler::confirm_unloaded(uint32_t p_sequence)
{
    unloaded_unconfirmed.erase(std::remove(unloaded_unconfirmed.begin(), unloaded_unconfirmed.end(), p_sequence), unloaded_unconfirmed.end());
}

// Does nothing for the running scene, whose root_id stays 0, so unloading it leaves the tree it
// lives in alone. The root is queued for deletion rather than deleted at once, as the call may
// come from code running inside that scene.
void KestroSceneHandler::free_scene_root(uint32_t p_sequence)
{
    SceneSlot *slot = find(p_sequence);
    if (slot == nullptr || slot->root_id == 0) {
        return;
    }
    if (Node *root = Object::cast_to<Node>(ObjectDB::get_instance(slot->root_id))) {
        if (root->is_inside_tree()) {
            root->queue_free();
        }
    }
    slot->root_id = 0;
}

// Takes one of three ways: a valid scene is instantiated, bound and added to the tree; a null
// scene with a "." slot binds the nodes already there; a null scene otherwise drops the slot and
// reports it as unloaded.
void KestroSceneHandler::auto_load_scene(uint32_t p_sequence, const Ref<PackedScene> &p_scene)
{
    free_scene_root(p_sequence);
    if (p_scene.is_valid()) {
        Node *instance = p_scene->instantiate(PackedScene::GEN_EDIT_STATE_DISABLED);
        if (instance == nullptr) {
            ERR_PRINT(vformat("[Kestro Godot] Failed to instantiate scene '%s'.", p_scene->get_path()));
            return;
        }
        const uint64_t instance_id = instance->get_instance_id();
        // The parent first: a scene that cannot be added is never bound nor announced as ready.
        Node *parent = default_parent();
        if (parent == nullptr) {
            memdelete(instance);
            ERR_FAIL_NULL_MSG(parent, "No scene parent set and no SceneTree available.");
        }
        const uint64_t parent_id = parent->get_instance_id();
        // Runs before add_child, so scene objects are bound before the nodes enter the tree and
        // their _ready runs.
        notify_scene_ready(p_sequence, instance);
        // The scene_ready handlers may have freed the instance or the parent.
        instance = Object::cast_to<Node>(ObjectDB::get_instance(instance_id));
        // An instance that already has a parent was placed by a handler. Its root_id stays 0, so
        // free_scene_root leaves it to whoever placed it.
        if (instance == nullptr || instance->get_parent() != nullptr) {
            return;
        }
        parent = Object::cast_to<Node>(ObjectDB::get_instance(parent_id));
        if (parent == nullptr) {
            parent = default_parent();
        }
        if (parent == nullptr) {
            memdelete(instance);
            ERR_FAIL_NULL_MSG(parent, "No scene parent set and no SceneTree available.");
        }
        parent->add_child(instance);
        // Looked up only now, because handlers run by the signal or by add_child may have changed
        // the table and moved its slots.
        if (SceneSlot *slot = find(p_sequence)) {
            slot->root_id = instance_id;
        }
        owner->emit_signal("scene_load_requested", int64_t(p_sequence), p_scene);
        return;
    }
    SceneSlot *slot = find(p_sequence);
    if (slot && slot->path == ".") {
        Node *scene_root = default_parent();
        ERR_FAIL_NULL_MSG(scene_root, "No scene parent set and no SceneTree available for in-scene registration.");
        // The root_id is not recorded here: the node is the scene parent or the tree's root, which
        // an unload must not free.
        notify_scene_ready(p_sequence, scene_root);
        owner->emit_signal("scene_load_requested", int64_t(p_sequence), Ref<PackedScene>());
        return;
    }
    const String old_path = slot ? slot->path : String();
    erase(p_sequence);
    if (!old_path.is_empty()) {
        owner->emit_signal("scene_unloaded", int64_t(p_sequence), old_path);
    }
}

// The order matters: objects are bound and spawners learn their sequence before pending destroys
// are applied, and handlers of scene_ready see the finished result. A null root skips the binding
// but still applies the destroys and emits the signal.
void KestroSceneHandler::notify_scene_ready(uint32_t p_sequence, Node *p_scene_root)
{
    if (p_scene_root != nullptr) {
        bind_scene_objects(p_sequence, p_scene_root);
        // The last argument also admits nodes without an owner, such as spawners added by code.
        const TypedArray<Node> spawners = p_scene_root->find_children("*", "KestroSpawner", true, false);
        for (int64_t i = 0; i < spawners.size(); ++i) {
            if (auto *spawner = Object::cast_to<KestroSpawner>(spawners[i].operator Object *())) {
                spawner->set_bound_map_sequence(p_sequence);
            }
        }
    }
    // Destroys that arrived before their nodes registered apply once the scene is in place.
    owner->_apply_pending_object_destroys();
    owner->emit_signal("scene_ready", int64_t(p_sequence));
}

// Gives each replicator an identity that clients work out on their own, from the scene's sequence
// and the root's path inside it. With sequence 5 and a root at "Enemies/Orc", the id is origin 0,
// map 5 and the hash of that path as counter. Renaming or moving the node on one client alone
// breaks the match.
void KestroSceneHandler::bind_scene_objects(uint32_t p_sequence, Node *p_scene_root)
{
    const std::vector<KestroReplicator *> taken = KestroReplicator::take_pending_under(p_scene_root);
    const ReplicatorPathComparator comparator{p_scene_root};
    std::vector<std::pair<String, KestroReplicator *>> ordered;
    ordered.reserve(taken.size());
    for (KestroReplicator *replicator : taken) {
        ordered.emplace_back(comparator.key(replicator), replicator);
    }
    std::sort(ordered.begin(), ordered.end(), comparator);
    // Map 0 is used when the sequence has no slot.
    const uint16_t map = static_cast<uint16_t>(find(p_sequence) ? p_sequence : 0);
    KestroObjectRegistry *registry = owner->get_object_registry();
    std::unordered_set<uint64_t> bound_roots;
    for (const auto &[key_path, replicator] : ordered) {
        Node *root = replicator->get_node_or_null(replicator->get_root_path());
        if (root == nullptr) {
            WARN_PRINT(vformat("[Kestro Godot] KestroReplicator at '%s' has no valid root node, skipping.", String(replicator->get_path())));
            continue;
        }
        // Two replicators on one root would write over each other's words.
        if (!bound_roots.insert(root->get_instance_id()).second) {
            ERR_PRINT(vformat("[Kestro Godot] A networked root takes one KestroReplicator: '%s' under '%s' is left unbound.",
                              String(replicator->get_name()), String(root->get_name())));
            continue;
        }
        replicator->set_is_scene_object(true);
        const uint32_t key = String(p_scene_root->get_path_to(root)).hash();
        KestroCore::ObjectId id;
        id.origin = 0;
        id.map = map;
        id.counter = key;
        // Singleplayer has no simulation object to create, but the registry still learns the id,
        // so lookups by node work the same.
        if (owner->is_singleplayer()) {
            replicator->bind_singleplayer(id);
            if (registry) {
                registry->add(root->get_instance_id(), id);
            }
            continue;
        }
        const int32_t words = replicator->compute_word_count(root);
        bool existed = false;
        KestroCore::ObjectRoot *object = owner->create_scene_object(words, key, map, key, static_cast<uint8_t>(replicator->get_owner_mode()), existed);
        if (object == nullptr) {
            ERR_PRINT(vformat("[Kestro Godot] Failed to create scene object for node '%s'.", String(root->get_name())));
            continue;
        }
        // A differing word count means the two sides lay out their properties differently, so this
        // replicator is not bound to words it would misread.
        if (existed && object->typeRef.userWordCount != static_cast<uint32_t>(words)) {
            ERR_PRINT(vformat("[Kestro Godot] Word count mismatch for scene node '%s': local expects %d, remote has %d.",
                              String(root->get_name()), int64_t(words), int64_t(object->typeRef.userWordCount)));
            continue;
        }
        replicator->bind_kestro_object(object);
        if (registry) {
            registry->add(root->get_instance_id(), object->id);
        }
        // An object that already existed holds the room's state, which is taken over by the node;
        // a new one starts from the node's own values. Swapping the two would overwrite live state
        // with scene defaults.
        if (existed) {
            replicator->sync_inbound(true);
        } else {
            seed_words(*object, replicator->capture_initial_state(root));
        }
        object->engineAttached = true;
    }
}

// The sequence must be loaded, otherwise an error is printed and nothing changes. The signal goes
// out after the slot is erased, so handlers see a table without the scene.
void KestroSceneHandler::unload_scene(uint32_t p_sequence)
{
    ERR_FAIL_COND_MSG(!loaded_scenes.has(p_sequence), vformat("No scene loaded at index %d.", int64_t(p_sequence)));
    const SceneSlot *slot = find(p_sequence);
    // A copy, since erase destroys the slot before the signal is emitted.
    const String path = slot->path;
    free_scene_root(p_sequence);
    if (KestroCore::Client *client = owner->get_client()) {
        client->MapRemove(static_cast<uint16_t>(p_sequence));
        if (client->IsMasterClient() &&
            std::find(unloaded_unconfirmed.begin(), unloaded_unconfirmed.end(), p_sequence) == unloaded_unconfirmed.end()) {
            unloaded_unconfirmed.push_back(p_sequence);
        }
    } else if (owner->is_singleplayer()) {
        // There is no client whose table could drop the scene, so its objects are freed directly.
        owner->free_scene_objects(static_cast<uint16_t>(p_sequence));
    }
    erase(p_sequence);
    owner->emit_signal("scene_unloaded", int64_t(p_sequence), path);
}

// Resets local bookkeeping without removing anything from the room's table. Scenes are reported in
// load order, each before its root is queued for deletion.
void KestroSceneHandler::unload_all_scenes()
{
    // Walk a copy: a handler of scene_unloaded may ask for more.
    const SlotTable slots = std::move(loaded_scenes);
    loaded_scenes.clear();
    unloaded_unconfirmed.clear();
    // The next singleplayer scene gets 5 again.
    local_sequence = 4;
    for (const auto &[sequence, slot] : slots) {
        if (!slot.path.is_empty()) {
            owner->emit_signal("scene_unloaded", int64_t(sequence), slot.path);
        }
        if (slot.root_id != 0) {
            // Resolved after the signal, because a handler may already have freed the root.
            if (Node *root = Object::cast_to<Node>(ObjectDB::get_instance(slot.root_id))) {
                if (root->is_inside_tree()) {
                    root->queue_free();
                }
            }
        }
    }
}
