/*
 * Provides the type that Engine::get_main_loop() returns, with no loop behaviour of its own.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
class MainLoop : public Object
{
    GDCLASS(MainLoop, Object)

protected:
    static void _bind_methods() {}
};
} // namespace godot
