// Builtin value types of the stand-in engine: strings, names, arrays, dictionaries, callables and the
// Variant that carries any of them. Numbering of Variant::Type is the engine's own (it reaches the wire).
#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/rect2.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector2i.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector3i.hpp>
#include <godot_cpp/variant/vector4.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/rect2i.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector4i.hpp>
#include <godot_cpp/variant/rid.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace godot
{
class Object;
class Variant;
class Array;
class Dictionary;
class PackedStringArray;

class CharString
{
public:
    CharString() = default;
    explicit CharString(std::string p_data) : data(std::move(p_data)) {}
    const char *get_data() const { return data.c_str(); }
    const char *ptr() const { return data.c_str(); }
    int64_t length() const { return static_cast<int64_t>(data.size()); }
    int64_t size() const { return static_cast<int64_t>(data.size()) + 1; }

private:
    std::string data;
};

// Copies share one reference-counted buffer, copied before a write, as in the engine: passing a
// String by value or through a Variant costs no allocation.
class String
{
public:
    String() = default;
    // Narrow literals are Latin-1, as in the engine: UTF-8 text goes through String::utf8.
    String(const char *p_latin1);
    String(const char32_t *p_utf32);
    String(const wchar_t *p_wide);
    String(const class StringName &p_name);
    explicit String(std::u32string_view p_data);
    explicit String(const std::u32string &p_data) : String(std::u32string_view(p_data)) {}
    String(const String &p_other) : buffer(p_other.buffer) { acquire(); }
    String(String &&p_other) noexcept : buffer(p_other.buffer) { p_other.buffer = nullptr; }
    String &operator=(const String &p_other)
    {
        if (buffer != p_other.buffer) {
            String keep(p_other);
            std::swap(buffer, keep.buffer);
        }
        return *this;
    }
    String &operator=(String &&p_other) noexcept
    {
        std::swap(buffer, p_other.buffer);
        return *this;
    }
    ~String() { release(); }

    static String utf8(const char *p_utf8, int64_t p_len = -1);
    CharString utf8() const;
    CharString ascii() const;
    static String num(double p_num, int p_decimals = -1);
    static String num_int64(int64_t p_num, int p_base = 10, bool p_capitalize_hex = false);
    static String num_uint64(uint64_t p_num, int p_base = 10, bool p_capitalize_hex = false);

    int64_t length() const { return buffer ? static_cast<int64_t>(buffer->size) : 0; }
    bool is_empty() const { return length() == 0; }
    bool begins_with(const String &p_prefix) const;
    bool ends_with(const String &p_suffix) const;
    int64_t find(const String &p_what, int64_t p_from = 0) const;
    String substr(int64_t p_from, int64_t p_len = -1) const;
    String replace(const String &p_what, const String &p_with) const;
    PackedStringArray split(const String &p_delimiter, bool p_allow_empty = true, int64_t p_maxsplit = 0) const;
    // (No default delimiter in the declaration above: the buffer's initializer is not yet seen there.)
    PackedStringArray split() const;
    // Glob match over the whole text: * any run, ? one character.
    bool match(const String &p_expression) const;
    int64_t to_int() const;
    String to_lower() const;
    bool contains(const String &p_what) const { return find(p_what) >= 0; }
    // Each %s takes the next element of an Array (or the value itself); %% is a percent sign.
    String operator%(const Variant &p_values) const;
    double to_float() const;
    uint32_t hash() const;
    const char32_t *ptr() const { return buffer ? buffer->text() : U""; }
    char32_t operator[](int64_t p_index) const { return ptr()[p_index]; }

    String operator+(const String &p_other) const;
    String &operator+=(const String &p_other);
    bool operator==(const String &p_other) const
    {
        if (buffer == p_other.buffer) {
            return true;
        }
        // Equality only, so the code points compare as bytes (names are compared on every emission).
        const std::u32string_view mine = view();
        const std::u32string_view other = p_other.view();
        if (mine.size() != other.size()) {
            return false;
        }
        // Names are short: a loop beats a call to memcmp.
        for (size_t i = 0; i < mine.size(); ++i) {
            if (mine[i] != other[i]) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(const String &p_other) const { return !(*this == p_other); }
    bool operator<(const String &p_other) const { return view() < p_other.view(); }
    bool operator==(const char *p_other) const { return *this == String(p_other); }
    bool operator!=(const char *p_other) const { return !(*this == String(p_other)); }

    std::u32string_view view() const { return buffer ? std::u32string_view(buffer->text(), buffer->size) : std::u32string_view(); }
    std::u32string u32() const { return std::u32string(view()); }

private:
    // The code points follow the header in the same allocation, then a terminator.
    struct Buffer {
        std::atomic<uint32_t> refs;
        size_t size;
        size_t capacity;
        char32_t *text() { return reinterpret_cast<char32_t *>(this + 1); }
        const char32_t *text() const { return reinterpret_cast<const char32_t *>(this + 1); }
    };
    // A buffer of its own with room for p_capacity code points (and the terminator), p_size in use.
    static Buffer *allocate(size_t p_capacity);
    char32_t *reserve_own(size_t p_capacity);
    void set_length(size_t p_size);
    void acquire()
    {
        if (buffer) {
            buffer->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release()
    {
        if (buffer && buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            free_buffer(buffer);
        }
        buffer = nullptr;
    }
    static void free_buffer(Buffer *p_buffer);

    Buffer *buffer = nullptr;
};

String operator+(const char *p_left, const String &p_right);

// Names are interned, as in the engine: one shared, reference-counted entry per distinct text, so
// equality is a pointer compare, a copy is a reference count and a name made from text already named
// allocates nothing. The entry carries the text's hash, computed once. An entry leaves the table with
// its last name, except a static one (kept while the process runs, reachable from the table).
class StringName
{
public:
    StringName() = default;
    StringName(const char *p_name, bool p_static = false);
    StringName(const String &p_name);
    StringName(const StringName &p_other) : entry(p_other.entry) { acquire(); }
    StringName(StringName &&p_other) noexcept : entry(p_other.entry) { p_other.entry = nullptr; }
    StringName &operator=(const StringName &p_other)
    {
        if (entry != p_other.entry) {
            StringName keep(p_other);
            std::swap(entry, keep.entry);
        }
        return *this;
    }
    StringName &operator=(StringName &&p_other) noexcept
    {
        std::swap(entry, p_other.entry);
        return *this;
    }
    ~StringName() { release(); }

    bool operator==(const StringName &p_other) const { return entry == p_other.entry; }
    bool operator!=(const StringName &p_other) const { return entry != p_other.entry; }
    // Ordered by text, so sorted names read the same from run to run.
    bool operator<(const StringName &p_other) const { return entry != p_other.entry && str() < p_other.str(); }
    bool is_empty() const { return entry == nullptr; }
    uint32_t hash() const { return entry ? entry->hash : empty_hash; }
    const String &str() const { return entry ? entry->text : empty_text; }

private:
    struct Entry {
        std::atomic<uint32_t> refs;
        uint32_t hash;
        String text;
        Entry *next; // in the table's bucket
        bool is_static;
    };
    // The hash of the empty text, which is held by no entry.
    static constexpr uint32_t empty_hash = 5381;
    static inline const String empty_text{};

    void acquire()
    {
        if (entry) {
            entry->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release()
    {
        if (!entry) {
            return;
        }
        // Only the last reference needs the table; dropping one of several is a count.
        uint32_t refs = entry->refs.load(std::memory_order_relaxed);
        while (refs > 1) {
            if (entry->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_release, std::memory_order_relaxed)) {
                entry = nullptr;
                return;
            }
        }
        release_last(entry);
        entry = nullptr;
    }
    static void release_last(Entry *p_entry);

    struct Table;
    static Table table;

    Entry *entry = nullptr;
};

inline String::String(const StringName &p_name) : String(p_name.str()) {}

// Node names separated by "/", then property subnames after ":" ("Arm:transform:origin",
// ":position", "../Body", "/root/Level").
class NodePath
{
public:
    NodePath() = default;
    NodePath(const char *p_path) : NodePath(String(p_path)) {}
    NodePath(const String &p_path);
    bool is_empty() const { return !parts || parts->count == 0; }
    bool is_absolute() const { return parts && parts->absolute; }
    int64_t get_name_count() const { return parts ? parts->name_count : 0; }
    StringName get_name(int64_t p_index) const;
    int64_t get_subname_count() const { return parts ? parts->count - parts->name_count : 0; }
    StringName get_subname(int64_t p_index) const;
    StringName get_concatenated_names() const;
    StringName get_concatenated_subnames() const;
    bool operator==(const NodePath &p_other) const;
    bool operator!=(const NodePath &p_other) const { return !(*this == p_other); }
    operator String() const;
    // The text's hash, computed once: a path is never changed after it is made. One atomic word
    // (the hash with a "computed" bit above it), since a shared path may be hashed on two threads.
    uint32_t hash() const
    {
        if (!parts) {
            return String().hash();
        }
        uint64_t kept = parts->kept_hash.load(std::memory_order_relaxed);
        if (kept == 0) {
            kept = HASH_KEPT | String(*this).hash();
            parts->kept_hash.store(kept, std::memory_order_relaxed);
        }
        return static_cast<uint32_t>(kept);
    }

private:
    static constexpr uint64_t HASH_KEPT = uint64_t(1) << 32;
    String join(uint32_t p_from, uint32_t p_to, const char *p_separator) const;
    // The parsed parts, shared by copies as the engine's reference-counted paths are: a copy
    // allocates nothing. Names first, then subnames; short paths fit in one allocation. Never
    // changed once made.
    struct Parts {
        static constexpr uint32_t INLINE = 4;
        StringName first[INLINE];
        std::vector<StringName> rest;
        uint32_t count = 0;
        uint32_t name_count = 0;
        bool absolute = false;
        mutable std::atomic<uint64_t> kept_hash{0};
        const StringName &at(uint32_t p_index) const { return p_index < INLINE ? first[p_index] : rest[p_index - INLINE]; }
        void push(StringName &&p_part);
    };
    std::shared_ptr<const Parts> parts;
};

// Arrays and dictionaries share their contents between copies, as in the engine.
class Array
{
public:
    Array();
    int64_t size() const;
    bool is_empty() const { return size() == 0; }
    void push_back(const Variant &p_value);
    void append(const Variant &p_value) { push_back(p_value); }
    void resize(int64_t p_size);
    void clear();
    Variant &operator[](int64_t p_index);
    const Variant &operator[](int64_t p_index) const;
    bool operator==(const Array &p_other) const;
    Array duplicate(bool p_deep = false) const;
    bool same_as(const Array &p_other) const { return items == p_other.items; }

private:
    std::shared_ptr<std::vector<Variant>> items;
};

template <typename T>
class TypedArray : public Array
{
public:
    TypedArray() = default;
    TypedArray(const Array &p_array) : Array(p_array) {}
};

class Dictionary
{
public:
    Dictionary();
    int64_t size() const;
    bool is_empty() const { return size() == 0; }
    bool has(const Variant &p_key) const;
    Variant get(const Variant &p_key, const Variant &p_default) const;
    bool erase(const Variant &p_key);
    void clear();
    Array keys() const;
    Array values() const;
    // Writing a key keeps the place where it was first inserted.
    Variant &operator[](const Variant &p_key);
    const Variant &operator[](const Variant &p_key) const;
    bool operator==(const Dictionary &p_other) const;
    Dictionary duplicate(bool p_deep = false) const;

private:
    struct Data;
    std::shared_ptr<Data> data;
};

} // namespace godot

#include <kestro_standin/packed_arrays.hpp>

namespace godot
{
// A callable with a body of its own (callable_mp and lambdas of the extension).
class CallableCustom
{
public:
    virtual ~CallableCustom() = default;
    virtual void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
                      GDExtensionCallError &r_call_error) const = 0;
    virtual ObjectIDValue get_object() const { return 0; }
    virtual String get_as_text() const { return "<custom>"; }
    virtual bool is_valid() const;
    virtual bool equals(const CallableCustom &p_other) const { return this == &p_other; }
};

class Callable
{
public:
    Callable() = default;
    Callable(Object *p_object, const StringName &p_method);
    explicit Callable(CallableCustom *p_custom) : custom(p_custom) {}

    bool is_null() const { return !custom && object_id == 0; }
    bool is_custom() const { return custom != nullptr; }
    bool is_standard() const { return !custom; }
    bool is_valid() const;
    Object *get_object() const;
    uint64_t get_object_id() const;
    StringName get_method() const { return method; }

    Variant callv(const Array &p_arguments) const;
    Variant call_ptr(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const;
    // Stand-in: a signal's call, which skips a callable that is not valid (false) and drops the result.
    inline bool _standin_call_if_valid(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const;
    template <typename... Args>
    Variant call(const Args &...p_args) const;
    template <typename... Args>
    void call_deferred(const Args &...p_args) const;
    void call_deferredv(const Array &p_arguments) const;
    // A callable that appends these arguments to the ones it is called with.
    Callable bindv(const Array &p_arguments) const;
    template <typename... Args>
    Callable bind(const Args &...p_args) const;

    bool operator==(const Callable &p_other) const;
    bool operator!=(const Callable &p_other) const { return !(*this == p_other); }

private:
    bool call_object_if_valid(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const;

    ObjectIDValue object_id = 0;
    StringName method;
    std::shared_ptr<CallableCustom> custom;
};

class Variant
{
public:
    enum Type {
        NIL,
        BOOL,
        INT,
        FLOAT,
        STRING,
        VECTOR2,
        VECTOR2I,
        RECT2,
        RECT2I,
        VECTOR3,
        VECTOR3I,
        TRANSFORM2D,
        VECTOR4,
        VECTOR4I,
        PLANE,
        QUATERNION,
        AABB,
        BASIS,
        TRANSFORM3D,
        PROJECTION,
        COLOR,
        STRING_NAME,
        NODE_PATH,
        RID,
        OBJECT,
        CALLABLE,
        SIGNAL,
        DICTIONARY,
        ARRAY,
        PACKED_BYTE_ARRAY,
        PACKED_INT32_ARRAY,
        PACKED_INT64_ARRAY,
        PACKED_FLOAT32_ARRAY,
        PACKED_FLOAT64_ARRAY,
        PACKED_STRING_ARRAY,
        PACKED_VECTOR2_ARRAY,
        PACKED_VECTOR3_ARRAY,
        PACKED_COLOR_ARRAY,
        PACKED_VECTOR4_ARRAY,
        VARIANT_MAX
    };

    // Nil's value is zero bytes, so copying it reads nothing unwritten.
    Variant() : scalar{} {}
    Variant(std::nullptr_t) : scalar{} {}
    Variant(bool p_value) : type(BOOL) { scalar.b = p_value; }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Variant(T p_value) : type(INT)
    {
        scalar.i = static_cast<int64_t>(p_value);
    }
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    Variant(T p_value) : type(INT)
    {
        scalar.i = static_cast<int64_t>(p_value);
    }
    Variant(double p_value) : type(FLOAT) { scalar.f = p_value; }
    Variant(float p_value) : type(FLOAT) { scalar.f = p_value; }
    Variant(const char *p_value) : Variant(String(p_value)) {}
    Variant(const char32_t *p_value) : Variant(String(p_value)) {}
    Variant(const String &p_value);
    Variant(String &&p_value); // a temporary text is moved in, not copied
    Variant(const StringName &p_value);
    Variant(const NodePath &p_value);
    Variant(const Object *p_object);
    Variant(const Callable &p_value);
    Variant(const Dictionary &p_value);
    Variant(const Array &p_value);
    Variant(const Rect2i &p_value);
    Variant(const Vector4i &p_value);
    Variant(const Plane &p_value);
    Variant(const ::godot::AABB &p_value);
    Variant(const Basis &p_value);
    Variant(const Transform2D &p_value);
    Variant(const Transform3D &p_value);
    Variant(const Vector2 &p_value);
    Variant(const Vector2i &p_value);
    Variant(const Rect2 &p_value);
    Variant(const Vector3 &p_value);
    Variant(const Vector3i &p_value);
    Variant(const Vector4 &p_value);
    Variant(const Quaternion &p_value);
    Variant(const Color &p_value);
    Variant(const ::godot::RID &p_value);
    // Packed arrays already share their buffer between copies, as in the engine: the Variant takes a
    // part in it, so wrapping one allocates nothing (inline: script arguments are made this way).
    Variant(const PackedByteArray &p_value) : type(PACKED_BYTE_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedInt32Array &p_value) : type(PACKED_INT32_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedInt64Array &p_value) : type(PACKED_INT64_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedFloat32Array &p_value) : type(PACKED_FLOAT32_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedFloat64Array &p_value) : type(PACKED_FLOAT64_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedStringArray &p_value) : type(PACKED_STRING_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedVector2Array &p_value) : type(PACKED_VECTOR2_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedVector3Array &p_value) : type(PACKED_VECTOR3_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedColorArray &p_value) : type(PACKED_COLOR_ARRAY) { set_packed(p_value._standin_buffer()); }
    Variant(const PackedVector4Array &p_value) : type(PACKED_VECTOR4_ARRAY) { set_packed(p_value._standin_buffer()); }
    // Copies of values that own nothing are their 24 bytes; only shared contents need a call.
    Variant(const Variant &p_other) : type(p_other.type), scalar(p_other.scalar)
    {
        if (p_other.owns == OWNS_PACKED) {
            kestro_standin::acquire_packed(scalar.packed);
            owns = OWNS_PACKED;
        } else if (p_other.owns) {
            copy_from(p_other);
        }
    }
    // A move takes the value over as it stands, as the engine's does: the other is left Nil.
    Variant(Variant &&p_other) noexcept : type(p_other.type), owns(p_other.owns), scalar(p_other.scalar)
    {
        p_other.type = NIL;
        p_other.owns = OWNS_NOTHING;
    }
    Variant &operator=(const Variant &p_other)
    {
        if (!owns && !p_other.owns) {
            type = p_other.type;
            scalar = p_other.scalar;
            return *this;
        }
        return assign_shared(p_other);
    }
    Variant &operator=(Variant &&p_other) noexcept
    {
        // Taken before this value is released: the other may live inside it (an Array's element).
        const Type taken_type = p_other.type;
        const Owns taken_owns = p_other.owns;
        const Storage taken = p_other.scalar;
        p_other.type = NIL;
        p_other.owns = OWNS_NOTHING;
        if (owns) {
            release_owned();
        }
        type = taken_type;
        owns = taken_owns;
        scalar = taken;
        return *this;
    }
    ~Variant()
    {
        if (owns) {
            release_owned();
        }
    }

    Type get_type() const { return type; }
    static String get_type_name(Type p_type);
    bool booleanize() const;
    String stringify() const;
    uint32_t hash() const;

    operator bool() const { return booleanize(); }
    operator int64_t() const;
    operator int32_t() const { return static_cast<int32_t>(operator int64_t()); }
    operator uint64_t() const { return static_cast<uint64_t>(operator int64_t()); }
    operator uint32_t() const { return static_cast<uint32_t>(operator int64_t()); }
    operator double() const { return type == FLOAT ? scalar.f : convert_to_double(); }
    operator float() const { return static_cast<float>(operator double()); }
    operator String() const;
    operator StringName() const;
    operator NodePath() const;
    operator Object *() const;
    operator Callable() const;
    operator Dictionary() const;
    // A packed array converts to an Array of its elements, as in the engine.
    operator Array() const;
    // Vector2 and Vector2i, Vector3 and Vector3i convert into each other; other types give the zero value.
    operator Rect2i() const;
    operator Vector4i() const;
    operator Plane() const;
    operator ::godot::AABB() const;
    operator Basis() const;
    operator Transform2D() const;
    operator Transform3D() const;
    operator Vector2() const;
    operator Vector2i() const;
    operator Rect2() const;
    operator Vector3() const;
    operator Vector3i() const;
    operator Vector4() const;
    operator Quaternion() const;
    operator Color() const;
    operator ::godot::RID() const;
    // A packed array of the same type is returned as it is; an Array is converted element by element.
    operator PackedByteArray() const
    {
        // Handlers of byte signals read them this way: the array itself needs no call.
        if (type == PACKED_BYTE_ARRAY) {
            return PackedByteArray::_standin_sharing(scalar.packed);
        }
        return bytes_from_other();
    }
    operator PackedInt32Array() const;
    operator PackedInt64Array() const;
    operator PackedFloat32Array() const;
    operator PackedFloat64Array() const;
    operator PackedStringArray() const;
    operator PackedVector2Array() const;
    operator PackedVector3Array() const;
    operator PackedColorArray() const;
    operator PackedVector4Array() const;

    bool operator==(const Variant &p_other) const;
    bool operator!=(const Variant &p_other) const { return !(*this == p_other); }

private:
    // Gives up what the value owns; the Variant is Nil after.
    void release();
    // A packed array's buffer, the commonest signal argument that owns something, is dropped in
    // place; the other kinds take the call.
    void release_owned()
    {
        if (owns != OWNS_PACKED) {
            release();
            return;
        }
        owns = OWNS_NOTHING;
        type = NIL;
        kestro_standin::release_packed(scalar.packed);
    }
    template <typename P>
    P packed_value() const
    {
        return P::_standin_sharing(scalar.packed);
    }
    // Takes a part in what the other owns (its bytes are already copied).
    void copy_from(const Variant &p_other);
    Variant &assign_shared(const Variant &p_other);
    double convert_to_double() const;
    PackedByteArray bytes_from_other() const;
    // The transform types (rect2i, vector4i, plane, aabb, basis, transforms; variant_transforms.cpp).
    bool transform_booleanize() const;
    String transform_stringify() const;
    uint32_t transform_hash() const;
    bool transform_equal(const Variant &p_other) const;

    template <typename T>
    T inline_value() const
    {
        T value;
        std::memcpy(&value, scalar.inline_bytes, sizeof(T));
        return value;
    }

    // The shared contents of the types that are not inline (a packed array's own buffer) and the
    // text of a STRING (a shared buffer) sit in the 16 bytes, as the engine keeps its larger values.
    std::shared_ptr<void> &box() { return *std::launder(reinterpret_cast<std::shared_ptr<void> *>(scalar.inline_bytes)); }
    const std::shared_ptr<void> &box() const
    {
        return *std::launder(reinterpret_cast<const std::shared_ptr<void> *>(scalar.inline_bytes));
    }
    String &text() { return *std::launder(reinterpret_cast<String *>(scalar.inline_bytes)); }
    const String &text() const { return *std::launder(reinterpret_cast<const String *>(scalar.inline_bytes)); }
    // Only in a constructor: the value holds nothing yet.
    void set_box(std::shared_ptr<void> p_box)
    {
        new (scalar.inline_bytes) std::shared_ptr<void>(std::move(p_box));
        owns = OWNS_MORE;
    }
    // An empty array has no buffer, so its Variant owns nothing.
    void set_packed(kestro_standin::PackedBufferBase *p_buffer)
    {
        scalar.packed = p_buffer;
        if (p_buffer) {
            kestro_standin::acquire_packed(p_buffer);
            owns = OWNS_PACKED;
        }
    }

    // The engine's size: the type, then one 16-byte value. Numbers, flags, an object's id (and a
    // held RefCounted's address), Vector2/2i/3/3i/4/4i, Rect2/2i, Plane, Quaternion, Color and RID
    // sit in inline_bytes; packed arrays keep their buffer's address, STRING its text, the other
    // types a shared pointer.
    Type type = NIL;
    // What the value owns, which copies take a part in and the last one releases: a packed array's
    // buffer, or more (a shared box, a text, one reference of a RefCounted). Values that own nothing
    // are copied and dropped as bytes.
    enum Owns : uint8_t { OWNS_NOTHING, OWNS_PACKED, OWNS_MORE };
    Owns owns = OWNS_NOTHING;
    using InlineBytes = unsigned char[16];
    union Storage {
        bool b;
        int64_t i;
        double f;
        ObjectIDValue object_id;
        kestro_standin::PackedBufferBase *packed;
        alignas(8) InlineBytes inline_bytes;
    } scalar;
};

// Inline: scripts' member lookups and codec loops ask it constantly (Variant is complete only here).
inline int64_t Array::size() const { return static_cast<int64_t>(items->size()); }

struct VariantHasher {
    size_t operator()(const Variant &p_value) const { return p_value.hash(); }
};

struct StringNameHasher {
    size_t operator()(const StringName &p_name) const { return p_name.hash(); }
};

inline bool Callable::_standin_call_if_valid(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const
{
    if (!custom) {
        return call_object_if_valid(p_arguments, p_argcount, r_error);
    }
    if (!custom->is_valid()) {
        return false;
    }
    Variant result;
    custom->call(p_arguments, p_argcount, result, r_error);
    return true;
}

template <typename... Args>
Variant Callable::call(const Args &...p_args) const
{
    Array arguments;
    (arguments.push_back(Variant(p_args)), ...);
    return callv(arguments);
}

template <typename... Args>
Callable Callable::bind(const Args &...p_args) const
{
    Array arguments;
    (arguments.push_back(Variant(p_args)), ...);
    return bindv(arguments);
}

template <typename... Args>
void Callable::call_deferred(const Args &...p_args) const
{
    Array arguments;
    (arguments.push_back(Variant(p_args)), ...);
    call_deferredv(arguments);
}

// vformat with the engine's %s, %d, %f and %% directives.
String vformat_array(const String &p_format, const Array &p_arguments);
template <typename... Args>
String vformat(const String &p_format, const Args &...p_args)
{
    Array arguments;
    (arguments.push_back(Variant(p_args)), ...);
    return vformat_array(p_format, arguments);
}
} // namespace godot

template <>
struct std::hash<godot::StringName> {
    size_t operator()(const godot::StringName &p_name) const { return p_name.hash(); }
};
template <>
struct std::hash<godot::NodePath> {
    size_t operator()(const godot::NodePath &p_path) const { return p_path.hash(); }
};
template <>
struct std::hash<godot::String> {
    size_t operator()(const godot::String &p_text) const { return p_text.hash(); }
};
