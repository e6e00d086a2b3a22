/*
 * Finds the project's scenes that have a replicator, builds a schema record for each and hands the
 * document to a command-line compiler or saves it as JSON. export_schema scans and builds, then
 * export_objects filters, writes and runs the tool, so callers with ready records can enter there.
 * For a compile, the output folder is settled first, then the text goes to a temporary file, the
 * tool runs on it and the file is removed on every path after its creation.
 */
#include "kestro_schema_exporter.h"

#include <godot_cpp/classes/crypto.hpp>
#include <godot_cpp/classes/dir_access.hpp>
#include <godot_cpp/classes/file_access.hpp>
#include <godot_cpp/classes/os.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include "../kestro_replicator.h"
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <vector>

using namespace godot;

namespace
{
const char *const PREFIX = "[Kestro Godot] ";

String globalize(const String &p_path)
{
    ProjectSettings *settings = ProjectSettings::get_singleton();
    return settings ? settings->globalize_path(p_path) : p_path;
}

String join(const String &p_folder, const String &p_name)
{
    if (p_folder.is_empty() || p_folder.ends_with("/")) {
        return p_folder + p_name;
    }
    return p_folder + String("/") + p_name;
}

// The file and line passed on are those of this helper, so p_function is what tells the reader
// which step failed.
void report_error(const char *p_function, const String &p_text)
{
    _err_print_error(p_function, __FILE__, __LINE__, String(PREFIX) + p_text);
}

void remove_temporary(const String &p_path) { DirAccess::remove_absolute(globalize(p_path)); }
} // namespace

String KestroSchemaExporter::simplify_path(const String &p_path)
{
    const std::u32string &text = KestroSchema::code_points(p_path);
    const bool absolute = !text.empty() && text[0] == U'/';
    std::vector<std::u32string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find(U'/', start);
        if (slash == std::u32string::npos) {
            slash = text.size();
        }
        const std::u32string part = text.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == U".") {
            continue;
        }
        if (part == U"..") {
            // A ".." removes the part before it, unless that is itself a kept "..". With nothing
            // to remove, a relative path keeps it, so "../x" stays, while an absolute one drops
            // it, so "/../x" becomes "/x".
            if (!parts.empty() && parts.back() != U"..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::u32string out = absolute ? U"/" : U"";
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i ? U"/" : U"") + parts[i];
    }
    return KestroSchema::from_code_points(out);
}

// The added "/" makes the match end at a folder boundary, so "/proj2/out" is not inside "/proj".
// The comparison is textual, so both paths must come from simplify_path first; otherwise
// "/proj/../x" would count as inside.
bool KestroSchemaExporter::is_inside(const String &p_path, const String &p_folder)
{
    return p_path == p_folder || p_path.begins_with(p_folder.ends_with("/") ? p_folder : p_folder + String("/"));
}

String KestroSchemaExporter::resolve_output_folder(const String &p_setting)
{
    String folder = p_setting.is_empty() ? String("res://") : p_setting;
    // A setting with no scheme, leading slash or colon is taken relative to the project, not to
    // the process's working folder. An empty setting means the project root.
    if (!folder.begins_with("res://") && !folder.begins_with("/") && folder.find(":") < 0) {
        folder = join(globalize("res://"), folder);
    }
    return simplify_path(globalize(folder));
}

// Appends to r_files and calls itself for each subfolder. A folder that cannot be opened is passed
// over without an error, so the list may be partial.
void KestroSchemaExporter::_collect_scene_files(const String &p_folder, std::vector<String> &r_files)
{
    Ref<DirAccess> dir = DirAccess::open(p_folder);
    if (dir.is_null() || dir->list_dir_begin() != OK) {
        return;
    }
    for (String name = dir->get_next(); !name.is_empty(); name = dir->get_next()) {
        if (dir->current_is_dir()) {
            // Following "." or ".." would recurse without end. ".godot" is the engine's own cache
            // folder, not project content.
            if (name != "." && name != ".." && name != ".godot") {
                _collect_scene_files(join(p_folder, name), r_files);
            }
        } else if (name.ends_with(".tscn") || name.ends_with(".scn")) {
            r_files.push_back(join(p_folder, name));
        }
    }
    dir->list_dir_end();
}

