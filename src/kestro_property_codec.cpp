/*
 * Converts Godot Variants to and from runs of 32-bit words, the form in which replicated
 * properties are stored. The write_* and read_* functions check that a value fits between an
 * offset and a limit, then hand single values to encode_value and decode_value, which do no bounds
 * checks; each of them returns the words it covered, or 0 if it refused. Word counts depend on
 * type and capacity, not on content, so writer and reader must agree on type, capacity, layout and
 * float compression, none of which is stored in the words. Object references also need the lookup
 * installed by set_object_references, a pointer shared by the whole process.
 */
#include "src/kestro_property_codec.h"

#include "simulation/Objects.h"
#include "src/kestro_project_settings.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/packed_color_array.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_float64_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>
#include <godot_cpp/variant/packed_int64_array.hpp>
#include <godot_cpp/variant/packed_vector2_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/packed_vector4_array.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/rect2.hpp>
#include <godot_cpp/variant/rect2i.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector2i.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector3i.hpp>
#include <godot_cpp/variant/vector4.hpp>
#include <godot_cpp/variant/vector4i.hpp>

#include <bit>
#include <cstring>

using namespace godot;

namespace KestroPropertyCodec
{
namespace
{
// Borrowed pointer, not owned here. While it is null, encode_object writes zeros and decode_object
// returns nil, so object references are dropped without an error.
const ObjectReferences *object_references = nullptr;

// Types a single value is written and read as: BOOL to TRANSFORM3D, COLOR and OBJECT.
bool is_single_value_type(int32_t p_type)
{
    // The range follows the numeric order of Variant::Type, so it takes in STRING too, which
    // write_value and read_value then handle apart. PROJECTION lies between TRANSFORM3D and COLOR
    // and is left out, which is why COLOR is tested on its own.
    return (p_type >= Variant::BOOL && p_type <= Variant::TRANSFORM3D) || p_type == Variant::COLOR ||
           p_type == Variant::OBJECT;
}

bool fits(int32_t p_offset, int64_t p_count, int32_t p_limit) { return fits_words(p_offset, p_count, p_limit); }

// Narrows to 32 bits and keeps the two's complement bits, so -1 becomes 0xFFFFFFFF and word_int
// turns it back into -1. Values outside the int32 range lose their upper bits.
uint32_t int_word(int64_t p_value) { return static_cast<uint32_t>(static_cast<int32_t>(p_value)); }
int32_t word_int(uint32_t p_word) { return static_cast<int32_t>(p_word); }

// Pairs a resolved float level with the output words, so that a composite type resolves its
// compression once and then stores each component by index. The level must come from
// resolve_float_level or be given as a level by the caller; a raw compression setting does not
// belong here. Components are narrowed to float even when real_t is double.
struct FloatWords {
    int32_t level;
    uint32_t *out;
    void put(int p_index, real_t p_value) const
    {
        out[p_index] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(p_value));
    }
};

// Counterpart of FloatWords. It has to be given the same level the words were written with,
// because a word carries no mark of how it was encoded.
struct FloatReader {
    int32_t level;
    const uint32_t *in;
    real_t get(int p_index) const { return static_cast<real_t>(KestroWordFormat::decode_float_at_level(in[p_index], level)); }
};

// Writes a node reference as origin, map and the 64-bit counter split over two words. The node
// itself is never stored, only the id that the installed lookup knows it by.
void encode_object(const Variant &p_value, uint32_t *p_words)
{
    // Cleared first so that each early exit leaves a complete all-zero reference: a null value, an
    // object that is not a Node, no lookup installed, or a node the lookup does not know.
    p_words[0] = p_words[1] = p_words[2] = p_words[3] = 0;
    const Node *node = Object::cast_to<Node>(static_cast<Object *>(p_value));
    KestroCore::ObjectId id;
    if (!node || !object_references || !object_references->find_object_id(node->get_instance_id(), id)) {
        return;
    }
    p_words[0] = static_cast<uint32_t>(id.origin);
    p_words[1] = id.map;
    split_int64(static_cast<int64_t>(id.counter), p_words[2], p_words[3]);
}

// Rebuilds the id from four words and goes from id to instance id to live node. Each step can
// fail, and the result is then nil, so callers must expect nil even for a reference that was valid
// when written.
Variant decode_object(const uint32_t *p_words)
{
    KestroCore::ObjectId id;
    id.origin = word_int(p_words[0]);
    // The map part is 16 bits wide; the mask drops whatever the upper half of the word holds.
    id.map = static_cast<uint16_t>(p_words[1] & 0xFFFFu);
    id.counter = static_cast<uint64_t>(join_int64(p_words[2], p_words[3]));
    if (id.IsNone() || !object_references) {
        return Variant();
    }
    const uint64_t instance_id = object_references->find_instance_id(id);
    // Going through ObjectDB by instance id, not through a kept pointer, means a node freed in the
    // meantime gives null here and not a dangling pointer. An instance id of 0 stands for an id
    // that was not found.
    Node *node = instance_id ? Object::cast_to<Node>(ObjectDB::get_instance(instance_id)) : nullptr;
    return node ? Variant(node) : Variant();
}

// Scalar elements of the packed arrays by their word form.
template <typename Packed, typename Put>
void write_elements(const Packed &p_array, int64_t p_count, uint32_t *p_words, int32_t p_element_words, Put p_put)
{
    for (int64_t i = 0; i < p_count; ++i) {
        p_put(p_array[i], p_words + 1 + i * p_element_words);
    }
}

template <typename Packed, typename Get>
Packed read_elements(int32_t p_count, const uint32_t *p_words, int32_t p_element_words, Get p_get)
{
    Packed array;
    array.resize(p_count);
    for (int32_t i = 0; i < p_count; ++i) {
        array.set(i, p_get(p_words + 1 + static_cast<int64_t>(i) * p_element_words));
    }
    return array;
}

// Decides which script members become part of an object element. STRING sits between FLOAT and
// VECTOR2 in the enum and is skipped, as encode_value writes nothing for it; OBJECT is skipped
// too, so layouts do not nest. Adding a type here changes the word layout of each class that has
// such a member.
bool is_layout_field_type(int64_t p_type)
{
    return p_type == Variant::BOOL || p_type == Variant::INT || p_type == Variant::FLOAT ||
           (p_type >= Variant::VECTOR2 && p_type <= Variant::TRANSFORM3D) || p_type == Variant::COLOR;
}
} // namespace

