#pragma once

// The singleton's answers to the replication nodes: the running room (network view) and node
// references through its object registry. Both are plain adapters; the singleton owns and installs
// them.

#include "src/kestro_network_view.h"
#include "src/kestro_property_codec.h"

class Kestro;

// Installed while a networked or single-player room runs, removed at its end.
class KestroSingletonView final : public KestroNetworkView
{
public:
    explicit KestroSingletonView(Kestro &p_kestro) : kestro(p_kestro) {}

    KestroCore::Client *get_client() const override;
    double get_network_time() const override;
    bool can_modify(const KestroCore::ObjectRoot *p_root) const override;
    bool is_owner(const KestroCore::ObjectRoot *p_root) const override;
    int32_t get_owner(const KestroCore::ObjectRoot *p_root) const override;
    double get_object_time(const KestroCore::ObjectRoot *p_root) const override;
    void register_object(uint64_t p_instance_id, const KestroCore::ObjectId &p_id) override;
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override;

private:
    Kestro &kestro;
};

// Installed for the singleton's whole life: node references in state words resolve through the
// registry, so a node registered after the words arrived resolves on a later read.
class KestroRegistryReferences final : public KestroPropertyCodec::ObjectReferences
{
public:
    explicit KestroRegistryReferences(Kestro &p_kestro) : kestro(p_kestro) {}
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override;
    uint64_t find_instance_id(const KestroCore::ObjectId &p_id) const override;

private:
    Kestro &kestro;
};
