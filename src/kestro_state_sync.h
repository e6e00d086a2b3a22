#pragma once

// The binding of a replicator's root properties to word positions of its networked object: the
// root's built-in transform and physics values, two sleep words, the configuration's entries, a
// teleport word and the spawn word, then the simulation core's 18 header words. One rule, from the
// properties' declared types, lays out the slots, sizes new objects and fills their first words.

#include "src/kestro_node_path_hash.h"
#include "src/kestro_property_codec.h"
#include "src/kestro_smoothing_handler.h"

#include "simulation/StringHeap.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

class KestroReplicator;

class KestroStateSync
{
public:
    // Built-in transform slots of Node2D and Node3D roots are read and written through their typed
    // accessors; every other slot goes by name.
    enum Accessor : uint8_t {
        ACCESS_BY_NAME,
        ACCESS_POSITION_2D,
        ACCESS_ROTATION_2D,
        ACCESS_POSITION_3D,
        ACCESS_ROTATION_3D,
    };

    // How a slot's words are written and read, chosen when the slots are built.
    enum Codec : uint8_t {
        CODEC_VALUE,
        CODEC_STRING,
        CODEC_PACKED_ARRAY,
        CODEC_ARRAY,
    };

    struct Slot {
        // What a tick reads, first, so it shares few cache lines.
        godot::Node *node = nullptr;
        uint8_t accessor = ACCESS_BY_NAME;
        uint8_t codec = CODEC_VALUE;
        bool is_builtin = false;
        int32_t type = 0;
        int32_t word_offset = 0;
        int32_t word_count = 0;
        // The precision its words are written and read at, resolved against the project's float
        // compression (refreshed when it changes).
        int32_t float_level = -1;
        int32_t interpolate = 0;
        // Plain script floats: the word the shadow was decoded from, so the same word again is
        // known unchanged without decoding it (forgotten when the float level changes).
        uint32_t shadow_word = 0;
        bool shadow_word_known = false;
        // Built-in slots: their entry of the shadow values, found once (entries are never erased).
        godot::Variant *shadow_entry = nullptr;
        godot::StringName property;
        godot::Variant shadow;
        godot::Callable callable;
        // The same node as an Object, taken while it lived: compared with what its id finds now.
        const godot::Object *node_object = nullptr;
        uint64_t node_id = 0;
        godot::NodePath path;
        int32_t capacity = 0;
        int32_t compression = 0;
        KestroPropertyCodec::ElementLayout element_layout;
        // Configuration slots: the entry's element type (ARRAY).
        int32_t element_type = 0;
        // An object reference whose node has not registered yet: read again each tick until it
        // resolves or other words arrive.
        bool reference_pending = false;
        // The precision its words are written and read at, fixed when the slots are built.
        int32_t level = 0;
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
    // A built-in's compression: a 2D root's rotation goes at 3 decimals, the rest at the project's level.
    static int32_t builtin_compression(bool p_flat, const godot::NodePath &p_path, const godot::NodePath &p_rotation)
    {
        return p_flat && p_path == p_rotation ? COMPRESSION_LOW : COMPRESSION_PROJECT_DEFAULT;
    }
    static bool is_rigid_body(const godot::Node *p_node);
    static bool is_character_body(const godot::Node *p_node);
    bool is_2d_root() const;
    // What a node's class makes of it as a root. A node's class never changes, so the answer for
    // the last node asked is kept (by pointer and instance id: a new node at that address differs).
    struct RootKind {
        bool node_2d = false;
        bool rigid_2d = false;
        bool rigid_3d = false;
        bool character_2d = false;
        bool character_3d = false;
        bool rigid() const { return rigid_2d || rigid_3d; }
        bool character() const { return character_2d || character_3d; }
        bool flat() const { return node_2d || rigid_2d || character_2d; }
    };
    RootKind kind_of(const godot::Node *p_node) const
    {
        // Asked a dozen times for each root: the kept answer is read in line.
        if (p_node && p_node == _kind_node && p_node->get_instance_id() == _kind_node_id) {
            return _kind;
        }
        return find_kind(p_node);
    }
    static godot::Variant get_value_at(godot::Node *p_node, const godot::NodePath &p_path);

    // The remote root's smoothing: a forecast for rigid bodies, interpolation otherwise, none when
    // root replication or interpolation is off.
    void select_smoothing_handler();
    bool has_smoothing_handler() const { return _handler != nullptr; }
    bool handler_uses_physics_process() const { return _handler && _handler->uses_physics_process(); }
    KestroSmoothingHandler *get_smoothing_handler() const { return _handler.get(); }
    void step_root_smoothing(double p_delta);
    void step_property_interpolation(double p_delta);
    // Writes the received built-in values of the root at once (a rigid body through its physics server).
    void apply_shadow_state();
    bool has_interpolation_targets() const { return !_interpolation_targets.empty(); }
    const KestroPathMap<InterpolationTarget> &get_interpolation_targets() const { return _interpolation_targets; }

    // One tick: the authority writes every slot into the bound object's words; other sides read them.
    void write_state();
    bool read_state(bool p_first, double p_delta);
    // The same with the bound object its caller has just found live (null: nothing to do).
    void write_state(KestroCore::Object *p_object);
    bool read_state(KestroCore::Object *p_object, bool p_first, double p_delta);
    void request_snap() { _snap_pending = true; }
    bool is_snap_pending() const { return _snap_pending; }
    // A later bind starts from a clean state.
    void clear_shadow_data() { _has_shadow_data = false; }
    double get_sleep_timer() const { return _sleep_timer; }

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
    RootKind find_kind(const godot::Node *p_node) const;
    // What lays a root out besides its nodes' property lists; a sized layout is reused only while they match.
    struct LayoutInputs {
        const godot::Node *root = nullptr;
        uint64_t root_id = 0;
        uint64_t scope_id = 0;
        const godot::Object *config = nullptr;
        int32_t config_count = 0;
        bool rigid = false;
        bool character = false;
        bool automatic = false;
        bool global = false;
        bool sleeping = false;
        bool operator==(const LayoutInputs &) const = default;
    };
    LayoutInputs layout_inputs(const godot::Node *p_root, bool p_rigid, bool p_character) const;
    // The layout compute_word_count made inside a property-list scope: the spawner sizes a fresh
    // instance and binds it in one scope with nothing run between, so the bind takes it over.
    mutable Layout _sized_layout;
    mutable LayoutInputs _sized_inputs;
    bool check_slots();
    int32_t leading_builtin_end() const;
    void write_slot(const Slot &p_slot, uint32_t *p_words, int32_t p_limit, KestroCore::Object *p_object);
    bool read_slot(const Slot &p_slot, const uint32_t *p_words, int32_t p_limit, KestroCore::Object *p_object,
                   godot::Variant &r_value);
    void read_array(const Slot &p_slot, const uint32_t *p_words, int32_t p_limit);
    void warn_bad_slot(const Slot &p_slot);
    // Built-in floats and vectors and plain script floats, without a Variant in between; false
    // for any other slot.
    bool write_direct(const Slot &p_slot, uint32_t *p_words);
    // p_flat: the node is known to be a Node2D, which spares the cast.
    static uint8_t direct_accessor(godot::Node *p_node, const godot::StringName &p_property, bool p_flat = false);
    static godot::Variant slot_value(const Slot &p_slot);
    static void set_slot_value(const Slot &p_slot, const godot::Variant &p_value);
    void apply_received(Slot &p_slot, const godot::Variant &p_value, bool p_override, bool &r_targets_added);
    // A built-in slot's shadow entry, found once and kept by the slot.
    godot::Variant &builtin_shadow(Slot &p_slot)
    {
        if (!p_slot.shadow_entry) {
            p_slot.shadow_entry = &_shadow_values[p_slot.path];
        }
        return *p_slot.shadow_entry;
    }
    void resolve_pending_references(const uint32_t *p_words, int32_t p_limit);
    static godot::Node *resolve_node(godot::Node *p_root, const godot::NodePath &p_path);

    bool _snap_pending = false;
    KestroReplicator *_replicator = nullptr;
    std::vector<Slot> _slots;
    // The distinct nodes of the slots, checked each tick before the slots are used.
    std::vector<std::pair<uint64_t, const godot::Object *>> _slot_nodes;
    bool _slots_ready = false;
    // The project float compression the slots' float levels were resolved against.
    int32_t _levels_resolved_for = std::numeric_limits<int32_t>::min();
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
    mutable RootKind _kind;
    mutable const godot::Node *_kind_node = nullptr;
    mutable uint64_t _kind_node_id = 0;
    // The same paths, pointing at the replicator's and the shared table's: nothing is copied.
    struct BuiltinPathRefs {
        const godot::NodePath *paths[5] = {};
        uint8_t which[5] = {};
        size_t count = 0;
        const godot::NodePath *const *begin() const { return paths; }
        const godot::NodePath *const *end() const { return paths + count; }
    };
    BuiltinPathRefs builtin_path_refs(bool p_rigid, bool p_character) const;
    std::unique_ptr<KestroSmoothingHandler> _handler;
    // Slots whose received words gave a value that is not finite: warned once each.
    std::vector<godot::NodePath> _warned_paths;
};
