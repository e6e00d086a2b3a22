#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>
#include <vector>

class Kestro;

// Keeps the room's scenes in step: the master adds scenes (or registers the running one), every
// other client follows the simulation core's scene table. Owned by the singleton; signals and
// deferred calls go to it.
class KestroSceneHandler
{
public:
    struct SceneSlot {
        godot::Ref<godot::PackedScene> scene;
        godot::String path;
        uint64_t root_id = 0;
    };

    explicit KestroSceneHandler(Kestro *p_owner) : owner(p_owner) {}
    virtual ~KestroSceneHandler() = default;
    KestroSceneHandler(const KestroSceneHandler &) = delete;
    KestroSceneHandler &operator=(const KestroSceneHandler &) = delete;

    virtual uint32_t load_scene(const godot::Ref<godot::PackedScene> &p_scene);
    // p_data: the scene's path as UTF-8; null or empty: the scene left the room's table.
    virtual void on_scene_change(uint32_t p_sequence, const uint8_t *p_data, size_t p_length);
    virtual void notify_scene_ready(uint32_t p_sequence, godot::Node *p_scene_root);
    virtual void auto_load_scene(uint32_t p_sequence, const godot::Ref<godot::PackedScene> &p_scene);
    virtual void unload_scene(uint32_t p_sequence);
    virtual void unload_all_scenes();

    void set_scene_load_mode(uint32_t p_mode) { scene_load_mode = p_mode; }
    uint32_t get_scene_load_mode() const { return scene_load_mode; }
    void set_scene_parent(godot::Node *p_parent) { scene_parent = p_parent ? p_parent->get_instance_id() : 0; }
    godot::Node *get_scene_parent() const;
    void set_scene_loader(const godot::Callable &p_loader);
    uint32_t get_scene_sequence(uint32_t p_sequence) const { return find(p_sequence) ? p_sequence : 0; }
    godot::Array get_loaded_scenes() const;
    std::vector<uint32_t> get_loaded_sequences() const;
    // Scenes this master unloaded that the room's table may still list until it hears of it.
    const std::vector<uint32_t> &get_unloaded_unconfirmed() const { return unloaded_unconfirmed; }
    void confirm_unloaded(uint32_t p_sequence);

    // Whether a path another player put in the room's scene table may be loaded here: the running
    // scene ("."), or a scene of this project (res://, no parent steps) the loader knows.
    static bool is_allowed_remote_path(const godot::String &p_path);

private:
    SceneSlot *find(uint32_t p_sequence);
    const SceneSlot *find(uint32_t p_sequence) const;
    SceneSlot &put(uint32_t p_sequence, SceneSlot p_slot);
    void erase(uint32_t p_sequence);
    void free_scene_root(uint32_t p_sequence);
    void start_load(uint32_t p_sequence, const godot::Ref<godot::PackedScene> &p_scene);
    godot::Node *default_parent() const;
    // Every unbound replicator under the scene root becomes the scene object all clients derive alike.
    void bind_scene_objects(uint32_t p_sequence, godot::Node *p_scene_root);

    Kestro *owner;
    // Insertion order kept: slots are few, a linear walk is cheap.
    struct SlotTable : std::vector<std::pair<uint32_t, SceneSlot>> {
        bool has(uint32_t p_sequence) const
        {
            for (const auto &entry : *this) {
                if (entry.first == p_sequence) {
                    return true;
                }
            }
            return false;
        }
    };
    SlotTable loaded_scenes;
    uint32_t scene_load_mode = 0;
    uint64_t scene_parent = 0;
    godot::Callable scene_loader;
    int32_t local_sequence = 4;
    // A table sent before the room took the master's unload lists the scene still: not loaded again.
    std::vector<uint32_t> unloaded_unconfirmed;
};
