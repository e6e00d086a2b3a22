/*
 * Runs the engine with the extension loaded and lets a test drive it by text: command lines come
 * in on standard input, and replies, events and captured engine output go out on the saved
 * standard output. Commands and scenarios are looked up in static tables filled by the register
 * functions. run_player() checks the options, loads and starts the engine, then loops: read input,
 * run queued commands, step one frame, call after_frame(). A command answers at once or calls
 * wait(), which leaves a predicate for after_frame() to test and holds back later commands until
 * it replies.
 */
#include "tests/testkit/players/PlayerHost.h"

#include "tests/testkit/players/PlayerValues.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gdextension_interface.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace godot;

extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

namespace kestro_player
{
namespace
{
struct Command {
    std::string help;
    CommandFn fn;
};

// Function-local, so registrations from any file's static initialisers find them constructed.
std::map<std::string, Command> &commands()
{
    static std::map<std::string, Command> table;
    return table;
}
std::map<std::string, ScenarioFn> &scenarios()
{
    static std::map<std::string, ScenarioFn> table;
    return table;
}
// Set-ups that run between load() and start(), kept apart from scenarios(), which run once the
// singleton exists. One name may be in both tables, and --scenario then runs both parts.
std::map<std::string, ScenarioFn> &scenarios_before_start()
{
    static std::map<std::string, ScenarioFn> table;
    return table;
}
// Names whose registration was refused. Registration can happen before main(), where a throw would
// end the process, so run_player() reports the first of these instead.
std::vector<std::string> &duplicates()
{
    static std::vector<std::string> names;
    return names;
}

// Events kept for "await"; older ones are dropped (they were streamed already).
constexpr size_t MAX_KEPT_EVENTS = 20000;
// A test's command line longer than this is refused rather than buffered without end.
constexpr size_t MAX_LINE = 1 << 20;

class PlayerImpl;

// Turns one signal emission into one EVENT line, whatever arguments the signal has. It holds a
// plain pointer, so the player must outlive the connections that use it.
class SignalForwarder : public CallableCustom
{
public:
    SignalForwarder(PlayerImpl *p_player, std::string p_name) : player(p_player), name(std::move(p_name)) {}
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override;
    bool is_valid() const override { return true; }

private:
    PlayerImpl *player;
    std::string name;
};

// State of the one session: the engine, the pending wait, the frame hooks and the recent events.
// Commands get it as a Player; await and quit cast back to reach what that interface leaves out.
class PlayerImpl final : public Player
{
public:
    explicit PlayerImpl(int p_out) : out(p_out) {}

    kestro_standin::Host &host() override { return engine; }
    Object *kestro() override { return Engine::get_singleton()->get_singleton("Kestro"); }
    Node *root() override { return engine.tree() ? static_cast<Node *>(engine.tree()->get_root()) : nullptr; }
    Node *node(const std::string &p_path) override
    {
        Node *base = root();
        if (base == nullptr || p_path.empty()) {
            return nullptr;
        }
        return base->get_node_or_null(NodePath(String::utf8(p_path.c_str())));
    }
    // The event goes out first and is then kept for await. kept_base counts the events dropped
    // from the front, so an event keeps its absolute number, counted from 0: after 20001 events
    // kept_base is 1 and kept[0] is event 1.
    void event(const std::string &p_text) override
    {
        line("EVENT", p_text);
        kept.push_back(p_text);
        if (kept.size() > MAX_KEPT_EVENTS) {
            kept.pop_front();
            ++kept_base;
        }
    }
    // Connects a forwarder to each signal the object lists at this moment. With prefix p a signal
    // s is reported as p.s, without one as s. The Callable takes over the forwarder made with new.
    void watch_signals(Object *p_object, const std::string &p_prefix) override
    {
        if (p_object == nullptr) {
            throw PlayerError("no object to watch");
        }
        const TypedArray<Dictionary> list = p_object->get_signal_list();
        for (int64_t i = 0; i < list.size(); ++i) {
            const Dictionary signal = list[i];
            const String name = signal["name"];
            const std::string text = name.utf8().get_data();
            p_object->connect(StringName(name), Callable(new SignalForwarder(this, p_prefix.empty() ? text : p_prefix + "." + text)));
        }
    }
    void on_frame(FrameFn p_hook) override { frame_hooks.push_back(std::move(p_hook)); }
    // Leaves the current command unanswered until p_done returns true, throws or runs out of
    // frames. There is one slot, so a second call replaces the first wait; a budget below 1 is
    // raised to 1, so the predicate gets at least one test.
    void wait(WaitFn p_done, int64_t p_frames, const std::string &p_timeout_text) override
    {
        pending = std::move(p_done);
        pending_left = std::max<int64_t>(p_frames, 1);
        pending_timeout = p_timeout_text;
    }
    uint64_t frame() const override { return frames; }
    double delta() const override { return step_delta; }

