/*
 * Keeps the node tree and drives its main loop. add_child and remove_child change the child lists
 * and, inside a scene tree, send an enter or exit walk through the subtree, giving each node its
 * notification, virtual call and signals in a fixed order. While a walk is inside a node,
 * data.blocked makes that node refuse changes to its children. SceneTree::initialize starts the
 * first walk at the root; step then runs physics passes, the process pass, timers and flush, which
 * makes deferred calls and frees queued nodes. finalize comes last, since it frees the root.
 */
#include "internal.hpp"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/typed_array.hpp>

#include <algorithm>

namespace godot
{
namespace
{
// The tree's signal names, made once as the engine's static names are: emitting one asks no table.
struct TreeSignals {
    // Resource emits changed on itself; tree_changed, node_removed and node_renamed are emitted on
    // the SceneTree, the rest on a node.
    StringName changed{"changed"};
    StringName tree_changed{"tree_changed"};
    StringName tree_entered{"tree_entered"};
    StringName child_entered_tree{"child_entered_tree"};
    StringName ready{"ready"};
    StringName tree_exiting{"tree_exiting"};
    StringName node_removed{"node_removed"};
    StringName tree_exited{"tree_exited"};
    StringName node_renamed{"node_renamed"};
};

const TreeSignals &tree_signals()
{
    // Built on the first call, so it does not depend on the order in which globals of different
    // files are initialised.
    static const TreeSignals names;
    return names;
}
} // namespace

void Resource::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_path", "path"), &Resource::set_path);
    ClassDB::bind_method(D_METHOD("get_path"), &Resource::get_path);
    ClassDB::bind_method(D_METHOD("emit_changed"), &Resource::emit_changed);
    ADD_SIGNAL(MethodInfo("changed"));
}

void Resource::emit_changed() { emit_signal(tree_signals().changed); }

void Node::update_configuration_warnings() { ++configuration_warning_updates; }

void Node::_bind_methods()
{
    // The two defaults fill the last two arguments, so a call by name may pass the node alone.
    ClassDB::bind_method(D_METHOD("add_child", "node", "force_readable_name", "internal"), &Node::add_child, DEFVAL(false),
                         DEFVAL(0));
    ClassDB::bind_method(D_METHOD("remove_child", "node"), &Node::remove_child);
    ClassDB::bind_method(D_METHOD("get_parent"), &Node::get_parent);
    ClassDB::bind_method(D_METHOD("get_child_count", "include_internal"), &Node::get_child_count, DEFVAL(false));
    ClassDB::bind_method(D_METHOD("is_inside_tree"), &Node::is_inside_tree);
    ClassDB::bind_method(D_METHOD("queue_free"), &Node::queue_free);
    ClassDB::bind_method(D_METHOD("get_name"), &Node::get_name);
    ClassDB::bind_method(D_METHOD("set_name", "name"), &Node::set_name);
    // Object::connect refuses a signal that no class in the chain declares, so every signal a node
    // emits on itself needs its line here.
    ADD_SIGNAL(MethodInfo("ready"));
    ADD_SIGNAL(MethodInfo("tree_entered"));
    ADD_SIGNAL(MethodInfo("child_entered_tree", PropertyInfo(Variant::OBJECT, "node")));
    ADD_SIGNAL(MethodInfo("tree_exiting"));
    ADD_SIGNAL(MethodInfo("tree_exited"));
}

// Keeps the owner's instance id, not its pointer, so an owner freed later makes get_owner return
// null instead of a dangling pointer.
void Node::set_owner(Node *p_owner) { owner_id = p_owner ? p_owner->get_instance_id() : 0; }

Node *Node::get_owner() const { return owner_id ? Object::cast_to<Node>(ObjectDB::get_instance(owner_id)) : nullptr; }

