// What the editor's debugger and the performance monitors get from the singleton: the window the
// editor chooses, the "kestro:stats" report of a networked room and its window on the frames'
// clock, the six monitors, the SDK line, and a recreated singleton registering again.
#include "tests/bridge/core_events_fixture.h"

#include <godot_cpp/classes/performance.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cmath>
#include <limits>

using namespace godot;
using namespace core_events;

namespace
{
// Goes through Godot's own string form, so a String, a StringName and a number can all be compared
// with plain text. The return type copies the bytes before the temporary UTF-8 buffer dies.
std::string text(const Variant &p_value) { return p_value.stringify().utf8().get_data(); }

class Stats : public CoreRoom
{
protected:
    EngineDebugger &debugger() { return *EngineDebugger::get_singleton(); }
    // Copies and then empties the debugger's record, so each call gives just the messages since
    // the previous one. The per-frame counts further down depend on that.
    std::vector<EngineDebugger::Message> take_sent()
    {
        std::vector<EngineDebugger::Message> out = debugger().sent();
        debugger().clear_sent();
        return out;
    }
};

// Writes the log level before loading and starting, so the extension already finds it when it
// boots. Returns null when the entry fails, without starting the host; otherwise it returns the
// caller's own host, which must outlive the use of the singleton.
kestro_standin::Host *booted(kestro_standin::Host &p_host, int p_log_level)
{
    p_host.project_settings().set_setting("kestro/debug/log_level", p_log_level);
    if (!p_host.load(&kestro_init)) {
        return nullptr;
    }
    p_host.start();
    return &p_host;
}
} // namespace

TEST(DebuggerWindow, SetWindowThresholds)
{
    kestro_standin::Host host;
    ASSERT_NE(booted(host, 2), nullptr);
    Kestro *kestro = Kestro::get_singleton();
    kestro->set_app_id("app");
    EngineDebugger *debugger = EngineDebugger::get_singleton();
    ASSERT_TRUE(debugger->has_capture("kestro"));
    struct Case {
        double sent;
        double window;
    };
    // Three windows come out: up to 0.75 gives 0.5, above that up to 1.5 gives 1.0, and larger
    // values give 2.0. NaN fails every ordered comparison and is expected at 2.0. Keep a row
    // ending at 2.0 last, because the final check of this test reads that value.
    const Case cases[] = {{0.75, 0.5}, {0.76, 1.0}, {1.5, 1.0}, {1.51, 2.0}, {0.0, 0.5}, {-3.0, 0.5}, {5.0, 2.0},
                          {std::numeric_limits<double>::quiet_NaN(), 2.0}};
    for (const Case &c : cases) {
        Array data;
        data.push_back(c.sent);
        EXPECT_TRUE(debugger->deliver("kestro:set_window", data)) << c.sent;
        EXPECT_EQ(kestro->get_stats_window(), c.window) << c.sent;
    }
    // Not handled, nothing changes.
    EXPECT_FALSE(debugger->deliver("kestro:set_window", Array()));
    Array data;
    data.push_back(0.5);
    EXPECT_FALSE(debugger->deliver("kestro:other", data));
    EXPECT_EQ(kestro->get_stats_window(), 2.0);
}

TEST(DebuggerMonitors, SixMonitorsWithTheirGettersAndMicroSign)
{
    kestro_standin::Host host;
    ASSERT_NE(booted(host, 2), nullptr);
    Kestro *kestro = Kestro::get_singleton();
    Performance *performance = Performance::get_singleton();
    EXPECT_EQ(performance->get_custom_monitor_names().size(), 0);
    kestro->create_singleplayer_room();
    const TypedArray<StringName> names = performance->get_custom_monitor_names();
    ASSERT_EQ(names.size(), 6);
    // Hand-written UTF-8: the micro sign is C2 B5.
    const char *expected[] = {"Kestro/Sent (Bps)", "Kestro/Received (Bps)", "Kestro/Sync Outbound (\xC2\xB5s)",
                              "Kestro/Sync Inbound (\xC2\xB5s)", "Kestro/Service (\xC2\xB5s)", "Kestro/Update (\xC2\xB5s)"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(std::string(String(StringName(names[i])).utf8().get_data()), expected[i]);
    }
    // Timings read 0 before the first frame, then each monitor reads its own.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(double(performance->get_custom_monitor(StringName(names[i]))), 0.0) << expected[i];
    }
    KestroTestAccess::set_timings(*kestro, 10.0);
    // The one base value 10 becomes 10 for service, 11 for outbound, 12 for inbound and 13 for
    // update. All four differ, so a monitor wired to another's getter fails; the two traffic rates
    // stay 0.
    const double values[] = {0.0, 0.0, 11.0, 12.0, 10.0, 13.0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(double(performance->get_custom_monitor(StringName(names[i]))), values[i]) << expected[i];
    }
}

