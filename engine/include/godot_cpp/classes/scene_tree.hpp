#pragma once

#include <godot_cpp/classes/main_loop.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/scene_tree_timer.hpp>
#include <godot_cpp/classes/window.hpp>

#include <vector>

namespace godot
{
// The main loop. Tests step it: physics steps, then a process pass; deferred calls and the nodes
// queued for freeing are flushed after each pass.
class SceneTree : public MainLoop
{
    GDCLASS(SceneTree, MainLoop)

public:
    SceneTree();
    ~SceneTree() override;
    Window *get_root() const { return root; }
    Node *get_current_scene() const { return current_scene; }
    void set_current_scene(Node *p_scene) { current_scene = p_scene; }

    // Start of the main loop: the root enters the tree with the nodes already under it (the main
    // scene), and readies them while it is busy setting them up.
    void initialize();
    // Stand-in stepping.
    void step(double p_process_delta, int p_physics_steps = 0, double p_physics_delta = 1.0 / 60.0);
    void flush();
    void queue_delete(Node *p_node);
    // Tree finalization at shut-down: every node leaves the tree and is freed.
    void finalize();
    // A one-shot timer counting down the process frames' time; "timeout" when it runs out.
    Ref<SceneTreeTimer> create_timer(double p_time_sec, bool p_process_always = true, bool p_process_in_physics = false,
                                     bool p_ignore_time_scale = false);
    size_t _standin_timer_count() const { return timers.size(); }
    double process_delta() const { return current_process_delta; }
    double physics_delta() const { return current_physics_delta; }
    uint64_t frames() const { return frame_count; }

protected:
    static void _bind_methods()
    {
        ADD_SIGNAL(MethodInfo("tree_changed"));
        ADD_SIGNAL(MethodInfo("node_removed", PropertyInfo(Variant::OBJECT, "node")));
        ADD_SIGNAL(MethodInfo("node_renamed", PropertyInfo(Variant::OBJECT, "node")));
    }

private:
    void run_pass(bool p_physics, double p_delta);
    void process_timers(double p_delta);
    std::vector<Ref<SceneTreeTimer>> timers;

    Window *root = nullptr;
    Node *current_scene = nullptr;
    std::vector<uint64_t> delete_queue;
    double current_process_delta = 0.0;
    double current_physics_delta = 0.0;
    uint64_t frame_count = 0;
};
} // namespace godot
