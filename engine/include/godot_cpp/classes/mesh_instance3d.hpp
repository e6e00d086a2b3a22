/*
 * Attaches a mesh to a 3D node by reference; the mesh's contents are neither copied nor inspected
 * here.
 */
#pragma once

#include <godot_cpp/classes/geometry_instance3d.hpp>
#include <godot_cpp/classes/mesh.hpp>
#include <godot_cpp/classes/ref.hpp>

namespace godot
{
class MeshInstance3D : public GeometryInstance3D
{
    GDCLASS(MeshInstance3D, GeometryInstance3D)

public:
    void set_mesh(const Ref<Mesh> &p_mesh) { mesh = p_mesh; }
    Ref<Mesh> get_mesh() const { return mesh; }

protected:
    static void _bind_methods() {}

private:
    // Several instances may share one mesh, so a change to it shows through each of them.
    Ref<Mesh> mesh;
};
} // namespace godot
