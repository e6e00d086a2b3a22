#pragma once

// The binding of a replicator's root properties to word positions of its networked object: the
// root's built-in transform and physics values, two sleep words, the configuration's entries, a
// teleport word and the spawn word, then the simulation core's 18 header words. One rule, from the
// properties' declared types, lays out the slots, sizes new objects and fills their first words.

#include "src/kestro_node_path_hash.h"
#include "src/kestro_property_codec.h"

#include "simulation/StringHeap.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <unordered_map>
#include <vector>

class KestroReplicator;

class KestroStateSync
{
public:
    struct Slot {
        godot::Node *node = nullptr;
        uint64_t node_id = 0;
        godot::StringName property;
        godot::NodePath path;
        int32_t type = 0;
        int32_t word_offset = 0;
        int32_t word_count = 0;
        bool is_builtin = false;
        int32_t capacity = 0;
        godot::Variant shadow;
        int32_t interpolate = 0;
        int32_t compression = 0;
        godot::Callable callable;
        KestroPropertyCodec::ElementLayout element_layout;
        // Configuration slots: the entry's element type (ARRAY).
        int32_t element_type = 0;
    };

    struct InterpolationTarget {
        godot::Variant target;
        double received_time = 0.0;
    };

    explicit KestroStateSync(KestroReplicator *p_replicator);
    ~KestroStateSync();
    KestroStateSync(const KestroStateSync &) = delete;
    KestroStateSync &operator=(const KestroStateSync &) = delete;

    void rebuild_bindings();
    void detect_root_kind();
    void build_slots();
    // Words of a new object for that root (null: the replicator's own); 0 without a root.
    int32_t compute_word_count(godot::Node *p_root) const;
    // The first words of a new object, little-endian; empty without a root or without anything to replicate.
    godot::PackedByteArray capture_initial_state(godot::Node *p_root);
    void stamp_spawn_time();
    std::vector<godot::NodePath> get_builtin_paths(godot::Node *p_root) const;
    static bool is_rigid_body(const godot::Node *p_node);
    static bool is_character_body(const godot::Node *p_node);
    bool is_2d_root() const;
    static godot::Variant get_value_at(godot::Node *p_node, const godot::NodePath &p_path);

    // Smoothing handlers are chosen here once they exist; until then a replicator smooths nothing.
    void select_smoothing_handler();
    bool has_smoothing_handler() const { return false; }
    bool handler_uses_physics_process() const { return false; }

    void release_strings();
    void release_string(const godot::NodePath &p_path);
    void set_property_interpolation(const godot::NodePath &p_path, int32_t p_mode, const godot::Callable &p_callable);

    godot::Variant get_shadow_value(const godot::NodePath &p_path) const;
    const KestroPathMap<godot::Variant> &get_shadow_values() const { return _shadow_values; }
    bool has_shadow_data() const { return _has_shadow_data; }
    bool is_remote_sleeping() const { return _remote_sleeping; }
    void reset_sleep_timer() { _sleep_timer = 0.0; }
    void set_teleport_time(float p_time) { _teleport_time = p_time; }

    const std::vector<Slot> &get_slots() const { return _slots; }
    bool are_slots_ready() const { return _slots_ready; }
    int32_t get_teleport_word() const { return _teleport_word; }
    int32_t get_spawn_word() const { return _spawn_word; }
    float get_spawn_time() const { return _spawn_time; }
    float get_teleport_time() const { return _teleport_time; }
    // Words the slot layout uses, the spawn word included (the object's user words must match).
    int32_t get_layout_word_count() const { return _slots_ready ? _spawn_word + 1 : 0; }
    const KestroPathMap<int32_t> &get_bound_types() const { return _bound_types; }

private:
    // The layout of a root: slots in word order, teleport and spawn words.
    struct Layout {
        std::vector<Slot> slots;
        bool sleep_words = false;
        int32_t sleep_word = -1;
        int32_t teleport_word = -1;
        int32_t spawn_word = -1;
    };
    Layout lay_out(godot::Node *p_root, bool p_rigid, bool p_character) const;
    static godot::Node *resolve_node(godot::Node *p_root, const godot::NodePath &p_path);

    bool _snap_pending = false;
    KestroReplicator *_replicator = nullptr;
    KestroPathMap<int32_t> _bound_types;
    std::vector<Slot> _slots;
    bool _slots_ready = false;
    KestroPathMap<KestroCore::StringHandle> _string_handles;
    KestroPathMap<godot::Variant> _shadow_values;
    bool _has_shadow_data = false;
    KestroPathMap<InterpolationTarget> _interpolation_targets;
    int32_t _teleport_word = -1;
    float _teleport_time = 0.0f;
    int32_t _spawn_word = -1;
    float _spawn_time = 0.0f;
    bool _remote_sleeping = false;
    double _sleep_timer = 0.0;
    bool _root_is_rigid = false;
    bool _root_is_character = false;
    std::vector<godot::NodePath> _builtin_paths;
};