// Keeps the pointer without taking ownership, so the object must outlive its use here or be
// replaced, with nullptr to uninstall it.
void set_object_references(const ObjectReferences *p_references) { object_references = p_references; }

bool fits_words(int32_t p_offset, int64_t p_count, int32_t p_limit)
{
    // The sum is taken in 64 bits, so an offset near the int32 maximum cannot wrap round and pass.
    // The limit is exclusive: 3 words at offset 7 fit a limit of 10, at offset 8 they do not.
    // Negative offsets and counts are refused.
    return p_offset >= 0 && p_count >= 0 && static_cast<int64_t>(p_offset) + p_count <= static_cast<int64_t>(p_limit);
}

// Fixed size of a single value in words, and the table that the bounds checks and field offsets
// rest on. A change here must be matched in encode_value_at_level and decode_value_at_level, or
// neighbouring values overlap. INT takes two words for its 64 bits, STRING two for a handle's
// index and generation, and OBJECT four for an id. A 0 means the type has no word form.
int32_t get_type_word_count(int32_t p_type)
{
    switch (p_type) {
    case Variant::BOOL:
    case Variant::FLOAT:
        return 1;
    case Variant::INT:
    case Variant::STRING:
    case Variant::VECTOR2:
    case Variant::VECTOR2I:
        return 2;
    case Variant::VECTOR3:
    case Variant::VECTOR3I:
        return 3;
    case Variant::RECT2:
    case Variant::RECT2I:
    case Variant::VECTOR4:
    case Variant::VECTOR4I:
    case Variant::PLANE:
    case Variant::QUATERNION:
    case Variant::COLOR:
    case Variant::OBJECT:
        return 4;
    case Variant::TRANSFORM2D:
    case Variant::AABB:
        return 6;
    case Variant::BASIS:
        return 9;
    case Variant::TRANSFORM3D:
        return 12;
    default:
        return 0;
    }
}

bool is_packed_array_type(int32_t p_type)
{
    // Bit n of the mask stands for Variant type n. Bits 30 to 33 and 35 to 38 are set, the same
    // types for which get_packed_element_word_count gives a size; 29 and 34, the byte and string
    // arrays, are clear. The range test must come first, since shifting by a negative amount or by
    // 64 or more is undefined.
    return p_type >= 0 && p_type < 39 && ((uint64_t(0x7BC0000000) >> p_type) & 1u) != 0;
}

int32_t get_packed_element_word_count(int32_t p_type)
{
    switch (p_type) {
    case Variant::PACKED_INT32_ARRAY:
    case Variant::PACKED_FLOAT32_ARRAY:
        return 1;
    case Variant::PACKED_INT64_ARRAY:
    case Variant::PACKED_FLOAT64_ARRAY:
    case Variant::PACKED_VECTOR2_ARRAY:
        return 2;
    case Variant::PACKED_VECTOR3_ARRAY:
        return 3;
    case Variant::PACKED_COLOR_ARRAY:
    case Variant::PACKED_VECTOR4_ARRAY:
        return 4;
    default:
        return 0;
    }
}