namespace
{
// The caller owns the returned node and must memdelete it, since nodes are not reference counted.
// Returns null when the loader is absent or the file does not load as a scene.
Node *instantiate_scene(const String &p_path)
{
    ResourceLoader *loader = ResourceLoader::get_singleton();
    if (!loader) {
        return nullptr;
    }
    const Ref<PackedScene> scene = loader->load(p_path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    return scene.is_valid() ? scene->instantiate() : nullptr;
}
} // namespace

std::vector<String> KestroSchemaExporter::_find_replicated_scenes()
{
    std::vector<String> files;
    _collect_scene_files("res://", files);
    std::vector<String> scenes;
    for (const String &path : files) {
        Node *instance = instantiate_scene(path);
        if (!instance) {
            continue;
        }
        bool found = false;
        // Scenes are instantiated to read their real children, and only direct ones count, as in
        // build_object_info. Each instance is freed before the next scene is loaded.
        for (int32_t i = 0; i < instance->get_child_count() && !found; ++i) {
            found = instance->get_child(i)->is_class("KestroReplicator");
        }
        memdelete(instance);
        if (found) {
            scenes.push_back(path);
        }
    }
    return scenes;
}

KestroSchema::ObjectInfo KestroSchemaExporter::_build_object_info(const String &p_scene_path)
{
    Node *instance = instantiate_scene(p_scene_path);
    // A null instance is allowed and gives a record without fields, which export_objects filters
    // out. The record holds no node pointers, so the instance can be freed right after.
    KestroSchema::ObjectInfo info = KestroSchema::build_object_info(p_scene_path, instance);
    if (instance) {
        memdelete(instance);
    }
    return info;
}

Error KestroSchemaExporter::export_schema(int32_t p_mode, const String &p_dir, bool p_outside_confirmed)
{
    const std::vector<String> scenes = _find_replicated_scenes();
    UtilityFunctions::print(String(PREFIX) + "Found " + String::num_int64(static_cast<int64_t>(scenes.size())) +
                            " scenes with KestroReplicator");
    std::vector<KestroSchema::ObjectInfo> objects;
    for (const String &path : scenes) {
        objects.push_back(_build_object_info(path));
    }
    return export_objects(p_mode, p_dir, objects, p_outside_confirmed);
}

// Returns an empty string when the tool has not been built, which export_objects reports as an
// error.
String KestroSchemaExporter::_find_cli_path()
{
    String path = globalize("res://addons/kestro/tools/schema-compiler/KestroSchemaCompiler");
#ifdef _WIN32
    path += ".exe";
#endif
    return FileAccess::file_exists(path) ? path : String();
}

Error KestroSchemaExporter::_run(const char *p_function, const String &p_tool, const PackedStringArray &p_arguments)
{
    Array output;
    OS *os = OS::get_singleton();
    // Blocks until the tool exits, and collects its error stream together with its normal output.
    // A missing OS singleton counts as exit code -1, so it takes the failure path below.
    const int32_t code = os ? os->execute(p_tool, p_arguments, output, true, false) : -1;
    // The engine hands back the whole output as one element: every line gets the prefix.
    for (int64_t i = 0; i < output.size(); ++i) {
        const String element = output[i];
        const std::u32string &text = KestroSchema::code_points(element);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(U'\n', start);
            if (end == std::u32string::npos) {
                end = text.size();
            }
            std::u32string line = text.substr(start, end - start);
            // Removes the carriage return of Windows line ends. Blank lines are then not printed
            // at all.
            if (!line.empty() && line.back() == U'\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                UtilityFunctions::print(String(PREFIX) + KestroSchema::from_code_points(line));
            }
            start = end + 1;
        }
    }
    // Checked after the output is printed, so the tool's own messages appear before this error.
    if (code != 0) {
        report_error(p_function, String("CLI tool failed with exit code ") + String::num_int64(code));
        return ERR_COMPILATION_FAILED;
    }
    return OK;
}

Error KestroSchemaExporter::_run_cli(const String &p_tool, const String &p_json_path, const String &p_output_folder)
{
    PackedStringArray arguments;
    // The arguments go to the process as a list, so paths with spaces need no quoting.
    arguments.push_back(globalize(p_json_path));
    arguments.push_back("--output-dir");
    arguments.push_back(globalize(p_output_folder));
    return _run("_run_cli", p_tool, arguments);
}

Error KestroSchemaExporter::_run_cli_source_only(const String &p_tool, const String &p_json_path,
                                                 const String &p_output_folder)
{
    PackedStringArray arguments;
    arguments.push_back(globalize(p_json_path));
    arguments.push_back("--output-dir");
    // This folder is passed on as given; export_objects has already globalized it.
    arguments.push_back(p_output_folder);
    arguments.push_back("--source-only");
    return _run("_run_cli_source_only", p_tool, arguments);
}

