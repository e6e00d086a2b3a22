/*
 * Packs RPC arguments into bytes and rebuilds them on the receiving side. The stream opens with a
 * one-byte argument count; each value is a type byte holding the engine's Variant type number,
 * then a payload, and containers nest the same form. Writer, reader and skipper are separate
 * recursive functions over one layout, so a changed payload has to change in all three. The
 * skipper steps over the contents of containers nested too deep. Nodes travel as network object
 * ids that the registry translates at both ends. Cut input yields defaults, while an impossible
 * type number discards the whole argument list.
 */
#include "src/kestro_rpc_serializer.h"

#include "src/kestro_object_registry.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector2i.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector3i.hpp>
#include <godot_cpp/variant/vector4.hpp>
#include <godot_cpp/variant/vector4i.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

using namespace godot;

namespace
{
// Used when the project setting is absent, zero or negative.
constexpr int DEFAULT_NESTING = 4;
// A self-containing array is only stopped by the limit, so the limit itself stays small.
constexpr int MAX_NESTING_SETTING = 64;
// Type numbers past the engine's last type cannot come from any writer.
constexpr uint8_t VARIANT_TYPE_COUNT = 39;

// Appends the raw bytes of a value. Callers name T explicitly so that the width on the wire does
// not follow the argument's own type: put_le<uint16_t> of 258 appends 02 01.
template <typename T> void put_le(std::vector<uint8_t> &r_out, T p_value)
{
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &p_value, sizeof(T));
    // Little-endian on the wire whatever the host is.
    if constexpr (std::endian::native == std::endian::big) {
        std::reverse(bytes, bytes + sizeof(T));
    }
    r_out.insert(r_out.end(), bytes, bytes + sizeof(T));
}

// A field that does not fit reads as 0 and ends the input, so a cut value keeps its leading fields.
struct Reader {
    const uint8_t *bytes;
    // A reference to the caller's cursor, so a read here also moves the position that the calling
    // function and its recursion continue from.
    size_t &position;
    size_t end;

    // Relies on position never passing end; the unsigned subtraction would otherwise wrap to a
    // huge count.
    size_t left() const { return end - position; }
    template <typename T> T get()
    {
        if (left() < sizeof(T)) {
            // With 6 bytes left for a Vector2, x takes 4 and y finds only 2, so y becomes 0 and
            // the cursor jumps to the end.
            position = end;
            return T(0);
        }
        uint8_t raw[sizeof(T)];
        // Values sit at arbitrary offsets in the stream, so they are copied out instead of being
        // read through a cast pointer that might be misaligned.
        std::memcpy(raw, bytes + position, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) {
            std::reverse(raw, raw + sizeof(T));
        }
        position += sizeof(T);
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    // Clamped, so a length larger than the remaining input stops at the end and keeps left()
    // valid.
    void skip(size_t p_count) { position += std::min(p_count, left()); }
};

// Payload size of the fixed-size types; 0 for the others.
size_t fixed_size(uint8_t p_type)
{
    // These sizes have to equal what _write_variant emits after the type byte, or the skipper
    // would land in the middle of a value. Vector and color components take 4 bytes each, INT and
    // FLOAT take 8.
    switch (p_type) {
    case Variant::BOOL:
        return 1;
    case Variant::INT:
    case Variant::FLOAT:
    case Variant::VECTOR2:
    case Variant::VECTOR2I:
        return 8;
    case Variant::VECTOR3:
    case Variant::VECTOR3I:
        return 12;
    case Variant::VECTOR4:
    case Variant::VECTOR4I:
    case Variant::QUATERNION:
    case Variant::COLOR:
        return 16;
    default:
        return 0;
    }
}

void write_object_id(std::vector<uint8_t> &r_out, const KestroCore::ObjectId &p_id)
{
    put_le<int32_t>(r_out, p_id.origin);
    put_le<uint16_t>(r_out, p_id.map);
    // Filler that brings the id to 16 bytes: 4 for origin, 2 for map, 2 here and 8 for counter.
    // The reader discards it, and both reader and skipper count on the total of 16.
    put_le<uint16_t>(r_out, 0);
    put_le<uint64_t>(r_out, p_id.counter);
}
} // namespace

