// Object creation and destruction through the engine: memnew announces the finished object,
// memdelete tells it that it is about to go before running its destructor.
#pragma once

#include <godot_cpp/core/defs.hpp>

#include <cstdint>
#include <type_traits>

namespace godot
{
class Wrapped;
// Raised by every change of the class registry.
extern uint64_t _standin_registry_generation;
// What creation knows of one class, renewed once per registry generation: a plain object is made
// without a lookup and, when no class of its line handles notifications, without a dispatch.
struct _StandinClassCheck {
    uint64_t registered_at = 0; // the generation at which the class was last found registered
    bool notifies = false;      // whether the class or a base declares _notification
};
// Looks the class up (reporting a class made without being registered) and notes what it found.
void _standin_check_class(Wrapped *p_object, _StandinClassCheck &r_check, bool p_notifies);
class Object;
void _standin_predelete(Object *p_object);

template <typename T>
T *_post_initialize(T *p_object)
{
    if constexpr (std::is_base_of_v<Wrapped, T>) {
        // memnew(T) makes exactly a T: one record per class, constant-initialized.
        static _StandinClassCheck check;
        if (check.registered_at != _standin_registry_generation) {
            _standin_check_class(p_object, check, T::_standin_notifies());
        }
        if (check.notifies) {
            p_object->notification(T::NOTIFICATION_POSTINITIALIZE);
        }
    }
    return p_object;
}

template <typename T>
void memdelete(T *p_object)
{
    if (!p_object) {
        return;
    }
    if constexpr (std::is_base_of_v<Wrapped, T>) {
        _standin_predelete(p_object);
    }
    delete p_object;
}
} // namespace godot

#define memnew(m_class) ::godot::_post_initialize(new m_class)
