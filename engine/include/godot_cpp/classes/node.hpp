#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <godot_cpp/variant/typed_array.hpp>

#include <vector>

namespace godot
{
class SceneTree;
template <typename T>
class TypedArray;

class Node : public Object
{
    GDCLASS(Node, Object)

public:
    enum InternalMode {
        INTERNAL_MODE_DISABLED = 0,
        INTERNAL_MODE_FRONT = 1,
        INTERNAL_MODE_BACK = 2,
    };
    static constexpr int NOTIFICATION_ENTER_TREE = 10;
    static constexpr int NOTIFICATION_EXIT_TREE = 11;
    static constexpr int NOTIFICATION_READY = 13;
    static constexpr int NOTIFICATION_PHYSICS_PROCESS = 16;
    static constexpr int NOTIFICATION_PROCESS = 17;
    static constexpr int NOTIFICATION_PARENTED = 18;
    static constexpr int NOTIFICATION_UNPARENTED = 19;

    Node() = default;
    ~Node() override;

    // Refused while this node is busy setting up its children (entering the tree or readying),
    // as the engine refuses it.
    void add_child(Node *p_node, bool p_force_readable_name = false, InternalMode p_internal = INTERNAL_MODE_DISABLED);
    void remove_child(Node *p_node);
    Node *get_parent() const { return parent; }
    int32_t get_child_count(bool p_include_internal = false) const;
    Node *get_child(int32_t p_index, bool p_include_internal = false) const;
    // Relative paths work outside the tree too; ".." is the parent, "." the node itself.
    Node *get_node_or_null(const NodePath &p_path) const;
    Node *get_node_internal(const NodePath &p_path) const { return get_node_or_null(p_path); }
    bool has_node(const NodePath &p_path) const { return get_node_or_null(p_path) != nullptr; }
    template <typename T>
    T *get_node(const NodePath &p_path) const
    {
        return Object::cast_to<T>(get_node_or_null(p_path));
    }
    // "/root/..." inside the tree; empty outside it.
    NodePath get_path() const;
    // The relative path from this node to p_node within one tree (in the SceneTree or not).
    NodePath get_path_to(const Node *p_node, bool p_use_unique_path = false) const;
    bool is_inside_tree() const { return tree != nullptr; }
    SceneTree *get_tree() const { return tree; }
    // Inside the tree a rename is announced, as the engine does: "node_renamed", then "tree_changed".
    void set_name(const String &p_name);
    StringName get_name() const { return name; }
    Node *find_child(const String &p_pattern, bool p_recursive = true, bool p_owned = true) const;
    bool is_node_ready() const { return ready_done; }
    // Freed at the end of the frame; stays valid until then.
    void queue_free();
    // Set on a scene's root by PackedScene::instantiate.
    void set_scene_file_path(const String &p_path) { scene_file_path = p_path; }
    String get_scene_file_path() const { return scene_file_path; }
    // Kept by instance id: an owner freed first is simply not found.
    void set_owner(Node *p_owner);
    Node *get_owner() const;
    // Descendants in tree order whose name matches the pattern ('*' and '?') and, when given, whose
    // class is or derives from p_type; p_owned keeps those with an owner only.
    TypedArray<Node> find_children(const String &p_pattern, const String &p_type = String(), bool p_recursive = true,
                                   bool p_owned = true) const;

    void set_process(bool p_enabled) { process = p_enabled; }
    bool is_processing() const { return process; }
    void set_physics_process(bool p_enabled) { physics_process = p_enabled; }
    bool is_physics_processing() const { return physics_process; }
    void set_process_priority(int32_t p_priority) { process_priority = p_priority; }
    int32_t get_process_priority() const { return process_priority; }
    void set_physics_process_priority(int32_t p_priority) { physics_priority = p_priority; }
    int32_t get_physics_process_priority() const { return physics_priority; }
    double get_process_delta_time() const;
    double get_physics_process_delta_time() const;

    void _standin_predelete_cleanup() override;

    // The editor asks again for the node's warnings.
    void update_configuration_warnings();
    virtual PackedStringArray _get_configuration_warnings() const { return PackedStringArray(); }
    // Stand-in: how often update_configuration_warnings ran.
    int _standin_configuration_warning_updates() const { return configuration_warning_updates; }

    // Virtual callbacks the engine calls after the matching notification.
    virtual void _process(double) {}
    virtual void _physics_process(double) {}
    virtual void _enter_tree() {}
    virtual void _exit_tree() {}
    virtual void _ready() {}

protected:
    static void _bind_methods();

private:
    friend class SceneTree;
    void propagate_enter(SceneTree *p_tree);
    void propagate_exit();
    void collect(std::vector<Node *> &r_nodes);

    void find_children_into(const String &p_pattern, const String &p_type, bool p_recursive, bool p_owned,
                            TypedArray<Node> &r_found) const;

    StringName name;
    String scene_file_path;
    uint64_t owner_id = 0;
    Node *parent = nullptr;
    std::vector<Node *> children;
    SceneTree *tree = nullptr;
    struct {
        int blocked = 0;
    } data;
    bool ready_done = false;
    int configuration_warning_updates = 0;
    bool process = false;
    bool physics_process = false;
    int32_t process_priority = 0;
    int32_t physics_priority = 0;
};
} // namespace godot
