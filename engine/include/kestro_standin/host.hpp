// The stand-in engine's host: what the real engine does around an extension (load it through its
// entry, initialize it level by level, run the main loop, shut it down), plus the observations tests
// make (console lines, error reports, the clock, the deferred-call queue).
#pragma once

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/scene_tree.hpp>

#include <string>
#include <vector>

namespace kestro_standin
{
struct ErrorReport {
    std::string function;
    std::string file;
    int line = 0;
    std::string error;
    std::string message;
    bool warning = false;
};

// Console lines printed through UtilityFunctions::print (UTF-8) and every error or warning report.
const std::vector<std::string> &console();
const std::vector<ErrorReport> &errors();
void clear_capture();

void set_ticks_usec(uint64_t p_usec);
void advance_usec(uint64_t p_usec);

size_t deferred_call_count();
void flush_deferred_calls();
size_t live_object_count();

class Host
{
public:
    struct Options {
        bool editor = false; // the editor initializes the editor level too
    };
    Host();
    explicit Host(Options p_options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    godot::ProjectSettings &project_settings();

    // Calls the extension's entry with an interface table of the stand-in; returns its answer.
    bool load(GDExtensionInitializationFunction p_entry);
    const GDExtensionInitialization &initialization() const { return record; }
    bool has_main_loop_shutdown() const { return callbacks.shutdown_func != nullptr; }
    const GDExtensionMainLoopCallbacks &main_loop_callbacks() const { return callbacks; }
    // The scene the main loop starts with (its _ready runs while the root is busy).
    void set_main_scene(godot::Node *p_scene) { main_scene = p_scene; }
    // Initializes the extension at each level from its minimum upwards, then starts the main loop.
    void start();
    godot::SceneTree *tree() const { return main_loop; }
    void step(double p_process_delta, int p_physics_steps = 0, double p_physics_delta = 1.0 / 60.0);
    // Main-loop shut-down callback, tree finalization, then the terminator at each level downwards.
    void stop();

    static Host *current();
    void set_main_loop_callbacks(const GDExtensionMainLoopCallbacks &p_callbacks) { callbacks = p_callbacks; }

private:
    Options options;
    GDExtensionInitialization record{};
    GDExtensionMainLoopCallbacks callbacks{};
    bool loaded = false;
    bool started = false;
    int highest_level = -1;
    godot::SceneTree *main_loop = nullptr;
    godot::Node *main_scene = nullptr;
};
} // namespace kestro_standin
