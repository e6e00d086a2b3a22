/*
 * Maps a root node's properties onto 32-bit words of a networked object. Sizing, initial capture
 * and binding share lay_out, so all three agree on where each value sits. rebuild_bindings settles
 * the root's kind and the configured types first, then build_slots turns the layout into the slots
 * and picks their codec and compression level. The class answer for the last node asked is cached,
 * and a layout made while sizing can be handed once to the next bind. String handles are freed
 * through the replicator's state object.
 */
#include "src/kestro_state_sync.h"

#include "src/kestro_builtin_paths.h"

#include "simulation/Objects.h"
#include "src/kestro_network_view.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"

#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <algorithm>
#include <cstdio>

using namespace godot;

namespace
{
// snprintf cuts off what does not fit in 64 bytes, so a huge value loses digits instead of
// overrunning the buffer; 1.5 gives "1.5000".
String fixed4(double p_value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.4f", p_value);
    return String(buffer);
}
} // namespace

KestroStateSync::KestroStateSync(KestroReplicator *p_replicator) : _replicator(p_replicator) {}

// Freeing the strings asks the replicator for its state object, so the replicator must still be
// usable at this point.
KestroStateSync::~KestroStateSync() { release_strings(); }

// is_class also accepts derived classes; a null node is simply not a body. This asks the engine
// each time and leaves the kept root kind alone.
bool KestroStateSync::is_rigid_body(const Node *p_node)
{
    return p_node && (p_node->is_class("RigidBody2D") || p_node->is_class("RigidBody3D"));
}

bool KestroStateSync::is_character_body(const Node *p_node)
{
    return p_node && (p_node->is_class("CharacterBody2D") || p_node->is_class("CharacterBody3D"));
}

namespace
{
// One bit per flag, in the order kind_from_bits reads them back. A 2D rigid body sets node_2d and
// rigid_2d, which gives 1 | 2 = 3. A change to one function needs the same change in the other.
uint8_t kind_bits(const KestroStateSync::RootKind &p_kind)
{
    return static_cast<uint8_t>(p_kind.node_2d | p_kind.rigid_2d << 1 | p_kind.rigid_3d << 2 | p_kind.character_2d << 3 |
                                p_kind.character_3d << 4);
}

KestroStateSync::RootKind kind_from_bits(uint8_t p_bits)
{
    KestroStateSync::RootKind kind;
    // Each mask result turns into a bool, so any nonzero value means true: bits 3 give node_2d
    // from 1 and rigid_2d from 2.
    kind.node_2d = p_bits & 1;
    kind.rigid_2d = p_bits & 2;
    kind.rigid_3d = p_bits & 4;
    kind.character_2d = p_bits & 8;
    kind.character_3d = p_bits & 16;
    return kind;
}
} // namespace

// Fills the one-entry cache that kind_of reads, first from the active scene memo and otherwise by
// asking the engine. A null node returns an empty kind and leaves the cache as it was.
KestroStateSync::RootKind KestroStateSync::find_kind(const Node *p_node) const
{
    if (!p_node) {
        return RootKind();
    }
    const uint64_t id = p_node->get_instance_id();
    if (p_node != _kind_node || id != _kind_node_id) {
        // A fresh instance of a spawnable scene: its root's class answered for an earlier one.
        KestroReplicator::SceneTypeMemo *memo = KestroReplicator::active_scene_memo();
        // The class name is fetched only when there is a memo to compare it with or store it in.
        const String node_class = memo ? p_node->get_class() : String();
        // The name must match because the memo holds one class only; a root of another class goes
        // through the full test below and replaces it.
        if (memo && memo->kind_known && memo->kind_class == node_class) {
            _kind = kind_from_bits(memo->kind_bits);
            _kind_node = p_node;
            _kind_node_id = id;
            return _kind;
        }
        using KestroBuiltinPaths::root_class;
        // The 2D bodies are Node2Ds and the 3D ones are not; a body is rigid or character, not both.
        _kind = RootKind();
        _kind.node_2d = p_node->is_class(root_class(KestroBuiltinPaths::NODE_2D));
        if (_kind.node_2d) {
            _kind.rigid_2d = p_node->is_class(root_class(KestroBuiltinPaths::RIGID_BODY_2D));
            _kind.character_2d = !_kind.rigid_2d && p_node->is_class(root_class(KestroBuiltinPaths::CHARACTER_BODY_2D));
        } else {
            _kind.rigid_3d = p_node->is_class(root_class(KestroBuiltinPaths::RIGID_BODY_3D));
            _kind.character_3d = !_kind.rigid_3d && p_node->is_class(root_class(KestroBuiltinPaths::CHARACTER_BODY_3D));
        }
        // Pointer and id are stored together with the kind, since kind_of trusts _kind only when
        // both match.
        _kind_node = p_node;
        _kind_node_id = id;
        if (memo) {
            memo->kind_class = node_class;
            memo->kind_bits = kind_bits(_kind);
            memo->kind_known = true;
        }
    }
    return _kind;
}

