// The engine's packed arrays: contiguous values with the kit's method names. Copies share storage
// and copy on write, as the engine's do.
// Included by godot_cpp/variant/variant.hpp once String and the vector types are known.
#pragma once

#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector4.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kestro_standin
{
// A packed array's values with one count beside them: sharing them (a copy, a Variant) is one
// increment, and a Variant keeps them by one pointer whatever the element type.
struct PackedBufferBase {
    std::atomic<uint32_t> refs{1};
    void (*destroy)(PackedBufferBase *p_buffer);
};
inline void acquire_packed(PackedBufferBase *p_buffer)
{
    if (p_buffer) {
        p_buffer->refs.fetch_add(1, std::memory_order_relaxed);
    }
}
inline void release_packed(PackedBufferBase *p_buffer)
{
    if (p_buffer && p_buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        p_buffer->destroy(p_buffer);
    }
}
template <typename T>
struct PackedBuffer : PackedBufferBase {
    std::vector<T> values;
    PackedBuffer() { destroy = [](PackedBufferBase *p_buffer) { delete static_cast<PackedBuffer *>(p_buffer); }; }
    explicit PackedBuffer(const std::vector<T> &p_values) : PackedBuffer() { values = p_values; }
};
// Makes the buffer when there is none, or copies it when another holder shares it.
template <typename T>
void make_own_packed(PackedBuffer<T> *&r_buffer)
{
    if (!r_buffer) {
        r_buffer = new PackedBuffer<T>;
        return;
    }
    auto *own = new PackedBuffer<T>(r_buffer->values);
    release_packed(r_buffer);
    r_buffer = own;
}
// The values a holder may change. The common case, a buffer held alone, is one test in line.
template <typename T>
inline std::vector<T> &own_packed(PackedBuffer<T> *&r_buffer)
{
    if (!r_buffer || r_buffer->refs.load(std::memory_order_acquire) > 1) [[unlikely]] {
        make_own_packed(r_buffer);
    }
    return r_buffer->values;
}
} // namespace kestro_standin

namespace godot
{
class Array;

// Reports an index out of range as the engine's bounds check does.
void _packed_array_index_error(const char *p_function, int64_t p_index, int64_t p_size);

// T: the element; A: the type the kit's methods take and give (int64_t for integers, double for floats).
template <typename T, typename A, typename Self>
class PackedArrayOf
{
public:
    using value_type = T;

    PackedArrayOf() = default;
    PackedArrayOf(std::initializer_list<T> p_init) : items(new Buffer) { items->values.assign(p_init); }
    PackedArrayOf(const PackedArrayOf &p_other) : items(p_other.items) { kestro_standin::acquire_packed(items); }
    PackedArrayOf(PackedArrayOf &&p_other) noexcept : items(p_other.items) { p_other.items = nullptr; }
    PackedArrayOf &operator=(const PackedArrayOf &p_other)
    {
        PackedArrayOf keep(p_other);
        std::swap(items, keep.items);
        return *this;
    }
    PackedArrayOf &operator=(PackedArrayOf &&p_other) noexcept
    {
        std::swap(items, p_other.items);
        return *this;
    }
    ~PackedArrayOf() { kestro_standin::release_packed(items); }

    int64_t size() const { return static_cast<int64_t>(read().size()); }
    bool is_empty() const { return read().empty(); }
    // 0 (OK) on success, as the engine's Error.
    int64_t resize(int64_t p_new_size)
    {
        if (p_new_size < 0) {
            return 31; // ERR_INVALID_PARAMETER
        }
        if (static_cast<size_t>(p_new_size) != read().size()) {
            write().resize(static_cast<size_t>(p_new_size));
        }
        return 0;
    }
    void clear()
    {
        kestro_standin::release_packed(items);
        items = nullptr;
    }
    A get(int64_t p_index) const
    {
        if (p_index < 0 || p_index >= size()) {
            _packed_array_index_error("get", p_index, size());
            return A(T());
        }
        return A(read()[static_cast<size_t>(p_index)]);
    }
    void set(int64_t p_index, const A &p_value)
    {
        if (p_index < 0 || p_index >= size()) {
            _packed_array_index_error("set", p_index, size());
            return;
        }
        write()[static_cast<size_t>(p_index)] = static_cast<T>(p_value);
    }
    // false on success, as the engine answers.
    bool push_back(const A &p_value)
    {
        write().push_back(static_cast<T>(p_value));
        return false;
    }
    bool append(const A &p_value) { return push_back(p_value); }
    void append_array(const Self &p_other)
    {
        if (p_other.is_empty()) {
            return;
        }
        const PackedArrayOf keep(p_other); // the other may be this array
        std::vector<T> &values = write();
        values.insert(values.end(), keep.read().begin(), keep.read().end());
    }
    void remove_at(int64_t p_index)
    {
        if (p_index < 0 || p_index >= size()) {
            _packed_array_index_error("remove_at", p_index, size());
            return;
        }
        std::vector<T> &values = write();
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(p_index));
    }
    int64_t insert(int64_t p_at_index, const A &p_value)
    {
        if (p_at_index < 0 || p_at_index > size()) {
            _packed_array_index_error("insert", p_at_index, size() + 1);
            return 31;
        }
        std::vector<T> &values = write();
        values.insert(values.begin() + static_cast<std::ptrdiff_t>(p_at_index), static_cast<T>(p_value));
        return 0;
    }
    void fill(const A &p_value)
    {
        if (!is_empty()) {
            write().assign(read().size(), static_cast<T>(p_value));
        }
    }
    bool has(const A &p_value) const { return find(p_value) >= 0; }
    int64_t find(const A &p_value, int64_t p_from = 0) const
    {
        if (p_from < 0) {
            p_from += size();
        }
        const std::vector<T> &values = read();
        for (int64_t i = p_from < 0 ? 0 : p_from; i < size(); ++i) {
            if (values[static_cast<size_t>(i)] == static_cast<T>(p_value)) {
                return i;
            }
        }
        return -1;
    }
    int64_t count(const A &p_value) const
    {
        int64_t n = 0;
        for (const T &item : read()) {
            n += item == static_cast<T>(p_value) ? 1 : 0;
        }
        return n;
    }
    void reverse()
    {
        if (!is_empty()) {
            std::vector<T> &values = write();
            values.assign(values.rbegin(), values.rend());
        }
    }
    Self slice(int64_t p_begin, int64_t p_end = 2147483647) const
    {
        const int64_t n = size();
        const auto clampi = [n](int64_t v) { return v < 0 ? (v + n < 0 ? 0 : v + n) : (v > n ? n : v); };
        Self out;
        for (int64_t i = clampi(p_begin); i < clampi(p_end); ++i) {
            out.write().push_back(read()[static_cast<size_t>(i)]);
        }
        return out;
    }
    Self duplicate() const { return static_cast<const Self &>(*this); }

