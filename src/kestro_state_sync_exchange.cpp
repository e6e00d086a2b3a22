// One tick of state: the authority writes every slot into its object's words (the simulation core
// sends what changed); other sides read the words back, apply them or hand them to the smoothing,
// and follow the sleep, teleport and spawn words.
#include "src/kestro_network_view.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_smoothing_math.h"
#include "src/kestro_state_sync.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace godot;

namespace
{
// The last 18 words of an object are kept clear of the slots. Both directions use the word count
// minus 18 as their limit, so an object of 50 words leaves words 0 to 31 for slots, and one of 18
// words or fewer is neither written nor read.
constexpr int32_t TAIL_WORDS = 18;

uint32_t *words_of(KestroCore::Object *p_object)
{
    // Signed and unsigned words share their representation.
    return reinterpret_cast<uint32_t *>(p_object->words.data());
}

float word_as_float(uint32_t p_word)
{
    // Copying the bytes keeps the bit pattern without breaking the aliasing rules that a pointer
    // cast would: 0x3F800000 becomes 1.0.
    float value;
    std::memcpy(&value, &p_word, sizeof(value));
    return value;
}

// fits_words for a slot, inlined: it is asked for every slot twice a tick.
bool slot_fits(const KestroStateSync::Slot &p_slot, int32_t p_limit)
{
    // The sum is taken in 64 bits so that a large offset and count cannot wrap round and pass.
    // Ending exactly at the limit is allowed: with a limit of 32, offset 30 with two words fits
    // and with three does not.
    return p_slot.word_offset >= 0 && p_slot.word_count >= 0 &&
           static_cast<int64_t>(p_slot.word_offset) + p_slot.word_count <= static_cast<int64_t>(p_limit);
}

String root_name(Node *p_root) { return p_root ? String(p_root->get_name()) : String("???"); }

bool tracing() { return KestroProjectSettings::get_log_level() >= 5; }
} // namespace

bool KestroStateSync::check_slots()
{
    // Slots hold raw node pointers that the accessors use without checking, so write_state and
    // read_state come through here before touching any slot.
    if (_slots_ready) {
        for (const auto &[id, node] : _slot_nodes) {
            // Looking up the id finds a freed node without dereferencing its stale pointer. One
            // mismatch is enough to rebuild the whole table.
            if (ObjectDB::get_instance(id) != node) {
                _slots_ready = false;
                break;
            }
        }
    }
    if (!_slots_ready) {
        build_slots();
    }
    // The project's float compression is read once a tick, and the slots' levels follow it.
    const int32_t project = KestroProjectSettings::get_float_compression();
    // The flag is tested again because build_slots may have left it false, in which case the
    // callers do nothing with the slots this tick.
    if (_slots_ready && project != _levels_resolved_for) {
        for (Slot &slot : _slots) {
            slot.float_level = KestroPropertyCodec::resolve_float_level(slot.level);
            // The remembered word was encoded at the old level, and the same bits can mean another
            // number at the new one. Forgetting it makes read_state decode the next word instead
            // of skipping it as unchanged.
            slot.shadow_word_known = false;
        }
        _levels_resolved_for = project;
    }
    return _slots_ready;
}

int32_t KestroStateSync::leading_builtin_end() const
{
    // Only the unbroken run of built-in slots at the front counts. With a three-word position at 0
    // and a three-word rotation at 3 the result is 6, and it is 0 when the first slot is not built
    // in. The sleep and freeze words are placed from this result.
    int32_t end = 0;
    for (const Slot &slot : _slots) {
        if (!slot.is_builtin) {
            break;
        }
        end = slot.word_offset + slot.word_count;
    }
    return end;
}

void KestroStateSync::warn_bad_slot(const Slot &p_slot)
{
    // Each path is reported once, so a peer that sends a bad number every tick does not flood the
    // log.
    if (std::find(_warned_paths.begin(), _warned_paths.end(), p_slot.path) != _warned_paths.end()) {
        return;
    }
    _warned_paths.push_back(p_slot.path);
    WARN_PRINT("[Kestro Godot] Received a value that is not a finite number for '" + String(p_slot.path) +
               "'; it is ignored.");
}

// ---- slot access ----

