// The per-frame driver: outside a room it services the matchmaker, inside one the simulation
// client; it reports status changes and keeps the frame's timings.
#include "src/kestro.h"

#include "src/kestro_matchmaker.h"

#include "simulation/Client.h"

#include <godot_cpp/classes/time.hpp>

using namespace godot;

namespace
{
double now_usec() { return static_cast<double>(Time::get_singleton()->get_ticks_usec()); }
} // namespace

void Kestro::_process_frame(double p_delta)
{
    if (!processing) {
        return;
    }
    _expire_rpc_fail_callbacks();
    const double frame_start = now_usec();
    const double service_start = now_usec();
    const bool in_room = kestro_running && client && matchmaker && matchmaker->is_in_room();
    if (!in_room && matchmaker) {
        matchmaker->service();
        _end_retired_client();
    }
    service_us = now_usec() - service_start;

    const int32_t status = _compute_status();
    if (status != last_status) {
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
        // The replicators' state writes join here once they bind to the simulation's objects.
        sync_outbound_us = now_usec() - outbound_start;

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
        sync_inbound_us = now_usec() - inbound_start;
    }
    if (kestro_running && singleplayer) {
        singleplayer_time += p_delta;
    }
    update_total_us = now_usec() - frame_start;
}
