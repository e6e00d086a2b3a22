/*
 * Builds the class chain behind the engine objects: a polymorphic root, and a macro that gives a
 * class its name, its parent and a set of virtual dispatchers. A dispatcher such as _notificationv
 * compares the address of the class's hook with the parent's, runs the hook if they differ, and
 * calls the parent's dispatcher before or after that. Equal addresses mean the hook was only
 * inherited, so it is not run a second time. The first class to use the macro needs a base that
 * already supplies the same dispatchers and getters, since they are called on m_inherits without a
 * check.
 */
#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
// Declared ahead because GDCLASS befriends ::godot::ClassDB by its qualified name, which must
// already be known. The friendship lets it reach _get_bind_methods and _bind_methods where these
// are protected. The getter returns whatever a lookup of _bind_methods from m_class finds, so a
// class without its own would hand out its parent's function; a class with nothing to register,
// such as VSeparator, therefore still declares an empty one. The macro ends with a private
// section, so members written after it stay private until the class opens another section.
class ClassDB;
// An incomplete type is enough here, since only a pointer is returned. Where GDCLASS is used, the
// class must derive from Object, because the getters cast hooks such as &m_class::_set to member
// pointers of Object. That common type lets a class's hook be compared with its parent's:
// VSeparator declares no _set, so the lookup finds the same inherited function for it and for
// Separator, the comparison gives false and _setv skips the call. The casts also fix the
// signatures, so a _get that lacks const does not compile.
class Object;

// The order along the chain differs by hook. _setv and _getv ask the parent first and stop at the
// first true, so a derived class cannot take over a name its base already handles. The two revert
// dispatchers ask the class itself first, so there the derived answer wins. _get_property_listv
// and _validate_propertyv run from base to derived without stopping, so a derived class works on
// what its bases left. A notification also runs from base to derived, or the other way round when
// p_reversed is true, as suits teardown.
class Wrapped
{
public:
    // Virtual so that deleting through a Wrapped pointer runs the destructor of the real class,
    // such as ~Tree or ~TreeItem. Destructors may run as late as program exit, and there the two
    // names from GDCLASS differ: the String behind get_class is allocated once and never deleted,
    // so it stays readable, while the StringName in get_class_static is an ordinary function
    // static that is destroyed at exit. Assignment does not copy an object: the macro's operator=
    // is private and empty, so outside code cannot call it and a call from inside the class
    // changes nothing.
    virtual ~Wrapped() = default;
    // The object this is: the engine knows an instance's kind without RTTI.
    virtual Object *_standin_as_object() { return nullptr; }
};
} // namespace godot

// Class glue of an extension (and stand-in engine) class: its name, its parent, and the chains
// through which the engine reaches _bind_methods and _notification.
#define GDCLASS(m_class, m_inherits)                                                                     \
private:                                                                                                 \
    void operator=(const m_class & /*p_rval*/) {}                                                        \
    friend class ::godot::ClassDB;                                                                       \
                                                                                                         \
