#pragma once

#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/rect2.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/vector2.hpp>

#include <map>
#include <vector>

namespace godot
{
// Stand-in: the canvas part of the rendering server records, per canvas item, what was drawn
// since the item was last cleared. Like the engine's servers it outlives every tree.
class RenderingServer
{
public:
    static RenderingServer *get_singleton();
    void canvas_item_clear(const RID &p_item);
    void canvas_item_add_rect(const RID &p_item, const Rect2 &p_rect, const Color &p_color, bool p_antialiased = false);

    struct CanvasCommand {
        enum Kind { RECT, TEXT } kind = RECT;
        Rect2 rect;
        Color color;
        bool antialiased = false;
        // Text drawn by a font: position, text, size and the flags it was drawn with.
        Vector2 position;
        String text;
        int32_t font_size = 0;
        int32_t alignment = 0;
        float width = 0;
        int64_t justification = 0;
        int32_t direction = 0;
        int32_t orientation = 0;
    };
    struct CanvasItemRecord {
        int32_t clears = 0;
        std::vector<CanvasCommand> commands;
    };
    std::map<int64_t, CanvasItemRecord> canvas_items;
    const CanvasItemRecord &_standin_canvas_item(const RID &p_item) { return canvas_items[p_item.get_id()]; }
    void _standin_record(const RID &p_item, const CanvasCommand &p_command) { canvas_items[p_item.get_id()].commands.push_back(p_command); }
    RID _standin_new_canvas_item();

private:
    int64_t next_item = 1;
};
} // namespace godot