uint8_t KestroStateSync::direct_accessor(Node *p_node, const StringName &p_property, bool p_flat)
{
    const bool position = p_property == KestroBuiltinPaths::property(KestroBuiltinPaths::POSITION);
    const bool rotation = !position && p_property == KestroBuiltinPaths::property(KestroBuiltinPaths::ROTATION);
    // A true p_flat skips the cast, so the caller vouches that the node is a Node2D: the accessors
    // returned here lead to unchecked static casts elsewhere.
    if (p_flat || Object::cast_to<Node2D>(p_node)) {
        return position ? ACCESS_POSITION_2D : rotation ? ACCESS_ROTATION_2D : ACCESS_BY_NAME;
    }
    if (Object::cast_to<Node3D>(p_node)) {
        return position ? ACCESS_POSITION_3D : rotation ? ACCESS_ROTATION_3D : ACCESS_BY_NAME;
    }
    return ACCESS_BY_NAME;
}

Variant KestroStateSync::slot_value(const Slot &p_slot)
{
    // The accessor decides the cast, and nothing verifies it here. It must have been chosen for
    // this very node, and the node must still be alive, which check_slots establishes.
    switch (p_slot.accessor) {
    case ACCESS_POSITION_2D:
        return static_cast<Node2D *>(p_slot.node)->get_position();
    case ACCESS_ROTATION_2D:
        return static_cast<Node2D *>(p_slot.node)->get_rotation();
    case ACCESS_POSITION_3D:
        return static_cast<Node3D *>(p_slot.node)->get_position();
    case ACCESS_ROTATION_3D:
        return static_cast<Node3D *>(p_slot.node)->get_rotation();
    default:
        return p_slot.node->get(p_slot.property);
    }
}

void KestroStateSync::set_slot_value(const Slot &p_slot, const Variant &p_value)
{
    // The typed setters are used only when the value has exactly the type they take. Anything
    // else, such as an integer for a 2D rotation, goes through set() by name.
    const Variant::Type type = p_value.get_type();
    if (p_slot.accessor == ACCESS_POSITION_2D && type == Variant::VECTOR2) {
        static_cast<Node2D *>(p_slot.node)->set_position(p_value);
    } else if (p_slot.accessor == ACCESS_ROTATION_2D && type == Variant::FLOAT) {
        static_cast<Node2D *>(p_slot.node)->set_rotation(p_value);
    } else if (p_slot.accessor == ACCESS_POSITION_3D && type == Variant::VECTOR3) {
        static_cast<Node3D *>(p_slot.node)->set_position(p_value);
    } else if (p_slot.accessor == ACCESS_ROTATION_3D && type == Variant::VECTOR3) {
        static_cast<Node3D *>(p_slot.node)->set_rotation(p_value);
    } else {
        p_slot.node->set(p_slot.property, p_value);
    }
}

// ---- writing ----

inline bool KestroStateSync::write_direct(const Slot &p_slot, uint32_t *p_words)
{
    // Returns false without writing a word when the slot has no short cut, and write_state then
    // falls back to write_slot. The caller must already have checked the slot with slot_fits, as
    // nothing here tests the range.
    uint32_t *at = p_words + p_slot.word_offset;
    const int32_t level = p_slot.float_level;
    switch (p_slot.accessor) {
    case ACCESS_POSITION_2D:
        if (p_slot.type == Variant::VECTOR2) {
            const Vector2 v = static_cast<Node2D *>(p_slot.node)->get_position();
            // The components are narrowed to float first, since an engine built with double
            // precision holds them as doubles. A slot at offset 4 fills words 4 and 5.
            at[0] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(v.x));
            at[1] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(v.y));
            return true;
        }
        return false;
    case ACCESS_ROTATION_2D:
        if (p_slot.type == Variant::FLOAT) {
            at[0] = KestroWordFormat::encode_float_at_level(
                level, static_cast<float>(static_cast<Node2D *>(p_slot.node)->get_rotation()));
            return true;
        }
        return false;
    case ACCESS_POSITION_3D:
    case ACCESS_ROTATION_3D:
        if (p_slot.type == Variant::VECTOR3) {
            const Node3D *node = static_cast<Node3D *>(p_slot.node);
            const Vector3 v = p_slot.accessor == ACCESS_POSITION_3D ? node->get_position() : node->get_rotation();
            at[0] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(v.x));
            at[1] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(v.y));
            at[2] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(v.z));
            return true;
        }
        return false;
    default:
        // Without a typed accessor only single floats are handled here; the value still comes from
        // get() by name, but skips the codec's general path.
        if (p_slot.type == Variant::FLOAT) {
            at[0] = KestroWordFormat::encode_float_at_level(
                level, static_cast<float>(static_cast<double>(p_slot.node->get(p_slot.property))));
            return true;
        }
        return false;
    }
}

