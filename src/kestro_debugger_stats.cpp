// What the editor's debugger and the performance monitors see of the running room: the one-time
// set-up of the log sink, the "kestro" capture and the monitors, the statistics window, the
// "kestro:stats" report and the monitor getters.
#include "src/kestro.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/performance.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cmath>

using namespace godot;

namespace
{
// Registers one message capture and a table of custom monitors with the engine, as callables that
// name this object's methods, and takes them out again through the same table and flags. A message
// arriving through the capture can only choose the length of stats_window. The report walks the
// registered replicators and gives packet counts as differences from the previous report, so
// building one also moves the stored totals on. The monitor getters are independent of that state:
// they read the client when asked and give 0 without one.
struct MonitorEntry {
    const char *id; // UTF-8: the timing ids end in the micro sign
    const char *getter;
};
// The getters are looked up by name at call time, so a misspelt one compiles and fails only when
// the monitor is read. Set-up and tear-down both build the ids from this table, which keeps added
// and removed names the same.
constexpr MonitorEntry MONITORS[] = {
    {"Kestro/Sent (Bps)", "_get_monitor_bps_sent"},
    {"Kestro/Received (Bps)", "_get_monitor_bps_recv"},
    {"Kestro/Sync Outbound (\xC2\xB5s)", "_get_monitor_sync_outbound_us"},
    {"Kestro/Sync Inbound (\xC2\xB5s)", "_get_monitor_sync_inbound_us"},
    {"Kestro/Service (\xC2\xB5s)", "_get_monitor_service_us"},
    {"Kestro/Update (\xC2\xB5s)", "_get_monitor_update_total_us"},
};
const char *const CAPTURE = "kestro";

} // namespace

void Kestro::_setup_debugger()
{
    if (setup_done) {
        return;
    }
    // The scene load mode was taken from the settings at construction, so a mode a script set
    // before this point stays.
    GodotKestroLogOutput::install();
    // The flag records what was really registered, because a missing debugger must not look like a
    // finished registration to the tear-down.
    if (EngineDebugger *debugger = EngineDebugger::get_singleton(); debugger != nullptr && !debugger_capture_registered) {
        debugger->register_message_capture(CAPTURE, Callable(this, "_on_debugger_message"));
        debugger_capture_registered = true;
    }
    // One second holds until a set_window message picks another length.
    stats_window = 1.0;
    if (Performance *performance = Performance::get_singleton(); performance != nullptr && !monitors_added) {
        for (const MonitorEntry &monitor : MONITORS) {
            performance->add_custom_monitor(StringName(String::utf8(monitor.id)), Callable(this, monitor.getter), Array());
        }
        monitors_added = true;
    }
    const KestroCore::SdkVersion sdk = KestroCore::Client::GetSdkVersion();
    kestro_godot_print(vformat("SDK Version: %d.%d.%d.%d (protocol %d)", int64_t(sdk.major), int64_t(sdk.minor), int64_t(sdk.patch),
                               int64_t(sdk.build), int64_t(sdk.protocol)));
    setup_done = true;
}

void Kestro::_teardown_debugger()
{
    // The engine would keep callables to a freed singleton, and refuse a new one's as duplicates.
    if (debugger_capture_registered) {
        // Unregistering a capture the engine does not know raises an error, so it is asked first.
        // The flag is cleared even if the debugger is already gone.
        if (EngineDebugger *debugger = EngineDebugger::get_singleton(); debugger != nullptr && debugger->has_capture(CAPTURE)) {
            debugger->unregister_message_capture(CAPTURE);
        }
        debugger_capture_registered = false;
    }
    if (monitors_added) {
        if (Performance *performance = Performance::get_singleton()) {
            for (const MonitorEntry &monitor : MONITORS) {
                const StringName id(String::utf8(monitor.id));
                if (performance->has_custom_monitor(id)) {
                    performance->remove_custom_monitor(id);
                }
            }
        }
        monitors_added = false;
    }
}