int KestroRpcSerializer::_get_max_nesting_depth()
{
    // Computed on the first call and kept for the life of the process, so a later change to the
    // project setting has no effect.
    static const int limit = [] {
        ProjectSettings *settings = ProjectSettings::get_singleton();
        if (!settings) {
            return DEFAULT_NESTING;
        }
        const int64_t value = settings->get_setting("kestro/serialization/max_nesting_depth", DEFAULT_NESTING);
        if (value <= 0) {
            return DEFAULT_NESTING;
        }
        // Capped while still 64 bits wide, so a huge setting cannot wrap when narrowed to int;
        // 1000 gives 64.
        return int(std::min<int64_t>(value, MAX_NESTING_SETTING));
    }();
    return limit;
}

size_t KestroRpcSerializer::_utf8_prefix(const char *p_text, size_t p_length, size_t p_max)
{
    if (p_length <= p_max) {
        return p_length;
    }
    // The byte at p_max is the first one left out, and it exists because the text is longer than
    // p_max. If it starts a character, the cut already lies on a boundary.
    size_t cut = p_max;
    // Back off over continuation bytes so the cut never splits a character.
    while (cut > 0 && (static_cast<uint8_t>(p_text[cut]) & 0xC0) == 0x80) {
        // Take a two-byte character C3 A9 at offsets 4 and 5 and a maximum of 5: byte 5 is a
        // continuation byte, so the cut moves back to 4 and the whole character is dropped.
        --cut;
    }
    return cut;
}

PackedByteArray KestroRpcSerializer::serialize(const Array &p_args, const KestroObjectRegistry *p_registry)
{
    std::vector<uint8_t> bytes;
    serialize_into(bytes, p_args, p_registry);
    PackedByteArray out;
    out.resize(static_cast<int64_t>(bytes.size()));
    std::memcpy(out.ptrw(), bytes.data(), bytes.size());
    return out;
}

void KestroRpcSerializer::serialize_into(std::vector<uint8_t> &r_out, const Array &p_args, const KestroObjectRegistry *p_registry)
{
    // The count is written as a single byte, so MAX_ARGUMENTS must not exceed 255. Arguments past
    // it are dropped without a warning.
    const int64_t count = std::min<int64_t>(p_args.size(), MAX_ARGUMENTS);
    r_out.push_back(static_cast<uint8_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        _write_variant(r_out, p_args[i], p_registry, 0);
    }
}

// Writes the same format as the Array overload, for arguments held as an array of pointers. Each
// pointer that gets written is dereferenced, so none of them may be null.
void KestroRpcSerializer::serialize_into(std::vector<uint8_t> &r_out, const Variant *const *p_args, int64_t p_count,
                                         const KestroObjectRegistry *p_registry)
{
    // A negative count is treated as no arguments and produces the single byte 0.
    const int64_t count = std::min<int64_t>(std::max<int64_t>(p_count, 0), MAX_ARGUMENTS);
    r_out.push_back(static_cast<uint8_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        _write_variant(r_out, *p_args[i], p_registry, 0);
    }
}

