#pragma once

#include "src/editor/kestro_network_debugger.h"
#include "src/editor/kestro_settings_tooltips.h"

#include <godot_cpp/classes/confirmation_dialog.hpp>
#include <godot_cpp/classes/editor_plugin.hpp>
#include <godot_cpp/classes/file_dialog.hpp>

class KestroReplicationEditor;

// The editor tooling's one entry: installs the replication dock, the network debugger, the rich
// settings tooltips and the schema entries of the Tools menu when the editor takes the plug-in in,
// and removes them all again when the editor lets it go.
class KestroEditorPlugin : public godot::EditorPlugin
{
    GDCLASS(KestroEditorPlugin, godot::EditorPlugin)

public:
    static constexpr const char *MENU_COMPILE = "Kestro Schema - Compile DLL";
    static constexpr const char *MENU_EXPORT_CS = "Kestro Schema - Export as C#";
    static constexpr const char *MENU_EXPORT_JSON = "Kestro Schema - Export as JSON";

    ~KestroEditorPlugin() override;

    bool _handles(godot::Object *p_object) const override;
    void _edit(godot::Object *p_object) override;
    void _make_visible(bool p_visible) override;

    KestroReplicationEditor *get_dock() const { return dock; }
    KestroNetworkDebugger *get_debugger() const { return debugger.ptr(); }
    KestroSettingsTooltips *get_tooltips() const { return tooltips.ptr(); }
    godot::FileDialog *get_file_dialog() const { return file_dialog; }
    godot::ConfirmationDialog *get_compile_dialog() const { return compile_dialog; }
    int32_t get_export_mode() const { return export_mode; }

protected:
    static void _bind_methods();
    void _notification(int p_what);

private:
    void _node_removed(godot::Node *p_node);
    void _pinned();
    void _compile_schema();
    void _compile_confirmed();
    void _export_schema_cs();
    void _export_schema_json();
    void _schema_dir_selected(const godot::String &p_dir);
    void enter();
    void leave();
    void open_dock();
    void close_dock();
    void open_folder_dialog(int32_t p_mode);
    void add_dialog(godot::Node *p_dialog);

    KestroReplicationEditor *dock = nullptr;
    godot::Ref<KestroNetworkDebugger> debugger;
    godot::Ref<KestroSettingsTooltips> tooltips;
    godot::FileDialog *file_dialog = nullptr;
    godot::ConfirmationDialog *compile_dialog = nullptr;
    int32_t export_mode = 0;
};