namespace
{
// The engine's wildcard match: '*' any run, '?' one character.
bool wildcard_match(const char32_t *p_pattern, const char32_t *p_text)
{
    if (*p_pattern == U'\0') {
        return *p_text == U'\0';
    }
    if (*p_pattern == U'*') {
        // Tries the rest of the pattern against each tail of the text, the empty one included:
        // "a*c" on "abbc" tries "bbc", "bbc" less one letter, then "c", which matches. The end of
        // the text is tested only after the try, so "a*" also takes "a".
        for (const char32_t *rest = p_text;; ++rest) {
            if (wildcard_match(p_pattern + 1, rest)) {
                return true;
            }
            if (*rest == U'\0') {
                return false;
            }
        }
    }
    if (*p_text == U'\0') {
        return false;
    }
    return (*p_pattern == U'?' || *p_pattern == *p_text) && wildcard_match(p_pattern + 1, p_text + 1);
}
} // namespace

// Appends matches in tree order, a parent before its own children. The walk goes down through a
// child that does not match as well, since a match may lie below it.
void Node::find_children_into(const String &p_pattern, const String &p_type, bool p_recursive, bool p_owned,
                              TypedArray<Node> &r_found) const
{
    const std::u32string pattern = p_pattern.u32();
    for (Node *child : children) {
        const std::u32string child_name = child->name.str().u32();
        // As the engine: an empty pattern takes every name.
        const bool named = pattern.empty() || wildcard_match(pattern.c_str(), child_name.c_str());
        // An empty type takes every class; otherwise is_class also accepts nodes of a derived
        // class.
        const bool typed = p_type.is_empty() || child->is_class(p_type);
        if (named && typed && (!p_owned || child->get_owner() != nullptr)) {
            r_found.push_back(child);
        }
        if (p_recursive) {
            child->find_children_into(p_pattern, p_type, p_recursive, p_owned, r_found);
        }
    }
}

TypedArray<Node> Node::find_children(const String &p_pattern, const String &p_type, bool p_recursive, bool p_owned) const
{
    TypedArray<Node> found;
    find_children_into(p_pattern, p_type, p_recursive, p_owned, found);
    return found;
}

Node::~Node()
{
    // Children go with their parent, last first.
    while (!children.empty()) {
        // The child leaves the list and loses its parent before it is freed, so its own cleanup
        // does not call remove_child on a parent that is already being destroyed.
        Node *child = children.back();
        children.pop_back();
        child->parent = nullptr;
        memdelete(child);
    }
}

// Called from _standin_predelete, not from ~Node, where _exit_tree and the notifications could no
// longer reach a derived class. A node with a parent leaves through remove_child; one without,
// such as the root, only needs the exit walk.
void Node::_standin_predelete_cleanup()
{
    if (parent) {
        parent->remove_child(this);
    } else if (tree) {
        propagate_exit();
    }
}

void Node::add_child(Node *p_node, bool, InternalMode)
{
    ERR_FAIL_NULL(p_node);
    ERR_FAIL_COND_MSG(p_node == this, "Can't add child '" + p_node->get_name().str() + "' to itself.");
    ERR_FAIL_COND_MSG(p_node->parent != nullptr, "Can't add child '" + p_node->get_name().str() + "' to '" +
                                                     get_name().str() + "', already has a parent '" +
                                                     p_node->parent->get_name().str() + "'.");
    // Set during this node's own enter and exit walks, when a changed child list would upset the
    // loop over it.
    ERR_FAIL_COND_MSG(data.blocked > 0, "Parent node is busy setting up children, `add_child()` failed. Consider using "
                                   "`add_child.call_deferred(child)` instead.");
    if (p_node->name.is_empty()) {
        p_node->name = p_node->get_class();
    }
    // Siblings must differ in name, as paths are looked up by it. A clash is settled with the
    // class name and a number, not the given name: with siblings "Node" and "Node2", an unnamed
    // Node becomes "Node", then "Node2", then "Node3", which is free.
    for (int suffix = 2;; ++suffix) {
        const bool taken = std::any_of(children.begin(), children.end(),
                                       [&](Node *sibling) { return sibling->name == p_node->name; });
        if (!taken) {
            break;
        }
        p_node->name = p_node->get_class() + String::num_int64(suffix);
    }
    children.push_back(p_node);
    p_node->parent = this;
    p_node->notification(NOTIFICATION_PARENTED);
    if (tree) {
        // Held in a local, because a handler run by the enter walk may take this node out and
        // clear its own tree pointer.
        SceneTree *entered = tree;
        p_node->propagate_enter(tree);
        entered->emit_signal(tree_signals().tree_changed);
    }
}