// Without a root the answer is 2D.
bool KestroStateSync::is_2d_root() const
{
    const Node *root = _replicator->get_root_node();
    return !root || kind_of(root).flat();
}

// Lists the built-in paths in the order their words are laid out; outside REPLICATION_AUTO the
// list is empty. Two transform paths, two rigid velocities and one character velocity make 5 at
// most, exactly what the fixed arrays hold, so another path needs larger arrays.
KestroStateSync::BuiltinPathRefs KestroStateSync::builtin_path_refs(bool p_rigid, bool p_character) const
{
    BuiltinPathRefs refs;
    if (_replicator->get_root_replication_mode() != KestroReplicator::REPLICATION_AUTO) {
        return refs;
    }
    const bool global = _replicator->get_root_global_coordinates();
    const auto add = [&refs](KestroBuiltinPaths::Which p_which) {
        // The index advances only in the second statement, so both arrays are written at the same
        // position.
        refs.which[refs.count] = static_cast<uint8_t>(p_which);
        refs.paths[refs.count++] = &KestroBuiltinPaths::path(p_which);
    };
    add(global ? KestroBuiltinPaths::GLOBAL_POSITION : KestroBuiltinPaths::POSITION);
    add(global ? KestroBuiltinPaths::GLOBAL_ROTATION : KestroBuiltinPaths::ROTATION);
    if (p_rigid) {
        add(KestroBuiltinPaths::LINEAR_VELOCITY);
        add(KestroBuiltinPaths::ANGULAR_VELOCITY);
    }
    if (p_character) {
        add(KestroBuiltinPaths::VELOCITY);
    }
    return refs;
}

// Gives the candidates by kind and settings alone: lay_out may still drop one whose node or
// declared type it cannot find.
std::vector<NodePath> KestroStateSync::get_builtin_paths(Node *p_root) const
{
    const RootKind kind = kind_of(p_root);
    const BuiltinPathRefs refs = builtin_path_refs(kind.rigid(), kind.character());
    std::vector<NodePath> paths;
    paths.reserve(refs.count);
    for (const NodePath *path : refs) {
        paths.push_back(*path);
    }
    return paths;
}

// A null root clears both flags, because kind_of then returns an empty kind.
void KestroStateSync::detect_root_kind()
{
    const RootKind kind = kind_of(_replicator->get_root_node());
    _root_is_rigid = kind.rigid();
    _root_is_character = kind.character();
}

// Follows only the node names and ignores the property part: "Body/Arm:position" finds Body, then
// Arm below it. A path without names gives p_root itself, and a missing step ends the walk with
// null.
Node *KestroStateSync::resolve_node(Node *p_root, const NodePath &p_path)
{
    Node *node = p_root;
    for (int64_t i = 0; node && i < p_path.get_name_count(); ++i) {
        node = node->get_node_or_null(NodePath(String(p_path.get_name(i))));
    }
    return node;
}

