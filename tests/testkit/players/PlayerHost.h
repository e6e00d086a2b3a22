// The player host: one engine-side player in its own process (the stand-in engine with the
// extension loaded through its entry), driven by a test over its standard input with one command a
// line. It steps frames on its own at a steady pace, so the network keeps moving between commands.
//
// Output lines (on the original standard output; anything else the process prints goes to stderr):
//   READY                 set-up done, commands are read from here on
//   OK <text>             a command's result (one reply per command, in order)
//   ERR <text>            a command that failed
//   EVENT <text>          a signal ("room_joined()", "<node>.<signal>(args)") or a scenario's event
//   ERROR <text>          an engine error report; WARNING <text> for warnings
//   PRINT <text>          an engine console line
//
// Scenarios and commands of other test suites register themselves from their own source files:
//
//   KESTRO_PLAYER_COMMAND(move_body, "move_body <x> <y>: moves the body")
//   { player.node("Body")->set("position", ...); return "moved"; }
//   KESTRO_PLAYER_SCENARIO(bodies) { ClassDB::register_class<MyBody>(); player.root()->add_child(...); }
//   KESTRO_PLAYER_SCENARIO_BEFORE_START(bodies) { player.host().set_main_scene(...); }
//
// A command returns its reply text or throws PlayerError for ERR. Commands may wait: a command
// that calls player.wait(...) is answered when its condition holds, or with ERR after the frames
// it allowed.
#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro_standin
{
class Host;
}

namespace kestro_player
{
struct PlayerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Player;
using Args = std::vector<godot::Variant>;
using CommandFn = std::function<std::string(Player &, const Args &)>;
using ScenarioFn = std::function<void(Player &)>;
// A wait's condition: true ends the wait; r_reply is the command's reply.
using WaitFn = std::function<bool(Player &, std::string &r_reply)>;
using FrameFn = std::function<void(Player &, double p_delta)>;

class Player
{
public:
    virtual ~Player() = default;
    virtual kestro_standin::Host &host() = 0;
    // The singleton, reached by name as scripts reach it.
    virtual godot::Object *kestro() = 0;
    virtual godot::Node *root() = 0;
    // A node by path from the root ("Body", "Level/Body"), null when none.
    virtual godot::Node *node(const std::string &p_path) = 0;
    // Streams an event line to the test.
    virtual void event(const std::string &p_text) = 0;
    // Every signal of the object becomes an event "<prefix>.<signal>(args)" (no prefix: "<signal>(args)").
    virtual void watch_signals(godot::Object *p_object, const std::string &p_prefix) = 0;
    // Runs after every frame, as a script's _process would, until the player stops.
    virtual void on_frame(FrameFn p_hook) = 0;
    // Ends the current command later: p_done is checked after each frame; after p_frames frames
    // without it the command is answered ERR with p_timeout_text.
    virtual void wait(WaitFn p_done, int64_t p_frames, const std::string &p_timeout_text) = 0;
    // Frames stepped so far.
    virtual uint64_t frame() const = 0;
    // The fixed step of each frame, in seconds.
    virtual double delta() const = 0;
};

// Static registration; names are unique (a duplicate is an error at start-up).
void register_command(const char *p_name, const char *p_help, CommandFn p_fn);
// A scenario's set-up runs after the engine started (the singleton exists); its optional
// before-start part runs after the extension loaded and before the main loop starts (a main scene,
// settings).
void register_scenario(const char *p_name, ScenarioFn p_fn);
void register_scenario_before_start(const char *p_name, ScenarioFn p_fn);

struct CommandRegistrar {
    CommandRegistrar(const char *p_name, const char *p_help, CommandFn p_fn) { register_command(p_name, p_help, std::move(p_fn)); }
};
struct ScenarioRegistrar {
    ScenarioRegistrar(const char *p_name, ScenarioFn p_fn, bool p_before_start = false)
    {
        if (p_before_start) {
            register_scenario_before_start(p_name, std::move(p_fn));
        } else {
            register_scenario(p_name, std::move(p_fn));
        }
    }
};

// Argument helpers for commands; they throw PlayerError naming the argument.
int64_t arg_int(const Args &p_args, size_t p_index, const char *p_name);
double arg_real(const Args &p_args, size_t p_index, const char *p_name);
std::string arg_text(const Args &p_args, size_t p_index, const char *p_name);
godot::Node *arg_node(Player &p_player, const Args &p_args, size_t p_index);

// Runs the host: reads the options, loads the extension, runs the scenarios, serves commands.
// Returns the process exit code.
int run_player(int argc, char **argv);
} // namespace kestro_player

#define KESTRO_PLAYER_CONCAT_(a, b) a##b
#define KESTRO_PLAYER_CONCAT(a, b) KESTRO_PLAYER_CONCAT_(a, b)

#define KESTRO_PLAYER_COMMAND(name, help)                                                                                      \
    static std::string KESTRO_PLAYER_CONCAT(kestro_player_command_, name)(::kestro_player::Player &, const ::kestro_player::Args &); \
    static const ::kestro_player::CommandRegistrar KESTRO_PLAYER_CONCAT(kestro_player_command_registrar_, name)(                 \
        #name, help, &KESTRO_PLAYER_CONCAT(kestro_player_command_, name));                                                      \
    static std::string KESTRO_PLAYER_CONCAT(kestro_player_command_, name)([[maybe_unused]] ::kestro_player::Player & player,    \
                                                                          [[maybe_unused]] const ::kestro_player::Args &args)

#define KESTRO_PLAYER_SCENARIO(name)                                                                                           \
    static void KESTRO_PLAYER_CONCAT(kestro_player_scenario_, name)(::kestro_player::Player &);                                \
    static const ::kestro_player::ScenarioRegistrar KESTRO_PLAYER_CONCAT(kestro_player_scenario_registrar_, name)(              \
        #name, &KESTRO_PLAYER_CONCAT(kestro_player_scenario_, name));                                                          \
    static void KESTRO_PLAYER_CONCAT(kestro_player_scenario_, name)([[maybe_unused]] ::kestro_player::Player & player)

#define KESTRO_PLAYER_SCENARIO_BEFORE_START(name)                                                                              \
    static void KESTRO_PLAYER_CONCAT(kestro_player_scenario_before_, name)(::kestro_player::Player &);                         \
    static const ::kestro_player::ScenarioRegistrar KESTRO_PLAYER_CONCAT(kestro_player_scenario_before_registrar_, name)(       \
        #name, &KESTRO_PLAYER_CONCAT(kestro_player_scenario_before_, name), true);                                             \
    static void KESTRO_PLAYER_CONCAT(kestro_player_scenario_before_, name)([[maybe_unused]] ::kestro_player::Player & player)
