// Motion along a known path and its measurement on the other side, for smoothing measurements:
// the authority moves a node as a function of network time, the other player samples its copy at
// its own network time and compares with the path there.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace godot;
using namespace kestro_player;

namespace
{
// Measures how closely a replicated node follows a known curve. The driving player and the
// sampling player evaluate the same formula, amplitude * sin(omega * t), each at its own network
// time, so both commands need the same amplitude and omega for the error to mean anything.
// drive_sine writes the position from a frame callback, while sample_sine gathers its sums in a
// shared Samples over many frames and replies when enough are in. Both hold the node by instance
// id.
double network_time(Player &p_player) { return double(p_player.kestro()->call("get_network_time")); }

// Running sums for one measurement. The two flags say whether last and last_velocity hold real
// values yet; steps counts velocity changes and so stays two behind count once two samples are in.
struct Samples {
    double squared_error = 0;
    double velocity_change = 0;
    int64_t count = 0;
    int64_t steps = 0;
    bool has_last = false;
    bool has_velocity = false;
    Vector2 last;
    Vector2 last_velocity;
};
} // namespace

KESTRO_PLAYER_COMMAND(create_room_config, "create_room_config <name> <kestro_config text>: create_room with that simulation configuration")
{
    Object *options = ClassDB::instantiate("KestroRoomOptions");
    if (options == nullptr) {
        throw PlayerError("no KestroRoomOptions");
    }
    // Holds a reference for the rest of the command, so the options object is released on return
    // and also when a missing argument throws.
    const Ref<RefCounted> keep(Object::cast_to<RefCounted>(options));
    Dictionary properties;
    properties["kestro_config"] = String::utf8(arg_text(args, 1, "config").c_str());
    options->call("set_custom_properties", properties);
    player.kestro()->call("create_room", String::utf8(arg_text(args, 0, "name").c_str()), keep);
    return "";
}

KESTRO_PLAYER_COMMAND(drive_sine, "drive_sine <node> <amplitude> <omega>: x = amplitude * sin(omega * network time), every frame from now on")
{
    const uint64_t id = arg_node(player, args, 0)->get_instance_id();
    const double amplitude = arg_real(args, 1, "amplitude");
    const double omega = arg_real(args, 2, "omega");
    player.on_frame([id, amplitude, omega](Player &p, double) {
        if (Node2D *node = Object::cast_to<Node2D>(ObjectDB::get_instance(id))) {
            node->set_position(Vector2(real_t(amplitude * std::sin(omega * network_time(p))), 0));
        }
    });
    return "";
}

KESTRO_PLAYER_COMMAND(sample_sine,
                      "sample_sine <node> <amplitude> <omega> <frames>: RMS error against the path at this player's network time, "
                      "and the mean change of frame-to-frame velocity")
{
    const uint64_t id = arg_node(player, args, 0)->get_instance_id();
    const double amplitude = arg_real(args, 1, "amplitude");
    const double omega = arg_real(args, 2, "omega");
    const int64_t frames = arg_int(args, 3, "frames");
    auto samples = std::make_shared<Samples>();
    player.wait(
        [id, amplitude, omega, frames, samples](Player &p, std::string &r_reply) {
            Node2D *node = Object::cast_to<Node2D>(ObjectDB::get_instance(id));
            if (node == nullptr) {
                throw PlayerError("the node is gone");
            }
            const Vector2 position = node->get_position();
            const double truth = amplitude * std::sin(omega * network_time(p));
            // The path lies on y = 0, so any y offset counts fully as error. At (3, 4) with a true
            // x of 0 the sample adds 9 + 16 = 25.
            samples->squared_error += (double(position.x) - truth) * (double(position.x) - truth) + double(position.y) * position.y;
            ++samples->count;
            // Velocity here is the distance moved per sample, not per second. It takes two samples
            // for a velocity and three for a change: x values 0, 3, 5 give velocities 3 and 2,
            // hence one step with a change of 1.
            if (samples->has_last) {
                const Vector2 velocity = position - samples->last;
                if (samples->has_velocity) {
                    samples->velocity_change += double((velocity - samples->last_velocity).length());
                    ++samples->steps;
                }
                samples->last_velocity = velocity;
                samples->has_velocity = true;
            }
            samples->last = position;
            samples->has_last = true;
            // Tested after the sample is added, so a frame count of zero or less still yields one
            // sample and the mean below never divides by zero.
            if (samples->count < frames) {
                return false;
            }
            char text[160];
            std::snprintf(text, sizeof text, "rms_error=%.6f velocity_change=%.6f samples=%lld",
                          std::sqrt(samples->squared_error / double(samples->count)),
                          samples->steps ? samples->velocity_change / double(samples->steps) : 0.0, static_cast<long long>(samples->count));
            r_reply = text;
            return true;
        },
        frames + 1, "sampling");
    return "";
}
