#pragma once

#include <godot_cpp/classes/ref_counted.hpp>

namespace godot
{
// A one-shot timer of the scene tree; the stand-in counts it down with the process frames' time.
class SceneTreeTimer : public RefCounted
{
    GDCLASS(SceneTreeTimer, RefCounted)

public:
    void set_time_left(double p_time) { time_left = p_time; }
    double get_time_left() const { return time_left; }

protected:
    static void _bind_methods();

private:
    double time_left = 0.0;
};
} // namespace godot