Error KestroSchemaExporter::export_objects(int32_t p_mode, const String &p_dir,
                                           const std::vector<KestroSchema::ObjectInfo> &p_objects, bool p_outside_confirmed)
{
    std::vector<KestroSchema::ObjectInfo> kept;
    for (const KestroSchema::ObjectInfo &object : p_objects) {
        // Drops scenes that failed to load or have nothing to describe. An object whose words are
        // all unnamed still has words above 0 and stays in.
        if (object.words > 0 || !object.fields.empty()) {
            UtilityFunctions::print(String(PREFIX) + "  " + object.name + " (" + String::num_int64(object.words) +
                                    " words, " + String::num_int64(static_cast<int64_t>(object.fields.size())) + " fields)");
            kept.push_back(object);
        }
    }
    const Dictionary document = KestroSchema::build_document(kept);
    const String text = KestroSchema::document_text(document);
    UtilityFunctions::print(String(PREFIX) + "Schema: " + String::num_int64(static_cast<int64_t>(kept.size())) +
                            " objects, " + String::num_int64(Array(document["structs"]).size()) + " structs, " +
                            String::num_int64(Array(document["interfaces"]).size()) + " interfaces");

    // JSON mode ends here: it writes straight into p_dir and needs neither the compiler nor the
    // output folder setting.
    if (p_mode == MODE_JSON) {
        const String path = join(p_dir, "KestroCustomPlugin.Generated.g.json");
        Ref<FileAccess> file = FileAccess::open(path, FileAccess::WRITE);
        if (file.is_null()) {
            report_error("export_schema", String("Failed to write: ") + path);
            return ERR_FILE_CANT_WRITE;
        }
        file->store_string(text);
        file->flush();
        file->close();
        UtilityFunctions::print(String(PREFIX) + "Exported JSON: " + path);
        return OK;
    }

    // The library's folder is checked before anything is written or run: the project file chooses
    // it, so a folder outside the project needs the user's word.
    String output_folder;
    // Source-only output goes to p_dir, so the setting is not read in that mode.
    if (p_mode != MODE_SOURCE_ONLY) {
        ProjectSettings *settings = ProjectSettings::get_singleton();
        const String setting = settings ? String(settings->get_setting("kestro/schema/dll_output_path", "")) : String();
        output_folder = resolve_output_folder(setting);
        // Prepared the same way as output_folder, because is_inside compares plain text. After the
        // refusal below, a second call with p_outside_confirmed set gets past this check.
        const String project = simplify_path(globalize("res://"));
        if (!p_outside_confirmed && !is_inside(output_folder, project)) {
            report_error("export_schema", String("Output folder ") + output_folder +
                                              " lies outside the project; confirm it before compiling.");
            return ERR_UNAUTHORIZED;
        }
    }

    Ref<Crypto> crypto;
    crypto.instantiate();
    // Sixteen random bytes become 32 hex digits, so exports running at the same time do not write
    // to the same file. A byte of 0xA7 adds "a7".
    const PackedByteArray random = crypto->generate_random_bytes(16);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int64_t i = 0; i < random.size(); ++i) {
        hex += digits[random[i] >> 4];
        hex += digits[random[i] & 15];
    }
    const String temporary = String("user://kestro_schema_") + String(hex.c_str()) + ".g.json";
    {
        Ref<FileAccess> file = FileAccess::open(temporary, FileAccess::WRITE);
        if (file.is_null()) {
            report_error("export_schema", String("Failed to open temp file: ") + temporary);
            return ERR_FILE_CANT_WRITE;
        }
        file->store_string(text);
        file->flush();
        // The error is read after the flush and before the close, while the file still reports it.
        // A partly written file is removed and never reaches the tool.
        const bool stored = file->get_error() == OK;
        file->close();
        if (!stored) {
            remove_temporary(temporary);
            report_error("export_schema", String("Failed to write: ") + temporary);
            return ERR_FILE_CANT_WRITE;
        }
    }
    const String tool = _find_cli_path();
    if (tool.is_empty()) {
        remove_temporary(temporary);
        report_error("export_schema", "CLI tool not found. Build the KestroSchemaCompiler first.");
        return ERR_FILE_NOT_FOUND;
    }
    // The two modes differ in target: source-only uses the caller's folder, a full compile the
    // folder checked above.
    const Error result = p_mode == MODE_SOURCE_ONLY ? _run_cli_source_only(tool, temporary, globalize(p_dir))
                                                    : _run_cli(tool, temporary, output_folder);
    // The tool has already exited by now, so nothing still reads the file. It is removed whether
    // the run succeeded or not.
    remove_temporary(temporary);
    return result;
}
