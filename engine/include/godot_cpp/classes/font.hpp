#pragma once

#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/classes/text_server.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/vector2.hpp>

namespace godot
{
// Stand-in: fixed metrics, so positions computed from a text's size can be asserted. Every
// character is font_size * 0.5 wide and a line is font_size tall. Drawing is recorded on the
// canvas item by the rendering server.
class Font : public Resource
{
    GDCLASS(Font, Resource)

public:
    Vector2 get_string_size(const String &p_text, HorizontalAlignment p_alignment = (HorizontalAlignment)0, float p_width = -1,
                            int32_t p_font_size = 16,
                            BitField<TextServer::JustificationFlag> p_justification_flags = (BitField<TextServer::JustificationFlag>)3,
                            TextServer::Direction p_direction = (TextServer::Direction)0,
                            TextServer::Orientation p_orientation = (TextServer::Orientation)0) const;
    void draw_string(const RID &p_canvas_item, const Vector2 &p_pos, const String &p_text,
                     HorizontalAlignment p_alignment = (HorizontalAlignment)0, float p_width = -1, int32_t p_font_size = 16,
                     const Color &p_modulate = Color(1, 1, 1, 1),
                     BitField<TextServer::JustificationFlag> p_justification_flags = (BitField<TextServer::JustificationFlag>)3,
                     TextServer::Direction p_direction = (TextServer::Direction)0,
                     TextServer::Orientation p_orientation = (TextServer::Orientation)0) const;

protected:
    static void _bind_methods() {}
};
} // namespace godot
