// A root replicator's sub-spawners: which spawner creates a remote sub-object of its object, and
// which ones hear of a destroyed one.
#include "src/godot_kestro_log_output.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>

#include <algorithm>

using namespace godot;

// Hands back replicators obtained from the take_pending methods that ended up without a networked
// object. Null entries, bound ones and those queued for deletion are skipped; the other pointers
// must still be valid.
void KestroReplicator::restore_pending(const std::vector<KestroReplicator *> &p_replicators)
{
    for (KestroReplicator *replicator : p_replicators) {
        if (replicator && !replicator->_state_object && !replicator->is_queued_for_deletion()) {
            _pending_replicators.insert(replicator);
        }
    }
}

// Stores the instance id, not the pointer, and ignores a spawner already listed, so a destroyed
// sub-object is announced to it once.
void KestroReplicator::add_sub_spawner(KestroSpawner *p_spawner)
{
    if (p_spawner == nullptr) {
        return;
    }
    const uint64_t id = p_spawner->get_instance_id();
    if (std::find(_sub_spawners.begin(), _sub_spawners.end(), id) == _sub_spawners.end()) {
        _sub_spawners.push_back(id);
    }
}

void KestroReplicator::remove_sub_spawner(KestroSpawner *p_spawner)
{
    if (p_spawner == nullptr) {
        return;
    }
    const auto found = std::find(_sub_spawners.begin(), _sub_spawners.end(), p_spawner->get_instance_id());
    if (found != _sub_spawners.end()) {
        _sub_spawners.erase(found);
    }
}

// Keeps the order in which spawners were added. Ids of freed spawners are left out of the result
// but remain in the list.
std::vector<KestroSpawner *> KestroReplicator::get_sub_spawners() const
{
    // Looked up afresh: a spawner freed without unbinding is simply not found.
    std::vector<KestroSpawner *> out;
    for (uint64_t id : _sub_spawners) {
        if (auto *spawner = Object::cast_to<KestroSpawner>(ObjectDB::get_instance(id))) {
            out.push_back(spawner);
        }
    }
    return out;
}

// Offers the child to the spawners in the order they were added and stops at the first that
// accepts it. False means that none did, and the child has no spawner here.
bool KestroReplicator::_on_remote_sub_object_created(KestroCore::ObjectChild *p_child)
{
    const std::vector<uint64_t> spawners = _sub_spawners; // a spawner may unbind while it handles the call
    kestro_godot_print(vformat("REMOTE sub-object routed to replicator=%d with %d sub-spawners", int64_t(get_instance_id()),
                               int64_t(spawners.size())));
    for (uint64_t id : spawners) {
        // Resolved in each round, because an earlier spawner's handler may have freed this one.
        auto *spawner = Object::cast_to<KestroSpawner>(ObjectDB::get_instance(id));
        if (spawner && spawner->try_handle_remote_sub_object(p_child)) {
            kestro_godot_print(vformat("REMOTE sub-object handled by spawner=%d", int64_t(id)));
            return true;
        }
    }
    ERR_PRINT("[Kestro Godot] No sub-spawner handles this sub-object type hash.");
    return false;
}

// Unlike creation, this does not stop at the first spawner: all that still exist are told. The
// list is copied because a handler may change it.
void KestroReplicator::_on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child)
{
    const std::vector<uint64_t> spawners = _sub_spawners;
    for (uint64_t id : spawners) {
        if (auto *spawner = Object::cast_to<KestroSpawner>(ObjectDB::get_instance(id))) {
            spawner->_on_remote_sub_object_destroyed(p_child);
        }
    }
}
