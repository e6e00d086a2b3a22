#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
class OS : public Object
{
    GDCLASS(OS, Object)

public:
    static OS *get_singleton();
    // Runs the program and waits for it; its whole output goes into one element of p_output.
    // -1 when it cannot be started, otherwise its exit code.
    int32_t execute(const String &p_path, const PackedStringArray &p_arguments, const Array &p_output = Array(),
                    bool p_read_stderr = false, bool p_open_console = false);

protected:
    static void _bind_methods() {}
};
} // namespace godot
