#pragma once

#include <godot_cpp/classes/material.hpp>
#include <godot_cpp/classes/mesh.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <vector>

namespace godot
{
// Stand-in: surfaces are recorded as they are built (primitive, material, vertices with the
// colour current when each was added), so tests read back what was drawn.
class ImmediateMesh : public Mesh
{
    GDCLASS(ImmediateMesh, Mesh)

public:
    void surface_begin(Mesh::PrimitiveType p_primitive, const Ref<Material> &p_material = nullptr);
    void surface_set_color(const Color &p_color);
    void surface_add_vertex(const Vector3 &p_vertex);
    void surface_end();
    void clear_surfaces();

    struct Vertex {
        Vector3 position;
        Color color;
    };
    struct Surface {
        Mesh::PrimitiveType primitive = PRIMITIVE_TRIANGLES;
        bool has_material = false;
        std::vector<Vertex> vertices;
        bool ended = false;
    };
    const std::vector<Surface> &_standin_surfaces() const { return surfaces; }
    int32_t _standin_clears() const { return clears; }

protected:
    static void _bind_methods() {}

private:
    std::vector<Surface> surfaces;
    bool building = false;
    Color color = Color(1, 1, 1, 1);
    int32_t clears = 0;
};
} // namespace godot