void Node::set_name(const String &p_name)
{
    name = p_name;
    // The tree is held for both signals, since a node_renamed handler may remove this node from
    // it.
    if (SceneTree *renamed_in = tree) {
        renamed_in->emit_signal(tree_signals().node_renamed, this);
        renamed_in->emit_signal(tree_signals().tree_changed);
    }
}

void Node::remove_child(Node *p_node)
{
    ERR_FAIL_NULL(p_node);
    ERR_FAIL_COND_MSG(data.blocked > 0, "Parent node is busy adding/removing children, `remove_child()` can't be called at "
                                   "this time. Consider using `remove_child.call_deferred(child)` instead.");
    const auto found = std::find(children.begin(), children.end(), p_node);
    ERR_FAIL_COND_MSG(found == children.end(), "Cannot remove child node '" + p_node->get_name().str() +
                                                   "' as it is not a child of this node.");
    // Read before the exit walk, which clears the node's tree, so that tree_changed can still be
    // sent at the end.
    SceneTree *left = p_node->tree;
    if (left) {
        p_node->propagate_exit();
    }
    // Searched anew, because handlers in the exit walk may have changed the list and left the
    // earlier iterator stale. The node stays a child until now, so its path still resolves while
    // it exits.
    children.erase(std::find(children.begin(), children.end(), p_node));
    p_node->parent = nullptr;
    p_node->notification(NOTIFICATION_UNPARENTED);
    if (left) {
        left->emit_signal(tree_signals().tree_changed);
    }
}

// Walks one name at a time and returns null at the first that fails. For "/root/A" the first name
// is checked against the topmost node and the loop starts at index 1 with "A".
Node *Node::get_node_or_null(const NodePath &p_path) const
{
    const Node *current = this;
    if (p_path.is_absolute()) {
        if (!tree) {
            return nullptr;
        }
        while (current->parent) {
            current = current->parent;
        }
        // The first name is the root's own.
        if (p_path.get_name_count() == 0 || p_path.get_name(0) != current->get_name()) {
            return nullptr;
        }
    }
    for (int64_t i = p_path.is_absolute() ? 1 : 0; i < p_path.get_name_count() && current; ++i) {
        const StringName name = p_path.get_name(i);
        static const StringName here(".", true);
        static const StringName up("..", true);
        if (name == here) {
            continue;
        }
        if (name == up) {
            // Above the topmost node this gives null, which ends the loop.
            current = current->parent;
            continue;
        }
        const Node *next = nullptr;
        for (const Node *child : current->children) {
            if (child->name == name) {
                next = child;
                break;
            }
        }
        current = next;
    }
    return const_cast<Node *>(current);
}

NodePath Node::get_path() const
{
    if (!tree) {
        return NodePath();
    }
    String path;
    // Goes from this node upwards, so each name is put in front of the path gathered so far.
    for (const Node *node = this; node; node = node->parent) {
        path = String("/") + node->name + path;
    }
    return NodePath(path);
}

