#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
// Time on a clock the stand-in's tests move (kestro_standin::set_ticks_usec / advance_usec).
class Time : public Object
{
    GDCLASS(Time, Object)

public:
    static Time *get_singleton();
    uint64_t get_ticks_usec() const;
    uint64_t get_ticks_msec() const { return get_ticks_usec() / 1000; }

protected:
    static void _bind_methods() {}
};
} // namespace godot
