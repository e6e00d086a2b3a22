/*
 * Answers the replication nodes' questions about the running room by passing them on to the
 * singleton, and defines the singleton's own authority queries. Those queries settle single player
 * first and only then ask the simulation client. Node instance ids and object ids are translated
 * through the singleton's registry, which may be absent and is therefore tested at each use.
 * _install_network_view publishes the view when a room starts and withdraws it when the room ends.
 */
#include "src/kestro_singleton_view.h"

#include "src/kestro.h"
#include "src/kestro_object_registry.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

// Outside a room this is null even if the singleton still holds a client.
KestroCore::Client *KestroSingletonView::get_client() const { return kestro.is_in_room() ? kestro.get_client() : nullptr; }
double KestroSingletonView::get_network_time() const { return kestro.get_network_time(); }
bool KestroSingletonView::can_modify(const KestroCore::ObjectRoot *p_root) const { return kestro.can_modify(p_root); }
bool KestroSingletonView::is_owner(const KestroCore::ObjectRoot *p_root) const { return kestro.is_owner(p_root); }
int32_t KestroSingletonView::get_owner(const KestroCore::ObjectRoot *p_root) const { return kestro.get_owner(p_root); }

double KestroSingletonView::get_object_time(const KestroCore::ObjectRoot *p_root) const
{
    const KestroCore::Client *client = get_client();
    // Without a client or an object there is no object time, so the general network time stands
    // in.
    if (client == nullptr || p_root == nullptr) {
        return kestro.get_network_time();
    }
    return client->GetTime(p_root);
}

void KestroSingletonView::register_object(uint64_t p_instance_id, const KestroCore::ObjectId &p_id)
{
    if (KestroObjectRegistry *registry = kestro.get_object_registry()) {
        registry->add(p_instance_id, p_id);
    }
}

bool KestroSingletonView::find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const
{
    const KestroObjectRegistry *registry = kestro.get_object_registry();
    // Membership is asked first, so r_id stays untouched when the answer is false.
    if (registry == nullptr || !registry->has_godot_id(p_instance_id)) {
        return false;
    }
    r_id = registry->get_object_id(p_instance_id);
    return true;
}

bool KestroRegistryReferences::find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const
{
    // The registry is fetched on each call, so no pointer to it is kept that could go stale.
    const KestroObjectRegistry *registry = kestro.get_object_registry();
    if (registry == nullptr || !registry->has_godot_id(p_instance_id)) {
        return false;
    }
    r_id = registry->get_object_id(p_instance_id);
    return true;
}

uint64_t KestroRegistryReferences::find_instance_id(const KestroCore::ObjectId &p_id) const
{
    const KestroObjectRegistry *registry = kestro.get_object_registry();
    // 0 stands for no node.
    return registry ? registry->get_godot_id(p_id) : 0;
}

// ---- the singleton's authority queries ----

bool Kestro::can_modify(const KestroCore::ObjectRoot *p_root) const
{
    // This comes before the null test, so in single player even a null root counts as modifiable.
    if (is_singleplayer()) {
        return true;
    }
    return client && p_root && client->CanModify(p_root);
}

bool Kestro::is_owner(const KestroCore::ObjectRoot *p_root) const
{
    if (is_singleplayer()) {
        return true;
    }
    return client && p_root && client->IsOwner(p_root);
}

int32_t Kestro::get_owner(const KestroCore::ObjectRoot *p_root) const
{
    if (is_singleplayer()) {
        // The only player is number 1, the same value finalize_singleplayer writes as an object's
        // origin.
        return 1;
    }
    if (!client || !p_root) {
        // -1 means that no owner can be told.
        return -1;
    }
    // In this mode the owner is whoever is master now, so the answer follows a change of master.
    if (p_root->ownerMode == static_cast<uint8_t>(KestroCore::ObjectOwnerModes::MasterClient)) {
        return client->MasterClientId();
    }
    return client->GetOwner(p_root);
}

void Kestro::_install_network_view(bool p_in_room)
{
    if (p_in_room) {
        // The view is made once and kept for later rooms.
        if (!network_view) {
            network_view = std::make_unique<KestroSingletonView>(*this);
        }
        KestroNetworkView::set(network_view.get());
    } else if (network_view) {
        // Only this singleton's own view is withdrawn; one that something else installed since
        // stays in place.
        if (KestroNetworkView::get() == network_view.get()) {
            KestroNetworkView::set(nullptr);
        }
    }
}