// Size of the whole block, one count word plus room for p_capacity elements, however many are in
// use. Ten Vector3 elements take 1 + 10 * 3 = 31 words. A capacity outside 1 to MAX_ARRAY_CAPACITY
// or an unsupported type gives 0, which the read and write functions treat as a refusal.
int32_t get_packed_array_word_count(int32_t p_type, int32_t p_capacity)
{
    const int32_t element_words = get_packed_element_word_count(p_type);
    if (p_capacity <= 0 || p_capacity > MAX_ARRAY_CAPACITY || element_words == 0) {
        return 0;
    }
    return 1 + p_capacity * element_words;
}

// Works out how one element of a typed array is laid out. Plain types need only a word count; for
// OBJECT the global script class is looked up by name and loaded, and its members become the
// fields. The result can be kept and passed to the overloads that take a layout, which avoids
// repeating the class search and script load for each array.
ElementLayout get_element_layout(int32_t p_element_type, const String &p_element_class_name)
{
    ElementLayout layout;
    layout.element_type = p_element_type;
    if (p_element_type != Variant::OBJECT) {
        // 1 to 24 are BOOL to OBJECT in Variant's numbering. Types in that range without a word
        // form, such as NODE_PATH, get 0 from the table, and get_array_word_count then refuses the
        // array.
        layout.words_per_element = p_element_type >= 1 && p_element_type <= 24 ? get_type_word_count(p_element_type) : 0;
        return layout;
    }
    if (p_element_class_name.is_empty()) {
        return layout;
    }
    String path;
    // Only scripts registered under a global class name are in this list, so an engine class or an
    // unnamed script is not found and the layout comes back without a script or fields.
    const TypedArray<Dictionary> classes = ProjectSettings::get_singleton()->get_global_class_list();
    for (int64_t i = 0; i < classes.size(); ++i) {
        const Dictionary entry = classes[i];
        if (String(entry.get("class", String())) == p_element_class_name) {
            path = entry.get("path", String());
            break;
        }
    }
    if (path.is_empty()) {
        return layout;
    }
    // CACHE_MODE_REUSE returns the already loaded script if there is one, so elements made from it
    // share the class that the rest of the project uses.
    const Ref<Script> script = ResourceLoader::get_singleton()->load(path, "Script", ResourceLoader::CACHE_MODE_REUSE);
    if (script.is_null()) {
        return layout;
    }
    layout.script = script;
    const TypedArray<Dictionary> members = script->get_script_property_list();
    for (int64_t i = 0; i < members.size(); ++i) {
        const Dictionary member = members[i];
        const int64_t usage = member.get("usage", 0);
        const int64_t type = member.get("type", 0);
        // Category headers are not members. What remains must be a script variable or visible in
        // the editor, and of a type with a fixed word form; the others are left out silently and
        // keep their default on the reading side.
        if ((usage & PROPERTY_USAGE_CATEGORY) != 0 ||
            (usage & (PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_EDITOR)) == 0 || !is_layout_field_type(type)) {
            continue;
        }
        // The order of the property list is the order of the words. Names are not written out, so
        // both ends must see the same members in the same order. A class with an int, a Vector3
        // and a Color gives 2 + 3 + 4 = 9 words per element.
        layout.field_names.push_back(StringName(member.get("name", String())));
        layout.field_types.push_back(static_cast<int32_t>(type));
        layout.words_per_element += get_type_word_count(static_cast<int32_t>(type));
    }
    return layout;
}

// A layout without words, such as one whose class was not found or has no usable members, gives 0
// here, and that is how such arrays end up refused. With 9 words per element and a capacity of 10
// the block takes 91 words.
int32_t get_array_word_count(const ElementLayout &p_layout, int32_t p_capacity)
{
    if (p_capacity <= 0 || p_capacity > MAX_ARRAY_CAPACITY || p_layout.words_per_element <= 0) {
        return 0;
    }
    return 1 + p_capacity * p_layout.words_per_element;
}

int32_t get_array_word_count(int32_t p_element_type, const String &p_element_class_name, int32_t p_capacity)
{
    // Tested before the layout is built so that a bad capacity does not cost a class search and a
    // script load.
    if (p_capacity <= 0 || p_capacity > MAX_ARRAY_CAPACITY) {
        return 0;
    }
    return get_array_word_count(get_element_layout(p_element_type, p_element_class_name), p_capacity);
}

// Combines the compression asked for by one property with the project-wide setting. Since that
// setting can take part in the result, both ends need the same project value to decode each
// other's floats.
int32_t resolve_float_level(int32_t p_compression)
{
    return KestroWordFormat::resolve_float_level(p_compression, KestroProjectSettings::get_float_compression());
}

