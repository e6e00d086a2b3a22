#pragma once

#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>

namespace godot
{
// Stand-in: the theme database hands out one fallback font, which a test may take away.
class ThemeDB : public Object
{
    GDCLASS(ThemeDB, Object)

public:
    static ThemeDB *get_singleton();
    Ref<Font> get_fallback_font();
    int32_t get_fallback_font_size() const { return 16; }

    // Stand-in: no fallback font (labels are then skipped) or the default one again.
    void _standin_set_fallback_font_available(bool p_available);
    void _standin_reset();

protected:
    static void _bind_methods() {}

private:
    Ref<Font> fallback_font;
    bool available = true;
};
} // namespace godot
