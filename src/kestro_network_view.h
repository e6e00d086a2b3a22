#pragma once

// What the replication nodes ask of the running room: the simulation core's client, the network
// time, whether the local player may write an object and whether it owns it. The singleton answers
// while it runs a room; with no view installed the answers are those of no room (no client, time 0,
// no authority), so a node outside a room never dereferences a client that is gone.

#include <cstdint>

namespace KestroCore
{
class Client;
struct ObjectRoot;
struct ObjectId;
} // namespace KestroCore

class KestroNetworkView
{
public:
    virtual ~KestroNetworkView() = default;
    virtual KestroCore::Client *get_client() const = 0;
    virtual double get_network_time() const = 0;
    virtual bool can_modify(const KestroCore::ObjectRoot *p_root) const = 0;
    virtual bool is_owner(const KestroCore::ObjectRoot *p_root) const = 0;
    // The player that owns an object (the master for master-owned objects); -1 when unknown.
    virtual int32_t get_owner(const KestroCore::ObjectRoot *p_root) const
    {
        (void)p_root;
        return -1;
    }
    // The network time of an object's latest state (the simulation core's GetTime).
    virtual double get_object_time(const KestroCore::ObjectRoot *p_root) const = 0;
    // Files a node's instance id under its networked object (the object registry).
    virtual void register_object(uint64_t p_instance_id, const KestroCore::ObjectId &p_id) = 0;
    // The networked object registered for a node (the object registry), false when none is.
    virtual bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const = 0;

    // Null while no room runs.
    static KestroNetworkView *get();
    static void set(KestroNetworkView *p_view);

    static KestroCore::Client *client() { return get() ? get()->get_client() : nullptr; }
    static double network_time() { return get() ? get()->get_network_time() : 0.0; }
    static bool may_modify(const KestroCore::ObjectRoot *p_root) { return get() && p_root && get()->can_modify(p_root); }
    static bool owns(const KestroCore::ObjectRoot *p_root) { return get() && p_root && get()->is_owner(p_root); }
    static int32_t owner_of(const KestroCore::ObjectRoot *p_root) { return get() ? get()->get_owner(p_root) : -1; }
    static double object_time(const KestroCore::ObjectRoot *p_root) { return get() && p_root ? get()->get_object_time(p_root) : 0.0; }
    static bool registered_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id)
    {
        return get() && get()->find_object_id(p_instance_id, r_id);
    }
};