    // Await: finds the first event starting with the prefix after the previous await's match.
    bool find_event(const std::string &p_prefix, std::string &r_found)
    {
        // Events the cursor pointed at may have been dropped, so it moves up to the oldest one
        // kept. With kept_base 5 and three events kept, the loop covers numbers 5 to 7; a match at
        // 6 leaves the cursor at 7, and a search without a match skips no kept event.
        if (await_cursor < kept_base) {
            await_cursor = kept_base;
        }
        for (uint64_t i = await_cursor; i < kept_base + kept.size(); ++i) {
            const std::string &text = kept[static_cast<size_t>(i - kept_base)];
            if (text.rfind(p_prefix, 0) == 0) {
                await_cursor = i + 1;
                r_found = text;
                return true;
            }
        }
        return false;
    }

    // Writes one protocol line, in a loop because write() may take just part of it. An empty text
    // leaves out the space, so READY stands alone.
    void line(const char *p_kind, const std::string &p_text)
    {
        std::string text = std::string(p_kind) + (p_text.empty() ? "" : " ") + one_line(p_text) + "\n";
        const char *data = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(out, data, left);
            if (n <= 0) {
                return; // the test went away; the next stdin read ends us
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    }

    // The engine's console lines and error reports since the last call, as output lines.
    void flush_captures()
    {
        for (const std::string &text : kestro_standin::console()) {
            line("PRINT", text);
        }
        // Console lines go out before the error reports, so the order between the two kinds is not
        // kept. A report with error E, message m and function f becomes "ERROR E m (f)".
        for (const kestro_standin::ErrorReport &report : kestro_standin::errors()) {
            std::string text = report.error;
            if (!report.message.empty()) {
                text += (text.empty() ? "" : " ") + report.message;
            }
            line(report.warning ? "WARNING" : "ERROR", text + " (" + report.function + ")");
        }
        kestro_standin::clear_capture();
    }

    // Runs one command line and answers with OK or ERR, unless the command called wait(), in which
    // case after_frame() answers later. Without a space find() gives npos, so the whole line is
    // the name and the arguments stay empty.
    void execute(const std::string &p_line)
    {
        const size_t space = p_line.find(' ');
        const std::string name = p_line.substr(0, space);
        Args args;
        std::string error;
        if (space != std::string::npos && !parse_values(p_line.substr(space + 1), args, error)) {
            line("ERR", "bad arguments: " + error);
            return;
        }
        const auto found = commands().find(name);
        if (found == commands().end()) {
            line("ERR", "unknown command '" + name + "'");
            return;
        }
        try {
            const std::string reply = found->second.fn(*this, args);
            // Output the command caused goes out ahead of its reply, so a test that has read the
            // OK has seen it already.
            flush_captures();
            if (!pending) {
                line("OK", reply);
            }
        } catch (const std::exception &e) {
            // A command may call wait() and then throw; dropping the wait keeps it from being
            // answered a second time.
            pending = nullptr;
            flush_captures();
            line("ERR", e.what());
        }
    }

    // Called after a step. The hooks come first, so what they change or report in this frame is
    // visible to the waiting predicate.
    void after_frame()
    {
        for (size_t i = 0; i < frame_hooks.size(); ++i) {
            frame_hooks[i](*this, step_delta);
        }
        flush_captures();
        if (pending) {
            std::string reply;
            bool done = false;
            try {
                done = pending(*this, reply);
            } catch (const std::exception &e) {
                pending = nullptr;
                line("ERR", e.what());
                return;
            }
            flush_captures();
            if (done) {
                pending = nullptr;
                line("OK", reply);
            } else if (--pending_left <= 0) {
                // The budget is counted after the test, so a budget of 2 gives two tests: 2 goes
                // to 1 after the first, 1 to 0 after the second.
                pending = nullptr;
                line("ERR", "timeout: " + pending_timeout);
            }
        }
    }

    int out;
    kestro_standin::Host engine;
    // Simulated seconds per frame, the same whatever --fps says; that option sets the real-time
    // pace.
    double step_delta = 1.0 / 60.0;
    uint64_t frames = 0;
    bool quit = false;
    WaitFn pending;
    int64_t pending_left = 0;
    std::string pending_timeout;
    std::vector<FrameFn> frame_hooks;
    std::deque<std::string> kept;
    uint64_t kept_base = 0;
    uint64_t await_cursor = 0;
};

// Formats the emission as name(a, b), or name() without arguments. The empty result and the OK
// code are filled in because the caller gets both back through references.
void SignalForwarder::call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const
{
    std::string text = name + "(";
    for (int i = 0; i < p_argcount; ++i) {
        text += (i ? ", " : "") + format_value(*p_arguments[i]);
    }
    player->event(text + ")");
    r_return_value = Variant();
    r_call_error.error = GDEXTENSION_CALL_OK;
}

// Copies the arguments from p_from on: for call the method name is item 0, so the method's own
// arguments start at 1; for call_on they start at 2.
Array to_array(const Args &p_args, size_t p_from)
{
    Array array;
    for (size_t i = p_from; i < p_args.size(); ++i) {
        array.push_back(p_args[i]);
    }
    return array;
}

// Two words are special, Kestro and room, and other text is taken as a node path. A missing room
// or node throws, which execute() or after_frame() turns into an ERR.
Object *target(Player &p_player, const std::string &p_path)
{
    if (p_path == "Kestro") {
        return p_player.kestro();
    }
    if (p_path == "room") {
        Object *kestro = p_player.kestro();
        Object *room = kestro ? kestro->call("get_room").operator Object *() : nullptr;
        if (room == nullptr) {
            throw PlayerError("no room");
        }
        return room;
    }
    Node *node = p_player.node(p_path);
    if (node == nullptr) {
        throw PlayerError("no node '" + p_path + "'");
    }
    return node;
}

// ---- built-in commands ----

KESTRO_PLAYER_COMMAND(help, "help: lists the commands")
{
    std::string text;
    for (const auto &[name, command] : commands()) {
        text += (text.empty() ? "" : " | ") + command.help;
    }
    return text;
}

// Since queued commands run in order and one that waits holds back the rest, its OK tells that the
// earlier commands have been answered.
KESTRO_PLAYER_COMMAND(echo, "echo <values...>: answers with the values (a barrier)")
{
    std::string text;
    for (const Variant &value : args) {
        // (Appended in two steps: g++ 12 at -O3 warns of an overlap in a prepend to a temporary.)
        if (!text.empty()) {
            text += ' ';
        }
        text += format_value(value);
    }
    return text;
}

KESTRO_PLAYER_COMMAND(call, "call <method> <args...>: calls the singleton by name, answers its result")
{
    Object *kestro = player.kestro();
    if (kestro == nullptr) {
        throw PlayerError("no Kestro singleton");
    }
    return format_value(kestro->callv(StringName(String::utf8(arg_text(args, 0, "method").c_str())), to_array(args, 1)));
}

KESTRO_PLAYER_COMMAND(call_on, "call_on <Kestro|room|node path> <method> <args...>: calls a method by name")
{
    Object *object = target(player, arg_text(args, 0, "target"));
    return format_value(object->callv(StringName(String::utf8(arg_text(args, 1, "method").c_str())), to_array(args, 2)));
}

KESTRO_PLAYER_COMMAND(get, "get <Kestro|room|node path> <property>: reads a property")
{
    Object *object = target(player, arg_text(args, 0, "target"));
    return format_value(object->get(StringName(String::utf8(arg_text(args, 1, "property").c_str()))));
}

KESTRO_PLAYER_COMMAND(set, "set <Kestro|room|node path> <property> <value>: writes a property")
{
    Object *object = target(player, arg_text(args, 0, "target"));
    if (args.size() < 3) {
        throw PlayerError("missing value");
    }
    object->set(StringName(String::utf8(arg_text(args, 1, "property").c_str())), args[2]);
    return "";
}

KESTRO_PLAYER_COMMAND(add_node, "add_node <parent path|/> <class> <name>: creates a node by class name and adds it")
{
    const std::string parent_path = arg_text(args, 0, "parent");
    Node *parent = parent_path == "/" ? player.root() : player.node(parent_path);
    if (parent == nullptr) {
        throw PlayerError("no node '" + parent_path + "'");
    }
    Node *child = Object::cast_to<Node>(ClassDB::instantiate(StringName(String::utf8(arg_text(args, 1, "class").c_str()))));
    if (child == nullptr) {
        throw PlayerError("no node class '" + arg_text(args, 1, "class") + "'");
    }
    child->set_name(String::utf8(arg_text(args, 2, "name").c_str()));
    parent->add_child(child);
    // Read after add_child(), because a node has a path once it is inside the tree.
    return format_value(String(child->get_path()));
}

KESTRO_PLAYER_COMMAND(free_node, "free_node <node path>: frees a node at the end of the frame")
{
    Node *node = arg_node(player, args, 0);
    node->queue_free();
    return "";
}

KESTRO_PLAYER_COMMAND(watch, "watch <node path> [prefix]: streams the node's signals as events")
{
    Node *node = arg_node(player, args, 0);
    // Without a prefix the path itself is used, so equal signal names from two watched nodes stay
    // apart.
    player.watch_signals(node, args.size() > 1 ? arg_text(args, 1, "prefix") : arg_text(args, 0, "path"));
    return "";
}

KESTRO_PLAYER_COMMAND(scenario, "scenario <name>: runs a scenario's set-up now")
{
    const std::string name = arg_text(args, 0, "name");
    const auto found = scenarios().find(name);
    if (found == scenarios().end()) {
        throw PlayerError("unknown scenario '" + name + "'");
    }
    found->second(player);
    return "";
}

KESTRO_PLAYER_COMMAND(frames, "frames <n>: answers after n more frames")
{
    // At frame 10, frames 3 sets until to 13; the checks see 11, 12 and 13 and the third answers,
    // within the budget of 4. frames 0 is answered after the next step, since the first check
    // comes after one.
    const uint64_t until = player.frame() + static_cast<uint64_t>(std::max<int64_t>(arg_int(args, 0, "n"), 0));
    player.wait([until](Player &p, std::string &r_reply) {
        r_reply = std::to_string(p.frame());
        return p.frame() >= until;
    },
                arg_int(args, 0, "n") + 1, "frames");
    return "";
}

KESTRO_PLAYER_COMMAND(await, "await <event prefix> [frames=600]: answers the next matching event after the last one an await matched, "
                             "ERR after the frames")
{
    const std::string prefix = arg_text(args, 0, "prefix");
    const int64_t budget = args.size() > 1 ? arg_int(args, 1, "frames") : 600;
    auto *impl = static_cast<PlayerImpl *>(&player);
    std::string found;
    // Events kept from earlier are searched first, so one that came between two commands is not
    // missed.
    if (impl->find_event(prefix, found)) {
        return found;
    }
    player.wait([impl, prefix](Player &, std::string &r_reply) { return impl->find_event(prefix, r_reply); }, budget,
                "no event '" + prefix + "'");
    // This value is not sent: execute() gives no reply while a wait is pending.
    return "";
}

// Compares printed forms: both the result and the expected value go through format_value(). The
// check runs once now, then per frame, and looks the target up anew, so a room that was replaced
// is followed and one that is missing ends the wait with an ERR.
KESTRO_PLAYER_COMMAND(until, "until <Kestro|room|node path> <method> <expected text> [frames=600]: waits for a call's result")
{
    const std::string path = arg_text(args, 0, "target");
    const StringName method(String::utf8(arg_text(args, 1, "method").c_str()));
    if (args.size() < 3) {
        throw PlayerError("missing expected value");
    }
    const std::string expected = format_value(args[2]);
    const int64_t budget = args.size() > 3 ? arg_int(args, 3, "frames") : 600;
    auto check = [path, method, expected](Player &p, std::string &r_reply) {
        r_reply = format_value(target(p, path)->call(method));
        return r_reply == expected;
    };
    std::string reply;
    if (check(player, reply)) {
        return reply;
    }
    // The lambda carries its own copies of the path, method and expected text, because args
    // belongs to execute() and is gone when later frames call it.
    player.wait(check, budget, path + "." + arg_text(args, 1, "method") + " != " + expected);
    return "";
}

KESTRO_PLAYER_COMMAND(until_in, "until_in <Kestro|room|node path> <method> <key> <expected text> [frames=600]: waits for one entry of a call's Dictionary")
{
    const std::string path = arg_text(args, 0, "target");
    const StringName method(String::utf8(arg_text(args, 1, "method").c_str()));
    if (args.size() < 4) {
        throw PlayerError("missing key or expected value");
    }
    const Variant key = args[2];
    const std::string expected = format_value(args[3]);
    const int64_t budget = args.size() > 4 ? arg_int(args, 4, "frames") : 600;
    auto check = [path, method, key, expected](Player &p, std::string &r_reply) {
        const Dictionary entries = target(p, path)->call(method);
        r_reply = entries.has(key) ? format_value(entries[key]) : "<none>";
        return r_reply == expected;
    };
    std::string reply;
    if (check(player, reply)) {
        return reply;
    }
    player.wait(check, budget, path + "." + arg_text(args, 1, "method") + "[" + format_value(key) + "] != " + expected);
    return "";
}

KESTRO_PLAYER_COMMAND(until_near, "until_near <node path> <property> <value> <tolerance> [frames=600]: waits until a number or vector is that close")
{
    const std::string path = arg_text(args, 0, "target");
    const StringName property(String::utf8(arg_text(args, 1, "property").c_str()));
    if (args.size() < 3) {
        throw PlayerError("missing value");
    }
    const Variant wanted = args[2];
    const double tolerance = arg_real(args, 3, "tolerance");
    const int64_t budget = args.size() > 4 ? arg_int(args, 4, "frames") : 600;
    auto check = [path, property, wanted, tolerance](Player &p, std::string &r_reply) {
        const Variant value = target(p, path)->get(property);
        r_reply = format_value(value);
        // Stays negative when the two types cannot be compared, so the wait runs on to its
        // time-out instead of matching. A value of 9.5 against 10 with tolerance 1 gives 0.5 and
        // matches; an integer and a float may be mixed.
        double distance = -1.0;
        if (value.get_type() == Variant::VECTOR2 && wanted.get_type() == Variant::VECTOR2) {
            distance = (Vector2(value) - Vector2(wanted)).length();
        } else if (value.get_type() == Variant::VECTOR3 && wanted.get_type() == Variant::VECTOR3) {
            distance = (Vector3(value) - Vector3(wanted)).length();
        } else if ((value.get_type() == Variant::FLOAT || value.get_type() == Variant::INT) &&
                   (wanted.get_type() == Variant::FLOAT || wanted.get_type() == Variant::INT)) {
            distance = std::abs(double(value) - double(wanted));
        }
        return distance >= 0.0 && distance <= tolerance;
    };
    std::string reply;
    if (check(player, reply)) {
        return reply;
    }
    player.wait(check, budget, path + "." + arg_text(args, 1, "property") + " not near " + format_value(wanted));
    return "";
}

KESTRO_PLAYER_COMMAND(until_get, "until_get <Kestro|room|node path> <property> <expected text> [frames=600]: waits for a property's value")
{
    const std::string path = arg_text(args, 0, "target");
    const StringName property(String::utf8(arg_text(args, 1, "property").c_str()));
    if (args.size() < 3) {
        throw PlayerError("missing expected value");
    }
    const std::string expected = format_value(args[2]);
    const int64_t budget = args.size() > 3 ? arg_int(args, 3, "frames") : 600;
    auto check = [path, property, expected](Player &p, std::string &r_reply) {
        r_reply = format_value(target(p, path)->get(property));
        return r_reply == expected;
    };
    std::string reply;
    if (check(player, reply)) {
        return reply;
    }
    player.wait(check, budget, path + "." + arg_text(args, 1, "property") + " != " + expected);
    return "";
}

KESTRO_PLAYER_COMMAND(quit, "quit: stops the engine and ends the process")
{
    // Sets a flag and lets the loop do the shutdown, so the OK with bye still goes out first.
    static_cast<PlayerImpl *>(&player)->quit = true;
    return "bye";
}

// Splits at the first '=', so a value may contain more of them; a/b=5 gives the name a/b and the
// value 5. The value must parse to exactly one item.
bool set_option(PlayerImpl &p_player, const std::string &p_setting, std::string &r_error)
{
    const size_t equals = p_setting.find('=');
    if (equals == std::string::npos || equals == 0) {
        r_error = "--setting wants name=value, got '" + p_setting + "'";
        return false;
    }
    Args values;
    if (!parse_values(p_setting.substr(equals + 1), values, r_error) || values.size() != 1) {
        r_error = "bad value in --setting " + p_setting + (r_error.empty() ? "" : ": " + r_error);
        return false;
    }
    p_player.engine.project_settings().set_setting(String::utf8(p_setting.substr(0, equals).c_str()), values[0]);
    return true;
}
} // namespace

// emplace() keeps the first entry for a name and reports the second, whose name then goes to
// duplicates().
void register_command(const char *p_name, const char *p_help, CommandFn p_fn)
{
    if (!commands().emplace(p_name, Command{p_help, std::move(p_fn)}).second) {
        duplicates().push_back(p_name);
    }
}

void register_scenario(const char *p_name, ScenarioFn p_fn)
{
    if (!scenarios().emplace(p_name, std::move(p_fn)).second) {
        duplicates().push_back(p_name);
    }
}

void register_scenario_before_start(const char *p_name, ScenarioFn p_fn)
{
    if (!scenarios_before_start().emplace(p_name, std::move(p_fn)).second) {
        duplicates().push_back(p_name);
    }
}

// Throws unless the argument is there and is an integer; a float is refused, not rounded. The
// message counts from 1, so index 0 is argument 1.
int64_t arg_int(const Args &p_args, size_t p_index, const char *p_name)
{
    if (p_index >= p_args.size() || p_args[p_index].get_type() != Variant::INT) {
        throw PlayerError(std::string("argument ") + std::to_string(p_index + 1) + " (" + p_name + ") must be an integer");
    }
    return int64_t(p_args[p_index]);
}

double arg_real(const Args &p_args, size_t p_index, const char *p_name)
{
    if (p_index >= p_args.size() || (p_args[p_index].get_type() != Variant::INT && p_args[p_index].get_type() != Variant::FLOAT)) {
        throw PlayerError(std::string("argument ") + std::to_string(p_index + 1) + " (" + p_name + ") must be a number");
    }
    return double(p_args[p_index]);
}

// Accepts any type: a string comes back as it is, other values in their printed form.
std::string arg_text(const Args &p_args, size_t p_index, const char *p_name)
{
    if (p_index >= p_args.size()) {
        throw PlayerError(std::string("argument ") + std::to_string(p_index + 1) + " (" + p_name + ") is missing");
    }
    if (p_args[p_index].get_type() == Variant::STRING) {
        return String(p_args[p_index]).utf8().get_data();
    }
    return format_value(p_args[p_index]);
}

Node *arg_node(Player &p_player, const Args &p_args, size_t p_index)
{
    const std::string path = arg_text(p_args, p_index, "node path");
    Node *node = p_player.node(path);
    if (node == nullptr) {
        throw PlayerError("no node '" + path + "'");
    }
    return node;
}

// Returns 2 when set-up fails and 0 once the loop was entered, which includes a lifetime that ran
// out.
int run_player(int argc, char **argv)
{
    // The protocol keeps the original standard output; stray prints of any layer go to stderr.
    const int out = ::dup(STDOUT_FILENO);
    // The copy has to be made first: dup2() replaces descriptor 1, and the way to the test would
    // be lost.
    if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "player: cannot set up its output\n");
        return 2;
    }
    auto player = std::make_unique<PlayerImpl>(out);
    if (!duplicates().empty()) {
        player->line("ERR", "registered twice: " + duplicates().front());
        return 2;
    }
    std::vector<std::string> wanted;
    double fps = 60.0;
    long lifetime_s = 120;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--setting" && has_value) {
            // Applied before load(), so the extension's entry and start-up can already read the
            // settings.
            if (!set_option(*player, argv[++i], error)) {
                player->line("ERR", error);
                return 2;
            }
        } else if (a == "--scenario" && has_value) {
            wanted.emplace_back(argv[++i]);
        } else if (a == "--fps" && has_value) {
            fps = std::strtod(argv[++i], nullptr);
        } else if (a == "--lifetime" && has_value) {
            lifetime_s = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--player") {
            // The demo's switch into this mode; nothing more to do.
        } else {
            player->line("ERR", "usage: [--setting name=value]... [--scenario name]... [--fps n] [--lifetime seconds]; got '" + a + "'");
            return 2;
        }
    }
    // Checked ahead of load(), so a misspelled name fails before the engine or a scenario has run.
    for (const std::string &name : wanted) {
        if (scenarios().count(name) == 0 && scenarios_before_start().count(name) == 0) {
            player->line("ERR", "unknown scenario '" + name + "'");
            return 2;
        }
    }
    if (!player->engine.load(&kestro_init)) {
        player->line("ERR", "the extension's entry refused to load");
        return 2;
    }
    for (const std::string &name : wanted) {
        const auto found = scenarios_before_start().find(name);
        if (found == scenarios_before_start().end()) {
            continue;
        }
        try {
            found->second(*player);
        } catch (const std::exception &e) {
            player->line("ERR", "scenario '" + name + "': " + e.what());
            return 2;
        }
    }
    player->engine.start();
    if (player->kestro() == nullptr) {
        player->line("ERR", "no Kestro singleton after start-up");
        player->engine.stop();
        return 2;
    }
    // Connected before the scenarios below run, so signals they cause on the singleton are
    // reported.
    player->watch_signals(player->kestro(), "");
    for (const std::string &name : wanted) {
        const auto found = scenarios().find(name);
        if (found == scenarios().end()) {
            continue;
        }
        try {
            found->second(*player);
        } catch (const std::exception &e) {
            player->line("ERR", "scenario '" + name + "': " + e.what());
            player->engine.stop();
            return 2;
        }
    }
    // Start-up output goes out first; READY then tells the test that the command loop is about to
    // begin.
    player->flush_captures();
    player->line("READY", "");

    using Clock = std::chrono::steady_clock;
    // --fps 50 gives a period of 20 ms; zero, a negative number or text that strtod() cannot read
    // gives a period of 0, and frames run without a pause.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fps > 0 ? 1.0 / fps : 0.0));
    const auto end = Clock::now() + std::chrono::seconds(std::max(lifetime_s, 1L));
    auto next = Clock::now();
    std::string input;
    std::deque<std::string> queued;
    bool input_open = true;
    while (!player->quit) {
        // Commands: read what arrived, run them in order; one that waits holds the rest back.
        while (input_open) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // A timeout of 0 makes this a look, not a wait, so frames go on while no command
            // arrives.
            if (::poll(&p, 1, 0) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input_open = false; // the test is gone: finish up
                break;
            }
            input.append(buffer, static_cast<size_t>(n));
            // One read may hold several commands or part of one; the unfinished rest stays in
            // input for the next read. A trailing carriage return is cut and blank lines are
            // skipped.
            for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
                std::string command = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (!command.empty() && command.back() == '\r') {
                    command.pop_back();
                }
                if (!command.empty()) {
                    queued.push_back(std::move(command));
                }
            }
            if (input.size() > MAX_LINE) {
                input.clear();
                player->line("ERR", "command line too long");
            }
        }
        // execute() can set pending or quit, so both are tested again before the next command;
        // what remains stays queued.
        while (!player->pending && !queued.empty() && !player->quit) {
            const std::string command = std::move(queued.front());
            queued.pop_front();
            player->execute(command);
        }
        // A closed input does not stop the loop at once: commands already queued and a wait in
        // progress are finished first, within the lifetime.
        if (player->quit || (!input_open && !player->pending && queued.empty())) {
            break;
        }
        if (Clock::now() > end) {
            player->line("ERR", "lifetime over");
            break;
        }

        // The cast drops the fraction: 1/60 s is passed as 16666 microseconds.
        kestro_standin::advance_usec(static_cast<uint64_t>(player->step_delta * 1e6));
        player->engine.step(player->step_delta, 1, player->step_delta);
        // Counted before after_frame(), so predicates and hooks see the number of the step just
        // done.
        ++player->frames;
        player->after_frame();

        // A steady pace; a loaded machine gets fewer frames, never a burst to catch up.
        next += period;
        const auto now = Clock::now();
        if (next > now) {
            std::this_thread::sleep_until(next);
        } else {
            next = now;
        }
    }
    // The order matters: stopping can still produce captured output, which is flushed while the
    // player exists, and the descriptor is closed last because line() writes to it.
    player->engine.stop();
    player->flush_captures();
    player.reset();
    ::close(out);
    return 0;
}
} // namespace kestro_player
