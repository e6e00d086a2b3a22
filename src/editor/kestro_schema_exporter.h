#pragma once

// Delivers the schema document: as a JSON file in a chosen folder, or through a temporary file
// handed to the external schema compiler, which writes source files or builds a library.
#include "kestro_schema_document.h"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <vector>

class KestroSchemaExporter : public godot::RefCounted
{
    GDCLASS(KestroSchemaExporter, godot::RefCounted)

public:
    enum Mode : int32_t {
        MODE_COMPILE = 0,
        MODE_SOURCE_ONLY = 1,
        MODE_JSON = 2,
    };

    // Mode 2 writes "KestroCustomPlugin.Generated.g.json" into p_dir; mode 1 compiles sources into
    // p_dir; any other mode builds the library into the folder of "kestro/schema/dll_output_path",
    // which must lie inside the project unless p_outside_confirmed (the user agreed to it).
    static godot::Error export_objects(int32_t p_mode, const godot::String &p_dir,
                                       const std::vector<KestroSchema::ObjectInfo> &p_objects,
                                       bool p_outside_confirmed = false);

    // Every scene with a KestroReplicator child of its root, built and delivered.
    static godot::Error export_schema(int32_t p_mode, const godot::String &p_dir, bool p_outside_confirmed = false);

    // The setting's folder as an absolute, simplified machine path.
    static godot::String resolve_output_folder(const godot::String &p_setting);
    // p_path lies in p_folder or below it (both absolute and simplified).
    static bool is_inside(const godot::String &p_path, const godot::String &p_folder);
    static godot::String simplify_path(const godot::String &p_path);

    static void _collect_scene_files(const godot::String &p_folder, std::vector<godot::String> &r_files);
    static std::vector<godot::String> _find_replicated_scenes();
    static KestroSchema::ObjectInfo _build_object_info(const godot::String &p_scene_path);
    static godot::String _find_cli_path();
    static godot::Error _run_cli(const godot::String &p_tool, const godot::String &p_json_path,
                                 const godot::String &p_output_folder);
    static godot::Error _run_cli_source_only(const godot::String &p_tool, const godot::String &p_json_path,
                                             const godot::String &p_output_folder);

protected:
    static void _bind_methods() {}

private:
    static godot::Error _run(const char *p_function, const godot::String &p_tool, const godot::PackedStringArray &p_arguments);
};
