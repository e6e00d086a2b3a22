/*
 * Holds the transparency, shading, culling and flag settings of a 3D material as plain values.
 * Setters store and getters return what was stored; nothing is rendered or validated, and no
 * setting affects another.
 */
#pragma once

#include <godot_cpp/classes/material.hpp>

#include <map>

namespace godot
{
// Stand-in: the settings a material is given are kept so tests can read them back.
class BaseMaterial3D : public Material
{
    GDCLASS(BaseMaterial3D, Material)

public:
    // The numbers are spelled out because they follow the engine's own values, so code that passes
    // them as integers gets the same meaning.
    enum Transparency {
        TRANSPARENCY_DISABLED = 0,
        TRANSPARENCY_ALPHA = 1,
        TRANSPARENCY_ALPHA_SCISSOR = 2,
        TRANSPARENCY_ALPHA_HASH = 3,
        TRANSPARENCY_ALPHA_DEPTH_PRE_PASS = 4,
    };
    enum ShadingMode {
        SHADING_MODE_UNSHADED = 0,
        SHADING_MODE_PER_PIXEL = 1,
        SHADING_MODE_PER_VERTEX = 2,
    };
    enum CullMode {
        CULL_BACK = 0,
        CULL_FRONT = 1,
        CULL_DISABLED = 2,
    };
    enum Flags {
        FLAG_DISABLE_DEPTH_TEST = 0,
        FLAG_ALBEDO_FROM_VERTEX_COLOR = 1,
        FLAG_SRGB_VERTEX_COLOR = 2,
    };

    void set_transparency(Transparency p_transparency) { transparency = p_transparency; }
    Transparency get_transparency() const { return transparency; }
    void set_shading_mode(ShadingMode p_shading_mode) { shading_mode = p_shading_mode; }
    ShadingMode get_shading_mode() const { return shading_mode; }
    void set_cull_mode(CullMode p_cull_mode) { cull_mode = p_cull_mode; }
    CullMode get_cull_mode() const { return cull_mode; }
    void set_flag(Flags p_flag, bool p_enable) { flags[p_flag] = p_enable; }
    bool get_flag(Flags p_flag) const
    {
        // Uses find() because operator[] would insert an entry and cannot be called on a const
        // map. A flag that was never set reads as false.
        const auto found = flags.find(p_flag);
        return found != flags.end() && found->second;
    }

protected:
    static void _bind_methods() {}

private:
    Transparency transparency = TRANSPARENCY_DISABLED;
    ShadingMode shading_mode = SHADING_MODE_PER_PIXEL;
    CullMode cull_mode = CULL_BACK;
    // Keyed by the integer value of Flags; only flags that were set have an entry.
    std::map<int, bool> flags;
};
} // namespace godot
