// The project's scenes for two-player tests: "res://arena.tscn" and "res://lobby.tscn" exist (each
// a node named after its file), and load_scene_path hands one to the singleton by path.
#include "tests/testkit/players/PlayerHost.h"
#include "tests/testkit/players/PlayerValues.h"

#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/core/memory.hpp>

using namespace godot;
using namespace kestro_player;

KESTRO_PLAYER_SCENARIO(project_scenes)
{
    for (const char *name : {"Arena", "Lobby"}) {
        const std::string path = std::string("res://") + (name[0] == 'A' ? "arena" : "lobby") + ".tscn";
        kestro_standin::register_scene(path, [name] {
            Node *root = memnew(Node);
            root->set_name(name);
            return root;
        });
    }
}

KESTRO_PLAYER_COMMAND(load_scene_path, "load_scene_path <res:// path>: the singleton's load_scene with that scene")
{
    const Ref<PackedScene> scene = ResourceLoader::get_singleton()->load(String::utf8(arg_text(args, 0, "path").c_str()));
    if (scene.is_null()) {
        throw PlayerError("no scene at " + arg_text(args, 0, "path"));
    }
    return format_value(player.kestro()->call("load_scene", scene));
}