uint32_t encode_float(int32_t p_compression, float p_value)
{
    return KestroWordFormat::encode_float_at_level(resolve_float_level(p_compression), p_value);
}

float decode_float(uint32_t p_word, int32_t p_compression)
{
    return KestroWordFormat::decode_float_at_level(p_word, resolve_float_level(p_compression));
}

void encode_value(int32_t p_type, const Variant &p_value, uint32_t *p_words, int32_t p_compression)
{
    encode_value_at_level(p_type, p_value, p_words, resolve_float_level(p_compression));
}

// Writes the words of one value with no bounds check, so p_words must have room for
// get_type_word_count(p_type) words. p_type rules, not the type the Variant holds: the value is
// converted to it. p_level is used as it stands and is not resolved again.
void encode_value_at_level(int32_t p_type, const Variant &p_value, uint32_t *p_words, int32_t p_level)
{
    const int32_t level = p_level;
    const FloatWords f{level, p_words};
    switch (p_type) {
    case Variant::BOOL:
        p_words[0] = p_value.booleanize() ? 1u : 0u;
        break;
    case Variant::INT:
        split_int64(static_cast<int64_t>(p_value), p_words[0], p_words[1]);
        break;
    case Variant::FLOAT:
        // Variant floats are doubles but only a single-precision value goes into the word, even at
        // the uncompressed level. PACKED_FLOAT64_ARRAY is the form that keeps all 64 bits.
        p_words[0] = KestroWordFormat::encode_float_at_level(level, static_cast<float>(static_cast<double>(p_value)));
        break;
    case Variant::VECTOR2: {
        const Vector2 v = p_value;
        f.put(0, v.x);
        f.put(1, v.y);
        break;
    }
    case Variant::VECTOR2I: {
        const Vector2i v = p_value;
        p_words[0] = int_word(v.x);
        p_words[1] = int_word(v.y);
        break;
    }
    case Variant::RECT2: {
        const Rect2 r = p_value;
        f.put(0, r.position.x);
        f.put(1, r.position.y);
        f.put(2, r.size.x);
        f.put(3, r.size.y);
        break;
    }
    case Variant::RECT2I: {
        const Rect2i r = p_value;
        p_words[0] = int_word(r.position.x);
        p_words[1] = int_word(r.position.y);
        p_words[2] = int_word(r.size.x);
        p_words[3] = int_word(r.size.y);
        break;
    }
    case Variant::VECTOR3: {
        const Vector3 v = p_value;
        f.put(0, v.x);
        f.put(1, v.y);
        f.put(2, v.z);
        break;
    }
    case Variant::VECTOR3I: {
        const Vector3i v = p_value;
        p_words[0] = int_word(v.x);
        p_words[1] = int_word(v.y);
        p_words[2] = int_word(v.z);
        break;
    }
    case Variant::TRANSFORM2D: {
        const Transform2D t = p_value;
        // Columns in order, x axis, y axis, then origin, which is the argument order of the
        // Transform2D constructor used when decoding.
        for (int c = 0; c < 3; ++c) {
            f.put(2 * c, t.columns[c].x);
            f.put(2 * c + 1, t.columns[c].y);
        }
        break;
    }
    case Variant::VECTOR4: {
        const Vector4 v = p_value;
        f.put(0, v.x);
        f.put(1, v.y);
        f.put(2, v.z);
        f.put(3, v.w);
        break;
    }
    case Variant::VECTOR4I: {
        const Vector4i v = p_value;
        p_words[0] = int_word(v.x);
        p_words[1] = int_word(v.y);
        p_words[2] = int_word(v.z);
        p_words[3] = int_word(v.w);
        break;
    }
    case Variant::PLANE: {
        const Plane p = p_value;
        f.put(0, p.normal.x);
        f.put(1, p.normal.y);
        f.put(2, p.normal.z);
        f.put(3, p.d);
        break;
    }
    case Variant::QUATERNION: {
        const Quaternion q = p_value;
        encode_quaternion(static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                          static_cast<float>(q.w), level >= 1, p_words);
        break;
    }
    case Variant::AABB: {
        const ::godot::AABB b = p_value;
        f.put(0, b.position.x);
        f.put(1, b.position.y);
        f.put(2, b.position.z);
        f.put(3, b.size.x);
        f.put(4, b.size.y);
        f.put(5, b.size.z);
        break;
    }
    case Variant::BASIS:
    case Variant::TRANSFORM3D: {
        // A Basis is put into a Transform3D so that both types share the loop below; the origin is
        // written only for TRANSFORM3D.
        Transform3D t;
        if (p_type == Variant::BASIS) {
            t.basis = p_value;
        } else {
            t = p_value;
        }
        // Row by row: row 1, column 2 lands in word 3 * 1 + 2 = 5. The nine-argument Basis
        // constructor in decode_value_at_level expects this same order.
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                f.put(3 * r + c, t.basis.rows[r][c]);
            }
        }
        if (p_type == Variant::TRANSFORM3D) {
            f.put(9, t.origin.x);
            f.put(10, t.origin.y);
            f.put(11, t.origin.z);
        }
        break;
    }
    case Variant::COLOR: {
        const Color c = p_value;
        f.put(0, c.r);
        f.put(1, c.g);
        f.put(2, c.b);
        f.put(3, c.a);
        break;
    }
    case Variant::OBJECT:
        encode_object(p_value, p_words);
        break;
    // Types without a case, STRING among them, leave the words as they were, so a caller that
    // needs defined content must clear them first, as write_typed_array does.
    default:
        break;
    }
}