void KestroStateSync::write_slot(const Slot &p_slot, uint32_t *p_words, int32_t p_limit, KestroCore::Object *p_object)
{
    const Variant value = slot_value(p_slot);
    switch (p_slot.codec) {
    case CODEC_VALUE:
        KestroPropertyCodec::encode_value_at_level(p_slot.type, value, p_words + p_slot.word_offset, p_slot.float_level);
        return;
    case CODEC_PACKED_ARRAY:
        KestroPropertyCodec::write_packed_array(value, p_slot.type, p_slot.capacity, p_words, p_slot.word_offset, p_limit,
                                                p_slot.compression);
        return;
    case CODEC_ARRAY:
        // If the property does not hold an array at the moment, or the element layout has no size,
        // the slot's words stay as they were.
        if (p_slot.element_layout.words_per_element > 0 && value.get_type() == Variant::ARRAY) {
            KestroPropertyCodec::write_typed_array(value, p_slot.element_layout, p_slot.capacity, p_words,
                                                   p_slot.word_offset, p_limit, p_slot.compression);
        }
        return;
    default:
        break;
    }
    // A text: its heap handle is kept while the text stays the same.
    const String text = value;
    const CharString utf8 = text.utf8();
    const auto held = _string_handles.find(p_slot.path);
    // Index 0 means no stored text throughout this method, so only a real handle is worth
    // resolving.
    if (held != _string_handles.end() && held->second.index != 0) {
        KestroCore::StringMessage message;
        const char8_t *resolved = p_object->ResolveString(held->second, message);
        // The text stored behind the handle is compared with the current one. When they match, the
        // same index and generation are written again, so an unchanged text neither alters the
        // slot's words nor stores a second copy.
        if (resolved && std::strcmp(reinterpret_cast<const char *>(resolved), utf8.get_data()) == 0) {
            p_words[p_slot.word_offset] = held->second.index;
            p_words[p_slot.word_offset + 1] = held->second.generation;
            return;
        }
    }
    // An empty text that never had a handle is written as a zero handle, with nothing stored. One
    // that replaces an earlier text goes on below, so that the old handle is released.
    if (held == _string_handles.end() && text.is_empty()) {
        p_words[p_slot.word_offset] = 0;
        p_words[p_slot.word_offset + 1] = 0;
        return;
    }
    // The old handle is given up before a new text is stored under the same path. Treat the
    // iterator above as stale from here on, since the map entry may change.
    release_string(p_slot.path);
    // Only a result of 2, the size of a handle, is taken as success. The two words are then read
    // back as index and generation and remembered for the next tick's comparison.
    if (KestroPropertyCodec::write_string(value, p_words, p_slot.word_offset, p_limit, p_slot.compression, p_object) == 2) {
        const KestroCore::StringHandle handle{p_words[p_slot.word_offset], p_words[p_slot.word_offset + 1]};
        if (handle.index != 0) {
            _string_handles[p_slot.path] = handle;
        } else {
            _string_handles.erase(p_slot.path);
        }
    }
}

void KestroStateSync::write_state() { write_state(_replicator->get_state_object()); }