// Returns nil for a missing node or a path that names no property. A nested path such as
// "Arm:position:x" is read from Arm as ":position:x"; the leading colon makes it a pure property
// path.
Variant KestroStateSync::get_value_at(Node *p_node, const NodePath &p_path)
{
    Node *node = resolve_node(p_node, p_path);
    if (!node || p_path.get_subname_count() == 0) {
        return Variant();
    }
    if (p_path.get_subname_count() == 1) {
        return node->get(p_path.get_subname(0));
    }
    return node->get_indexed(NodePath(":" + String(p_path.get_concatenated_subnames())));
}

// Hands out word offsets in a fixed order: built-ins, sleep words, configuration entries, teleport
// word, spawn word. If a position takes 2 words and a rotation 1, they start at 0 and 2, the
// teleport word is 3 and the spawn word 4. Reordering any step moves every word after it.
KestroStateSync::Layout KestroStateSync::lay_out(Node *p_root, bool p_rigid, bool p_character) const
{
    const KestroReplicator::PropertyListScope lists;
    Layout layout;
    int32_t offset = 0;
    // Only the first subname is looked up, so "position:x" gets the type of the whole position.
    // NIL stands for a missing node, a path without a property or an undeclared one.
    const auto declared = [](Node *p_node, const NodePath &p_path) {
        int32_t type = Variant::NIL;
        if (p_node && p_path.get_subname_count() > 0) {
            KestroReplicator::find_property_type(p_node, p_path.get_subname(0), type);
        }
        return type;
    };
    const bool automatic = _replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_AUTO;
    const BuiltinPathRefs builtins = automatic ? builtin_path_refs(p_rigid, p_character) : BuiltinPathRefs();
    const Ref<KestroReplicationConfig> config = _replicator->get_replication_config();
    // One allocation for the slots instead of one per growth.
    layout.slots.reserve(builtins.count + static_cast<size_t>(config.is_valid() ? config->get_property_count() : 0));
    // The root's kind is known (kept for the last node asked): its 2D built-ins need no cast.
    const bool root_flat = automatic && kind_of(p_root).node_2d;
    // Filled in place: a slot is large, and moving one in costs a move and a destruction.
    const auto add_builtin = [&layout, &offset](Node *p_node, uint8_t p_which, uint8_t p_accessor, int32_t p_type,
                                                int32_t p_word_count) -> const Slot & {
        const auto which = static_cast<KestroBuiltinPaths::Which>(p_which);
        // The reference stays valid only while the vector does not grow, which the reserve above
        // ensures for the slots counted there.
        Slot &slot = layout.slots.emplace_back();
        slot.node = p_node;
        slot.node_object = p_node;
        slot.node_id = p_node->get_instance_id();
        slot.property = KestroBuiltinPaths::property(which);
        slot.accessor = p_accessor;
        slot.path = KestroBuiltinPaths::path(which);
        slot.type = p_type;
        slot.word_offset = offset;
        slot.word_count = p_word_count;
        slot.is_builtin = true;
        // Offsets are counted anew on each layout, also for memo entries, which store word counts
        // but no positions.
        offset += p_word_count;
        return slot;
    };
    // Fresh roots of one spawnable scene lay their built-ins out alike: the first one's slots are
    // kept in the scene's memo, the next ones only fill in their node.
    KestroReplicator::SceneTypeMemo *memo = automatic ? KestroReplicator::active_scene_memo() : nullptr;
    String root_class;
    uint64_t root_script_id = 0;
    uint8_t settings = 0;
    if (memo) {
        root_class = p_root->get_class();
        const Object *script = p_root->get_script();
        root_script_id = script ? script->get_instance_id() : 0;
        // Packs the settings that change the built-in list into one comparable byte: a rigid root
        // with global coordinates gives 1 | 4 = 5.
        settings = static_cast<uint8_t>(p_rigid | p_character << 1 | _replicator->get_root_global_coordinates() << 2);
    }
    // Class, script and settings must all equal those of the root the memo was filled from, since
    // its types and accessors were found on that root.
    if (memo && memo->builtins_known && memo->builtins_settings == settings && memo->builtins_script_id == root_script_id &&
        memo->builtins_class == root_class) {
        for (uint8_t i = 0; i < memo->builtin_count; ++i) {
            const KestroReplicator::SceneTypeMemo::Builtin &builtin = memo->builtins[i];
            add_builtin(p_root, builtin.which, builtin.accessor, builtin.type, builtin.word_count);
        }
        // This branch makes no type lookups, so it reports how many the first root's loop made.
        KestroReplicator::skip_memo_answers(memo->builtins_asked);
    } else if (automatic) {
        uint8_t asked = 0;
        uint8_t kept = 0;
        bool keepable = memo != nullptr;
        for (size_t b = 0; b < builtins.count; ++b) {
            const NodePath &path = *builtins.paths[b];
            Node *node = resolve_node(p_root, path);
            // Uses the same condition as declared, so it counts exactly the calls that reach
            // find_property_type. The two must stay in step, because the total is later given to
            // skip_memo_answers.
            asked += node && path.get_subname_count() > 0 ? 1 : 0;
            const int32_t type = declared(node, path);
            // A skipped path takes no words, so whatever follows moves up to fill its place.
            if (!node || type == Variant::NIL) {
                continue;
            }
            const auto which = static_cast<KestroBuiltinPaths::Which>(builtins.which[b]);
            const Slot &slot = add_builtin(node, builtins.which[b],
                                           direct_accessor(node, KestroBuiltinPaths::property(which), root_flat && node == p_root),
                                           type, KestroPropertyCodec::get_type_word_count(type));
            // Only slots on the root itself can be reused for another root.
            keepable = keepable && node == p_root;
            // Once a slot sits on another node, keepable stays false for the rest of the loop and
            // the memo is not marked known below.
            if (keepable) {
                memo->builtins[kept++] = {builtins.which[b], slot.accessor, slot.type, slot.word_count};
            }
        }
        if (keepable) {
            memo->builtins_class = root_class;
            memo->builtins_script_id = root_script_id;
            memo->builtins_settings = settings;
            memo->builtins_asked = asked;
            memo->builtin_count = kept;
            memo->builtins_known = true;
        }
    }
    // The sleep words belong to no slot: sleeping comes first and freeze second, between the
    // built-ins and the configuration entries.
    if (p_rigid && _replicator->get_sync_sleeping()) {
        layout.sleep_words = true;
        layout.sleep_word = offset;
        offset += 2;
    }
    if (config.is_valid()) {
        for (int32_t i = 0; i < config->get_property_count(); ++i) {
            const KestroReplicationConfig::PropertyEntry *entry = config->get_property_config(i);
            if (!entry) {
                continue;
            }
            // Entries whose node or property is not found are left out without taking words, so a
            // slot's index can differ from its index in the configuration.
            Node *node = resolve_node(p_root, entry->path);
            const int32_t type = declared(node, entry->path);
            if (!node || type == Variant::NIL) {
                continue;
            }
            Slot &slot = layout.slots.emplace_back();
            slot.node = node;
            slot.node_object = node;
            slot.node_id = node->get_instance_id();
            slot.property = entry->path.get_subname_count() > 0 ? entry->path.get_subname(0) : StringName();
            slot.path = entry->path;
            slot.type = type;
            slot.word_offset = offset;
            slot.capacity = entry->max_array_capacity;
            slot.interpolate = entry->interpolate;
            slot.compression = entry->compression;
            slot.element_type = entry->element_type;
            // An array's size depends on its elements, so the element layout must be set before
            // the words are counted. With capacity 0 it keeps its default.
            if (type == Variant::ARRAY) {
                if (slot.capacity > 0) {
                    slot.element_layout = KestroPropertyCodec::get_element_layout(entry->element_type, entry->element_class_name);
                }
                slot.word_count = KestroPropertyCodec::get_array_word_count(slot.element_layout, slot.capacity);
            } else {
                slot.word_count = KestroReplicationConfig::compute_entry_word_count(type, slot.capacity, 0, String());
            }
            offset += slot.word_count;
        }
    }
    // Only non-rigid roots under automatic replication get this word; for others teleport_word
    // stays -1.
    if (!p_rigid && automatic) {
        layout.teleport_word = offset++;
    }
    // The spawn word comes last, which is why the total is spawn_word + 1 wherever a count is
    // needed.
    layout.spawn_word = offset;
    return layout;
}

