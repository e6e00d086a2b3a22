#pragma once

#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/core/class_db.hpp>

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroReplicationConfig : public godot::Resource
{
    GDCLASS(KestroReplicationConfig, godot::Resource)

protected:
    static void _bind_methods();
};
