#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/class_db.hpp>

class Kestro;

// Drives the singleton once per engine frame, before every other node of its loop (idle or
// physics, by the read-once setting). It knows the singleton only by instance id, so a freed
// singleton is never touched. Leaving the tree ends every connection.
class KestroClientProcessor : public godot::Node
{
    GDCLASS(KestroClientProcessor, godot::Node)

public:
    KestroClientProcessor();
    void set_kestro(Kestro *p_kestro);
    uint64_t get_kestro_id() const { return kestro_id; }
    void _notification(int p_what);

protected:
    static void _bind_methods();

private:
    uint64_t kestro_id = 0;
};