TEST(DebuggerMonitors, TrafficDecaysWithTheAgeOfTheLastSample)
{
    KestroCore::TrafficReport report;
    const int64_t t0 = 1000000000;
    EXPECT_EQ(Kestro::_decayed_rate(report, t0), 0.0) << "no sample yet";
    report.started = true;
    report.rate = 1000.0;
    report.last = t0;
    struct Case {
        double age;
        double expected;
    };
    // 1000 * e^(-age / 0.5), worked by hand.
    const Case cases[] = {{0.0, 1000.0}, {0.25, 606.5307}, {0.49, 375.3111}, {0.5, 0.0}, {0.6, 0.0}};
    for (const Case &c : cases) {
        EXPECT_NEAR(Kestro::_decayed_rate(report, t0 + static_cast<int64_t>(c.age * 1e9)), c.expected, 1e-3) << c.age;
    }
}

TEST(DebuggerSetup, SdkLineOnceAndOnlyFromInfo)
{
    const std::string line = "[Kestro Godot] SDK Version: 3.0.0.3740 (protocol 10)";
    for (int level : {3, 2}) {
        kestro_standin::Host host;
        ASSERT_NE(booted(host, level), nullptr);
        kestro_standin::clear_capture();
        Kestro *kestro = Kestro::get_singleton();
        kestro->create_singleplayer_room();
        // Leaving and creating again would print a second line if it were tied to each room and
        // not to the singleton.
        kestro->leave_room();
        kestro->create_singleplayer_room();
        const auto &console = kestro_standin::console();
        EXPECT_EQ(std::count(console.begin(), console.end(), line), level >= 3 ? 1 : 0) << level;
        host.stop();
    }
}

TEST(DebuggerSetup, RecreatedSingletonRegistersCleanly)
{
    kestro_standin::Host host;
    ASSERT_NE(booted(host, 2), nullptr);
    Kestro::get_singleton()->set_app_id("app");
    EXPECT_TRUE(EngineDebugger::get_singleton()->has_capture("kestro"));
    host.stop();
    // Nothing of the old singleton stays with the engine.
    EXPECT_FALSE(EngineDebugger::get_singleton()->has_capture("kestro"));
    EXPECT_EQ(Performance::get_singleton()->get_custom_monitor_names().size(), 0);
    host.start();
    kestro_standin::clear_capture();
    Kestro::get_singleton()->set_app_id("app");
    EXPECT_TRUE(kestro_standin::errors().empty());
    Array data;
    data.push_back(0.5);
    EXPECT_TRUE(EngineDebugger::get_singleton()->deliver("kestro:set_window", data));
    EXPECT_EQ(Kestro::get_singleton()->get_stats_window(), 0.5);
    EXPECT_EQ(Performance::get_singleton()->get_custom_monitor_names().size(), 6);
}

