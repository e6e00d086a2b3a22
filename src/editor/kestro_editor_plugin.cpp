#include "src/editor/kestro_editor_plugin.h"

#include "src/editor/kestro_replication_editor.h"
#include "src/kestro_replicator.h"

#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/core/class_db.hpp>

using namespace godot;

KestroEditorPlugin::~KestroEditorPlugin()
{
    if (dock) {
        leave();
    }
}

void KestroEditorPlugin::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("_node_removed", "node"), &KestroEditorPlugin::_node_removed);
    ClassDB::bind_method(D_METHOD("_pinned"), &KestroEditorPlugin::_pinned);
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
    if (dock) {
        return;
    }
    dock = memnew(KestroReplicationEditor);
    dock->set_undo_redo(get_undo_redo());
#if KESTRO_HAS_EDITOR_DOCK
    add_dock(dock);
#else
    add_control_to_dock(DOCK_SLOT_RIGHT_BL, dock);
#endif
    close_dock();
    dock->get_pin_button()->connect("pressed", Callable(this, "_pinned"));
    if (SceneTree *tree = get_tree()) {
        tree->connect("node_removed", Callable(this, "_node_removed"));
    }
}

void KestroEditorPlugin::leave()
{
    if (SceneTree *tree = get_tree()) {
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
        memdelete(dock);
        dock = nullptr;
    }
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
    dock->edit_replicator(Object::cast_to<KestroReplicator>(p_object));
}

void KestroEditorPlugin::_make_visible(bool p_visible)
{
    if (!dock) {
        return;
    }
    if (p_visible) {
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
    dock->edit_replicator(nullptr);
    close_dock();
    dock->get_pin_button()->set_pressed(false);
}

void KestroEditorPlugin::_pinned()
{
    if (dock && !dock->get_pin_button()->is_pressed() && !dock->get_edited_replicator()) {
        close_dock();
    }
}
