/*
 * Adds one material override to a visual instance, stored and handed back without being applied to
 * anything here.
 */
#pragma once

#include <godot_cpp/classes/material.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/visual_instance3d.hpp>

namespace godot
{
class GeometryInstance3D : public VisualInstance3D
{
    GDCLASS(GeometryInstance3D, VisualInstance3D)

public:
    void set_material_override(const Ref<Material> &p_material) { material_override = p_material; }
    Ref<Material> get_material_override() const { return material_override; }

protected:
    static void _bind_methods() {}

private:
    // The counted reference keeps the material alive while this node holds it; a null one means no
    // override.
    Ref<Material> material_override;
};
} // namespace godot
