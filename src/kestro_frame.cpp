// The per-frame driver: outside a room it services the matchmaker, inside one the simulation
// client, the replicators' state exchange and the interest areas' keys; it reports status changes
// and keeps the frame's timings.
#include "src/kestro.h"
#include "src/kestro_registered_walk.h"

#include "src/kestro_interest_area.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/time.hpp>
#include <godot_cpp/core/object.hpp>

#include <vector>

using namespace godot;

namespace
{
// Microseconds as a double, so two readings subtract straight into the timing fields.
double now_usec() { return static_cast<double>(Time::get_singleton()->get_ticks_usec()); }

} // namespace

// Needs a live client on entry, because both room flags are read from it before the loop;
// _process_frame has tested it by then. The loop runs over ids and looks each one up again, so a
// replicator that goes away while another one syncs comes back as null and is skipped.
void Kestro::_sync_replicators_outbound()
{
    // The room's own topology decides, not this project's setting: a joiner whose setting differs
    // from the creator's still writes what the room expects.
    const bool client_server = client->IsAuthorityMode();
    const bool is_master = client->IsMasterClient();
    ++client_call_depth;
    for (const uint64_t id : instance_ids(replicators)) {
        if (!client) {
            break;
        }
        KestroReplicator *replicator = still_registered(id, replicators);
        if (replicator == nullptr || !replicator->has_authority()) {
            continue;
        }
        // On a client-server client the object it drives by input is not written as state.
        if (client_server && !is_master && replicator->has_input_authority()) {
            continue;
        }
        replicator->sync_outbound();
    }
    // The depth is lowered before _end_retired_client runs, so that call comes only once this loop
    // has stopped using the client.
    --client_call_depth;
    _end_retired_client();
}

// Counterpart of the outbound pass without its authority filters: a replicator that is still
// registered gets the call whoever drives it, for as long as the client lasts.
void Kestro::_sync_replicators_inbound()
{
    ++client_call_depth;
    for (const uint64_t id : instance_ids(replicators)) {
        if (!client) {
            break;
        }
        if (KestroReplicator *replicator = still_registered(id, replicators)) {
            replicator->sync_inbound(false);
        }
    }
    --client_call_depth;
    _end_retired_client();
}

void Kestro::_unbind_all_replicators()
{
    for (const uint64_t id : instance_ids(replicators)) {
        KestroReplicator *replicator = still_registered(id, replicators);
        if (replicator && replicator->is_bound()) {
            replicator->unbind_kestro_object();
        }
    }
}

// Where areas of one player overlap, the lowest rate wins: a cell with rate 4 in one area and 2 in
// another is published with 2. An area without cells still creates its player's entry, which
// reaches _publish_area_keys as an empty map.
void Kestro::_merge_interest_areas()
{
    std::map<int32_t, std::map<uint64_t, uint8_t>> cells;
    for (const uint64_t id : instance_ids(interest_areas)) {
        const KestroInterestArea *area = still_registered(id, interest_areas);
        if (area == nullptr) {
            continue;
        }
        std::map<uint64_t, uint8_t> &player = cells[area->get_interest_player_id()];
        for (const auto &[cell, rate] : area->get_cells()) {
            const auto [at, inserted] = player.emplace(cell, rate);
            if (!inserted && rate < at->second) {
                at->second = rate;
            }
        }
    }
    _publish_area_keys(cells);
}

// Inside a room the order matters: local state and area keys are written before UpdateFrameEnd,
// and received state is read after UpdateFrameBegin. The client can disappear during these steps,
// hence the repeated tests; an early return leaves update_total_us at its previous value.
void Kestro::_process_frame(double p_delta)
{
    if (!processing) {
        return;
    }
    _expire_rpc_fail_callbacks();
    const double frame_start = now_usec();
    const double service_start = now_usec();
    // Taken before the matchmaker is serviced, so a room entered during service() gets its first
    // client update on the next call.
    const bool in_room = kestro_running && client && matchmaker && matchmaker->is_in_room();
    if (!in_room && matchmaker) {
        matchmaker->service();
        _end_retired_client();
    }
    service_us = now_usec() - service_start;

    const int32_t status = _compute_status();
    if (status != last_status) {
        // Stored before the signal goes out, so a handler that leads back here does not see the
        // same change as new.
        last_status = status;
        emit_signal("connection_status_changed", int64_t(status));
    }

    // Re-tested after the status signal: its handler may have left the room.
    if (in_room && client && kestro_running) {
        ++client_call_depth;
        client->UpdateServiceOnly();
        --client_call_depth;
        _end_retired_client();
        if (!client) {
            return;
        }
        const double outbound_start = now_usec();
        _sync_replicators_outbound();
        sync_outbound_us = now_usec() - outbound_start;
        if (!client) {
            return;
        }
        if (!interest_areas.empty()) {
            _merge_interest_areas();
        }

        ++client_call_depth;
        client->UpdateFrameEnd();
        if (client) {
            client->UpdateFrameBegin(p_delta);
        }
        --client_call_depth;
        _end_retired_client();
        if (!client) {
            return;
        }
        const double inbound_start = now_usec();
        _sync_replicators_inbound();
        sync_inbound_us = now_usec() - inbound_start;
        if (!client) {
            return;
        }
        if (frame_retry_pending_objects) {
            frame_retry_pending_objects();
            if (!client) {
                return;
            }
        }
        EngineDebugger *debugger = EngineDebugger::get_singleton();
        if (debugger && debugger->is_active()) {
            stats_elapsed += p_delta;
            if (stats_elapsed >= stats_window) {
                // The overshoot is dropped, not carried over: with a window of 1 s and frames of
                // 0.3 s, statistics go out every 1.2 s.
                stats_elapsed = 0.0;
                if (frame_send_statistics) {
                    frame_send_statistics();
                }
            }
        }
    }
    if (kestro_running && singleplayer) {
        singleplayer_time += p_delta;
    }
    update_total_us = now_usec() - frame_start;
}
