/*
 * Adds a class level between Window and PopupMenu, binding nothing itself.
 */
#pragma once

#include <godot_cpp/classes/window.hpp>

namespace godot
{
class Popup : public Window
{
    GDCLASS(Popup, Window)

protected:
    static void _bind_methods() {}
};
} // namespace godot
