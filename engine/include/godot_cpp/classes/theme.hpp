/*
 * Keeps three independent tables that share one kind of key, a pair made from the item name and
 * the theme type. A setter overwrites the entry under its key, and a getter looks the same key up
 * or answers a fixed default. Nothing falls back from one theme type to another.
 */
#pragma once

#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/variant/color.hpp>

#include <map>
#include <utility>

namespace godot
{
// Stand-in: colours, fonts and font sizes by name and theme type; what is not set reads as the
// engine's defaults (black, no font, -1).
class Theme : public Resource
{
    GDCLASS(Theme, Resource)

public:
    void set_color(const StringName &p_name, const StringName &p_theme_type, const Color &p_color)
    {
        colors[key(p_name, p_theme_type)] = p_color;
    }
    Color get_color(const StringName &p_name, const StringName &p_theme_type) const
    {
        auto it = colors.find(key(p_name, p_theme_type));
        // Uses find rather than the index operator, which would insert an entry and could not be
        // called on a const map.
        return it == colors.end() ? Color(0, 0, 0, 1) : it->second;
    }
    void set_font(const StringName &p_name, const StringName &p_theme_type, const Ref<Font> &p_font)
    {
        fonts[key(p_name, p_theme_type)] = p_font;
    }
    Ref<Font> get_font(const StringName &p_name, const StringName &p_theme_type) const
    {
        auto it = fonts.find(key(p_name, p_theme_type));
        // An entry set to a null font reads the same as one never set.
        return it == fonts.end() ? Ref<Font>() : it->second;
    }
    void set_font_size(const StringName &p_name, const StringName &p_theme_type, int32_t p_size)
    {
        sizes[key(p_name, p_theme_type)] = p_size;
    }
    int32_t get_font_size(const StringName &p_name, const StringName &p_theme_type) const
    {
        auto it = sizes.find(key(p_name, p_theme_type));
        return it == sizes.end() ? -1 : it->second;
    }

protected:
    static void _bind_methods() {}

private:
    // Both parts count: a "font_color" for "Label" and one for "Button" are separate entries, as
    // are two names under one type.
    static std::pair<String, String> key(const StringName &p_name, const StringName &p_type)
    {
        return {p_name.str(), p_type.str()};
    }
    std::map<std::pair<String, String>, Color> colors;
    std::map<std::pair<String, String>, Ref<Font>> fonts;
    std::map<std::pair<String, String>, int32_t> sizes;
};
} // namespace godot
