// Scripts of the input and ownership paths for two-player tests, as a game's scripts would write
// them: the input authority queues one input a frame, every player runs the queue each frame and
// moves the body by the slices it is handed, and an owner answers ownership requests.
#include "tests/testkit/players/PlayerHost.h"

#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_server_replicator.h"
#include "src/kestro_shared_replicator.h"

#include <godot_cpp/core/object.hpp>

#include <algorithm>
#include <map>
#include <memory>

using namespace godot;
using namespace kestro_player;

namespace
{
// Connects handlers to replicator signals and installs frame callbacks, so that one command sets
// up behaviour which lasts beyond it. Each command resolves its first argument through
// replicator_at, which throws a PlayerError when the node is not of the wanted class. For
// movement, steer fills a server replicator's input queue, run_inputs drains it each frame, and
// MoveOnInput applies the slices that arrive through on_process_input. Handlers and frame
// callbacks keep the replicator's instance id and look it up on use, so a freed replicator is
// skipped and not dereferenced.
template <typename T> T *replicator_at(Player &p_player, const Args &p_args)
{
    T *replicator = Object::cast_to<T>(arg_node(p_player, p_args, 0));
    if (replicator == nullptr) {
        throw PlayerError("not a " + std::string(String(T::get_class_static()).utf8().get_data()));
    }
    return replicator;
}

// on_process_input: a slice whose first action byte is set moves the replicator's root by step per
// second of the slice.
class MoveOnInput : public CallableCustom
{
public:
    MoveOnInput(uint64_t p_replicator, StringName p_property, Variant p_step)
        : replicator(p_replicator), property(std::move(p_property)), step(std::move(p_step))
    {
    }
    // Takes the slice's duration from argument 1 and its action bytes from argument 3. A call with
    // fewer than four arguments, or one whose replicator or root node is gone, still reports
    // success and moves nothing.
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        r_call_error.error = GDEXTENSION_CALL_OK;
        r_return_value = Variant();
        auto *owner = Object::cast_to<KestroReplicator>(ObjectDB::get_instance(replicator));
        Node *body = owner ? owner->get_root_node() : nullptr;
        if (body == nullptr || p_argcount < 4) {
            return;
        }
        const double delta = *p_arguments[1];
        const PackedByteArray actions = *p_arguments[3];
        // Just the first byte is tested, against zero: 1 and 200 move the body equally far, and an
        // empty array counts as no action.
        if (actions.is_empty() || actions[0] == 0) {
            return;
        }
        const Variant now = body->get(property);
        // The step is scaled by the slice's own duration: V3(2, 0, 0) with a slice of 0.05 s adds
        // 0.1 to x. A property that is neither Vector3 nor Vector2 stays as it is.
        if (now.get_type() == Variant::VECTOR3) {
            body->set(property, Vector3(now) + Vector3(step) * static_cast<real_t>(delta));
        } else if (now.get_type() == Variant::VECTOR2) {
            body->set(property, Vector2(now) + Vector2(step) * static_cast<real_t>(delta));
        }
    }
    // Stays valid after the replicator is freed, because call() does its own lookup and returns
    // early when that fails.
    bool is_valid() const override { return true; }

private:
    uint64_t replicator;
    StringName property;
    Variant step;
};

// authority_requested: answers with the value last set for its replicator.
std::map<uint64_t, bool> &answers()
{
    static std::map<uint64_t, bool> by_replicator;
    return by_replicator;
}

class AnswerRequest : public CallableCustom
{
public:
    explicit AnswerRequest(uint64_t p_replicator) : replicator(p_replicator) {}
    void call(const Variant **, int, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        r_call_error.error = GDEXTENSION_CALL_OK;
        // A replicator without an entry is answered with false.
        const auto found = answers().find(replicator);
        r_return_value = found != answers().end() && found->second;
    }
    bool is_valid() const override { return true; }

private:
    uint64_t replicator;
};
// state_reset: streams "<prefix>.reset_reason(<reason>)", since the info object prints as a pointer.
class NoteReset : public CallableCustom
{
public:
    // Holds the player by plain pointer, so the player has to outlive the connection.
    NoteReset(Player *p_player, std::string p_prefix) : player(p_player), prefix(std::move(p_prefix)) {}
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        r_call_error.error = GDEXTENSION_CALL_OK;
        r_return_value = Variant();
        Object *info = p_argcount > 0 ? p_arguments[0]->operator Object *() : nullptr;
        // A missing info object is reported as -1, so with the prefix "a" the event reads
        // "a.reset_reason(-1)" and the reset itself is still seen.
        const int64_t reason = info ? int64_t(info->call("get_reason")) : -1;
        player->event(prefix + ".reset_reason(" + std::to_string(reason) + ")");
    }
    bool is_valid() const override { return true; }

private:
    Player *player;
    std::string prefix;
};
} // namespace

KESTRO_PLAYER_COMMAND(note_resets, "note_resets <replicator path> <prefix>: streams each state_reset's reason as an event")
{
    auto *replicator = replicator_at<KestroReplicator>(player, args);
    // The Callable takes ownership of the new handler and frees it with its last reference, so
    // there is no delete here.
    replicator->connect("state_reset", Callable(new NoteReset(&player, arg_text(args, 1, "prefix"))));
    return "";
}

KESTRO_PLAYER_COMMAND(run_inputs, "run_inputs <server replicator path> <property> <step>: every frame runs the input queue; slices "
                                  "with actions move the root's property by step per second")
{
    KestroServerReplicator *replicator = replicator_at<KestroServerReplicator>(player, args);
    // Checked before anything is connected, so a command without a step leaves the replicator
    // untouched.
    if (args.size() < 3) {
        throw PlayerError("missing step");
    }
    const uint64_t id = replicator->get_instance_id();
    replicator->connect("on_process_input",
                        Callable(new MoveOnInput(id, StringName(String::utf8(arg_text(args, 1, "property").c_str())), args[2])));
    // Runs whether or not this player has input authority, since the other players have to work
    // through their queues as well.
    player.on_frame([id](Player &, double p_delta) {
        if (auto *target = Object::cast_to<KestroServerReplicator>(ObjectDB::get_instance(id))) {
            target->process_input_queue(static_cast<float>(p_delta));
        }
    });
    return "";
}

KESTRO_PLAYER_COMMAND(steer, "steer <server replicator path> <action byte> <frames>: queues one input a frame while this player has "
                             "input authority; the reply counts the accepted ones")
{
    KestroServerReplicator *replicator = replicator_at<KestroServerReplicator>(player, args);
    PackedByteArray actions;
    // The value is cut to eight bits, so 256 becomes 0, which MoveOnInput treats as no action.
    actions.append(static_cast<uint8_t>(arg_int(args, 1, "action byte")));
    const int64_t frames = std::max<int64_t>(arg_int(args, 2, "frames"), 0);
    const uint64_t id = replicator->get_instance_id();
    // The frame callback and the wait below both outlive this function, so they share the two
    // counters through shared pointers.
    auto accepted = std::make_shared<int64_t>(0);
    auto left = std::make_shared<int64_t>(frames);
    player.on_frame([id, actions, accepted, left](Player &, double p_delta) {
        auto *target = Object::cast_to<KestroServerReplicator>(ObjectDB::get_instance(id));
        // When the replicator disappears the countdown stops above zero, and the wait then ends
        // with its error text instead of a count.
        if (target == nullptr || *left <= 0) {
            return;
        }
        // Counts frames, not inputs: a frame without authority is used up too. With 60 frames and
        // authority from the 11th on, the reply is at most 50.
        --*left;
        if (target->has_input_authority() && target->queue_input(static_cast<float>(p_delta), actions, PackedByteArray())) {
            ++*accepted;
        }
    });
    // The reply is rewritten at every check, so it holds the final count once the countdown
    // reaches zero. The ten extra frames are slack beyond the frames being counted.
    player.wait(
        [left, accepted](Player &, std::string &r_reply) {
            r_reply = std::to_string(*accepted);
            return *left <= 0;
        },
        frames + 10, "the inputs were not queued");
    return "";
}

KESTRO_PLAYER_COMMAND(answer_authority, "answer_authority <shared replicator path> <true|false>: what a handler of "
                                        "authority_requested answers from now on")
{
    KestroSharedReplicator *replicator = replicator_at<KestroSharedReplicator>(player, args);
    if (args.size() < 2 || args[1].get_type() != Variant::BOOL) {
        throw PlayerError("missing answer");
    }
    const uint64_t id = replicator->get_instance_id();
    // Has to be read before the next line, which creates the entry. The handler is therefore
    // connected once per replicator, and later commands change just the stored answer; a second
    // connection would add a second handler.
    const bool first = answers().count(id) == 0;
    answers()[id] = bool(args[1]);
    if (first) {
        replicator->connect("authority_requested", Callable(new AnswerRequest(id)));
    }
    return "";
}

KESTRO_PLAYER_COMMAND(claim, "claim <replicator path> <true|false>: this player starts or stops claiming the replicator's object "
                             "(a Dynamic object is claimed by writing it)")
{
    auto *replicator = replicator_at<KestroReplicator>(player, args);
    if (args.size() < 2 || args[1].get_type() != Variant::BOOL) {
        throw PlayerError("missing true or false");
    }
    KestroCore::ObjectRoot *root = replicator->get_kestro_object();
    Kestro *kestro = Kestro::get_singleton();
    // A replicator holds no object until it is bound, so a claim made before that is refused here.
    if (root == nullptr || kestro == nullptr) {
        throw PlayerError("the replicator holds no object");
    }
    if (bool(args[1])) {
        kestro->set_want_owner(root);
    } else {
        kestro->set_dont_want_owner(root);
    }
    return "";
}
