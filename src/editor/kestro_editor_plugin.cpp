/*
 * Installs the replication tooling in the Godot editor and drives its dock, menu entries and
 * dialogs. Entering the tree runs enter(), leaving it runs leave(), and the dock pointer marks
 * whether the tooling is installed. Selecting a replicator reaches the dock through _handles,
 * _edit and _make_visible, while the pin button decides if the dock stays open once the selection
 * goes. The schema entries end in KestroSchemaExporter: compiling asks for confirmation when a
 * compiler is found, and both exports share one folder dialog, with export_mode carrying the
 * choice until a folder is picked.
 */
#include "src/editor/kestro_editor_plugin.h"

#include "src/editor/kestro_network_debugger.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/editor/kestro_schema_exporter.h"
#include "src/editor/kestro_settings_tooltips.h"
#include "src/kestro_replicator.h"

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

using namespace godot;

KestroEditorPlugin::~KestroEditorPlugin()
{
    // A normal tree exit has already nulled dock, so leave() does not run a second time here.
    if (dock) {
        leave();
    }
    tooltips.unref();
    debugger.unref();
}

void KestroEditorPlugin::_bind_methods()
{
    // The signal and menu Callables look these methods up by name, so each string here must match
    // the one used in enter(), add_dialog's callers and the dialogs' connect calls.
    ClassDB::bind_method(D_METHOD("_node_removed", "node"), &KestroEditorPlugin::_node_removed);
    ClassDB::bind_method(D_METHOD("_pinned"), &KestroEditorPlugin::_pinned);
    ClassDB::bind_method(D_METHOD("_compile_schema"), &KestroEditorPlugin::_compile_schema);
    ClassDB::bind_method(D_METHOD("_export_schema_cs"), &KestroEditorPlugin::_export_schema_cs);
    ClassDB::bind_method(D_METHOD("_export_schema_json"), &KestroEditorPlugin::_export_schema_json);
    ClassDB::bind_method(D_METHOD("_schema_dir_selected", "dir"), &KestroEditorPlugin::_schema_dir_selected);
    ClassDB::bind_method(D_METHOD("_compile_confirmed"), &KestroEditorPlugin::_compile_confirmed);
}

void KestroEditorPlugin::_notification(int p_what)
{
    if (p_what == NOTIFICATION_ENTER_TREE) {
        enter();
    } else if (p_what == NOTIFICATION_EXIT_TREE) {
        leave();
    }
}

void KestroEditorPlugin::enter()
{
    // A second entry without an exit would otherwise add another dock and duplicate menu entries.
    if (dock) {
        return;
    }
    dock = memnew(KestroReplicationEditor);
    dock->set_undo_redo(get_undo_redo());
#if KESTRO_HAS_EDITOR_DOCK
    // The same build switch governs adding, showing, hiding and removing the dock; the four places
    // have to stay on the same API.
    add_dock(dock);
#else
    add_control_to_dock(DOCK_SLOT_RIGHT_BL, dock);
#endif
    // Starts hidden; selecting a replicator opens it through _make_visible.
    close_dock();
    dock->get_pin_button()->connect("pressed", Callable(this, "_pinned"));
    debugger.instantiate();
    add_debugger_plugin(debugger);
    if (SceneTree *tree = get_tree()) {
        // Fires for every node leaving the tree, so _node_removed filters for the one being
        // edited.
        tree->connect("node_removed", Callable(this, "_node_removed"));
    }
    add_tool_menu_item(MENU_COMPILE, Callable(this, "_compile_schema"));
    add_tool_menu_item(MENU_EXPORT_CS, Callable(this, "_export_schema_cs"));
    add_tool_menu_item(MENU_EXPORT_JSON, Callable(this, "_export_schema_json"));
    tooltips.instantiate();
    tooltips->attach();
}

void KestroEditorPlugin::leave()
{
    remove_tool_menu_item(MENU_COMPILE);
    remove_tool_menu_item(MENU_EXPORT_CS);
    remove_tool_menu_item(MENU_EXPORT_JSON);
    // The dialogs are created on first use and may not exist. Clearing the pointers lets a later
    // entry create fresh ones, since queue_free deletes only at the end of the frame.
    if (file_dialog) {
        file_dialog->queue_free();
        file_dialog = nullptr;
    }
    if (compile_dialog) {
        compile_dialog->queue_free();
        compile_dialog = nullptr;
    }
    if (debugger.is_valid()) {
        remove_debugger_plugin(debugger);
        debugger.unref();
    }
    if (SceneTree *tree = get_tree()) {
        // Callables compare by object and method, so this new one matches the connection made in
        // enter(). Asking first avoids the error Godot reports when disconnecting something
        // unconnected.
        const Callable removed(this, "_node_removed");
        if (tree->is_connected("node_removed", removed)) {
            tree->disconnect("node_removed", removed);
        }
    }
    if (dock) {
#if KESTRO_HAS_EDITOR_DOCK
        remove_dock(dock);
#else
        remove_control_from_docks(dock);
#endif
        // Taking the dock out of the editor does not free it; the plug-in still owns it and
        // deletes it after removal.
        memdelete(dock);
        dock = nullptr;
    }
    tooltips.unref();
}

void KestroEditorPlugin::open_dock()
{
#if KESTRO_HAS_EDITOR_DOCK
    dock->make_visible();
#else
    dock->show();
#endif
}

void KestroEditorPlugin::close_dock()
{
#if KESTRO_HAS_EDITOR_DOCK
    dock->close();
#else
    dock->hide();
#endif
}