Variant decode_value(int32_t p_type, const uint32_t *p_words, int32_t p_compression)
{
    return decode_value_at_level(p_type, p_words, resolve_float_level(p_compression));
}

// Mirror of encode_value_at_level, and likewise without bounds checks. Each case must read the
// words in the order in which its twin wrote them; a type without a case gives nil.
Variant decode_value_at_level(int32_t p_type, const uint32_t *p_words, int32_t p_level)
{
    const int32_t level = p_level;
    const FloatReader f{level, p_words};
    switch (p_type) {
    case Variant::BOOL:
        return p_words[0] != 0;
    case Variant::INT:
        return join_int64(p_words[0], p_words[1]);
    case Variant::FLOAT:
        return static_cast<double>(KestroWordFormat::decode_float_at_level(p_words[0], level));
    case Variant::VECTOR2:
        return Vector2(f.get(0), f.get(1));
    case Variant::VECTOR2I:
        return Vector2i(word_int(p_words[0]), word_int(p_words[1]));
    case Variant::RECT2:
        return Rect2(f.get(0), f.get(1), f.get(2), f.get(3));
    case Variant::RECT2I:
        return Rect2i(word_int(p_words[0]), word_int(p_words[1]), word_int(p_words[2]), word_int(p_words[3]));
    case Variant::VECTOR3:
        return Vector3(f.get(0), f.get(1), f.get(2));
    case Variant::VECTOR3I:
        return Vector3i(word_int(p_words[0]), word_int(p_words[1]), word_int(p_words[2]));
    case Variant::TRANSFORM2D:
        return Transform2D(f.get(0), f.get(1), f.get(2), f.get(3), f.get(4), f.get(5));
    case Variant::VECTOR4:
        return Vector4(f.get(0), f.get(1), f.get(2), f.get(3));
    case Variant::VECTOR4I:
        return Vector4i(word_int(p_words[0]), word_int(p_words[1]), word_int(p_words[2]), word_int(p_words[3]));
    case Variant::PLANE:
        return Plane(f.get(0), f.get(1), f.get(2), f.get(3));
    case Variant::QUATERNION: {
        float q[4];
        decode_quaternion(p_words, level >= 1, q);
        return Quaternion(q[0], q[1], q[2], q[3]);
    }
    case Variant::AABB:
        return ::godot::AABB(Vector3(f.get(0), f.get(1), f.get(2)), Vector3(f.get(3), f.get(4), f.get(5)));
    case Variant::BASIS:
        return Basis(f.get(0), f.get(1), f.get(2), f.get(3), f.get(4), f.get(5), f.get(6), f.get(7), f.get(8));
    case Variant::TRANSFORM3D:
        return Transform3D(Basis(f.get(0), f.get(1), f.get(2), f.get(3), f.get(4), f.get(5), f.get(6), f.get(7), f.get(8)),
                           Vector3(f.get(9), f.get(10), f.get(11)));
    case Variant::COLOR:
        return Color(f.get(0), f.get(1), f.get(2), f.get(3));
    case Variant::OBJECT:
        return decode_object(p_words);
    default:
        return Variant();
    }
}

// Bounds-checked write of one value, with the type taken from the Variant itself. It returns the
// words used so that a caller can advance its offset; on 0 nothing has been written. Object values
// are refused here although encode_value can write them.
int32_t write_value(const Variant &p_value, uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression)
{
    const int32_t type = p_value.get_type();
    if (!is_single_value_type(type)) {
        return 0;
    }
    const int32_t count = get_type_word_count(type);
    if (!fits(p_offset, count, p_limit) || type == Variant::OBJECT) {
        return 0;
    }
    // Text needs an object to hold it, which this function does not get, so it writes the two-word
    // empty handle that read_string takes as an empty string. write_string is the route that
    // stores the text.
    if (type == Variant::STRING) {
        p_words[p_offset] = p_words[p_offset + 1] = 0;
        return 2;
    }
    encode_value(type, p_value, p_words + p_offset, p_compression);
    return count;
}