// Brings everything derived from the root up to date, in order: its kind, the smoothing handler,
// the configuration's types, then the slots. Without a root the slots are dropped.
void KestroStateSync::rebuild_bindings()
{
    const KestroReplicator::PropertyListScope lists;
    const bool was_rigid = _root_is_rigid;
    detect_root_kind();
    // The handler is chosen again only when the root turns rigid or stops being so; otherwise the
    // current one goes on.
    if (was_rigid != _root_is_rigid) {
        select_smoothing_handler();
    }
    Node *root = _replicator->get_root_node();
    if (!root) {
        // Slots bound to an earlier root must not keep writing its values.
        _slots.clear();
        _slot_nodes.clear();
        _slots_ready = false;
        return;
    }
    const Ref<KestroReplicationConfig> config = _replicator->get_replication_config();
    if (config.is_valid()) {
        bool type_changed = false;
        for (int32_t i = 0; i < config->get_property_count(); ++i) {
            const NodePath path = config->get_property_path(i);
            Node *node = resolve_node(root, path);
            int32_t type = Variant::NIL;
            if (node && path.get_subname_count() > 0) {
                KestroReplicator::find_property_type(node, path.get_subname(0), type);
            }
            // An entry whose node or property cannot be found is set to NIL here, so a type kept
            // from an earlier root does not linger.
            const KestroReplicationConfig::PropertyEntry *entry = config->get_property_config(i);
            if (entry && entry->type != type) {
                config->set_property_type(i, type);
                type_changed = true;
            }
        }
        // Runs once after the loop, so several changed types cost one recount.
        if (type_changed) {
            config->_update_word_layout();
        }
    }
    build_slots();
}

