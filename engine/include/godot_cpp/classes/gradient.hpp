#pragma once

#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/variant/color.hpp>

#include <vector>

namespace godot
{
// Colour points by offset; a new gradient runs from black at 0 to white at 1, as the engine's.
// Sampling interpolates linearly between the neighbouring points and clamps at the ends.
class Gradient : public Resource
{
    GDCLASS(Gradient, Resource)

public:
    void add_point(float p_offset, const Color &p_color);
    void remove_point(int32_t p_point);
    void set_offset(int32_t p_point, float p_offset);
    float get_offset(int32_t p_point);
    void set_color(int32_t p_point, const Color &p_color);
    Color get_color(int32_t p_point);
    Color sample(float p_offset);
    int32_t get_point_count() const { return static_cast<int32_t>(points.size()); }

protected:
    static void _bind_methods();

private:
    struct Point {
        float offset = 0;
        Color color;
    };
    std::vector<Point> sorted() const;
    std::vector<Point> points = {{0.0f, Color(0, 0, 0, 1)}, {1.0f, Color(1, 1, 1, 1)}};
};
} // namespace godot