    const T *ptr() const { return read().data(); }
    T *ptrw() { return is_empty() ? nullptr : write().data(); }
    const T &operator[](int64_t p_index) const
    {
        if (p_index < 0 || p_index >= size()) {
            _packed_array_index_error("operator[]", p_index, size());
            static const T fallback{};
            return fallback;
        }
        return read()[static_cast<size_t>(p_index)];
    }
    T &operator[](int64_t p_index)
    {
        if (p_index < 0 || p_index >= size()) {
            _packed_array_index_error("operator[]", p_index, size());
            static T fallback{};
            fallback = T{};
            return fallback;
        }
        return write()[static_cast<size_t>(p_index)];
    }
    T *begin() { return ptrw(); }
    T *end() { return ptrw() + size(); }
    const T *begin() const { return read().data(); }
    const T *end() const { return read().data() + read().size(); }

    bool operator==(const PackedArrayOf &p_other) const { return items == p_other.items || read() == p_other.read(); }
    bool operator!=(const PackedArrayOf &p_other) const { return !(*this == p_other); }

    // The shared buffer itself (none when empty): a Variant carries it as it is, so wrapping an
    // array allocates nothing.
    kestro_standin::PackedBufferBase *_standin_buffer() const { return items; }
    // An array sharing a buffer of this element type.
    static Self _standin_sharing(kestro_standin::PackedBufferBase *p_buffer)
    {
        Self array;
        array.items = static_cast<Buffer *>(p_buffer);
        kestro_standin::acquire_packed(p_buffer);
        return array;
    }

private:
    // Copies share one buffer, copied before a write, as in the engine: passing an array by value
    // or through a Variant copies no elements. Empty arrays hold no buffer.
    using Buffer = kestro_standin::PackedBuffer<T>;
    const std::vector<T> &read() const { return items ? items->values : empty_items; }
    std::vector<T> &write() { return kestro_standin::own_packed(items); }

    Buffer *items = nullptr;
    // A member, not a local static: reading it costs no check of its initialization.
    static inline const std::vector<T> empty_items{};
};

#define KESTRO_STANDIN_PACKED_ARRAY(m_name, m_type, m_arg)                        \
    class m_name : public PackedArrayOf<m_type, m_arg, m_name>                    \
    {                                                                             \
    public:                                                                       \
        m_name() = default;                                                       \
        m_name(std::initializer_list<m_type> p_init) : PackedArrayOf(p_init) {}   \
        m_name(const Array &p_from);                                              \
    };

KESTRO_STANDIN_PACKED_ARRAY(PackedByteArray, uint8_t, int64_t)
KESTRO_STANDIN_PACKED_ARRAY(PackedInt32Array, int32_t, int64_t)
KESTRO_STANDIN_PACKED_ARRAY(PackedInt64Array, int64_t, int64_t)
KESTRO_STANDIN_PACKED_ARRAY(PackedFloat32Array, float, double)
KESTRO_STANDIN_PACKED_ARRAY(PackedFloat64Array, double, double)
KESTRO_STANDIN_PACKED_ARRAY(PackedStringArray, String, String)
KESTRO_STANDIN_PACKED_ARRAY(PackedVector2Array, Vector2, Vector2)
KESTRO_STANDIN_PACKED_ARRAY(PackedVector3Array, Vector3, Vector3)
KESTRO_STANDIN_PACKED_ARRAY(PackedColorArray, Color, Color)
KESTRO_STANDIN_PACKED_ARRAY(PackedVector4Array, Vector4, Vector4)

#undef KESTRO_STANDIN_PACKED_ARRAY
} // namespace godot