public:                                                                                                  \
    typedef m_class self_type;                                                                           \
    typedef m_inherits parent_type;                                                                      \
    static const ::godot::StringName &get_class_static()                                                 \
    {                                                                                                    \
        static const ::godot::StringName name(#m_class);                                                 \
        return name;                                                                                     \
    }                                                                                                    \
    static const ::godot::StringName &get_parent_class_static() { return m_inherits::get_class_static(); } \
    /* A copy of one shared text, as the engine hands out its class name: no allocation per call. */     \
    ::godot::String get_class() const override                                                           \
    {                                                                                                    \
        static const ::godot::String *const name = new ::godot::String(#m_class);                        \
        return *name;                                                                                    \
    }                                                                                                    \
    const ::godot::StringName &_standin_class_name() const override { return m_class::get_class_static(); } \
    static bool _standin_notifies()                                                                      \
    {                                                                                                    \
        return m_class::_get_notification() != m_inherits::_get_notification() || m_inherits::_standin_notifies(); \
    }                                                                                                    \
                                                                                                         \
protected:                                                                                               \
    static void (*_get_bind_methods())() { return &m_class::_bind_methods; }                             \
    static void (::godot::Object::*_get_notification())(int)                                             \
    {                                                                                                    \
        return static_cast<void (::godot::Object::*)(int)>(&m_class::_notification);                     \
    }                                                                                                    \
    static bool (::godot::Object::*_get_set())(const ::godot::StringName &, const ::godot::Variant &)    \
    {                                                                                                    \
        return static_cast<bool (::godot::Object::*)(const ::godot::StringName &, const ::godot::Variant &)>( \
            &m_class::_set);                                                                             \
    }                                                                                                    \
    static bool (::godot::Object::*_get_get())(const ::godot::StringName &, ::godot::Variant &) const    \
    {                                                                                                    \
        return static_cast<bool (::godot::Object::*)(const ::godot::StringName &, ::godot::Variant &) const>( \
            &m_class::_get);                                                                             \
    }                                                                                                    \
    static void (::godot::Object::*_get_get_property_list())(::godot::List<::godot::PropertyInfo> *) const \
    {                                                                                                    \
        return static_cast<void (::godot::Object::*)(::godot::List<::godot::PropertyInfo> *) const>(     \
            &m_class::_get_property_list);                                                               \
    }                                                                                                    \
    static bool (::godot::Object::*_get_property_can_revert())(const ::godot::StringName &) const        \
    {                                                                                                    \
        return static_cast<bool (::godot::Object::*)(const ::godot::StringName &) const>(                \
            &m_class::_property_can_revert);                                                             \
    }                                                                                                    \
    static bool (::godot::Object::*_get_property_get_revert())(const ::godot::StringName &, ::godot::Variant &) \
        const                                                                                            \
    {                                                                                                    \
        return static_cast<bool (::godot::Object::*)(const ::godot::StringName &, ::godot::Variant &) const>( \
            &m_class::_property_get_revert);                                                             \
    }                                                                                                    \
    static void (::godot::Object::*_get_validate_property())(::godot::PropertyInfo &) const              \
    {                                                                                                    \
        return static_cast<void (::godot::Object::*)(::godot::PropertyInfo &) const>(                    \
            &m_class::_validate_property);                                                               \
    }                                                                                                    \
    bool _setv(const ::godot::StringName &p_name, const ::godot::Variant &p_value) override              \
    {                                                                                                    \
        if (m_inherits::_setv(p_name, p_value)) {                                                        \
            return true;                                                                                 \
        }                                                                                                \
        return m_class::_get_set() != m_inherits::_get_set() && m_class::_set(p_name, p_value);         \
    }                                                                                                    \
    bool _getv(const ::godot::StringName &p_name, ::godot::Variant &r_value) const override             \
    {                                                                                                    \
        if (m_inherits::_getv(p_name, r_value)) {                                                        \
            return true;                                                                                 \
        }                                                                                                \
        return m_class::_get_get() != m_inherits::_get_get() && m_class::_get(p_name, r_value);         \
    }                                                                                                    \
    void _get_property_listv(::godot::List<::godot::PropertyInfo> *p_list) const override               \
    {                                                                                                    \
        m_inherits::_get_property_listv(p_list);                                                         \
        _standin_class_properties(m_class::get_class_static(), p_list);                                  \
        if (m_class::_get_get_property_list() != m_inherits::_get_get_property_list()) {                 \
            m_class::_get_property_list(p_list);                                                         \
        }                                                                                                \
    }                                                                                                    \
    bool _property_can_revertv(const ::godot::StringName &p_name) const override                        \
    {                                                                                                    \
        if (m_class::_get_property_can_revert() != m_inherits::_get_property_can_revert() &&             \
            m_class::_property_can_revert(p_name)) {                                                     \
            return true;                                                                                 \
        }                                                                                                \
        return m_inherits::_property_can_revertv(p_name);                                                \
    }                                                                                                    \
    bool _property_get_revertv(const ::godot::StringName &p_name, ::godot::Variant &r_value) const override \
    {                                                                                                    \
        if (m_class::_get_property_get_revert() != m_inherits::_get_property_get_revert() &&             \
            m_class::_property_get_revert(p_name, r_value)) {                                            \
            return true;                                                                                 \
        }                                                                                                \
        return m_inherits::_property_get_revertv(p_name, r_value);                                       \
    }                                                                                                    \
    void _validate_propertyv(::godot::PropertyInfo &p_property) const override                          \
    {                                                                                                    \
        m_inherits::_validate_propertyv(p_property);                                                     \
        if (m_class::_get_validate_property() != m_inherits::_get_validate_property()) {                 \
            m_class::_validate_property(p_property);                                                     \
        }                                                                                                \
    }                                                                                                    \
    void _notificationv(int p_what, bool p_reversed) override                                            \
    {                                                                                                    \
        const bool own = m_class::_get_notification() != m_inherits::_get_notification();               \
        if (!p_reversed) {                                                                               \
            m_inherits::_notificationv(p_what, p_reversed);                                              \
        }                                                                                                \
        if (own) {                                                                                       \
            m_class::_notification(p_what);                                                              \
        }                                                                                                \
        if (p_reversed) {                                                                                \
            m_inherits::_notificationv(p_what, p_reversed);                                              \
        }                                                                                                \
    }                                                                                                    \
                                                                                                         \
private:
