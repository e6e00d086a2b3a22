// Input slices of other players, with any actions, state and times, into a server replicator's
// "on_process_input", and single-player inputs through queue_input. Input: tick (u32), slice
// length and offset (f32), flags (u8), a split byte, then the slice's bytes: actions before the
// split, state after it. Whatever arrives, a slice that reaches scripts carries exactly its
// bytes as two arrays (never null) and a time that is a number; a refused one reaches none.
#include "src/kestro.h"
#include "src/kestro_server_replicator.h"
#include "src/register_types.h"

#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/window.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace godot;

namespace
{
void require(bool p_condition)
{
    if (!p_condition) {
        __builtin_trap();
    }
}

struct Seen {
    int calls = 0;
    std::vector<uint8_t> actions;
    std::vector<uint8_t> state;
    double delta = 0.0;
    double offset = 0.0;
};

class Recorder : public CallableCustom
{
public:
    explicit Recorder(Seen *p_seen) : seen(p_seen) {}
    void call(const Variant **p_args, int p_count, Variant &r_return, GDExtensionCallError &r_error) const override
    {
        require(p_count == 6);
        require(p_args[3]->get_type() == Variant::PACKED_BYTE_ARRAY && p_args[4]->get_type() == Variant::PACKED_BYTE_ARRAY);
        const PackedByteArray actions = *p_args[3];
        const PackedByteArray state = *p_args[4];
        seen->actions.assign(actions.ptr(), actions.ptr() + actions.size());
        seen->state.assign(state.ptr(), state.ptr() + state.size());
        seen->delta = double(*p_args[1]);
        seen->offset = double(*p_args[2]);
        ++seen->calls;
        r_return = Variant();
        r_error.error = GDEXTENSION_CALL_OK;
    }
    bool is_valid() const override { return true; }

private:
    Seen *seen;
};

struct World {
    kestro_standin::Host host;
    KestroServerReplicator *replicator = nullptr;
    std::unique_ptr<KestroCore::ObjectRoot> object;
    Seen seen;

    World()
    {
        host.project_settings().set_setting("kestro/debug/log_level", 0);
        require(host.load(&kestro_init));
        host.start();
        auto *body = memnew(Node3D);
        replicator = memnew(KestroServerReplicator);
        body->add_child(replicator);
        host.tree()->get_root()->add_child(body);
        replicator->connect("on_process_input", Callable(new Recorder(&seen)));
        object = std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{1, 4}, 4);
        replicator->bind_kestro_object(object.get());
    }
    ~World() { replicator->unbind_kestro_object(); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static World world;
    kestro_standin::clear_capture(); // refusals are reported; the capture would only grow
    constexpr size_t header = 4 + 4 + 4 + 1 + 1;
    if (p_size < header) {
        return 0;
    }
    uint32_t tick = 0;
    float delta = 0.0f;
    float offset = 0.0f;
    std::memcpy(&tick, p_data, 4);
    std::memcpy(&delta, p_data + 4, 4);
    std::memcpy(&offset, p_data + 8, 4);
    const uint32_t flags = p_data[12];
    const uint8_t *bytes = p_data + header;
    const size_t length = p_size - header;
    const size_t split = length == 0 ? 0 : p_data[13] % (length + 1);

    world.seen = Seen{};
    world.replicator->_on_input(tick, delta, offset, split ? bytes : nullptr, split, length > split ? bytes + split : nullptr,
                                length - split, flags);
    const bool valid = std::isfinite(delta) && std::isfinite(offset) && delta >= 0.0f && offset >= 0.0f;
    require(world.seen.calls == (valid ? 1 : 0));
    if (valid) {
        require(world.seen.actions == std::vector<uint8_t>(bytes, bytes + split));
        require(world.seen.state == std::vector<uint8_t>(bytes + split, bytes + length));
        require(std::isfinite(world.seen.delta) && std::isfinite(world.seen.offset));
    }

    // The same bytes as a single-player frame's input: they run at once, unchanged.
    Kestro *kestro = Kestro::get_singleton();
    if (!kestro->is_singleplayer()) {
        kestro->create_singleplayer_room();
    }
    PackedByteArray actions;
    actions.resize(int64_t(split));
    if (split) {
        std::memcpy(actions.ptrw(), bytes, split);
    }
    PackedByteArray state;
    state.resize(int64_t(length - split));
    if (length > split) {
        std::memcpy(state.ptrw(), bytes + split, length - split);
    }
    world.seen = Seen{};
    require(world.replicator->queue_input(delta, actions, state));
    require(world.seen.calls == 1);
    require(world.seen.actions == std::vector<uint8_t>(bytes, bytes + split));
    return 0;
}
