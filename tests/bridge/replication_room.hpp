// A room as the replication nodes see it, for tests: a settable network time and authority, the
// object registry as a map, and networked objects without a simulation core behind them.
#pragma once

#include "src/kestro_network_view.h"
#include "src/kestro_property_codec.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"

#include "simulation/Objects.h"

#include <godot_cpp/variant/variant.hpp>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace replication_test
{
class FakeRoom : public KestroNetworkView
{
public:
    FakeRoom() { KestroNetworkView::set(this); }
    ~FakeRoom() override { KestroNetworkView::set(nullptr); }
    KestroCore::Client *get_client() const override { return nullptr; }
    double get_network_time() const override { return network_time; }
    bool can_modify(const KestroCore::ObjectRoot *p_root) const override { return authority.count(p_root) > 0; }
    bool is_owner(const KestroCore::ObjectRoot *p_root) const override { return owned.count(p_root) > 0; }
    double get_object_time(const KestroCore::ObjectRoot *) const override { return object_time; }
    void register_object(uint64_t p_instance_id, const KestroCore::ObjectId &p_id) override { registry[p_instance_id] = p_id; }
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override
    {
        const auto found = registry.find(p_instance_id);
        if (found == registry.end()) {
            return false;
        }
        r_id = found->second;
        return true;
    }

    double network_time = 0.0;
    double object_time = 0.0;
    std::map<const KestroCore::ObjectRoot *, bool> authority;
    std::map<const KestroCore::ObjectRoot *, bool> owned;
    std::map<uint64_t, KestroCore::ObjectId> registry;
};

// A networked object sized for a replicator's layout (user words plus the core's 18).
inline std::unique_ptr<KestroCore::ObjectRoot> object_for(const KestroReplicator &p_replicator)
{
    const auto words = static_cast<uint64_t>(p_replicator.compute_word_count());
    return std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{1, static_cast<uint32_t>(words)}, words);
}

// Words as the authority's writer lays them out: the slot's value at the slot's level.
inline void put(KestroCore::ObjectRoot &p_object, const KestroReplicator &p_replicator, const godot::NodePath &p_path,
                const godot::Variant &p_value)
{
    for (const KestroStateSync::Slot &slot : p_replicator.get_state_sync().get_slots()) {
        if (slot.path != p_path) {
            continue;
        }
        const bool rotation_2d = slot.is_builtin && p_replicator.get_state_sync().is_2d_root() &&
                                 slot.path == p_replicator.get_rotation_path();
        const int32_t level = slot.is_builtin ? (rotation_2d ? COMPRESSION_LOW : COMPRESSION_PROJECT_DEFAULT) : slot.compression;
        KestroPropertyCodec::encode_value(slot.type, p_value,
                                          reinterpret_cast<uint32_t *>(p_object.words.data()) + slot.word_offset, level);
        return;
    }
}
} // namespace replication_test
