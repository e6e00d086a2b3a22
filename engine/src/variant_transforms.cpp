// The Variant forms of Rect2i, Vector4i, Plane, AABB, Basis, Transform2D and Transform3D.
#include <godot_cpp/variant/variant.hpp>

#include <cstring>

namespace godot
{
namespace
{
// Does no type check: the cast is valid only if the box was made for T, so the conversion
// operators test the type tag first. The reference lives no longer than the box.
template <typename T>
const T &unboxed(const std::shared_ptr<void> &p_box)
{
    return *static_cast<const T *>(p_box.get());
}

// Folds the bytes in one at a time, so their order matters. Unsigned arithmetic wraps modulo 2^32,
// and a size of zero returns the starting value unchanged.
uint32_t bytes_of(const void *p_data, size_t p_size)
{
    uint32_t h = 2166136261u;
    const auto *bytes = static_cast<const unsigned char *>(p_data);
    for (size_t i = 0; i < p_size; ++i) {
        h = (h ^ bytes[i]) * 16777619u;
    }
    return h;
}
} // namespace

// The larger ones live on the heap, as in the engine; Rect2i, Vector4i and Plane fit in the Variant.
#define KESTRO_TRANSFORM_VARIANT(m_class, m_type)                                                       \
    Variant::Variant(const m_class &p_value) : type(m_type) { set_box(std::make_shared<m_class>(p_value)); } \
    Variant::operator m_class() const { return type == m_type ? unboxed<m_class>(box()) : m_class(); }
// Defines only the conversion, no constructor. A tag that does not match yields a
// default-constructed value instead of reading the storage.
#define KESTRO_INLINE_TRANSFORM(m_class, m_type) \
    Variant::operator m_class() const { return type == m_type ? inline_value<m_class>() : m_class(); }
KESTRO_INLINE_TRANSFORM(Rect2i, RECT2I)
KESTRO_INLINE_TRANSFORM(Vector4i, VECTOR4I)
KESTRO_INLINE_TRANSFORM(Plane, PLANE)
#undef KESTRO_INLINE_TRANSFORM
KESTRO_TRANSFORM_VARIANT(::godot::AABB, AABB)
KESTRO_TRANSFORM_VARIANT(Basis, BASIS)
KESTRO_TRANSFORM_VARIANT(Transform2D, TRANSFORM2D)
KESTRO_TRANSFORM_VARIANT(Transform3D, TRANSFORM3D)
#undef KESTRO_TRANSFORM_VARIANT

#define KESTRO_EACH_TRANSFORM(m_apply)  \
    m_apply(Rect2i, RECT2I)             \
    m_apply(Vector4i, VECTOR4I)         \
    m_apply(Plane, PLANE)               \
    m_apply(::godot::AABB, AABB)               \
    m_apply(Basis, BASIS)               \
    m_apply(Transform2D, TRANSFORM2D)   \
    m_apply(Transform3D, TRANSFORM3D)

bool Variant::transform_booleanize() const
{
    switch (type) {
// True means different from the default value, not from all zeros: a default Basis is the
// identity, so an identity Basis gives false.
#define KESTRO_CASE(m_class, m_type) \
    case m_type:                     \
        return this->operator m_class() != m_class();
        // AABB is written ::godot::AABB because plain AABB names the enumerator inside Variant's
        // members.
        KESTRO_EACH_TRANSFORM(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        return false;
    }
}

String Variant::transform_stringify() const
{
    switch (type) {
#define KESTRO_CASE(m_class, m_type) \
    case m_type:                     \
        return String(this->operator m_class());
        KESTRO_EACH_TRANSFORM(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        return "<" + get_type_name(type) + ">";
    }
}

// Hashes a copy of the value, not the box pointer, so two Variants with separate boxes but
// identical bytes get the same hash.
uint32_t Variant::transform_hash() const
{
    switch (type) {
#define KESTRO_CASE(m_class, m_type) \
    case m_type: {                                   \
        const m_class value = this->operator m_class(); \
        return bytes_of(&value, sizeof(m_class));        \
    }
        KESTRO_EACH_TRANSFORM(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        return 0;
    }
}

// Compares unpacked copies with the class's own operator==, so separately allocated boxes are
// equal when their contents are.
bool Variant::transform_equal(const Variant &p_other) const
{
    switch (type) {
#define KESTRO_CASE(m_class, m_type) \
    case m_type:                     \
        return this->operator m_class() == p_other.operator m_class();
        KESTRO_EACH_TRANSFORM(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        return false;
    }
}
#undef KESTRO_EACH_TRANSFORM
} // namespace godot
