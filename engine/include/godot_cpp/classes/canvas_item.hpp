#pragma once

#include <godot_cpp/classes/node.hpp>

namespace godot
{
class CanvasItem : public Node
{
    GDCLASS(CanvasItem, Node)

public:
    void set_as_top_level(bool p_enable) { top_level = p_enable; }
    bool is_set_as_top_level() const { return top_level; }

protected:
    static void _bind_methods();

private:
    bool top_level = false;
};
} // namespace godot
