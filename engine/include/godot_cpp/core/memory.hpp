// Object creation and destruction through the engine: memnew announces the finished object,
// memdelete tells it that it is about to go before running its destructor.
#pragma once

#include <godot_cpp/core/defs.hpp>

#include <cstdint>
#include <type_traits>

namespace godot
{
class Wrapped;
// r_registered_at: the registry generation at which the object's class was last found registered;
// each class keeps its own, so the check looks the class up again only after the registry changed.
void _standin_post_initialize(Wrapped *p_object, uint64_t &r_registered_at);
void _standin_predelete(Wrapped *p_object);

template <typename T>
T *_post_initialize(T *p_object)
{
    if constexpr (std::is_base_of_v<Wrapped, T>) {
        // memnew(T) makes exactly a T: one record per class.
        static uint64_t registered_at = 0;
        _standin_post_initialize(p_object, registered_at);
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
