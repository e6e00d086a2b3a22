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
    Object *get_singleton(const StringName &p_name) const;
    bool is_editor_hint() const { return editor_hint; }
    void set_editor_hint(bool p_enabled) { editor_hint = p_enabled; }

protected:
    static void _bind_methods() {}

private:
    struct Entry {
        StringName name;
        uint64_t object_id = 0;
    };
    std::vector<Entry> singletons;
    bool editor_hint = false;
};
} // namespace godot
