// Rigid-body motion for forecast measurements: the authority pulls its body toward a point with a
// spring force every frame, or bounces it between a floor and two walls (in free flight under
// gravity and damping between the bounces), and either side records its body's path in its own
// network time, for comparing the two at equal network time.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>

#include <cstdio>
#include <memory>

using namespace godot;
using namespace kestro_player;

KESTRO_PLAYER_COMMAND(drive_spring, "drive_spring <body> <stiffness> <x> <y>: a force stiffness * (point - position) on the body every frame from now on")
{
    const uint64_t id = arg_node(player, args, 0)->get_instance_id();
    const real_t stiffness = real_t(arg_real(args, 1, "stiffness"));
    const Vector2 point(real_t(arg_real(args, 2, "x")), real_t(arg_real(args, 3, "y")));
    player.on_frame([id, stiffness, point](Player &, double) {
        if (RigidBody2D *body = Object::cast_to<RigidBody2D>(ObjectDB::get_instance(id))) {
            body->apply_central_force((point - body->get_position()) * stiffness);
        }
    });
    return "";
}

KESTRO_PLAYER_COMMAND(drive_bounce,
                      "drive_bounce <body> <floor y> <kick> <wall x> <side speed>: a body past the floor going down leaves it "
                      "upward at kick, one past a wall (at -x or x) going out comes back at side speed, every frame from now on")
{
    const uint64_t id = arg_node(player, args, 0)->get_instance_id();
    const real_t floor = real_t(arg_real(args, 1, "floor y"));
    const real_t kick = real_t(arg_real(args, 2, "kick"));
    const real_t wall = real_t(arg_real(args, 3, "wall x"));
    const real_t side = real_t(arg_real(args, 4, "side speed"));
    player.on_frame([id, floor, kick, wall, side](Player &, double) {
        RigidBody2D *body = Object::cast_to<RigidBody2D>(ObjectDB::get_instance(id));
        if (body == nullptr) {
            return;
        }
        const Vector2 position = body->get_position();
        Vector2 velocity = body->get_linear_velocity();
        const Vector2 before = velocity;
        if (position.y > floor && velocity.y > 0) {
            velocity.y = -kick;
        }
        if (position.x > wall && velocity.x > 0) {
            velocity.x = -side;
        } else if (position.x < -wall && velocity.x < 0) {
            velocity.x = side;
        }
        if (velocity != before) {
            body->set_linear_velocity(velocity);
        }
    });
    return "";
}

KESTRO_PLAYER_COMMAND(record_path, "record_path <node> <frames>: the node's position after each of the next frames, as \"t x y;...\" in network time")
{
    const uint64_t id = arg_node(player, args, 0)->get_instance_id();
    const int64_t frames = arg_int(args, 1, "frames");
    auto path = std::make_shared<std::string>();
    auto count = std::make_shared<int64_t>(0);
    player.wait(
        [id, frames, path, count](Player &p, std::string &r_reply) {
            const Node2D *node = Object::cast_to<Node2D>(ObjectDB::get_instance(id));
            if (node == nullptr) {
                throw PlayerError("the node is gone");
            }
            const Vector2 position = node->get_position();
            char sample[96];
            std::snprintf(sample, sizeof sample, "%.6f %.4f %.4f;", double(p.kestro()->call("get_network_time")),
                          double(position.x), double(position.y));
            *path += sample;
            if (++*count < frames) {
                return false;
            }
            r_reply = *path;
            return true;
        },
        frames + 1, "recording");
    return "";
}