TEST_F(Stats, ReportOfTheRoomWithItsReplicators)
{
    KestroTestAccess::setup_debugger(*kestro);
    // One replicator under a root in the tree, one under a root that is not.
    KestroCore::ObjectRoot *root = kestro->create_kestro_object(2, 9, PackedByteArray(), 0, 0);
    TestReplicator *placed = nullptr;
    Node *node = add_node(root->id, &placed);
    node->set_name("Ship");
    // Binding is what gives this replicator its words; the loose one below is registered but never
    // bound, and so reports 0.
    placed->bind_kestro_object(root);
    Node *player = memnew(Node);
    player->set_name("Player");
    TestReplicator *loose = memnew(TestReplicator);
    player->add_child(loose);
    kestro->register_replicator(loose);

    // Some state both ways first.
    KestroCore::ObjectRoot *remote = alice_root();
    ASSERT_NE(seen_by_bob(remote->id), nullptr);
    for (int i = 0; i < 10; ++i) {
        frame();
    }
    // Index 2 is the round trip in milliseconds, 4 the list of replicator entries, 5 and 6 the
    // state packets sent and received since the previous report. Types are checked apart from
    // values because a Variant converts between int, float and bool without complaint.
    const Array report = kestro->_build_stats_report();
    ASSERT_EQ(report.size(), 7);
    EXPECT_EQ(int64_t(report[0]), 2);
    EXPECT_EQ(report[1].get_type(), Variant::BOOL);
    EXPECT_FALSE(bool(report[1]));
    EXPECT_EQ(report[2].get_type(), Variant::FLOAT);
    EXPECT_DOUBLE_EQ(double(report[2]), kestro->get_rtt() * 1000.0);
    EXPECT_EQ(int64_t(report[3]), 2);
    const Array entries = report[4];
    ASSERT_EQ(entries.size(), 2);
    const Lines keys{"sync_root_id", "path", "owner", "auth", "words", "sent_bps", "recv_bps"};
    bool saw_ship = false;
    bool saw_player = false;
    for (int64_t i = 0; i < entries.size(); ++i) {
        const Dictionary entry = entries[i];
        Lines got;
        const Array entry_keys = entry.keys();
        for (int64_t k = 0; k < entry_keys.size(); ++k) {
            got.push_back(text(entry_keys[k]));
        }
        // A Dictionary keeps insertion order, so this also fixes the order of the keys, not just
        // the set.
        EXPECT_EQ(got, keys);
        const std::string path = text(entry["path"]);
        // Entries are told apart by path, so their order in the list is free. A node outside the
        // tree has no path and gets this text with its name, and the id reported is that of the
        // parent, not of the replicator.
        if (path == "[Node 'Player' is off-tree]") {
            saw_player = true;
            EXPECT_EQ(uint64_t(int64_t(entry["sync_root_id"])), player->get_instance_id());
            EXPECT_EQ(int64_t(entry["words"]), 0);
        } else {
            saw_ship = true;
            EXPECT_EQ(path, text(String(node->get_path())));
            EXPECT_EQ(uint64_t(int64_t(entry["sync_root_id"])), node->get_instance_id());
            EXPECT_EQ(int64_t(entry["words"]), int64_t(root->WordCount()));
            EXPECT_EQ(bool(entry["auth"]), placed->has_authority());
            EXPECT_EQ(entry["sent_bps"].get_type(), Variant::FLOAT);
        }
    }
    EXPECT_TRUE(saw_ship && saw_player);
    const int64_t sent = report[5];
    const int64_t received = report[6];
    EXPECT_EQ(uint64_t(sent), kestro->get_client()->StatePacketCounter);
    EXPECT_EQ(uint64_t(received), kestro->get_client()->StatePacketsReceived);
    EXPECT_GT(received, 0);
    // The next report counts from this one.
    frame();
    const Array next = kestro->_build_stats_report();
    EXPECT_GE(int64_t(next[5]), 0);
    EXPECT_LE(int64_t(next[5]), 2);

    // A new client counts from zero: no negative counts in its first report.
    placed->unbind_kestro_object(); // as the room's end does
    // If the old client's totals were kept as the starting point, the new counters at 0 would come
    // out negative; 0 for both shows that the starting point was reset.
    KestroTestAccess::install(*kestro, take(KestroCore::Client::Create(room.add_player(3))));
    const Array fresh = kestro->_build_stats_report();
    EXPECT_EQ(int64_t(fresh[5]), 0);
    EXPECT_EQ(int64_t(fresh[6]), 0);
    // Comes before the delete, because deleting the parent frees the replicator as its child.
    kestro->unregister_replicator(loose);
    memdelete(player);
}

TEST_F(Stats, ReportGoesOutOncePerWindowOfFrameTimeWhileTheDebuggerIsActive)
{
    KestroTestAccess::setup_debugger(*kestro);
    debugger().clear_sent();
    debugger().set_active(false);
    // Five frames of 0.4 add up to 2.0 s, twice the window; none of it counts later, since the
    // first active frame below still sends nothing.
    for (int i = 0; i < 5; ++i) {
        frame(0.4);
    }
    EXPECT_TRUE(take_sent().empty());

    debugger().set_active(true);
    std::vector<size_t> per_frame;
    for (int i = 0; i < 6; ++i) {
        frame(0.4);
        per_frame.push_back(take_sent().size());
    }
    // Window 1.0: the third 0.4 s frame sends and the excess is dropped.
    EXPECT_EQ(per_frame, (std::vector<size_t>{0, 0, 1, 0, 0, 1}));

    Array data;
    data.push_back(0.5);
    ASSERT_TRUE(debugger().deliver("kestro:set_window", data));
    // The sum is 0 again after the sixth frame, so with the window at 0.5 the first frame reaches
    // 0.4 and the second 0.8: one message from two frames.
    frame(0.4);
    frame(0.4);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].message), "kestro:stats");
    EXPECT_EQ(sent[0].data.size(), 7);
}
