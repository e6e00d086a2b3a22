#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
class ClassDB;

class Wrapped
{
public:
    virtual ~Wrapped() = default;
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
    ::godot::String get_class() const override { return ::godot::String(#m_class); }                     \
                                                                                                         \
protected:                                                                                               \
    static void (*_get_bind_methods())() { return &m_class::_bind_methods; }                             \
    static void (::godot::Object::*_get_notification())(int)                                             \
    {                                                                                                    \
        return static_cast<void (::godot::Object::*)(int)>(&m_class::_notification);                     \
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