// Needs _root_is_rigid and _root_is_character to be current, which detect_root_kind sees to. Slots
// are replaced as a whole, so shadows, callables and other state kept in the old ones are lost.
void KestroStateSync::build_slots()
{
    _slots.clear();
    _slot_nodes.clear();
    // Stays false until the last line, and for good when there is no root; get_layout_word_count
    // returns 0 meanwhile.
    _slots_ready = false;
    Node *root = _replicator->get_root_node();
    if (!root) {
        return;
    }
    Layout layout;
    const LayoutInputs inputs = layout_inputs(root, _root_is_rigid, _root_is_character);
    // A scope id of 0 never allows reuse, even if all other inputs agree.
    if (inputs.scope_id != 0 && inputs == _sized_inputs) {
        layout = std::move(_sized_layout);
    } else {
        layout = lay_out(root, _root_is_rigid, _root_is_character);
    }
    // The kept layout is dropped whether it was used or not, so it serves one bind at most.
    _sized_layout = Layout();
    _sized_inputs = LayoutInputs();
    _slots = std::move(layout.slots);
    // The root's kind and its rotation path only change through a rebuild.
    const NodePath &rotation = _replicator->get_rotation_path();
    const bool flat = kind_of(root).flat();
    for (Slot &slot : _slots) {
        const std::pair<uint64_t, const Object *> node(slot.node_id, slot.node_object);
        // Keeps each node once: five slots on the same root give a single entry to check per tick.
        if (std::find(_slot_nodes.begin(), _slot_nodes.end(), node) == _slot_nodes.end()) {
            _slot_nodes.push_back(node);
        }
        // Built-ins take their level from the rule for 2D rotations, configuration slots from
        // their own entry.
        if (slot.is_builtin) {
            slot.level = builtin_compression(flat, slot.path, rotation);
        } else {
            slot.level = slot.compression;
        }
        // The order of tests matters little, but the capacity does: a packed array with capacity 0
        // falls through to CODEC_VALUE, while an ARRAY gets its codec at any capacity.
        if (slot.type == Variant::STRING) {
            slot.codec = CODEC_STRING;
        } else if (KestroPropertyCodec::is_packed_array_type(slot.type) && slot.capacity > 0) {
            slot.codec = CODEC_PACKED_ARRAY;
        } else if (slot.type == Variant::ARRAY) {
            slot.codec = CODEC_ARRAY;
        } else {
            slot.codec = CODEC_VALUE;
        }
    }
    // The new slots' float levels are not resolved yet; the lowest integer marks them as matching
    // no project setting.
    _levels_resolved_for = std::numeric_limits<int32_t>::min();
    _teleport_word = layout.teleport_word;
    _spawn_word = layout.spawn_word;
    _slots_ready = true;
}

