/*
 * Records what user interface code asks of a control, such as sizes, tooltip, anchors, focus and
 * theme overrides, so that tests can read it back. No layout or drawing follows from these values.
 * Calls with the _standin_ prefix are the test's side of the class; theme icons are the one
 * setting that is shared instead of kept per control.
 */
#pragma once

#include <godot_cpp/classes/canvas_item.hpp>
#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/texture2d.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/vector2.hpp>

namespace godot
{
class Control : public CanvasItem
{
    GDCLASS(Control, CanvasItem)

public:
    static constexpr int NOTIFICATION_THEME_CHANGED = 45;
    // The fill and expand values are bits that combine: SIZE_FILL 1 | SIZE_EXPAND 2 gives
    // SIZE_EXPAND_FILL 3. Hence the setters take an int.
    enum SizeFlags { SIZE_SHRINK_BEGIN = 0, SIZE_FILL = 1, SIZE_EXPAND = 2, SIZE_EXPAND_FILL = 3, SIZE_SHRINK_CENTER = 4 };
    enum LayoutPreset { PRESET_TOP_LEFT = 0, PRESET_CENTER = 8, PRESET_FULL_RECT = 15 };
    enum LayoutPresetMode { PRESET_MODE_MINSIZE = 0, PRESET_MODE_KEEP_WIDTH = 1, PRESET_MODE_KEEP_HEIGHT = 2, PRESET_MODE_KEEP_SIZE = 3 };

    void set_custom_minimum_size(const Vector2 &p_size) { minimum_size = p_size; }
    Vector2 get_custom_minimum_size() const { return minimum_size; }
    void set_h_size_flags(int p_flags) { h_flags = p_flags; }
    int get_h_size_flags() const { return h_flags; }
    void set_v_size_flags(int p_flags) { v_flags = p_flags; }
    int get_v_size_flags() const { return v_flags; }
    void set_tooltip_text(const String &p_text) { tooltip = p_text; }
    String get_tooltip_text() const { return tooltip; }
    // Only the preset is remembered; the resize mode and margin are accepted for the signature's
    // sake and ignored.
    void set_anchors_and_offsets_preset(LayoutPreset p_preset, LayoutPresetMode = PRESET_MODE_MINSIZE, int32_t = 0)
    {
        preset = p_preset;
    }
    int _standin_preset() const { return preset; }
    void set_theme_type_variation(const StringName &p_type) { type_variation = p_type; }
    StringName get_theme_type_variation() const { return type_variation; }
    // Counts requests and takes focus from no other control, so a test can check how often focus
    // was asked for.
    void grab_focus() { ++focus_grabs; }
    int _standin_focus_grabs() const { return focus_grabs; }
    // Reports the origin whatever the layout, as no position is tracked.
    Vector2 get_screen_position() const { return Vector2(); }
    // Stand-in theme: the icon names it knows are set by the test (every control shares them).
    Ref<Texture2D> get_theme_icon(const StringName &p_name, const StringName &p_theme_type = StringName()) const;
    bool has_theme_icon(const StringName &p_name, const StringName &p_theme_type = StringName()) const;
    // Static, so the names set by one test remain for later controls until they are set again.
    static void _standin_set_theme_icons(const PackedStringArray &p_names);
    void add_theme_font_override(const StringName &p_name, const Ref<Font> &p_font);
    void add_theme_font_size_override(const StringName &p_name, int32_t p_font_size);
    Ref<Font> _standin_font_override(const StringName &p_name) const;
    int32_t _standin_font_size_override(const StringName &p_name) const;

protected:
    static void _bind_methods() {}

private:
    Vector2 minimum_size;
    int h_flags = SIZE_FILL;
    int v_flags = SIZE_FILL;
    String tooltip;
    // -1 lies outside LayoutPreset, which tells "never set" apart from PRESET_TOP_LEFT, which is
    // 0.
    int preset = -1;
    StringName type_variation;
    int focus_grabs = 0;
    // Overrides are kept per control as pairs of theme item name and value.
    std::vector<std::pair<StringName, Ref<Font>>> font_overrides;
    std::vector<std::pair<StringName, int32_t>> font_size_overrides;
};
} // namespace godot

