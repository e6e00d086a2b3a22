// Named members of the builtin math values ("x", "origin", "position", ...), for indexed property access.
#include <godot_cpp/variant/variant.hpp>

#include <functional>
#include <type_traits>

namespace godot
{
namespace
{
// One named member of a value type: how to read it and how to write it back.
template <typename T>
struct Member {
    // The name as callers spell it, which may differ from the C++ field behind it.
    const char *name;
    // Gives the part wrapped in a new Variant, leaving the whole value as it was.
    std::function<Variant(const T &)> read;
    // Changes the part in place inside a typed value; set_member() must still wrap that value
    // again.
    std::function<void(T &, const Variant &)> write;
};

// Declared without a general body: every type listed in KESTRO_EACH_MEMBER_TYPE needs its own
// specialization below, which the compiler matches by return type.
template <typename T>
const std::vector<Member<T>> &members();

// m_cast picks the Variant conversion by naming the operator, and the outer cast then narrows to
// the field's own type. decltype of an element such as columns[0] is a reference, so the reference
// is removed to cast to a plain value.
#define KESTRO_FIELD(m_type, m_name, m_field, m_cast)                                                  \
    Member<m_type>                                                                                     \
    {                                                                                                  \
        m_name, [](const m_type &v) { return Variant(v.m_field); },                                    \
            [](m_type &v, const Variant &p) { v.m_field = static_cast<std::remove_reference_t<decltype(v.m_field)>>(p.operator m_cast()); } \
    }

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid.
template <>
const std::vector<Member<Vector2>> &members()
{
    static const std::vector<Member<Vector2>> list = {KESTRO_FIELD(Vector2, "x", x, double),
                                                      KESTRO_FIELD(Vector2, "y", y, double)};
    return list;
}
template <>
const std::vector<Member<Vector2i>> &members()
{
    static const std::vector<Member<Vector2i>> list = {KESTRO_FIELD(Vector2i, "x", x, int64_t),
                                                       KESTRO_FIELD(Vector2i, "y", y, int64_t)};
    return list;
}
template <>
const std::vector<Member<Vector3>> &members()
{
    static const std::vector<Member<Vector3>> list = {KESTRO_FIELD(Vector3, "x", x, double),
                                                      KESTRO_FIELD(Vector3, "y", y, double),
                                                      KESTRO_FIELD(Vector3, "z", z, double)};
    return list;
}
// Parts are read as int64_t and then cut to the 32-bit field, so writing 4294967297 to "x" stores
// 1.
template <>
const std::vector<Member<Vector3i>> &members()
{
    static const std::vector<Member<Vector3i>> list = {KESTRO_FIELD(Vector3i, "x", x, int64_t),
                                                       KESTRO_FIELD(Vector3i, "y", y, int64_t),
                                                       KESTRO_FIELD(Vector3i, "z", z, int64_t)};
    return list;
}
template <>
const std::vector<Member<Vector4>> &members()
{
    static const std::vector<Member<Vector4>> list = {
        KESTRO_FIELD(Vector4, "x", x, double), KESTRO_FIELD(Vector4, "y", y, double),
        KESTRO_FIELD(Vector4, "z", z, double), KESTRO_FIELD(Vector4, "w", w, double)};
    return list;
}
template <>
const std::vector<Member<Quaternion>> &members()
{
    static const std::vector<Member<Quaternion>> list = {
        KESTRO_FIELD(Quaternion, "x", x, double), KESTRO_FIELD(Quaternion, "y", y, double),
        KESTRO_FIELD(Quaternion, "z", z, double), KESTRO_FIELD(Quaternion, "w", w, double)};
    return list;
}
template <>
const std::vector<Member<Color>> &members()
{
    static const std::vector<Member<Color>> list = {KESTRO_FIELD(Color, "r", r, double), KESTRO_FIELD(Color, "g", g, double),
                                                    KESTRO_FIELD(Color, "b", b, double), KESTRO_FIELD(Color, "a", a, double)};
    return list;
}
// A part here is a whole Vector2. Changing the x of a position therefore takes three steps: read
// "position", set "x" in that copy, then set "position" with the result.
template <>
const std::vector<Member<Rect2>> &members()
{
    static const std::vector<Member<Rect2>> list = {KESTRO_FIELD(Rect2, "position", position, Vector2),
                                                    KESTRO_FIELD(Rect2, "size", size, Vector2)};
    return list;
}
template <>
const std::vector<Member<::godot::AABB>> &members()
{
    static const std::vector<Member<::godot::AABB>> list = {KESTRO_FIELD(::godot::AABB, "position", position, Vector3),
                                                            KESTRO_FIELD(::godot::AABB, "size", size, Vector3)};
    return list;
}
// The two parts differ in kind: "normal" converts through Vector3, "d" through double.
template <>
const std::vector<Member<Plane>> &members()
{
    static const std::vector<Member<Plane>> list = {KESTRO_FIELD(Plane, "normal", normal, Vector3),
                                                    KESTRO_FIELD(Plane, "d", d, double)};
    return list;
}
// "x" and "y" name whole columns, not numbers: setting "x" to Vector2(2, 0) replaces columns[0]
// and leaves the other two columns alone.
template <>
const std::vector<Member<Transform2D>> &members()
{
    static const std::vector<Member<Transform2D>> list = {KESTRO_FIELD(Transform2D, "x", columns[0], Vector2),
                                                          KESTRO_FIELD(Transform2D, "y", columns[1], Vector2),
                                                          KESTRO_FIELD(Transform2D, "origin", columns[2], Vector2)};
    return list;
}
// "basis" is read and replaced as one value; Basis has no entry in the type list, so its own parts
// cannot be named through these functions.
template <>
const std::vector<Member<Transform3D>> &members()
{
    static const std::vector<Member<Transform3D>> list = {KESTRO_FIELD(Transform3D, "basis", basis, Basis),
                                                          KESTRO_FIELD(Transform3D, "origin", origin, Vector3)};
    return list;
}
#undef KESTRO_FIELD

// Precondition: p_value holds a T, which the caller's switch on get_type() ensures. The table is
// searched in order, and r_part stays untouched when no name matches.
template <typename T>
bool get_member(const Variant &p_value, const StringName &p_name, Variant &r_part)
{
    const T value = p_value;
    for (const Member<T> &member : members<T>()) {
        if (p_name == StringName(member.name)) {
            r_part = member.read(value);
            return true;
        }
    }
    return false;
}

// Works on a typed copy, because the write function needs a T and not a Variant. Setting "y" to 5
// in Vector3(1, 2, 3) edits the copy to (1, 5, 3), which then replaces p_value. An unknown name
// returns false before that assignment, so p_value keeps its old content.
template <typename T>
bool set_member(Variant &p_value, const StringName &p_name, const Variant &p_part)
{
    T value = p_value;
    for (const Member<T> &member : members<T>()) {
        if (p_name == StringName(member.name)) {
            member.write(value, p_part);
            p_value = Variant(value);
            return true;
        }
    }
    return false;
}

// Pairs each class with its Variant type enumerator. Reading and writing both expand this one
// list, so they support the same types; a new entry also needs a members() specialization.
#define KESTRO_EACH_MEMBER_TYPE(m_apply) \
    m_apply(Vector2, VECTOR2) m_apply(Vector2i, VECTOR2I) m_apply(Vector3, VECTOR3) m_apply(Vector3i, VECTOR3I) \
    m_apply(Vector4, VECTOR4) m_apply(Quaternion, QUATERNION) m_apply(Color, COLOR) m_apply(Rect2, RECT2)        \
    m_apply(::godot::AABB, AABB) m_apply(Plane, PLANE) m_apply(Transform2D, TRANSFORM2D)                          \
    m_apply(Transform3D, TRANSFORM3D)
} // namespace

// Answers true only if both the type and the name are known; otherwise r_part is left as the
// caller passed it.
bool _standin_builtin_get_named(const Variant &p_value, const StringName &p_name, Variant &r_part)
{
    switch (p_value.get_type()) {
// Each case returns, so none falls through. The macro is undefined after use because the setter
// defines its own under the same name.
#define KESTRO_CASE(m_class, m_type) \
    case Variant::m_type:            \
        return get_member<m_class>(p_value, p_name, r_part);
        KESTRO_EACH_MEMBER_TYPE(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        // Types outside the list, an empty Variant included, have no named members here.
        return false;
    }
}

// The type of p_value selects the table, while p_part is converted to the member's type: an
// integer part given for a Vector3 "x" goes through double.
bool _standin_builtin_set_named(Variant &p_value, const StringName &p_name, const Variant &p_part)
{
    switch (p_value.get_type()) {
#define KESTRO_CASE(m_class, m_type) \
    case Variant::m_type:            \
        return set_member<m_class>(p_value, p_name, p_part);
        KESTRO_EACH_MEMBER_TYPE(KESTRO_CASE)
#undef KESTRO_CASE
    default:
        return false;
    }
}
} // namespace godot
