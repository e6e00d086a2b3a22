// Rigid-body motion for forecast measurements: the authority pulls its body toward a point with a
// spring force every frame, or bounces it between a floor and two walls (in free flight under
// gravity and damping between the bounces), and either side records its body's path in its own
// network time, for comparing the two at equal network time. The floor and walls are a level, so
// every player may give its copy of the body the same ones; the stand-in has no contacts, so a
// turn is reported as the engine's physics reports a contact: "body_entered" with the floor or
// wall, to a body that monitors its contacts.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/core/memory.hpp>

#include <cstdio>
#include <memory>

using namespace godot;
using namespace kestro_player;

namespace
{
// A still part of the level beside the body, named after it (one set per body).
uint64_t add_level_node(Node *p_body, const char *p_part, const Vector2 &p_position)
{
    Node *parent = p_body->get_parent();
    if (parent == nullptr) {
        throw PlayerError("the body is not in the tree");
    }
    const String name = String(p_body->get_name()) + p_part;
    Node2D *part = Object::cast_to<Node2D>(parent->get_node_or_null(NodePath(name)));
    if (part == nullptr) {
        part = memnew(Node2D);
        part->set_name(name);
        parent->add_child(part);
    }
    part->set_position(p_position);
    return part->get_instance_id();
}
} // namespace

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
                      "upward at kick, one past a wall (at -x or x) going out comes back at side speed, every frame from now on; "
                      "a body with contact_monitor on and max_contacts_reported above 0 gets \"body_entered\" with the "
                      "<body>Floor, <body>LeftWall or <body>RightWall node it met")
{
    Node *const target = arg_node(player, args, 0);
    const uint64_t id = target->get_instance_id();
    const real_t floor = real_t(arg_real(args, 1, "floor y"));
    const real_t kick = real_t(arg_real(args, 2, "kick"));
    const real_t wall = real_t(arg_real(args, 3, "wall x"));
    const real_t side = real_t(arg_real(args, 4, "side speed"));
    const uint64_t floor_id = add_level_node(target, "Floor", Vector2(0, floor));
    const uint64_t left_id = add_level_node(target, "LeftWall", Vector2(-wall, 0));
    const uint64_t right_id = add_level_node(target, "RightWall", Vector2(wall, 0));
    player.on_frame([id, floor, kick, wall, side, floor_id, left_id, right_id](Player &, double) {
        RigidBody2D *body = Object::cast_to<RigidBody2D>(ObjectDB::get_instance(id));
        if (body == nullptr) {
            return;
        }
        const Vector2 position = body->get_position();
        Vector2 velocity = body->get_linear_velocity();
        const Vector2 before = velocity;
        uint64_t hit[2] = {0, 0};
        if (position.y > floor && velocity.y > 0) {
            velocity.y = -kick;
            hit[0] = floor_id;
        }
        if (position.x > wall && velocity.x > 0) {
            velocity.x = -side;
            hit[1] = right_id;
        } else if (position.x < -wall && velocity.x < 0) {
            velocity.x = side;
            hit[1] = left_id;
        }
        if (velocity == before) {
            return;
        }
        body->set_linear_velocity(velocity);
        if (!body->is_contact_monitor_enabled() || body->get_max_contacts_reported() <= 0) {
            return;
        }
        // A handler may free the body: look it up again before each report.
        for (const uint64_t other : hit) {
            Node *level = Object::cast_to<Node>(ObjectDB::get_instance(other));
            body = Object::cast_to<RigidBody2D>(ObjectDB::get_instance(id));
            if (other != 0 && level != nullptr && body != nullptr) {
                body->emit_signal("body_entered", level);
            }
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