// Sizes by laying out for real, so the count cannot drift from the binding. Although const, it may
// leave the layout in the mutable _sized_layout for build_slots.
int32_t KestroStateSync::compute_word_count(Node *p_root) const
{
    Node *root = p_root ? p_root : _replicator->get_root_node();
    if (!root) {
        return 0;
    }
    const RootKind kind = kind_of(root);
    Layout layout = lay_out(root, kind.rigid(), kind.character());
    // The spawn word is an index: at index 4, the object needs 5 words.
    const int32_t count = layout.spawn_word + 1;
    const LayoutInputs inputs = layout_inputs(root, kind.rigid(), kind.character());
    if (inputs.scope_id != 0) {
        _sized_layout = std::move(layout);
        _sized_inputs = inputs;
    }
    return count;
}

// Both sizing and binding build their key here, so anything new that affects lay_out has to be
// added to it. The instance id tells apart two nodes that had the same address in turn.
KestroStateSync::LayoutInputs KestroStateSync::layout_inputs(const Node *p_root, bool p_rigid, bool p_character) const
{
    LayoutInputs inputs;
    inputs.root = p_root;
    inputs.root_id = p_root ? p_root->get_instance_id() : 0;
    inputs.scope_id = KestroReplicator::property_list_scope_id();
    const Ref<KestroReplicationConfig> config = _replicator->get_replication_config();
    inputs.config = config.ptr();
    inputs.config_count = config.is_valid() ? config->get_property_count() : 0;
    inputs.rigid = p_rigid;
    inputs.character = p_character;
    inputs.automatic = _replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_AUTO;
    inputs.global = _replicator->get_root_global_coordinates();
    inputs.sleeping = _replicator->get_sync_sleeping();
    return inputs;
}