void KestroRpcSerializer::_write_variant(std::vector<uint8_t> &r_out, const Variant &p_value, const KestroObjectRegistry *p_registry,
                                         int p_depth)
{
    const Variant::Type type = p_value.get_type();
    // Written even for unsupported types, which then stand as a bare byte and still hold their
    // place in the argument list. An INT takes 9 bytes in all, this one and 8 of payload.
    r_out.push_back(static_cast<uint8_t>(type));
    switch (type) {
    case Variant::NIL:
        return;
    case Variant::BOOL:
        r_out.push_back(bool(p_value) ? 1 : 0);
        return;
    case Variant::INT:
        put_le<int64_t>(r_out, int64_t(p_value));
        return;
    case Variant::FLOAT:
        put_le<double>(r_out, double(p_value));
        return;
    case Variant::STRING: {
        const CharString text = String(p_value).utf8();
        // The length counts UTF-8 bytes, not characters, and has to fit the 16-bit prefix, which
        // bounds MAX_STRING_BYTES at 65535. Longer text is shortened without a warning.
        const size_t length = _utf8_prefix(text.get_data(), static_cast<size_t>(text.length()), MAX_STRING_BYTES);
        put_le<uint16_t>(r_out, static_cast<uint16_t>(length));
        r_out.insert(r_out.end(), text.get_data(), text.get_data() + length);
        return;
    }
    case Variant::VECTOR2: {
        const Vector2 v = p_value;
        // Components are narrowed to 32-bit floats even where the engine is built with
        // double-precision vectors, so the layout is the same for either build.
        put_le<float>(r_out, float(v.x));
        put_le<float>(r_out, float(v.y));
        return;
    }
    case Variant::VECTOR2I: {
        const Vector2i v = p_value;
        put_le<int32_t>(r_out, v.x);
        put_le<int32_t>(r_out, v.y);
        return;
    }
    case Variant::VECTOR3: {
        const Vector3 v = p_value;
        put_le<float>(r_out, float(v.x));
        put_le<float>(r_out, float(v.y));
        put_le<float>(r_out, float(v.z));
        return;
    }
    case Variant::VECTOR3I: {
        const Vector3i v = p_value;
        put_le<int32_t>(r_out, v.x);
        put_le<int32_t>(r_out, v.y);
        put_le<int32_t>(r_out, v.z);
        return;
    }
    case Variant::VECTOR4: {
        const Vector4 v = p_value;
        put_le<float>(r_out, float(v.x));
        put_le<float>(r_out, float(v.y));
        put_le<float>(r_out, float(v.z));
        put_le<float>(r_out, float(v.w));
        return;
    }
    case Variant::VECTOR4I: {
        const Vector4i v = p_value;
        put_le<int32_t>(r_out, v.x);
        put_le<int32_t>(r_out, v.y);
        put_le<int32_t>(r_out, v.z);
        put_le<int32_t>(r_out, v.w);
        return;
    }
    case Variant::QUATERNION: {
        const Quaternion q = p_value;
        put_le<float>(r_out, float(q.x));
        put_le<float>(r_out, float(q.y));
        put_le<float>(r_out, float(q.z));
        put_le<float>(r_out, float(q.w));
        return;
    }
    case Variant::COLOR: {
        const Color c = p_value;
        put_le<float>(r_out, c.r);
        put_le<float>(r_out, c.g);
        put_le<float>(r_out, c.b);
        put_le<float>(r_out, c.a);
        return;
    }
    case Variant::OBJECT: {
        const Node *node = Object::cast_to<Node>(static_cast<Object *>(p_value));
        // A leading flag tells whether an id follows. A node the registry does not know, or an
        // object that is not a node, gets flag 0 and reads back as NIL.
        if (p_registry && node && p_registry->has_godot_id(node->get_instance_id())) {
            r_out.push_back(1);
            write_object_id(r_out, p_registry->get_object_id(node->get_instance_id()));
        } else {
            r_out.push_back(0);
        }
        return;
    }
    case Variant::DICTIONARY: {
        const int limit = _get_max_nesting_depth();
        // Arguments start at depth 0, so with a limit of 4 the containers at depths 0 to 3 keep
        // their contents and one at depth 4 is written empty.
        if (p_depth >= limit) {
            WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Dictionary nesting depth ") + String::num_int64(p_depth) +
                       String(" exceeds max ") + String::num_int64(limit) + String(", writing empty dictionary"));
            // The type byte is already out, so a count has to follow; without it the reader would
            // take the next value's bytes as the count.
            put_le<uint16_t>(r_out, 0);
            return;
        }
        const Dictionary dictionary = p_value;
        const Array keys = dictionary.keys();
        // The count is of pairs, not values, and has to fit 16 bits. Entries past the cap are left
        // out without a warning.
        const int64_t count = std::min<int64_t>(keys.size(), MAX_CONTAINER_ENTRIES);
        put_le<uint16_t>(r_out, static_cast<uint16_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            _write_variant(r_out, keys[i], p_registry, p_depth + 1);
            _write_variant(r_out, dictionary[keys[i]], p_registry, p_depth + 1);
        }
        return;
    }
    case Variant::ARRAY: {
        const int limit = _get_max_nesting_depth();
        if (p_depth >= limit) {
            WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Array nesting depth ") + String::num_int64(p_depth) + String(" exceeds max ") +
                       String::num_int64(limit) + String(", writing empty array"));
            // Keeps the type byte paired with a count, as for dictionaries.
            put_le<uint16_t>(r_out, 0);
            return;
        }
        const Array array = p_value;
        const int64_t count = std::min<int64_t>(array.size(), MAX_CONTAINER_ENTRIES);
        put_le<uint16_t>(r_out, static_cast<uint16_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            _write_variant(r_out, array[i], p_registry, p_depth + 1);
        }
        return;
    }
    case Variant::PACKED_BYTE_ARRAY: {
        const PackedByteArray bytes = p_value;
        // Byte arrays carry a 32-bit length, against 16 bits for strings and containers.
        const size_t length = static_cast<size_t>(std::min<int64_t>(bytes.size(), int64_t(UINT32_MAX)));
        put_le<uint32_t>(r_out, static_cast<uint32_t>(length));
        r_out.insert(r_out.end(), bytes.ptr(), bytes.ptr() + length);
        return;
    }
    default:
        // No payload follows the type byte, and the reader and skipper likewise consume nothing
        // more for such a type, so the values behind it stay in step.
        WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Unsupported type ") + String::num_int64(int64_t(type)) +
                   String(" in RPC argument - will deserialize as NIL"));
        return;
    }
}

