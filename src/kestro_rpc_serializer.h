#pragma once

#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

class KestroObjectRegistry;

// RPC arguments on the wire: a count byte, then one tagged value per argument (the engine's Variant
// type number, then a little-endian payload). Nodes travel as the object identifier the registry
// holds for them. Every peer reads what any peer writes; values without a wire form degrade to NIL
// with a warning. Stateless apart from the nesting limit, read once per process.
class KestroRpcSerializer
{
public:
    static constexpr int MAX_ARGUMENTS = 255;
    static constexpr uint32_t MAX_STRING_BYTES = 65535;
    static constexpr uint32_t MAX_CONTAINER_ENTRIES = 65535;
    // How far below the nesting limit a refused container may still nest before the whole payload
    // is refused: skipping it needs a bounded walk.
    static constexpr int MAX_SKIPPED_NESTING = 64;

    static godot::PackedByteArray serialize(const godot::Array &p_args, const KestroObjectRegistry *p_registry);
    // Appends the payload to r_out (kept by callers that send every frame).
    static void serialize_into(std::vector<uint8_t> &r_out, const godot::Array &p_args, const KestroObjectRegistry *p_registry);
    // The same from the values a vararg method receives.
    static void serialize_into(std::vector<uint8_t> &r_out, const godot::Variant *const *p_args, int64_t p_count,
                               const KestroObjectRegistry *p_registry);
    // Empty for no bytes. r_malformed (when given) is set when the payload cannot have come from a
    // writer: a type number the engine does not have, or a refused container nested past any bound;
    // the result is then empty, so nothing of it is mistaken for arguments.
    static godot::Array deserialize(const uint8_t *p_bytes, size_t p_count, const KestroObjectRegistry *p_registry,
                                    bool *r_malformed = nullptr);

    static void _write_variant(std::vector<uint8_t> &r_out, const godot::Variant &p_value, const KestroObjectRegistry *p_registry,
                               int p_depth);
    static godot::Variant _read_variant(const uint8_t *p_bytes, size_t &r_position, size_t p_end,
                                        const KestroObjectRegistry *p_registry, int p_depth, bool &r_malformed);
    static int _get_max_nesting_depth();

    // The longest prefix of at most p_max bytes of UTF-8 text that ends on a character boundary.
    static size_t _utf8_prefix(const char *p_text, size_t p_length, size_t p_max);

private:
    static void _skip_value(const uint8_t *p_bytes, size_t &r_position, size_t p_end, int p_depth, bool &r_malformed);
};