// The type must be supplied, since the words do not record it. On a return of 0 r_value is left
// untouched; a STRING takes up its two words and comes back empty, as read_string is the one that
// resolves handles.
int32_t read_value(int32_t p_type, const uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression,
                   Variant &r_value)
{
    if (!is_single_value_type(p_type)) {
        return 0;
    }
    const int32_t count = get_type_word_count(p_type);
    if (!fits(p_offset, count, p_limit) || p_type == Variant::OBJECT) {
        return 0;
    }
    if (p_type == Variant::STRING) {
        r_value = String();
        return 2;
    }
    r_value = decode_value(p_type, p_words + p_offset, p_compression);
    return count;
}

// Adds string support on top of write_value: the text goes into p_object, and only its handle goes
// into the words. Other types pass straight through, so it can serve for any single value.
int32_t write_string(const Variant &p_value, uint32_t *p_words, int32_t p_offset, int32_t p_limit,
                     int32_t p_compression, KestroCore::Object *p_object)
{
    if (p_value.get_type() != Variant::STRING) {
        return write_value(p_value, p_words, p_offset, p_limit, p_compression);
    }
    if (!fits(p_offset, 2, p_limit)) {
        return 0;
    }
    // An empty text or a missing object keeps this default handle, and nothing is added to the
    // object.
    KestroCore::StringHandle handle;
    const String text = p_value;
    if (p_object && !text.is_empty()) {
        // Held in a named local because get_data points into it; the buffer has to live until
        // AddString returns.
        const CharString utf8 = text.utf8();
        handle = p_object->AddString(reinterpret_cast<const char8_t *>(utf8.get_data()));
    }
    p_words[p_offset] = handle.index;
    p_words[p_offset + 1] = handle.generation;
    return 2;
}

// Resolves the handle through p_object, which must be the object that holds the text. The return
// value tells only whether the two words were in bounds: a handle that cannot be resolved still
// returns 2 with an empty string, so the caller's offset stays right.
int32_t read_string(int32_t p_type, const uint32_t *p_words, int32_t p_offset, int32_t p_limit, int32_t p_compression,
                    KestroCore::Object *p_object, Variant &r_value)
{
    if (p_type != Variant::STRING) {
        return read_value(p_type, p_words, p_offset, p_limit, p_compression, r_value);
    }
    if (!fits(p_offset, 2, p_limit)) {
        return 0;
    }
    r_value = String();
    const KestroCore::StringHandle handle{p_words[p_offset], p_words[p_offset + 1]};
    // Index 0 marks the empty string, so there is nothing to look up.
    if (handle.index == 0 || !p_object) {
        return 2;
    }
    KestroCore::StringMessage message;
    const char8_t *text = p_object->ResolveString(handle, message);
    if (message.status == KestroCore::StringStatus::Resolved && text) {
        // The entry's length bounds the text even if its terminator were missing.
        const uint32_t length = p_object->GetStringLength(handle);
        const char *bytes = reinterpret_cast<const char *>(text);
        r_value = String::utf8(bytes, static_cast<int64_t>(strnlen(bytes, length)));
    }
    return 2;
}