// For B and D under a common parent, where D sits below C, mine begins with B and its parent, down
// holds D and C, and the result is "../C/D". Nodes without a common ancestor give an error and an
// empty path.
NodePath Node::get_path_to(const Node *p_node, bool) const
{
    ERR_FAIL_NULL_V(p_node, NodePath());
    if (p_node == this) {
        return NodePath(".");
    }
    // Up from here to the first common ancestor, then down to the node.
    std::vector<const Node *> mine;
    for (const Node *node = this; node; node = node->parent) {
        mine.push_back(node);
    }
    std::vector<const Node *> down;
    const Node *common = nullptr;
    for (const Node *node = p_node; node; node = node->parent) {
        if (std::find(mine.begin(), mine.end(), node) != mine.end()) {
            common = node;
            break;
        }
        down.push_back(node);
    }
    ERR_FAIL_NULL_V(common, NodePath());
    String path;
    for (const Node *node = this; node != common; node = node->parent) {
        path += path.is_empty() ? String("..") : String("/..");
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        path += (path.is_empty() ? String() : String("/")) + (*it)->name;
    }
    return NodePath(path);
}

int32_t Node::get_child_count(bool) const { return static_cast<int32_t>(children.size()); }

Node *Node::get_child(int32_t p_index, bool) const
{
    if (p_index < 0) {
        // Negative indices count from the end: with 3 children -1 becomes 2, while -5 becomes -2
        // and fails the check below.
        p_index += get_child_count();
    }
    ERR_FAIL_INDEX_V(p_index, get_child_count(), nullptr);
    return children[static_cast<size_t>(p_index)];
}

void Node::queue_free()
{
    if (queued_for_deletion) {
        return;
    }
    // A node outside any tree is queued on the host's tree, if there is one.
    SceneTree *main_loop = tree;
    if (!main_loop && kestro_standin::Host::current()) {
        main_loop = kestro_standin::Host::current()->tree();
    }
    ERR_FAIL_NULL_MSG(main_loop, "Can't queue a node for freeing without a scene tree.");
    queued_for_deletion = true;
    main_loop->queue_delete(this);
}

double Node::get_process_delta_time() const { return tree ? tree->process_delta() : 0.0; }
double Node::get_physics_process_delta_time() const { return tree ? tree->physics_delta() : 0.0; }

// Enters this node, then its children in order, and makes each ready after its children. The id is
// taken first, since a handler may free the node and the members must not be touched after that.
void Node::propagate_enter(SceneTree *p_tree)
{
    const uint64_t id = get_instance_id();
    tree = p_tree;
    ++data.blocked;
    notification(NOTIFICATION_ENTER_TREE);
    _enter_tree();
    emit_signal(tree_signals().tree_entered);
    // As the engine: the parent announces each child inside add_child, before the child's own children enter.
    if (parent && ObjectDB::get_instance(id)) {
        parent->emit_signal(tree_signals().child_entered_tree, this);
    }
    if (!ObjectDB::get_instance(id)) {
        return;
    }
    const std::vector<Node *> current = children;
    for (Node *child : current) {
        // A child that has moved to another parent or already has a tree is passed over, so it
        // does not enter twice.
        if (child->parent == this && !child->tree) {
            child->propagate_enter(p_tree);
        }
    }
    --data.blocked;
    if (!ObjectDB::get_instance(id)) {
        return;
    }
    // Ready goes up from the leaves, once per node.
    if (!ready_done && tree) {
        ready_done = true;
        ++data.blocked;
        notification(NOTIFICATION_READY);
        _ready();
        --data.blocked;
        // Sent after the block is lifted, so a ready handler may add children here, which _ready
        // itself may not.
        emit_signal(tree_signals().ready);
    }
}

// Needs tree to be set. tree_exiting goes out from the parent first, then the children exit last
// to first, and only then does this node get its own exit notification.
void Node::propagate_exit()
{
    ++data.blocked;
    emit_signal(tree_signals().tree_exiting);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if ((*it)->tree) {
            (*it)->propagate_exit();
        }
    }
    notification(NOTIFICATION_EXIT_TREE);
    _exit_tree();
    // As the engine: the tree reports each node leaving, the deepest first.
    SceneTree *left = tree;
    left->emit_signal(tree_signals().node_removed, this);
    --data.blocked;
    // Cleared only after node_removed, so its handlers can still ask for the node's path;
    // tree_exited handlers find the node outside.
    tree = nullptr;
    emit_signal(tree_signals().tree_exited);
}