Array KestroRpcSerializer::deserialize(const uint8_t *p_bytes, size_t p_count, const KestroObjectRegistry *p_registry, bool *r_malformed)
{
    Array out;
    // Cleared before the first return, so the caller finds a defined value on each path.
    if (r_malformed) {
        *r_malformed = false;
    }
    // A useful message has a count byte and at least one type byte. Null, shorter or zero-count
    // input gives an empty array and is not reported as malformed.
    if (!p_bytes || p_count < 2 || p_bytes[0] == 0) {
        return out;
    }
    const uint8_t announced = p_bytes[0];
    size_t position = 1;
    bool malformed = false;
    // The loop also ends with the input, so a cut message yields fewer arguments than announced:
    // the bytes 3, 0, 0 announce three values and give two NILs.
    for (uint8_t i = 0; i < announced && position < p_count; ++i) {
        out.push_back(_read_variant(p_bytes, position, p_count, p_registry, 0, malformed));
        if (malformed) {
            if (r_malformed) {
                *r_malformed = true;
            }
            // Values read before the bad type number are discarded too, so a caller gets either a
            // plausible list or an empty one.
            return Array();
        }
    }
    return out;
}

Variant KestroRpcSerializer::_read_variant(const uint8_t *p_bytes, size_t &r_position, size_t p_end, const KestroObjectRegistry *p_registry,
                                           int p_depth, bool &r_malformed)
{
    // Happens when a dictionary key uses up the input; its value then reads as NIL.
    if (r_position >= p_end) {
        return Variant();
    }
    const uint8_t type = p_bytes[r_position++];
    Reader in{p_bytes, r_position, p_end};
    switch (type) {
    case Variant::NIL:
        return Variant();
    case Variant::BOOL:
        return Variant(in.get<uint8_t>() != 0);
    case Variant::INT:
        return Variant(in.get<int64_t>());
    case Variant::FLOAT:
        return Variant(in.get<double>());
    case Variant::STRING: {
        // The length is read before what is left is measured.
        const size_t announced = in.get<uint16_t>();
        // A length past the end is clamped: 10 announced with 3 bytes left gives a 3-byte string
        // and ends the input.
        const size_t length = std::min<size_t>(announced, in.left());
        const char *text = reinterpret_cast<const char *>(p_bytes + r_position);
        r_position += length;
        return length == 0 ? Variant(String()) : Variant(String::utf8(text, static_cast<int64_t>(length)));
    }
    case Variant::VECTOR2: {
        // Each component is read in its own statement because C++ leaves the evaluation order of
        // function arguments open; with the reads inside the constructor call, x and y could be
        // swapped. The same holds for the types below.
        const float x = in.get<float>();
        const float y = in.get<float>();
        return Variant(Vector2(x, y));
    }
    case Variant::VECTOR2I: {
        const int32_t x = in.get<int32_t>();
        const int32_t y = in.get<int32_t>();
        return Variant(Vector2i(x, y));
    }
    case Variant::VECTOR3: {
        const float x = in.get<float>();
        const float y = in.get<float>();
        const float z = in.get<float>();
        return Variant(Vector3(x, y, z));
    }
    case Variant::VECTOR3I: {
        const int32_t x = in.get<int32_t>();
        const int32_t y = in.get<int32_t>();
        const int32_t z = in.get<int32_t>();
        return Variant(Vector3i(x, y, z));
    }
    case Variant::VECTOR4: {
        const float x = in.get<float>();
        const float y = in.get<float>();
        const float z = in.get<float>();
        const float w = in.get<float>();
        return Variant(Vector4(x, y, z, w));
    }
    case Variant::VECTOR4I: {
        const int32_t x = in.get<int32_t>();
        const int32_t y = in.get<int32_t>();
        const int32_t z = in.get<int32_t>();
        const int32_t w = in.get<int32_t>();
        return Variant(Vector4i(x, y, z, w));
    }
    case Variant::QUATERNION: {
        const float x = in.get<float>();
        const float y = in.get<float>();
        const float z = in.get<float>();
        const float w = in.get<float>();
        return Variant(Quaternion(x, y, z, w));
    }
    case Variant::COLOR: {
        const float r = in.get<float>();
        const float g = in.get<float>();
        const float b = in.get<float>();
        const float a = in.get<float>();
        return Variant(Color(r, g, b, a));
    }
    case Variant::OBJECT: {
        if (in.left() == 0 || in.get<uint8_t>() == 0) {
            return Variant();
        }
        // Unlike a vector, an id is all or nothing, since fields filled with 0 could name a
        // different object. Moving to the end stops the enclosing loops.
        if (in.left() < 16) {
            r_position = p_end;
            return Variant();
        }
        KestroCore::ObjectId id;
        id.origin = in.get<int32_t>();
        id.map = in.get<uint16_t>();
        // The filler has to be consumed for counter to start at the right offset.
        in.get<uint16_t>();
        id.counter = in.get<uint64_t>();
        // Checked only after the id has been consumed, so the following values stay in step
        // without a registry as well.
        if (!p_registry) {
            return Variant();
        }
        // An instance of 0, or one no longer in the object database, gives NIL.
        const uint64_t instance = p_registry->get_godot_id(id);
        Object *object = instance ? ObjectDB::get_instance(instance) : nullptr;
        return object ? Variant(object) : Variant();
    }
    case Variant::DICTIONARY: {
        const uint16_t count = in.get<uint16_t>();
        Dictionary dictionary;
        const int limit = _get_max_nesting_depth();
        // The limit comes from this peer's own project setting, so a sender with a higher one can
        // deliver contents at this depth.
        if (p_depth >= limit) {
            WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Dictionary nesting depth ") + String::num_int64(p_depth) +
                       String(" exceeds max ") + String::num_int64(limit) + String(", returning empty dictionary"));
            // Its contents are stepped over, never read as further values.
            for (uint32_t i = 0; i < count && !r_malformed && r_position < p_end; ++i) {
                _skip_value(p_bytes, r_position, p_end, p_depth + 1, r_malformed);
                _skip_value(p_bytes, r_position, p_end, p_depth + 1, r_malformed);
            }
            return dictionary;
        }
        for (uint32_t i = 0; i < count && r_position < p_end; ++i) {
            const Variant key = _read_variant(p_bytes, r_position, p_end, p_registry, p_depth + 1, r_malformed);
            const Variant value = _read_variant(p_bytes, r_position, p_end, p_registry, p_depth + 1, r_malformed);
            // Returning before the insertion carries the failure up through each enclosing
            // container to deserialize, which drops the list.
            if (r_malformed) {
                return Variant();
            }
            // A repeated key overwrites the earlier value, so the result can hold fewer entries
            // than the count.
            dictionary[key] = value;
        }
        return dictionary;
    }
    case Variant::ARRAY: {
        const uint16_t count = in.get<uint16_t>();
        Array array;
        const int limit = _get_max_nesting_depth();
        if (p_depth >= limit) {
            WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Array nesting depth ") + String::num_int64(p_depth) + String(" exceeds max ") +
                       String::num_int64(limit) + String(", returning empty array"));
            // Skipping keeps the cursor in step: for an array of two INTs it passes two values of
            // 9 bytes each and stops at whatever follows the array.
            for (uint32_t i = 0; i < count && !r_malformed && r_position < p_end; ++i) {
                _skip_value(p_bytes, r_position, p_end, p_depth + 1, r_malformed);
            }
            return array;
        }
        for (uint32_t i = 0; i < count && r_position < p_end; ++i) {
            array.push_back(_read_variant(p_bytes, r_position, p_end, p_registry, p_depth + 1, r_malformed));
            if (r_malformed) {
                return Variant();
            }
        }
        return array;
    }
    case Variant::PACKED_BYTE_ARRAY: {
        const size_t announced = in.get<uint32_t>();
        // Clamped before the buffer is sized, so the allocation never exceeds the input that is
        // left, whatever length was announced.
        const size_t length = std::min<size_t>(announced, in.left());
        PackedByteArray bytes;
        bytes.resize(static_cast<int64_t>(length));
        // An empty array may have no buffer, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (length > 0) {
            std::memcpy(bytes.ptrw(), p_bytes + r_position, length);
        }
        r_position += length;
        return bytes;
    }
    default:
        // Numbers from 39 up fail the whole message. A lower number without a case above reads as
        // NIL, and the arguments after it keep their places.
        if (type >= VARIANT_TYPE_COUNT) {
            r_malformed = true;
            return Variant();
        }
        WARN_PRINT(String("[Kestro Godot] KestroRpcSerializer: Unsupported type ") + String::num_int64(type) +
                   String(" in RPC deserialization, returning NIL"));
        return Variant();
    }
}