bool Kestro::_on_debugger_message(const String &p_message, const Array &p_data)
{
    // False tells the engine that the message was not handled. The empty check must come before
    // p_data[0] is read.
    if (p_message != "set_window" || p_data.is_empty()) {
        return false;
    }
    const float x = static_cast<float>(static_cast<double>(p_data[0]));
    // The value goes to the nearest of 0.5, 1 and 2, with the limits at the midpoints and a tie
    // going to the shorter window: 0.7 gives 0.5, 1.2 gives 1 and 5 gives 2.
    if (x <= 0.75f) {
        stats_window = 0.5;
    } else if (x <= 1.5f) {
        stats_window = 1.0;
    } else {
        stats_window = 2.0; // also NaN
    }
    return true;
}

// The array carries no keys, so the order of the push_back calls is the message format and the
// receiver has to read it by position.
Array Kestro::_build_stats_report()
{
    Array report;
    report.push_back(get_local_player_id());
    report.push_back(is_master_client());
    report.push_back(get_rtt() * 1000.0);
    report.push_back(int64_t(replicators.size()));
    Array entries;
    // Instance ids are collected first so that the loop below holds no iterator into replicators.
    // One that is freed or unregistered in the meantime is skipped instead of dereferenced.
    std::vector<uint64_t> ids;
    ids.reserve(replicators.size());
    for (KestroReplicator *replicator : replicators) {
        ids.push_back(replicator->get_instance_id());
    }
    for (uint64_t id : ids) {
        KestroReplicator *replicator = Object::cast_to<KestroReplicator>(ObjectDB::get_instance(id));
        if (replicator == nullptr || replicators.count(replicator) == 0) {
            continue;
        }
        Node *root = replicator->get_root_node();
        // A replicator without a root is listed under its own node.
        Node *node = root != nullptr ? root : replicator;
        Dictionary entry;
        entry["sync_root_id"] = int64_t(node->get_instance_id());
        // A node outside the tree has no path to ask for, so a placeholder with its name is sent.
        entry["path"] = node->is_inside_tree() ? String(node->get_path()) : vformat("[Node '%s' is off-tree]", node->get_name());
        entry["owner"] = int64_t(replicator->get_owner_id());
        entry["auth"] = replicator->has_authority();
        entry["words"] = int64_t(replicator->get_word_count());
        entry["sent_bps"] = replicator->get_sent_bps();
        entry["recv_bps"] = replicator->get_recv_bps();
        entries.push_back(entry);
    }
    report.push_back(entries);
    // Without a client the stored totals stand in for the counters and both differences come out
    // 0. With a stored total of 120 and a counter at 150, the report says 30 and stores 150.
    const uint64_t sent = client ? client->StatePacketCounter : stats_last_sent;
    const uint64_t received = client ? client->StatePacketsReceived : stats_last_received;
    report.push_back(int64_t(sent - stats_last_sent));
    stats_last_sent = sent;
    report.push_back(int64_t(received - stats_last_received));
    stats_last_received = received;
    return report;
}

void Kestro::_send_stats_report()
{
    EngineDebugger *debugger = EngineDebugger::get_singleton();
    if (debugger == nullptr) {
        return;
    }
    debugger->send_message("kestro:stats", _build_stats_report());
}

double Kestro::_decayed_rate(const KestroCore::TrafficReport &p_report, int64_t p_now_ns)
{
    // The report's own reading: the smoothed rate decayed by the age of its last sample, 0 once
    // that sample is a window old.
    return p_report.CurrentRate(p_now_ns);
}

double Kestro::_get_monitor_bps_sent() const
{
    // The rate is worked out at the moment of reading, so the graph falls off after traffic stops
    // instead of holding the last value.
    return client ? _decayed_rate(client->AllSentReport, KestroCore::TrafficReport::NowNs()) : 0.0;
}

double Kestro::_get_monitor_bps_recv() const
{
    return client ? _decayed_rate(client->AllReceivedReport, KestroCore::TrafficReport::NowNs()) : 0.0;
}
