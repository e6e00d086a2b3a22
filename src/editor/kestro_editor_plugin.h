#pragma once

#include <godot_cpp/classes/editor_plugin.hpp>

class KestroReplicationEditor;

// The editor tooling's one entry: installs the replication dock when the editor takes the plug-in in
// and removes it again when the editor lets it go.
class KestroEditorPlugin : public godot::EditorPlugin
{
    GDCLASS(KestroEditorPlugin, godot::EditorPlugin)

public:
    ~KestroEditorPlugin() override;

    bool _handles(godot::Object *p_object) const override;
    void _edit(godot::Object *p_object) override;
    void _make_visible(bool p_visible) override;

    KestroReplicationEditor *get_dock() const { return dock; }

protected:
    static void _bind_methods();
    void _notification(int p_what);

private:
    void _node_removed(godot::Node *p_node);
    void _pinned();
    void enter();
    void leave();
    void open_dock();
    void close_dock();

    KestroReplicationEditor *dock = nullptr;
};