bool KestroEditorPlugin::_handles(Object *p_object) const { return p_object && p_object->is_class("KestroReplicator"); }

void KestroEditorPlugin::_edit(Object *p_object)
{
    // The editor may call in before the tree entry or after the exit: no dock, nothing to show.
    if (!dock) {
        return;
    }
    // A null object casts to null, which clears the edited replicator.
    dock->edit_replicator(Object::cast_to<KestroReplicator>(p_object));
}

void KestroEditorPlugin::_make_visible(bool p_visible)
{
    if (!dock) {
        return;
    }
    if (p_visible) {
        // Opening ignores the pin; only hiding respects it, so a pinned dock stays up when the
        // selection moves to another kind of node.
        open_dock();
    } else if (!dock->get_pin_button()->is_pressed()) {
        close_dock();
    }
}

void KestroEditorPlugin::_node_removed(Node *p_node)
{
    if (!dock || !p_node || p_node != dock->get_edited_replicator()) {
        return;
    }
    // Drops the reference before the node can be freed, then closes the dock even if it was
    // pinned, since nothing is left to show.
    dock->edit_replicator(nullptr);
    close_dock();
    dock->get_pin_button()->set_pressed(false);
}

void KestroEditorPlugin::_pinned()
{
    // Unpinning closes the dock only when no replicator is being edited; with one still set, the
    // dock stays open.
    if (dock && !dock->get_pin_button()->is_pressed() && !dock->get_edited_replicator()) {
        close_dock();
    }
}

// Parents the dialog to the editor's base control, or to the plug-in itself when there is none.
// Dialogs need to be in the tree before they can pop up.
void KestroEditorPlugin::add_dialog(Node *p_dialog)
{
    EditorInterface *editor = EditorInterface::get_singleton();
    Control *base = editor ? editor->get_base_control() : nullptr;
    if (base) {
        base->add_child(p_dialog);
    } else {
        add_child(p_dialog);
    }
}

void KestroEditorPlugin::_compile_schema()
{
    // The compiler is a program inside the project, and the project chooses where it writes: the
    // user sees both and agrees before anything runs.
    const String tool = KestroSchemaExporter::_find_cli_path();
    if (tool.is_empty()) {
        // Nothing to run: the exporter says what is missing.
        if (KestroSchemaExporter::export_schema(KestroSchemaExporter::MODE_COMPILE, String()) == OK) {
            UtilityFunctions::print("[Kestro Godot] Compile complete.");
        }
        return;
    }
    ProjectSettings *settings = ProjectSettings::get_singleton();
    const String setting = settings ? String(settings->get_setting("kestro/schema/dll_output_path", "")) : String();
    const String folder = KestroSchemaExporter::resolve_output_folder(setting);
    const String project =
        KestroSchemaExporter::simplify_path(settings ? settings->globalize_path("res://") : String("res://"));
    String text = "Run the schema compiler?\n\nProgram: " + tool + "\nOutput folder: " + folder;
    // Only adds a notice to the text; the user can still confirm.
    if (!KestroSchemaExporter::is_inside(folder, project)) {
        text += "\n\nThe output folder lies outside the project.";
    }
    if (!compile_dialog) {
        compile_dialog = memnew(ConfirmationDialog);
        compile_dialog->set_title(MENU_COMPILE);
        compile_dialog->connect("confirmed", Callable(this, "_compile_confirmed"));
        add_dialog(compile_dialog);
    }
    // Set on every call, because the dialog is reused while the tool path and output setting may
    // have changed since the last time.
    compile_dialog->set_text(text);
    compile_dialog->popup_centered();
}

void KestroEditorPlugin::_compile_confirmed()
{
    // Reached only through the dialog's confirmed signal, and the one call here that passes true
    // as the third argument.
    if (KestroSchemaExporter::export_schema(KestroSchemaExporter::MODE_COMPILE, String(), true) == OK) {
        UtilityFunctions::print("[Kestro Godot] Compile complete.");
    }
}

void KestroEditorPlugin::_export_schema_cs() { open_folder_dialog(KestroSchemaExporter::MODE_SOURCE_ONLY); }

void KestroEditorPlugin::_export_schema_json() { open_folder_dialog(KestroSchemaExporter::MODE_JSON); }

void KestroEditorPlugin::open_folder_dialog(int32_t p_mode)
{
    // Remembered because the dialog answers later, through _schema_dir_selected, which receives
    // only the folder.
    export_mode = p_mode;
    if (!file_dialog) {
        file_dialog = memnew(FileDialog);
        file_dialog->set_file_mode(FileDialog::FILE_MODE_OPEN_DIR);
        file_dialog->connect("dir_selected", Callable(this, "_schema_dir_selected"));
        add_dialog(file_dialog);
    }
    // Title and start folder are reset on each opening, as the C# and JSON exports share this
    // dialog.
    file_dialog->set_title(p_mode == KestroSchemaExporter::MODE_SOURCE_ONLY ? "Export Kestro Schema as C#"
                                                                            : "Export Kestro Schema as JSON");
    file_dialog->set_current_dir("res://");
    file_dialog->popup_centered_ratio(0.5);
}

void KestroEditorPlugin::_schema_dir_selected(const String &p_dir)
{
    if (KestroSchemaExporter::export_schema(export_mode, p_dir) == OK) {
        UtilityFunctions::print("[Kestro Godot] Export complete: ", p_dir);
    }
}