// Moves the cursor past one value without building it or asking the registry. At the end of the
// input it does nothing.
void KestroRpcSerializer::_skip_value(const uint8_t *p_bytes, size_t &r_position, size_t p_end, int p_depth, bool &r_malformed)
{
    if (r_position >= p_end) {
        return;
    }
    const uint8_t type = p_bytes[r_position++];
    Reader in{p_bytes, r_position, p_end};
    // A size of 0 means that the length is in the data, or that the type has no payload at all.
    if (const size_t size = fixed_size(type)) {
        in.skip(size);
        return;
    }
    switch (type) {
    case Variant::STRING: {
        const size_t length = in.get<uint16_t>();
        in.skip(length);
        return;
    }
    case Variant::PACKED_BYTE_ARRAY: {
        const size_t length = in.get<uint32_t>();
        in.skip(length);
        return;
    }
    case Variant::OBJECT:
        if (in.left() > 0 && in.get<uint8_t>() != 0) {
            // The 16 bytes are the id as write_object_id lays it out.
            in.skip(16);
        }
        return;
    case Variant::DICTIONARY:
    case Variant::ARRAY: {
        // Skipping recurses once for each level, so it needs a bound of its own. Reaching the
        // nesting limit only empties a container, but MAX_SKIPPED_NESTING levels beyond it the
        // message counts as malformed and all arguments are lost.
        if (p_depth >= _get_max_nesting_depth() + MAX_SKIPPED_NESTING) {
            r_malformed = true;
            return;
        }
        const uint32_t count = in.get<uint16_t>();
        // A dictionary's count is in pairs. The largest, 65535, makes 131070 values, which no
        // longer fits 16 bits.
        const uint32_t values = type == Variant::DICTIONARY ? count * 2 : count;
        for (uint32_t i = 0; i < values && !r_malformed && r_position < p_end; ++i) {
            _skip_value(p_bytes, r_position, p_end, p_depth + 1, r_malformed);
        }
        return;
    }
    default:
        // NIL and the unsupported types end here with nothing to skip, since they consist of the
        // type byte alone.
        if (type >= VARIANT_TYPE_COUNT) {
            r_malformed = true;
        }
        return;
    }
}