void KestroStateSync::write_state(KestroCore::Object *p_object)
{
    KestroCore::Object *object = p_object;
    // A root mode of none stops the writing only when there is no replication config either; with
    // a config, its properties are still written.
    if (!object || (_replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_NONE &&
                    _replicator->get_replication_config().is_null())) {
        return;
    }
    const int32_t count = static_cast<int32_t>(object->WordCount());
    if (count <= TAIL_WORDS || !check_slots()) {
        return;
    }
    const int32_t limit = count - TAIL_WORDS;
    uint32_t *words = words_of(object);
    for (const Slot &slot : _slots) {
        // The first slot that does not fit ends the pass, and later ones are not tried. read_state
        // stops by the same test, so with equal tables and word counts both sides cover the same
        // slots.
        if (!slot_fits(slot, limit)) {
            break;
        }
        // Plain values try the short cut first; every other codec, and a value write_direct
        // declines, takes the general path.
        if (slot.codec != CODEC_VALUE || !write_direct(slot, words)) {
            write_slot(slot, words, limit, object);
        }
    }
    Node *root = _root_is_rigid ? _replicator->get_root_node() : nullptr;
    if (_root_is_rigid && _replicator->get_sync_sleeping() && root) {
        const int32_t s = leading_builtin_end();
        // The two words after the leading built-in slots carry sleeping and freeze: with s at 6
        // they are words 6 and 7. The reader looks for them just before the first other slot, so
        // the slot layout has to leave that two-word gap.
        if (s + 2 <= limit) {
            words[s] = root->get("sleeping").booleanize() ? 1u : 0u;
            words[s + 1] = root->get("freeze").booleanize() ? 1u : 0u;
        }
    }
    // A negative offset means the object has no such word. The stamp is written on every call, and
    // the receiver reacts only when it grows.
    if (_teleport_word >= 0 && _teleport_word < limit) {
        words[_teleport_word] = KestroWordFormat::float_bits(_teleport_time);
    }
    if (_spawn_word >= 0 && _spawn_word < limit) {
        words[_spawn_word] = KestroWordFormat::float_bits(_spawn_time);
    } else if (tracing()) {
        UtilityFunctions::print("[Kestro Godot] WARN spawn_time_offset=", _spawn_word, " max_words=", limit,
                                " stamp=", _spawn_time);
    }
}

// ---- reading ----

void KestroStateSync::read_array(const Slot &p_slot, const uint32_t *p_words, int32_t p_limit)
{
    // The current array is fetched first because it is the one the decoder fills; a property that
    // holds no array is left alone.
    const Variant current = p_slot.node->get(p_slot.property);
    if (current.get_type() != Variant::ARRAY || !KestroPropertyCodec::fits_words(p_slot.word_offset, 1, p_limit)) {
        return;
    }
    // The slot's first word is the element count. Read as signed, 0xFFFFFFFF becomes -1 and is
    // refused, as is a count of 9 for a capacity of 8, before any element is decoded.
    const int32_t n = static_cast<int32_t>(p_words[p_slot.word_offset]);
    if (n < 0 || n > p_slot.capacity) {
        return;
    }
    Array array = current;
    KestroPropertyCodec::read_typed_array(array, p_slot.element_layout, p_slot.capacity, p_words, p_slot.word_offset,
                                          p_limit, p_slot.compression);
    // The array shares its contents with the Variant it came from, but the property may have
    // handed out a copy, so it is set again by name.
    p_slot.node->set(p_slot.property, array);
}

bool KestroStateSync::read_slot(const Slot &p_slot, const uint32_t *p_words, int32_t p_limit, KestroCore::Object *p_object,
                                Variant &r_value)
{
    // False means that r_value holds nothing to apply and the slot must be skipped. The
    // plain-value branch has no failure of its own and relies on the caller's range check.
    switch (p_slot.codec) {
    case CODEC_STRING:
        return KestroPropertyCodec::read_string(p_slot.type, p_words, p_slot.word_offset, p_limit, p_slot.compression,
                                                p_object, r_value) > 0;
    case CODEC_PACKED_ARRAY:
        return KestroPropertyCodec::read_packed_array(r_value, p_slot.type, p_slot.capacity, p_words, p_slot.word_offset,
                                                      p_limit, p_slot.compression) > 0;
    default:
        r_value = KestroPropertyCodec::decode_value_at_level(p_slot.type, p_words + p_slot.word_offset, p_slot.float_level);
        return true;
    }
}