// Writes a count word and then the elements into a block of fixed size. Elements beyond the
// capacity are cut off without an error. Example with Vector2 and capacity 4: the block has 9
// words; 3 elements set the count to 3, fill words 1 to 6 and leave 7 and 8 zero, while 6 elements
// are stored as 4.
int32_t write_packed_array(const Variant &p_value, int32_t p_type, int32_t p_capacity, uint32_t *p_words,
                           int32_t p_offset, int32_t p_limit, int32_t p_compression)
{
    const int32_t total = get_packed_array_word_count(p_type, p_capacity);
    if (total == 0 || !fits(p_offset, total, p_limit)) {
        return 0;
    }
    const int32_t element_words = get_packed_element_word_count(p_type);
    uint32_t *words = p_words + p_offset;
    // Clears the whole block, so slots beyond the count do not keep elements of a longer array
    // written earlier.
    std::memset(words, 0, sizeof(uint32_t) * static_cast<size_t>(total));
    const int32_t level = resolve_float_level(p_compression);
    const auto put_float = [level](real_t p_value, uint32_t *p_out) {
        *p_out = KestroWordFormat::encode_float_at_level(level, static_cast<float>(p_value));
    };
    int64_t count = 0;
    // Sets the count used by write_elements and stores it in the first word together, so the two
    // cannot differ. Each case must call it before writing its elements.
    const auto bounded = [&](int64_t p_size) {
        count = p_size < p_capacity ? p_size : p_capacity;
        words[0] = static_cast<uint32_t>(count);
    };
    switch (p_type) {
    case Variant::PACKED_INT32_ARRAY: {
        const PackedInt32Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [](int32_t p_v, uint32_t *p_out) { *p_out = int_word(p_v); });
        break;
    }
    case Variant::PACKED_INT64_ARRAY: {
        const PackedInt64Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words,
                       [](int64_t p_v, uint32_t *p_out) { split_int64(p_v, p_out[0], p_out[1]); });
        break;
    }
    case Variant::PACKED_FLOAT32_ARRAY: {
        const PackedFloat32Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [&](float p_v, uint32_t *p_out) { put_float(p_v, p_out); });
        break;
    }
    case Variant::PACKED_FLOAT64_ARRAY: {
        const PackedFloat64Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [](double p_v, uint32_t *p_out) {
            // Doubles go out bit for bit as a 64-bit integer, so the compression level has no
            // effect on this type.
            split_int64(static_cast<int64_t>(std::bit_cast<uint64_t>(p_v)), p_out[0], p_out[1]);
        });
        break;
    }
    case Variant::PACKED_VECTOR2_ARRAY: {
        const PackedVector2Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [&](const Vector2 &p_v, uint32_t *p_out) {
            put_float(p_v.x, p_out);
            put_float(p_v.y, p_out + 1);
        });
        break;
    }
    case Variant::PACKED_VECTOR3_ARRAY: {
        const PackedVector3Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [&](const Vector3 &p_v, uint32_t *p_out) {
            put_float(p_v.x, p_out);
            put_float(p_v.y, p_out + 1);
            put_float(p_v.z, p_out + 2);
        });
        break;
    }
    case Variant::PACKED_COLOR_ARRAY: {
        const PackedColorArray array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [&](const Color &p_v, uint32_t *p_out) {
            put_float(p_v.r, p_out);
            put_float(p_v.g, p_out + 1);
            put_float(p_v.b, p_out + 2);
            put_float(p_v.a, p_out + 3);
        });
        break;
    }
    case Variant::PACKED_VECTOR4_ARRAY: {
        const PackedVector4Array array = p_value;
        bounded(array.size());
        write_elements(array, count, words, element_words, [&](const Vector4 &p_v, uint32_t *p_out) {
            put_float(p_v.x, p_out);
            put_float(p_v.y, p_out + 1);
            put_float(p_v.z, p_out + 2);
            put_float(p_v.w, p_out + 3);
        });
        break;
    }
    default:
        return 0;
    }
    return total;
}

// Reads a block made by write_packed_array with the same type, capacity and compression. It
// returns the size of the whole block, not of the used part, so the next value is found wherever
// the writer put it. r_value is replaced only on success.
int32_t read_packed_array(Variant &r_value, int32_t p_type, int32_t p_capacity, const uint32_t *p_words,
                          int32_t p_offset, int32_t p_limit, int32_t p_compression)
{
    const int32_t total = get_packed_array_word_count(p_type, p_capacity);
    if (total == 0 || !fits(p_offset, total, p_limit)) {
        return 0;
    }
    const int32_t element_words = get_packed_element_word_count(p_type);
    const uint32_t *words = p_words + p_offset;
    int32_t count = word_int(words[0]);
    // The count comes from the words and is clamped before use, which keeps the reads inside the
    // block checked above. With capacity 4, a stored 9 becomes 4, and 0xFFFFFFFF reads as -1 and
    // becomes 0.
    count = count < 0 ? 0 : (count > p_capacity ? p_capacity : count);
    const int32_t level = resolve_float_level(p_compression);
    const auto get_float = [level](const uint32_t *p_in) {
        return static_cast<real_t>(KestroWordFormat::decode_float_at_level(*p_in, level));
    };
    switch (p_type) {
    case Variant::PACKED_INT32_ARRAY:
        r_value = read_elements<PackedInt32Array>(count, words, element_words,
                                                  [](const uint32_t *p_in) { return word_int(p_in[0]); });
        break;
    case Variant::PACKED_INT64_ARRAY:
        r_value = read_elements<PackedInt64Array>(count, words, element_words,
                                                  [](const uint32_t *p_in) { return join_int64(p_in[0], p_in[1]); });
        break;
    case Variant::PACKED_FLOAT32_ARRAY:
        r_value = read_elements<PackedFloat32Array>(count, words, element_words, [&](const uint32_t *p_in) {
            return static_cast<float>(get_float(p_in));
        });
        break;
    case Variant::PACKED_FLOAT64_ARRAY:
        r_value = read_elements<PackedFloat64Array>(count, words, element_words, [](const uint32_t *p_in) {
            return std::bit_cast<double>(static_cast<uint64_t>(join_int64(p_in[0], p_in[1])));
        });
        break;
    case Variant::PACKED_VECTOR2_ARRAY:
        r_value = read_elements<PackedVector2Array>(count, words, element_words, [&](const uint32_t *p_in) {
            return Vector2(get_float(p_in), get_float(p_in + 1));
        });
        break;
    case Variant::PACKED_VECTOR3_ARRAY:
        r_value = read_elements<PackedVector3Array>(count, words, element_words, [&](const uint32_t *p_in) {
            return Vector3(get_float(p_in), get_float(p_in + 1), get_float(p_in + 2));
        });
        break;
    case Variant::PACKED_COLOR_ARRAY:
        r_value = read_elements<PackedColorArray>(count, words, element_words, [&](const uint32_t *p_in) {
            return Color(get_float(p_in), get_float(p_in + 1), get_float(p_in + 2), get_float(p_in + 3));
        });
        break;
    case Variant::PACKED_VECTOR4_ARRAY:
        r_value = read_elements<PackedVector4Array>(count, words, element_words, [&](const uint32_t *p_in) {
            return Vector4(get_float(p_in), get_float(p_in + 1), get_float(p_in + 2), get_float(p_in + 3));
        });
        break;
    default:
        return 0;
    }
    return total;
}