// Encodes the current property values into the layout that compute_word_count sizes. A non-rigid
// root under REPLICATION_NONE whose configuration has no entries still gives 4 bytes, the spawn
// word alone.
PackedByteArray KestroStateSync::capture_initial_state(Node *p_root)
{
    Node *root = p_root ? p_root : _replicator->get_root_node();
    if (!root || (_replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_NONE &&
                  _replicator->get_replication_config().is_null())) {
        return PackedByteArray();
    }
    const RootKind kind = kind_of(root);
    const Layout layout = lay_out(root, kind.rigid(), kind.character());
    const int32_t count = layout.spawn_word + 1;
    // Starting from zero matters for words that nothing below fills, such as the teleport word.
    std::vector<uint32_t> words(static_cast<size_t>(count), 0);
    // Equals flat() here, because find_kind sets the 2D body flags only under node_2d. The
    // rotation thus gets the same compression as in build_slots.
    const bool flat = kind.node_2d;
    for (const Slot &slot : layout.slots) {
        // Reads by name through the node pointer, which was resolved just above in lay_out.
        const Variant value = slot.node->get(slot.property);
        uint32_t *at = words.data() + slot.word_offset;
        if (slot.is_builtin) {
            KestroPropertyCodec::encode_value(slot.type, value, at,
                                              builtin_compression(flat, slot.path, _replicator->get_rotation_path()));
        } else if (slot.capacity > 0 && KestroPropertyCodec::is_packed_array_type(slot.type)) {
            KestroPropertyCodec::write_packed_array(value, slot.type, slot.capacity, words.data(), slot.word_offset, count,
                                                    slot.compression);
        } else if (slot.type == Variant::ARRAY) {
            KestroPropertyCodec::write_typed_array(value, slot.element_layout, slot.capacity, words.data(), slot.word_offset,
                                                   count, slot.compression);
        } else {
            // A text has no heap before its object exists: its handle stays 0, 0.
            KestroPropertyCodec::encode_value(slot.type, value, at, slot.compression);
        }
    }
    if (layout.sleep_words) {
        // A root that lacks the property returns nil, which counts as false and writes 0.
        words[static_cast<size_t>(layout.sleep_word)] = root->get("sleeping").booleanize() ? 1u : 0u;
        words[static_cast<size_t>(layout.sleep_word) + 1] = root->get("freeze").booleanize() ? 1u : 0u;
    }
    // Must come before the next line, which reads the _spawn_time set here.
    stamp_spawn_time();
    words[static_cast<size_t>(layout.spawn_word)] = KestroWordFormat::float_bits(_spawn_time);

    PackedByteArray bytes;
    bytes.resize(static_cast<int64_t>(count) * 4);
    uint8_t *out = bytes.ptrw();
    for (size_t i = 0; i < words.size(); ++i) {
        for (int b = 0; b < 4; ++b) {
            // Shifting puts the lowest byte first on any machine: 0x11223344 becomes 44 33 22 11.
            out[i * 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(words[i] >> (8 * b));
        }
    }
    return bytes;
}

// Never stamps 0, the field's initial value: a network time of 0 is stored as -0.1. The comparison
// follows the narrowing to float, so a double too small for a float is caught too.
void KestroStateSync::stamp_spawn_time()
{
    const float network_time = static_cast<float>(KestroNetworkView::network_time());
    _spawn_time = network_time == 0.0f ? -0.1f : network_time;
    if (KestroProjectSettings::get_log_level() >= KestroProjectSettings::LOG_LEVEL_INFO) {
        const Node *root = _replicator->get_root_node();
        UtilityFunctions::print("[Kestro Godot] Spawn timestamp: " + fixed4(_spawn_time) + " (root=" +
                                (root ? String(root->get_name()) : String("<no root>")) +
                                ", network_time=" + fixed4(network_time) + ")");
    }
}


// Frees the handles while the state object can be reached, and forgets them in either case. A
// second call finds the map empty and does nothing.
void KestroStateSync::release_strings()
{
    KestroCore::Object *object = _replicator ? _replicator->get_state_object() : nullptr;
    if (object) {
        for (const auto &entry : _string_handles) {
            object->FreeString(entry.second);
        }
    }
    _string_handles.clear();
}

void KestroStateSync::release_string(const NodePath &p_path)
{
    const auto found = _string_handles.find(p_path);
    if (found == _string_handles.end()) {
        return;
    }
    if (KestroCore::Object *object = _replicator->get_state_object()) {
        object->FreeString(found->second);
    }
    // The handle leaves the map once it is freed, so release_strings cannot free it again.
    _string_handles.erase(found);
}

// Changes each configuration slot with exactly this path and does nothing if there is none. The
// change lives in the slots: the next build_slots takes the mode from the configuration again and
// starts with an empty callable.
void KestroStateSync::set_property_interpolation(const NodePath &p_path, int32_t p_mode, const Callable &p_callable)
{
    for (Slot &slot : _slots) {
        if (!slot.is_builtin && slot.path == p_path) {
            slot.interpolate = p_mode;
            slot.callable = p_callable;
        }
    }
}

// Nil means that no value is stored for the path, or that the stored value is itself nil.
Variant KestroStateSync::get_shadow_value(const NodePath &p_path) const
{
    const auto found = _shadow_values.find(p_path);
    return found == _shadow_values.end() ? Variant() : found->second;
}