void KestroStateSync::apply_received(Slot &p_slot, const Variant &p_value, bool p_override, bool &r_targets_added)
{
    // The shadow records what was last received, whichever way the value then takes, so that later
    // reads can tell whether it changed.
    p_slot.shadow = p_value;
    // An override goes straight to the node, as does a slot with neither interpolation nor a
    // callable. All others wait as a target.
    if (p_override || (p_slot.interpolate == KestroReplicationConfig::INTERPOLATE_NONE && p_slot.callable.is_null())) {
        p_slot.node->set(p_slot.property, p_value);
    } else {
        // Targets are keyed by path, so a newer value replaces one still waiting. The time stamp
        // records when it was received here.
        _interpolation_targets[p_slot.path] = InterpolationTarget{p_value, KestroNetworkView::network_time()};
        r_targets_added = true;
    }
}

// The words of a reference stay as they were sent, so its node registering later changes nothing
// in them: the id is looked up again until it resolves.
void KestroStateSync::resolve_pending_references(const uint32_t *p_words, int32_t p_limit)
{
    if (_replicator->has_authority()) {
        return; // our own words: nothing to resolve
    }
    bool targets_added = false;
    for (Slot &slot : _slots) {
        // A tick without fresh words reaches this point without read_state having called
        // check_slots, so the node is checked again by id before its pointer is used.
        if (!slot.reference_pending || Object::cast_to<Node>(ObjectDB::get_instance(slot.node_id)) != slot.node) {
            continue;
        }
        if (!KestroPropertyCodec::fits_words(slot.word_offset, slot.word_count, p_limit)) {
            // A slot that no longer fits can never be decoded, so it stops being retried.
            slot.reference_pending = false;
            continue;
        }
        const Variant value = KestroPropertyCodec::decode_value(slot.type, p_words + slot.word_offset, slot.compression);
        // Still unresolved: the slot stays pending and is tried again on the next call.
        if (value.get_type() == Variant::NIL) {
            continue;
        }
        slot.reference_pending = false;
        apply_received(slot, value, false, targets_added);
    }
    if (targets_added && !_handler) {
        _replicator->_update_processing();
    }
}

bool KestroStateSync::read_state(bool p_first, double p_delta)
{
    return read_state(_replicator->get_state_object(), p_first, p_delta);
}

