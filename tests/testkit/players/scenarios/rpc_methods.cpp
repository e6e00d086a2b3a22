// Script RPCs between player processes: a script whose annotated methods report each call as the
// method sees it (arguments, sender, target, target node), and a command that calls rpc, rpc_to or
// rpc_to_player with a Callable on a node, as a script would.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"
#include "tests/testkit/players/scenarios/rpc_methods.h"

#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_result.h"

#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/dictionary.hpp>

using namespace godot;
using namespace kestro_player;

namespace
{
// These are the values of Godot's own RPC mode enumeration; rpc_script writes one of them into
// each method's "rpc_mode" setting.
constexpr int64_t RPC_MODE_AUTHORITY = 2;
constexpr int64_t RPC_MODE_ANY_PEER = 1;

std::string text(const Variant &p_value) { return String(p_value).utf8().get_data(); }
} // namespace

namespace kestro_player
{
Ref<Script> rpc_script(Player &p_player, const Variant &p_spec)
{
    // The type is tested first, so the conversion to Array runs only on an array. A spec holding
    // just the path passes and yields a script with no methods and an empty config.
    if (p_spec.get_type() != Variant::ARRAY || Array(p_spec).size() < 1) {
        throw PlayerError("rpcs wants [\"res://path.gd\", [method, any_peer|authority, call_local], ...]");
    }
    const Array spec = p_spec;
    Ref<Script> script;
    script.instantiate();
    script->set_path(String(spec[0]));
    Dictionary config;
    for (int64_t i = 1; i < spec.size(); ++i) {
        const Array method = spec[i];
        if (method.size() != 3) {
            throw PlayerError("a method is [name, any_peer|authority, call_local]");
        }
        const String name = method[0];
        Dictionary settings;
        // Only the exact text "any_peer" selects that mode; any other string gives authority.
        settings["rpc_mode"] = String(method[1]) == "any_peer" ? RPC_MODE_ANY_PEER : RPC_MODE_AUTHORITY;
        settings["call_local"] = bool(method[2]);
        // The config is keyed by method name, so a name listed twice keeps the settings of its
        // last entry.
        config[name] = settings;
        // Each method takes one argument and reports "rpc <node>.<method>(<arg>) from <sender> to
        // <target> at <target node>".
        const std::string method_name = text(name);
        // The method body runs long after this function has returned, so it captures a plain
        // pointer to the player and its own copy of the name. The player must outlive every call
        // of the script's methods.
        Player *player = &p_player;
        script->_standin_add_method(StringName(name), 1, [player, method_name](Object *p_self, const Array &p_args) {
            Object *kestro = player->kestro();
            // The call's details are asked for inside the method body, while the call is being
            // handled. Without a singleton the info stays null, the sender reads "?" and the line
            // ends there.
            const Ref<KestroRpcInfo> info = kestro ? kestro->call("get_rpc_info") : Variant();
            std::string line = "rpc " + text(Object::cast_to<Node>(p_self)->get_name()) + "." + method_name + "(" + format_value(p_args[0]) +
                               ") from " + (kestro ? text(kestro->call("get_rpc_sender")) : std::string("?"));
            if (info.is_valid()) {
                line += " to " + std::to_string(info->get_target()) + " at " +
                        (info->get_target_node() ? text(info->get_target_node()->get_name()) : std::string("null"));
            }
            player->event(line);
            return Variant();
        });
    }
    script->_standin_set_rpc_config(config);
    return script;
}
} // namespace kestro_player

KESTRO_PLAYER_COMMAND(send_rpc,
                      "send_rpc <rpc|rpc_to|rpc_to_player> [target] <node path> <method> <args...>: a script's call of the "
                      "singleton with a Callable on the node; answers the result's sequence, or null")
{
    Object *kestro = player.kestro();
    if (kestro == nullptr) {
        throw PlayerError("no Kestro singleton");
    }
    const std::string how = arg_text(args, 0, "rpc, rpc_to or rpc_to_player");
    if (how != "rpc" && how != "rpc_to" && how != "rpc_to_player") {
        throw PlayerError("unknown call '" + how + "'");
    }
    // The position of the node depends on the call: "rpc Node m 7" has it at index 1, "rpc_to 3
    // Node m 7" at index 2 because the target comes first. The index moves on with each argument
    // read.
    size_t next = 1;
    Array call_args;
    if (how != "rpc") {
        call_args.push_back(arg_int(args, next++, "target"));
    }
    Node *node = arg_node(player, args, next++);
    call_args.push_back(Callable(node, StringName(String::utf8(arg_text(args, next++, "method").c_str()))));
    // Whatever follows the method name goes to the call unconverted, and there may be nothing
    // left.
    for (; next < args.size(); ++next) {
        call_args.push_back(args[next]);
    }
    // The text in how doubles as the name of the singleton's method, which is why it was checked
    // against the three accepted names above.
    const Ref<KestroRpcResult> result = kestro->callv(StringName(String::utf8(how.c_str())), call_args);
    return result.is_valid() ? std::to_string(result->get_sequence()) : std::string("null");
}