// Parent before children, which is the tree order that run_pass keeps between equal priorities.
void Node::collect(std::vector<Node *> &r_nodes)
{
    r_nodes.push_back(this);
    for (Node *child : children) {
        child->collect(r_nodes);
    }
}

// ---- the main loop ----

SceneTree::SceneTree()
{
    root = memnew(Window);
    root->set_name("root");
}

void SceneTree::initialize()
{
    // Does nothing once the root is inside the tree, so a second call is harmless. Without a
    // chosen scene the root's first child becomes the current one.
    if (root && !root->is_inside_tree()) {
        if (!current_scene && root->get_child_count() > 0) {
            current_scene = root->get_child(0);
        }
        root->propagate_enter(this);
    }
}

SceneTree::~SceneTree() { finalize(); }

// Queues the id, so a node freed before the flush is skipped; this also covers a child queued
// together with its parent.
void SceneTree::queue_delete(Node *p_node) { delete_queue.push_back(p_node->get_instance_id()); }

void SceneTree::flush()
{
    kestro_standin::flush_deferred_calls();
    // Freeing a node may queue more nodes or deferred calls, so whole batches are taken until none
    // is left.
    while (!delete_queue.empty()) {
        const std::vector<uint64_t> queue = std::move(delete_queue);
        delete_queue.clear();
        for (uint64_t id : queue) {
            if (Object *object = ObjectDB::get_instance(id)) {
                memdelete(object);
            }
        }
        kestro_standin::flush_deferred_calls();
    }
}

void SceneTree::run_pass(bool p_physics, double p_delta)
{
    if (p_physics) {
        current_physics_delta = p_delta;
    } else {
        current_process_delta = p_delta;
    }
    std::vector<Node *> nodes;
    root->collect(nodes);
    std::vector<std::pair<int32_t, uint64_t>> order; // priority, then tree order (stable)
    for (Node *node : nodes) {
        if (p_physics ? node->is_physics_processing() : node->is_processing()) {
            order.emplace_back(p_physics ? node->get_physics_process_priority() : node->get_process_priority(),
                               node->get_instance_id());
        }
    }
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Goes by id, as an earlier node's processing may free or remove a later one. Lower priorities
    // run first: A, B and C with 0, -1 and 0 run as B, A, C.
    for (const auto &entry : order) {
        auto *node = Object::cast_to<Node>(ObjectDB::get_instance(entry.second));
        if (!node || !node->is_inside_tree()) {
            continue;
        }
        if (p_physics) {
            node->notification(Node::NOTIFICATION_PHYSICS_PROCESS);
            node->_physics_process(p_delta);
        } else {
            node->notification(Node::NOTIFICATION_PROCESS);
            node->_process(p_delta);
        }
    }
}

void SceneTree::step(double p_process_delta, int p_physics_steps, double p_physics_delta)
{
    for (int i = 0; i < p_physics_steps; ++i) {
        Engine::get_singleton()->_standin_set_in_physics_frame(true);
        run_pass(true, p_physics_delta);
        Engine::get_singleton()->_standin_set_in_physics_frame(false);
        // Flushed after each physics step, so the bodies step and the next pass see the deferred
        // changes.
        flush();
        // Then the physics server steps the bodies, as the engine's main loop does after the nodes.
        if (root) {
            std::vector<Node *> nodes;
            root->collect(nodes);
            kestro_standin::detail::step_rigid_bodies(nodes, p_physics_delta);
        }
    }
    run_pass(false, p_process_delta);
    process_timers(p_process_delta);
    flush();
    ++frame_count;
}

void SceneTree::finalize()
{
    if (!root) {
        return;
    }
    flush();
    root->propagate_exit();
    Window *gone = root;
    // Cleared before the free, so that a second finalize, such as the destructor's, returns at
    // once.
    root = nullptr;
    current_scene = nullptr;
    memdelete(gone);
    // Exit handlers may have deferred calls or queued deletions.
    flush();
}
} // namespace godot
