#include "demo/spawn_scene_flow.h"

#include "src/kestro_replicator.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/window.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace godot;

namespace
{
    // Prints a signal as a script's handler would see it and keeps its name.
    class Printer : public CallableCustom
    {
    public:
        Printer(std::shared_ptr<std::vector<std::string>> seen, std::string name) : mSeen(std::move(seen)), mName(std::move(name)) {}
        void call(Variant const** args, int count, Variant& ret, GDExtensionCallError& error) const override
        {
            std::string line = mName + "(";
            for (int i = 0; i < count; ++i)
            {
                Variant const& arg = *args[i];
                std::string text;
                if (Node* node = Object::cast_to<Node>(arg.operator Object*()))
                    text = String(node->get_name()).utf8().get_data();
                else
                    text = arg.stringify().utf8().get_data();
                line += (i ? ", " : "") + text;
            }
            line += ")";
            std::printf("    %s\n", line.c_str());
            mSeen->push_back(mName);
            ret = Variant();
            error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        std::shared_ptr<std::vector<std::string>> mSeen;
        std::string mName;
    };

    Node* playerScene()
    {
        Node2D* root = memnew(Node2D);
        root->set_name("Player");
        root->set_position(Vector2(4, 2));
        KestroReplicator* replicator = memnew(KestroReplicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        root->add_child(replicator);
        return root;
    }

    Node* arenaScene()
    {
        Node2D* root = memnew(Node2D);
        root->set_name("Arena");
        Node2D* crate = memnew(Node2D);
        crate->set_name("Crate");
        crate->add_child(memnew(KestroReplicator));
        root->add_child(crate);
        return root;
    }
} // namespace

namespace Kestro::Demo
{
    int runSpawnSceneFlow()
    {
        kestro_standin::register_scene("res://player.tscn", playerScene);
        kestro_standin::register_scene("res://arena.tscn", arenaScene);
        int result = 0;
        {
            kestro_standin::Host host;
            host.project_settings().set_setting("kestro/debug/log_level", 1);
            if (!host.load(&kestro_init))
            {
                std::printf("  FAILED: the extension did not load on the stand-in\n");
                kestro_standin::clear_scenes();
                return 1;
            }
            host.start();
            // Everything below goes through the bound methods, as a script calls them.
            Object* kestro = Engine::get_singleton()->get_singleton("Kestro");
            auto seen = std::make_shared<std::vector<std::string>>();
            for (char const* name : {"scene_ready", "scene_unloaded"})
                kestro->connect(name, Callable(new Printer(seen, name)));
            Node* spawner = Object::cast_to<Node>(ClassDB::instantiate("KestroSpawner"));
            spawner->set_name("Spawner");
            host.tree()->get_root()->add_child(spawner);
            spawner->connect("spawned", Callable(new Printer(seen, "spawned")));
            Ref<PackedScene> const player =
                ResourceLoader::get_singleton()->load("res://player.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
            spawner->call("add_spawnable_scene", player);

            kestro->call("create_singleplayer_room");
            std::printf("  single-player room, master: %s\n", bool(kestro->call("is_master_client")) ? "yes" : "no");
            Node* spawned = Object::cast_to<Node>(spawner->call("spawn", player).operator Object*());
            if (spawned)
                std::printf("  spawned %s under %s\n", String(spawned->get_name()).utf8().get_data(),
                            String(spawned->get_parent()->get_name()).utf8().get_data());
            Ref<PackedScene> const arena =
                ResourceLoader::get_singleton()->load("res://arena.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
            int64_t const sequence = kestro->call("load_scene", arena);
            std::printf("  load_scene -> sequence %lld\n", static_cast<long long>(sequence));
            host.step(1.0 / 60);
            kestro->call("unload_scene", sequence);
            host.step(1.0 / 60);
            kestro->call("leave_room");
            host.step(1.0 / 60);
            std::vector<std::string> const expected{"spawned", "scene_ready", "scene_unloaded"};
            if (std::vector<std::string>(seen->begin(), seen->begin() + std::min<size_t>(seen->size(), 3)) != expected)
            {
                std::printf("  FAILED: expected spawned, scene_ready, scene_unloaded in that order\n");
                result = 1;
            }
            host.stop();
        }
        kestro_standin::clear_scenes();
        return result;
    }
} // namespace Kestro::Demo
