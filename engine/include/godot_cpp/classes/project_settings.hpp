#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <vector>

namespace godot
{
class ProjectSettings : public Object
{
    GDCLASS(ProjectSettings, Object)

public:
    static ProjectSettings *get_singleton();

    bool has_setting(const String &p_name) const;
    // Setting a setting to null removes it, as in the engine.
    void set_setting(const String &p_name, const Variant &p_value);
    Variant get_setting(const String &p_name, const Variant &p_default_value = nullptr) const;
    void set_initial_value(const String &p_name, const Variant &p_value);
    void set_as_basic(const String &p_name, bool p_basic);
    void set_as_internal(const String &p_name, bool p_internal);
    void add_property_info(const Dictionary &p_hint);
    void clear(const String &p_name);
    // "res://" and "user://" as folders of the machine (kestro_standin::set_project_folders).
    String globalize_path(const String &p_path) const;
    // The project's named script classes: "class", "path", "base", "language", "icon" per entry.
    TypedArray<Dictionary> get_global_class_list() const { return global_classes.duplicate(); }
    void _standin_set_global_class_list(const TypedArray<Dictionary> &p_classes) { global_classes = p_classes; }

    // Stand-in: what the editor would show and save.
    struct Record {
        String name;
        Variant value;
        Variant initial;
        bool has_initial = false;
        bool basic = false;
        bool internal = false;
        Dictionary property_info;
        bool has_property_info = false;
    };
    const Record *find(const String &p_name) const;
    const std::vector<Record> &records() const { return settings; }
    // Reads a project file ("[section]" lines, then key=value with quoted strings, integers, floats,
    // true/false or null). Lines it cannot read are reported and skipped; returns how many were.
    int load_project_text(const String &p_text);

protected:
    static void _bind_methods() {}

private:
    Record *find_mut(const String &p_name);
    std::vector<Record> settings;
    TypedArray<Dictionary> global_classes;
};
} // namespace godot
