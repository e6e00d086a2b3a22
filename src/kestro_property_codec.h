#pragma once

// Replicated engine values as 32-bit state words: word counts per type, float levels, quaternions,
// count-prefixed packed and typed arrays, strings as heap handles and node references as ObjectIds.
// Every peer reads what every other peer writes, so these rules are a wire format. Stateless; main
// thread only.

#include "src/kestro_word_format.h"

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstdint>
#include <vector>

namespace KestroCore
{
struct Object;
struct ObjectId;
} // namespace KestroCore

namespace KestroPropertyCodec
{
// Where node references meet networked objects; the singleton's object registry installs one.
class ObjectReferences
{
public:
    virtual ~ObjectReferences() = default;
    virtual bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const = 0;
    // 0 when no node is registered for the id.
    virtual uint64_t find_instance_id(const KestroCore::ObjectId &p_id) const = 0;
};
// Null: references are written as none and read back as null.
void set_object_references(const ObjectReferences *p_references);

struct ElementLayout {
    int32_t element_type = 0;
    godot::Ref<godot::Script> script;
    std::vector<godot::StringName> field_names;
    std::vector<int32_t> field_types;
    int32_t words_per_element = 0;
};

// Largest capacity an array property may have.
constexpr int32_t MAX_ARRAY_CAPACITY = 256;

int32_t get_type_word_count(int32_t p_type);
bool is_packed_array_type(int32_t p_type);
int32_t get_packed_element_word_count(int32_t p_type);
int32_t get_packed_array_word_count(int32_t p_type, int32_t p_capacity);
ElementLayout get_element_layout(int32_t p_element_type, const godot::String &p_element_class_name);
int32_t get_array_word_count(int32_t p_element_type, const godot::String &p_element_class_name, int32_t p_capacity);
int32_t get_array_word_count(const ElementLayout &p_layout, int32_t p_capacity);

// p_offset .. p_offset + p_count lies inside 0 .. p_limit (no overflow for any arguments).
bool fits_words(int32_t p_offset, int64_t p_count, int32_t p_limit);

// 1, 2 or 3 when floats are quantised, -1 when raw; compression 0 follows the project setting.
int32_t resolve_float_level(int32_t p_compression);
uint32_t encode_float(int32_t p_compression, float p_value);
float decode_float(uint32_t p_word, int32_t p_compression);
using KestroWordFormat::decode_quaternion;
using KestroWordFormat::encode_quaternion;
using KestroWordFormat::join_int64;
using KestroWordFormat::split_int64;

// The type's words at p_words; no bounds test. Writes nothing for STRING and uncarried types.
void encode_value(int32_t p_type, const godot::Variant &p_value, uint32_t *p_words, int32_t p_compression);
// NIL for STRING and uncarried types.
godot::Variant decode_value(int32_t p_type, const uint32_t *p_words, int32_t p_compression);
// The same two with the float level already resolved (resolve_float_level).
void encode_value_at_level(int32_t p_type, const godot::Variant &p_value, uint32_t *p_words, int32_t p_level);
godot::Variant decode_value_at_level(int32_t p_type, const uint32_t *p_words, int32_t p_level);

// Words used, 0 when refused (the words would pass p_limit, or the type is not carried).
int32_t write_value(const godot::Variant &p_value, uint32_t *p_words, int32_t p_offset, int32_t p_limit,
                    int32_t p_compression);
int32_t read_value(int32_t p_type, const uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression,
                   godot::Variant &r_value);
// A text goes into the object's string heap and its handle into two words; the caller owns the handle.
int32_t write_string(const godot::Variant &p_value, uint32_t *p_words, int32_t p_offset, int32_t p_limit,
                     int32_t p_compression, KestroCore::Object *p_object);
int32_t read_string(int32_t p_type, const uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression,
                    KestroCore::Object *p_object, godot::Variant &r_value);
int32_t write_packed_array(const godot::Variant &p_value, int32_t p_type, int32_t p_capacity, uint32_t *p_words,
                           int32_t p_offset, int32_t p_limit, int32_t p_compression);
int32_t read_packed_array(godot::Variant &r_value, int32_t p_type, int32_t p_capacity, const uint32_t *p_words,
                          int32_t p_offset, int32_t p_limit, int32_t p_compression);
// Typed arrays: the element count, then each element by its layout (an OBJECT element as the
// concatenation of its carried fields, made with the script's "new" when read).
int32_t write_typed_array(const godot::Variant &p_value, const ElementLayout &p_layout, int32_t p_capacity,
                          uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression);
int32_t read_typed_array(godot::Array &r_value, const ElementLayout &p_layout, int32_t p_capacity,
                         const uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression);
} // namespace KestroPropertyCodec