// Same block form as write_packed_array, but with elements sized by the layout. Object elements
// are stored by value, field after field, not as references, so their identity is not kept.
int32_t write_typed_array(const Variant &p_value, const ElementLayout &p_layout, int32_t p_capacity, uint32_t *p_words,
                          int32_t p_offset, int32_t p_limit, int32_t p_compression)
{
    const int32_t total = get_array_word_count(p_layout, p_capacity);
    if (total == 0 || !fits(p_offset, total, p_limit)) {
        return 0;
    }
    uint32_t *words = p_words + p_offset;
    std::memset(words, 0, sizeof(uint32_t) * static_cast<size_t>(total));
    const Array array = p_value;
    const int64_t count = array.size() < p_capacity ? array.size() : p_capacity;
    words[0] = static_cast<uint32_t>(count);
    for (int64_t i = 0; i < count; ++i) {
        uint32_t *element = words + 1 + i * p_layout.words_per_element;
        const Variant item = array[i];
        if (p_layout.element_type != Variant::OBJECT) {
            encode_value(p_layout.element_type, item, element, p_compression);
            continue;
        }
        const Object *object = item;
        if (!object) {
            continue; // a null element stays all zero
        }
        // Fields lie back to back without names or padding, so the pointer moves on by each
        // field's word count. read_typed_array must walk the same list in step.
        for (size_t f = 0; f < p_layout.field_names.size(); ++f) {
            encode_value(p_layout.field_types[f], object->get(p_layout.field_names[f]), element, p_compression);
            element += get_type_word_count(p_layout.field_types[f]);
        }
    }
    return total;
}

// Builds a new Array and, for object elements, a new instance per element, so objects from an
// earlier read are not updated. A null element was stored as zeros with no mark of its own and
// therefore comes back as an instance whose fields are decoded from zeros.
int32_t read_typed_array(Array &r_value, const ElementLayout &p_layout, int32_t p_capacity, const uint32_t *p_words,
                         int32_t p_offset, int32_t p_limit, int32_t p_compression)
{
    const int32_t total = get_array_word_count(p_layout, p_capacity);
    if (total == 0 || !fits(p_offset, total, p_limit)) {
        return 0;
    }
    const uint32_t *words = p_words + p_offset;
    int32_t count = word_int(words[0]);
    count = count < 0 ? 0 : (count > p_capacity ? p_capacity : count);
    Array array;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t *element = words + 1 + static_cast<int64_t>(i) * p_layout.words_per_element;
        if (p_layout.element_type != Variant::OBJECT) {
            array.push_back(decode_value(p_layout.element_type, element, p_compression));
            continue;
        }
        Variant made;
        if (p_layout.script.is_valid()) {
            // Calls the script's constructor without arguments, so an element class must be
            // constructible that way.
            made = p_layout.script->call("new");
        }
        Object *object = made;
        // The fields are skipped when no instance was made, but the nil entry is still added
        // below, so later elements keep their index. The element pointer is worked out afresh for
        // each i, so skipping does not shift the following ones.
        if (object) {
            for (size_t f = 0; f < p_layout.field_names.size(); ++f) {
                object->set(p_layout.field_names[f], decode_value(p_layout.field_types[f], element, p_compression));
                element += get_type_word_count(p_layout.field_types[f]);
            }
        }
        array.push_back(made);
    }
    r_value = array;
    return total;
}
} // namespace KestroPropertyCodec
