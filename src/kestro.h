#pragma once

#include "src/kestro_room.h"

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class KestroSpawner;
class KestroReplicator;
class KestroInterestArea;

// The engine singleton "Kestro": one per process, from the scene initialization level until the
// extension is terminated.
class Kestro : public godot::Object
{
    GDCLASS(Kestro, godot::Object)

public:
    Kestro();
    ~Kestro() override;

    // Null before the scene level and after destruction.
    static Kestro *get_singleton();

    // Drops every connection to the singleton's signals, so no script runs during tear-down.
    void _disconnect_all_signals();

protected:
    static void _bind_methods();

private:
    friend struct KestroTestAccess;

    struct RpcFailCallback {
        godot::Callable callback;
        uint32_t sequence = 0;
        double deadline = 0.0;
    };

    static Kestro *singleton;

    godot::Ref<KestroRoom> room_view;
    bool setup_done = false;
    std::string app_id;
    std::string app_version;
    bool initialized = false;
    bool kestro_running = false;
    bool singleplayer = false;
    double singleplayer_time = 0.0;
    uint32_t singleplayer_object_counter = 0;
    std::unordered_set<KestroSpawner *> spawners;
    std::unordered_set<KestroReplicator *> replicators;
    std::unordered_set<KestroInterestArea *> interest_areas;
    std::unordered_map<uint64_t, uint64_t> orphaned_nodes;
    bool processing = false;
    uint64_t processor_id = 0;
    std::unordered_set<KestroSpawner *> new_spawners;
    std::unordered_map<uint64_t, std::vector<RpcFailCallback>> rpc_fail_callbacks;
    int32_t last_status = 0;
    bool monitors_added = false;
    double sync_outbound_us = 0.0;
    double sync_inbound_us = 0.0;
    double service_us = 0.0;
    double update_total_us = 0.0;
    double stats_window = 1.0;
    double stats_elapsed = 0.0;
    bool debugger_capture_registered = false;
    godot::Object *current_rpc_node = nullptr;
};
