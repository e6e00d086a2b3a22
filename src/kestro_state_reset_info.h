#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroStateResetInfo : public godot::RefCounted
{
    GDCLASS(KestroStateResetInfo, godot::RefCounted)

protected:
    static void _bind_methods();
};
