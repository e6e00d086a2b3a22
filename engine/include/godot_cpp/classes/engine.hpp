/*
 * Holds engine-wide settings as plain values beside a registry of named singletons. The editor
 * hint, tick rate and physics-frame flag are independent: setting one changes none of the others.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <vector>

namespace godot
{
class MainLoop;

class Engine : public Object
{
    GDCLASS(Engine, Object)

public:
    static Engine *get_singleton();

    MainLoop *get_main_loop() const;
    bool has_singleton(const StringName &p_name) const;
    void register_singleton(const StringName &p_name, Object *p_instance);
    void unregister_singleton(const StringName &p_name);
    // Looks up a registered object by name; the static overload without arguments returns the
    // Engine itself.
    Object *get_singleton(const StringName &p_name) const;
    bool is_editor_hint() const { return editor_hint; }
    void set_editor_hint(bool p_enabled) { editor_hint = p_enabled; }
    int32_t get_physics_ticks_per_second() const { return physics_ticks; }
    void set_physics_ticks_per_second(int32_t p_ticks) { physics_ticks = p_ticks; }
    // True while the main loop runs a physics step.
    bool is_in_physics_frame() const { return in_physics_frame; }
    // The flag holds its value until the next call, so whoever sets it for a physics step has to
    // clear it afterwards.
    void _standin_set_in_physics_frame(bool p_in) { in_physics_frame = p_in; }

protected:
    static void _bind_methods() {}

private:
    struct Entry {
        StringName name;
        // An id is kept instead of a pointer, so an entry holds no address that could dangle once
        // its object is freed.
        uint64_t object_id = 0;
    };
    std::vector<Entry> singletons;
    bool editor_hint = false;
    // 60 steps a second make one step 1/60 s, about 16.7 ms.
    int32_t physics_ticks = 60;
    bool in_physics_frame = false;
};
} // namespace godot
