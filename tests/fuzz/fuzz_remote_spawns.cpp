// Objects other players made, as their creation reaches the spawners: roots and sub-objects with
// any type id, declared word count, buffer size and initial words, then destroys and interest
// exits and entries in any order. Input records: a kind byte, a type byte, the declared and the
// buffer word counts (one byte each), an identifier byte, then the buffer's words. Nothing may
// fail unsafely, and once the room ends no node is left behind.
#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"

#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace godot;

namespace
{
// Some dozens of records; longer inputs add nothing but time.
constexpr size_t MaxInput = 1024;

Node *mover()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Mover");
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    root->add_child(replicator);
    return root;
}

struct World {
    kestro_standin::Host *host = nullptr;
    Kestro *kestro = nullptr;
    KestroSpawner *spawner = nullptr;
    KestroSpawner *sub = nullptr;
    KestroReplicator *root_replicator = nullptr;
    std::vector<uint64_t> hashes;
    size_t baseline = 0;

    World()
    {
        host = new kestro_standin::Host();
        host->project_settings().set_setting("kestro/debug/log_level", 0);
        host->load(&kestro_init);
        host->start();
        kestro = Kestro::get_singleton();
        kestro_standin::register_scene("res://mover.tscn", mover);
        kestro_standin::register_scene("res://plain.tscn", [] { return static_cast<Node *>(memnew(Node2D)); });
        kestro_standin::register_scene("res://broken.tscn", [] { return static_cast<Node *>(nullptr); });
        kestro_standin::register_scene("res://twin.tscn", [] {
            Node *root = mover();
            root->add_child(memnew(KestroReplicator));
            return root;
        });
        Node *holder = memnew(Node2D);
        root_replicator = memnew(KestroReplicator);
        holder->add_child(root_replicator);
        spawner = memnew(KestroSpawner);
        sub = memnew(KestroSpawner);
        holder->add_child(spawner);
        holder->add_child(sub);
        host->tree()->get_root()->add_child(holder);
        sub->bind_root_replicator(root_replicator);
        for (const char *path : {"res://mover.tscn", "res://plain.tscn", "res://broken.tscn", "res://twin.tscn"}) {
            Ref<PackedScene> scene = ResourceLoader::get_singleton()->load(path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
            spawner->add_spawnable_scene(scene);
            sub->add_spawnable_scene(scene);
            hashes.push_back(KestroSpawner::type_hash_of(path));
        }
        host->step(0.016);
        baseline = kestro_standin::live_object_count();
    }
};

void require(bool p_condition)
{
    if (!p_condition) {
        __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static World *world = new World();
    if (p_size > MaxInput) {
        return 0;
    }
    // Objects outlive the nodes bound to them: they go only after the clean-up below.
    std::vector<std::unique_ptr<KestroCore::ObjectRoot>> roots;
    std::vector<std::unique_ptr<KestroCore::ObjectChild>> children;
    size_t at = 0;
    size_t records = 0;
    while (at + 5 <= p_size) {
        const uint8_t kind = p_data[at];
        const uint8_t type = p_data[at + 1];
        const uint32_t declared = p_data[at + 2];
        const uint32_t buffer = p_data[at + 3];
        const uint8_t counter = p_data[at + 4];
        at += 5;
        ++records;
        uint64_t type_id = world->hashes[type % world->hashes.size()];
        if (type & 0x80) {
            type_id |= static_cast<uint64_t>(type) << 32;
        }
        const KestroCore::TypeRef ref{type_id, declared};
        KestroCore::Object *made = nullptr;
        switch (kind % 6) {
        case 0:
        case 1: {
            roots.push_back(std::make_unique<KestroCore::ObjectRoot>(nullptr, ref, buffer));
            made = roots.back().get();
            made->id = {static_cast<int32_t>(kind >> 4), static_cast<uint16_t>(kind & 1 ? 0 : 5), counter};
            world->spawner->_on_remote_object_created(roots.back().get());
        } break;
        case 2: {
            children.push_back(std::make_unique<KestroCore::ObjectChild>(nullptr, ref, buffer));
            made = children.back().get();
            made->id = {2, 0, 1000u + counter};
            world->root_replicator->_on_remote_sub_object_created(children.back().get());
        } break;
        case 3:
            if (!roots.empty()) {
                world->spawner->_on_object_interest_exit(roots[counter % roots.size()].get());
            }
            break;
        case 4:
            if (!roots.empty()) {
                world->spawner->_on_object_interest_enter(roots[counter % roots.size()].get());
            }
            break;
        default:
            if (!roots.empty()) {
                world->spawner->_on_remote_object_destroyed(roots[counter % roots.size()].get());
            }
            if (!children.empty()) {
                world->root_replicator->_on_remote_sub_object_destroyed(children[counter % children.size()].get());
            }
            break;
        }
        if (made != nullptr) {
            // The buffer's words, as many as the input still holds.
            const size_t user = made->words.size() - KestroCore::Tail::Words;
            const size_t bytes = std::min(user * 4, p_size - at);
            std::memcpy(made->words.data(), p_data + at, bytes);
            at += bytes;
        }
        require(world->spawner->get_spawned_nodes().size() <= records);
        require(world->sub->get_spawned_nodes().size() <= records);
    }
    world->spawner->despawn_all();
    world->sub->despawn_all();
    world->host->step(0.016);
    // Every node made for those objects is gone with the room's clean-up.
    require(world->root_replicator->get_parent()->get_child_count() == 3);
    world->host->step(0.016);
    require(kestro_standin::live_object_count() == world->baseline);
    kestro_standin::clear_capture();
    return 0;
}
