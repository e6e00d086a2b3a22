#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/class_db.hpp>

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroClientProcessor : public godot::Node
{
    GDCLASS(KestroClientProcessor, godot::Node)

protected:
    static void _bind_methods();
};
