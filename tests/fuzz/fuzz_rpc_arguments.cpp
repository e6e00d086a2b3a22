// RPC arguments from other players, into the argument reader with a registry that names two nodes;
// whatever it reads is written and read again, so the writer meets every value the reader makes.
#include "src/kestro_object_registry.h"
#include "src/kestro_rpc_serializer.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace godot;

namespace
{
struct World {
    kestro_standin::Host host;
    KestroObjectRegistry registry;
    Node *first = nullptr;
    Node *second = nullptr;

    World()
    {
        first = memnew(Node);
        second = memnew(Node);
        registry.add(first->get_instance_id(), KestroCore::ObjectId{2, 5, 7});
        registry.add(second->get_instance_id(), KestroCore::ObjectId{0, 4, 1});
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static World *world = new World();
    bool malformed = false;
    const Array args = KestroRpcSerializer::deserialize(p_data, p_size, &world->registry, &malformed);
    if (malformed && !args.is_empty()) {
        std::abort();
    }
    std::vector<uint8_t> again;
    KestroRpcSerializer::serialize_into(again, args, &world->registry);
    bool second_malformed = false;
    const Array reread = KestroRpcSerializer::deserialize(again.data(), again.size(), &world->registry, &second_malformed);
    // What the writer makes is never refused and keeps its count.
    if (second_malformed || reread.size() != args.size()) {
        std::abort();
    }
    kestro_standin::clear_capture();
    return 0;
}