bool KestroStateSync::read_state(KestroCore::Object *p_object, bool p_first, double p_delta)
{
    // There are two stages. New words are decoded only on a first read or a fresh update; pending
    // references, the sleep timer and a waiting snap are handled afterwards, also on ticks without
    // new words. The result is true only when words were decoded.
    KestroCore::Object *object = p_object;
    const bool no_replication = _replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_NONE;
    if (!object || (no_replication && _replicator->get_replication_config().is_null())) {
        return false;
    }
    // A first read counts as fresh without asking the client. Otherwise there must be a network
    // view, and the client must report an update.
    const bool fresh = p_first || (KestroNetworkView::get() && KestroCore::Client::HasBeenUpdatedByPlugin(object, true));
    if (!p_first && no_replication && !fresh) {
        return false;
    }
    const int32_t count = static_cast<int32_t>(object->WordCount());
    if (count <= TAIL_WORDS) {
        return false;
    }
    // The root node only matters to rigid bodies and traces: looked up where they need it.
    const auto root_node = [this]() { return _root_is_rigid || tracing() ? _replicator->get_root_node() : nullptr; };
    // The object is live, so our authority is the room's answer for its root, asked once a tick.
    const bool authority = KestroNetworkView::may_modify(object->Root());
    // True when an update arrives for an object we may modify ourselves. Its values then go
    // straight to the nodes, past smoothing and handler. A first read never overrides.
    const bool override_state = !p_first && fresh && authority;
    bool result = false;
    if (p_first || fresh) {
        if (!check_slots()) {
            return false;
        }
        const int32_t limit = count - TAIL_WORDS;
        const uint32_t *words = words_of(object);
        const bool sleep_words = _root_is_rigid && _replicator->get_sync_sleeping();
        bool sleep_read = false;
        bool targets_added = false;
        for (Slot &slot : _slots) {
            if (!slot_fits(slot, limit)) {
                break;
            }
            if (!slot.is_builtin && !sleep_read && sleep_words) {
                sleep_read = true;
                const int32_t s = slot.word_offset;
                // The sleep pair sits directly before the first slot that is not built in: for a
                // slot at 8 these are words 6 and 7. An offset below 2 would reach before the
                // start of the words.
                if (s > 1 && s <= limit) {
                    _remote_sleeping = words[s - 2] != 0;
                    if (Node *root = root_node()) {
                        root->set("freeze", words[s - 1] != 0);
                    }
                }
            }
            // Arrays skip the shadow, the finite check and the smoothing, and are set on the node
            // whenever words are read.
            if (slot.codec == CODEC_ARRAY) {
                read_array(slot, words, limit);
                continue;
            }
            // A rigid root's built-in values are only stored in the shadow here and applied
            // together after the loop. For other roots a handler takes over the applying, unless
            // the state is overridden.
            const bool apply_builtin = (override_state || !_handler) && !_root_is_rigid;
            if (slot.codec == CODEC_VALUE && slot.type == Variant::FLOAT) {
                // A float, the commonest, without the codec's switch, its checks on the number
                // itself and a Variant only where it is kept or applied.
                const uint32_t word = words[slot.word_offset];
                if (!slot.is_builtin && !authority && slot.shadow_word_known && word == slot.shadow_word) {
                    continue; // decodes to the shadow again: unchanged
                }
                const double received = static_cast<double>(KestroWordFormat::decode_float_at_level(word, slot.float_level));
                // A bad number leaves both the shadow and the node at their last good value.
                if (!std::isfinite(received)) {
                    warn_bad_slot(slot);
                    continue;
                }
                if (slot.is_builtin) {
                    builtin_shadow(slot) = received;
                    if (apply_builtin) {
                        if (slot.accessor == ACCESS_ROTATION_2D) {
                            static_cast<Node2D *>(slot.node)->set_rotation(static_cast<real_t>(received));
                        } else {
                            set_slot_value(slot, Variant(received));
                        }
                    }
                    continue;
                }
                const Variant::Type shadow_type = slot.shadow.get_type();
                // An integer shadow counts as well, so a shadow of 3 equals a received 3.0.
                const bool unchanged =
                    (shadow_type == Variant::FLOAT || shadow_type == Variant::INT) && double(slot.shadow) == received;
                // The shadow holds what this word decodes to (recorded before a setter can run).
                slot.shadow_word = word;
                slot.shadow_word_known = true;
                // write_state does not update the shadow, so on the authority's side the node may
                // have moved on from it. An equal shadow proves nothing there, and the value is
                // applied anyway.
                if (!unchanged || authority) {
                    apply_received(slot, Variant(received), override_state, targets_added);
                }
                continue;
            }
            if (slot.is_builtin && slot.codec == CODEC_VALUE && slot.type == Variant::VECTOR2) {
                const Vector2 received(
                    static_cast<real_t>(KestroWordFormat::decode_float_at_level(words[slot.word_offset], slot.float_level)),
                    static_cast<real_t>(KestroWordFormat::decode_float_at_level(words[slot.word_offset + 1], slot.float_level)));
                // One bad component rejects the whole vector, so x and y never come from different
                // updates.
                if (!std::isfinite(received.x) || !std::isfinite(received.y)) {
                    warn_bad_slot(slot);
                    continue;
                }
                builtin_shadow(slot) = received;
                if (apply_builtin) {
                    if (slot.accessor == ACCESS_POSITION_2D) {
                        static_cast<Node2D *>(slot.node)->set_position(received);
                    } else {
                        set_slot_value(slot, Variant(received));
                    }
                }
                continue;
            }
            // Other values are decoded straight into place.
            Variant value = slot.codec == CODEC_VALUE
                                ? KestroPropertyCodec::decode_value_at_level(slot.type, words + slot.word_offset,
                                                                             slot.float_level)
                                : Variant();
            if (slot.codec != CODEC_VALUE && !read_slot(slot, words, limit, object, value)) {
                continue;
            }
            if (!KestroSmoothingMath::is_finite(value)) {
                // Nothing that is not a number reaches a node or the physics server; other slots apply.
                warn_bad_slot(slot);
                continue;
            }
            if (slot.is_builtin) {
                builtin_shadow(slot) = value;
                if (apply_builtin) {
                    set_slot_value(slot, value);
                }
                continue;
            }
            if (slot.type == Variant::OBJECT) {
                const uint32_t *id = words + slot.word_offset;
                // A reference takes four words. All zero is a genuine empty reference; an id such
                // as 0, 0, 5, 0 that decodes to nothing names a node not found yet. This is set
                // before the comparison below, which would skip the slot when the shadow is empty
                // too.
                slot.reference_pending = value.get_type() == Variant::NIL && (id[0] | id[1] | id[2] | id[3]) != 0;
            }
            if (value == slot.shadow && !authority) {
                continue;
            }
            apply_received(slot, value, override_state, targets_added);
        }
        // Reached when the loop met no slot besides the built-in ones, so the pair is found from
        // the end of those slots, as in write_state.
        if (!sleep_read && sleep_words) {
            const int32_t s = leading_builtin_end();
            if (s + 1 < limit) {
                const bool was_sleeping = _remote_sleeping;
                _remote_sleeping = words[s] != 0;
                // A new sleep restarts the timer, so an old one never forces the body asleep at once.
                if (_remote_sleeping && !was_sleeping) {
                    _sleep_timer = 0.0;
                }
                if (Node *root = root_node()) {
                    root->set("freeze", words[s + 1] != 0);
                }
            }
        }
        // Runs after the loop so that the rigid body gets its whole received state in one step.
        if ((override_state || !_handler) && _root_is_rigid) {
            apply_shadow_state();
        }
        if (_teleport_word >= 0 && _teleport_word < limit) {
            const float t = word_as_float(words[_teleport_word]);
            // Only a later stamp triggers a snap: with 2.0 held, another 2.0 does nothing and 2.5
            // snaps once. A value that is not a number fails the comparison and is ignored.
            if (t > _teleport_time) {
                _teleport_time = t;
                _snap_pending = true;
                if (tracing()) {
                    UtilityFunctions::print("[Kestro Godot] Teleport signal: remote_time=", t, " on ", root_name(root_node()));
                }
            }
        }
        if (_spawn_word >= 0 && _spawn_word < limit) {
            const float spawn = word_as_float(words[_spawn_word]);
            if (std::isfinite(spawn)) {
                _spawn_time = spawn;
            }
        }
        // The first state has nothing to be smoothed from, so it is snapped to. This must be
        // tested before the flag is set below.
        if (!_has_shadow_data) {
            _snap_pending = true;
            if (tracing()) {
                UtilityFunctions::print("[Kestro Godot] First receive snap on ", root_name(root_node()));
            }
        }
        _has_shadow_data = true;
        if (_handler) {
            _handler->on_teleport_time(_replicator, _teleport_time);
        }
        // Asked once after the loop, however many targets were added.
        if (targets_added && !_handler) {
            _replicator->_update_processing();
        }
        result = true;
    }
    if (_has_shadow_data && !p_first && !fresh) {
        resolve_pending_references(words_of(object), count - TAIL_WORDS);
    }
    if (_root_is_rigid && _replicator->get_sync_sleeping() && _has_shadow_data && !_handler) {
        // The timer also advances on ticks without new words. With a limit of 0.5 and steps of
        // 0.25, a body newly told to sleep by the branch above is forced asleep on the second
        // call, counting the one that received it.
        _sleep_timer += p_delta;
        Node *root = _remote_sleeping ? root_node() : nullptr;
        if (root && _sleep_timer >= _replicator->get_max_sleep_ignore_time()) {
            root->set("sleeping", true);
        }
    }
    // On an overridden tick the snap stays pending and is carried out by a later call.
    if (_snap_pending && _has_shadow_data && !override_state) {
        if (tracing()) {
            UtilityFunctions::print("[Kestro Godot] Snap applied on ", root_name(root_node()));
        }
        // The interpolation's snap sets every shadow value of a non-rigid root itself.
        if (_root_is_rigid || !_handler) {
            apply_shadow_state();
        }
        if (_handler) {
            _handler->snap(_replicator);
        }
        // Waiting targets are set at once and then dropped, so nothing is left to glide from the
        // place before the teleport.
        for (const auto &[path, target] : _interpolation_targets) {
            _replicator->set_property_value(path, target.target);
        }
        _interpolation_targets.clear();
        _snap_pending = false;
    }
    return result;
}
