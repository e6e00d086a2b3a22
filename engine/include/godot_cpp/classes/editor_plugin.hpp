#pragma once

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/editor_debugger_plugin.hpp>
#include <godot_cpp/classes/editor_undo_redo_manager.hpp>
#include <godot_cpp/core/version.hpp>

#include <vector>

namespace godot
{
class EditorDock;

// Stand-in: an editor plug-in with the editor's panels, tool menu and selection as plain data.
class EditorPlugin : public Node
{
    GDCLASS(EditorPlugin, Node)

public:
    enum DockSlot {
        DOCK_SLOT_LEFT_UL = 0,
        DOCK_SLOT_LEFT_BL = 1,
        DOCK_SLOT_LEFT_UR = 2,
        DOCK_SLOT_LEFT_BR = 3,
        DOCK_SLOT_RIGHT_UL = 4,
        DOCK_SLOT_RIGHT_BL = 5,
        DOCK_SLOT_RIGHT_UR = 6,
        DOCK_SLOT_RIGHT_BR = 7,
        DOCK_SLOT_MAX = 8,
    };

    EditorPlugin();
    ~EditorPlugin() override;

    void add_control_to_dock(DockSlot p_slot, Control *p_control);
    void remove_control_from_docks(Control *p_control);
    void add_dock(EditorDock *p_dock);
    void remove_dock(EditorDock *p_dock);
    void add_tool_menu_item(const String &p_name, const Callable &p_callable);
    void remove_tool_menu_item(const String &p_name);
    EditorUndoRedoManager *get_undo_redo() { return undo_redo; }
    // Sets the plug-in up for every session already open, and for each one opened later.
    void add_debugger_plugin(const Ref<EditorDebuggerPlugin> &p_plugin);
    void remove_debugger_plugin(const Ref<EditorDebuggerPlugin> &p_plugin);

    virtual void _make_visible(bool) {}
    virtual void _edit(Object *) {}
    virtual bool _handles(Object *) const { return false; }

    // Stand-in: the editor selects an object (null: nothing), as the engine drives its plug-ins.
    void _standin_select(Object *p_object);
    bool _standin_invoke_tool_menu(const String &p_name);
    std::vector<String> _standin_tool_menu() const;
    std::vector<Control *> _standin_docks() const { return docks; }
    size_t _standin_debugger_plugins() const { return debugger_plugins.size(); }

protected:
    static void _bind_methods() {}

private:
    struct MenuItem {
        String name;
        Callable callable;
    };
    std::vector<Control *> docks;
    std::vector<MenuItem> menu;
    std::vector<Ref<EditorDebuggerPlugin>> debugger_plugins;
    EditorUndoRedoManager *undo_redo = nullptr;
    bool handling = false;
};
} // namespace godot

VARIANT_ENUM_CAST(godot::EditorPlugin::DockSlot);
