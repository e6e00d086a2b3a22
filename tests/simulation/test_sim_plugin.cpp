// The room plug-in role with several clients in the in-process test room, the fault shim on
// event 101, and captured events read back by the reference decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "SimRoomFixture.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using simtest::Frame;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string Hex(Bytes const& b) {
    static char const d[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::vector<std::string> RunReference(std::string const& mode, std::vector<std::pair<int, Bytes>> const& events) {
    std::string path = std::string(KESTRO_BINARY_DIR) + "/sim_events_" + mode + "_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream f(path);
        for (auto& [code, b] : events) f << code << " " << Hex(b) << "\n";
    }
    std::string cmd = std::string(KESTRO_PYTHON) + " " + KESTRO_SOURCE_DIR + "/tests/reference/simulation_events.py " +
                      mode + " < " + path + " 2>&1";
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[8192];
        std::string cur;
        while (std::fgets(buf, sizeof buf, p)) {
            cur += buf;
            if (!cur.empty() && cur.back() == '\n') {
                cur.pop_back();
                lines.push_back(cur);
                cur.clear();
            }
        }
        EXPECT_EQ(pclose(p), 0);
    }
    std::remove(path.c_str());
    return lines;
}

struct Room {
    SimTestRoom room{11};
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<simtest::RecordingClient>> clients;

    explicit Room(int players, std::string config = R"({"ClientSendRate":30})") {
        room.properties.Set("kestro_config", config);
        for (int i = 1; i <= players; ++i) {
            auto& s = room.AddPlayer(i);
            sessions.push_back(&s);
            clients.push_back(simtest::MakeClient(s));
        }
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) EXPECT_TRUE(c->Start());
    }
    void Frames(int n, double dt = 1.0 / 60) {
        for (int i = 0; i < n; ++i) {
            for (auto& c : clients) {
                c->UpdateServiceOnly();
                c->UpdateFrameEnd();
            }
            room.Advance(dt);
            for (auto& c : clients) c->UpdateFrameBegin(dt);
        }
    }
};

}  // namespace

TEST(SimPlugin, TakesItsOwnEventsOnly) {
    for (int code = 0; code < 256; ++code) {
        bool own = code == 101 || code == 103 || code == 105 || code == 106 || code == 112;
        EXPECT_EQ(Kestro::RoomService::SimPlugin::TakesEvent(static_cast<std::uint8_t>(code)), own) << code;
    }
    // Another event of a player reaches the other players from that player; the plug-in's own do not.
    Room r(2);
    r.room.Advance(0);
    std::uint8_t bytes[] = {1};
    EventOptions o;
    r.sessions[0]->SendEvent(50, bytes, o);
    r.sessions[0]->SendEvent(105, bytes, o);
    std::vector<std::pair<int, int>> seen;
    auto sub = r.sessions[1]->SubscribeEventBytes(0, 255, [&](std::uint8_t code, std::int32_t sender, auto) {
        if (sender != 0) seen.emplace_back(code, sender);  // the plug-in's own datagrams aside
    });
    r.sessions[1]->Service(true);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{50, 1}}));
    EXPECT_TRUE(r.room.Plugin().OnEvent(1, 106, bytes));
    EXPECT_FALSE(r.room.Plugin().OnEvent(1, 50, bytes));
    sub.Unsubscribe();
}

TEST(SimPlugin, RoomCreationAndPlayerConnections) {
    Room r(2);
    // The plug-in wrote the empty map table at creation; both clients started from it.
    auto const* map = r.room.properties.Find("kestro_map_data");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::get<std::string>(*map), "AAA=");
    EXPECT_EQ(r.room.Plugin().RoomSendRate(), 30);
    EXPECT_FALSE(r.room.Plugin().Started(1));  // silent until the 103 arrives
    r.room.Advance(0);
    EXPECT_TRUE(r.room.Plugin().Started(1));
    EXPECT_TRUE(r.room.Plugin().Started(2));

    // The plug-in sends at its room rate even with nothing to say; the clients' datagrams are its own.
    r.room.capture = true;
    r.Frames(60);
    EXPECT_NEAR(static_cast<double>(r.room.capturedToClients.size()), 2 * 30.0, 2.0);
    for (auto* s : r.sessions) {
        // 60 frames at 60 per second: 30 send ticks, the last one at the next frame end.
        EXPECT_EQ(simtest::CountSent(*s, 101), 29u);
    }
    // No datagram of player 1 reached player 2 as a room event: the plug-in takes 101 for itself.
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(*r.clients[1])->LastReceivedSequence(), r.room.Plugin().ConnectionOf(2)->SendSequence());
    EXPECT_EQ(r.clients[0]->GetRtt(), 0);  // acknowledgement-only datagrams are not timed

    // 105 pauses state for that player, 106 resumes it.
    r.clients[0]->StateUpdatesPause();
    r.room.Advance(0);
    EXPECT_TRUE(r.room.Plugin().Paused(1));
    EXPECT_FALSE(r.room.Plugin().Queue(1, 1, {1}));
    EXPECT_TRUE(r.room.Plugin().Queue(2, 1, {1}));
    r.clients[0]->StateUpdatesResume();
    r.room.Advance(0);
    EXPECT_FALSE(r.room.Plugin().Paused(1));
    EXPECT_TRUE(r.room.Plugin().Queue(1, 1, {1}));
    r.Frames(10);
    EXPECT_EQ(r.clients[0]->state.size(), 1u);
    EXPECT_EQ(r.clients[1]->state.size(), 1u);

    // A restarted client gets a fresh plug-in connection: traffic resumes at sequence 1.
    ASSERT_TRUE(r.clients[0]->Start());
    r.room.Advance(0);
    EXPECT_EQ(r.room.Plugin().Resets(1), 2u);
    ASSERT_TRUE(r.room.Plugin().Queue(1, 2, {9, 9}));
    r.Frames(10);
    ASSERT_EQ(r.clients[0]->rpc.size(), 1u);
    EXPECT_EQ(r.clients[0]->rpc[0], (Bytes{9, 9}));
}

// An Authority-mode master sends its state uncapped: a burst of 200 fragments in one send tick.
// The plug-in acknowledges inside the burst, so nothing falls outside the 64-bit mask.
TEST(SimPlugin, UncappedBurstIsAcknowledgedWithinTheMask) {
    Room r(1, R"({"SimulationMode":"Authority"})");
    r.room.Advance(0);
    std::size_t delivered = 0;
    r.room.Plugin().OnMessage([&](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
        if (ch == 1) delivered += m.size();
    });
    auto* conn = KestroCore::ClientTestAccess::GetConnection(*r.clients[0]);
    std::vector<std::uint8_t> state(200 * Notify::FragmentSize, 0x42);
    ASSERT_TRUE(conn->Queue(conn->StateChannel(), ByteBuffer(state.data(), state.size()),
                            std::make_unique<ObjectPacketEnvelope>()));
    r.Frames(6, 1.0 / 30);
    EXPECT_EQ(delivered, state.size());
    EXPECT_EQ(r.clients[0]->stateDelivered, 1u);  // the sender learns it arrived, not that it was lost
    EXPECT_EQ(conn->InFlightCount(), 0);
    EXPECT_EQ(conn->StateChannel().PendingCount(), 0u);
}

TEST(SimPlugin, InputsNamingNoPredictedRootStayAtThePlugin) {
    // Records reach the master only for roots the sender predicts (test_sim_inputs has those).
    Room r(2);
    r.room.Advance(0);
    std::uint8_t rec[] = {0xAA, 0xBB};
    EventOptions o;
    r.sessions[1]->SendEvent(112, rec, o);
    r.Frames(1);
    EXPECT_TRUE(r.clients[0]->inputs.empty());
    EXPECT_TRUE(r.clients[1]->inputs.empty());
}

// 20 % loss with reordering and duplication both ways: reliable messages arrive exactly once, in order.
TEST(SimPlugin, ReliableMessagesExactlyOnceThroughTheShim) {
    Room r(3);
    for (auto* f : {&r.room.toPlugin, &r.room.toClients}) {
        f->drop = 0.2;
        f->duplicate = 0.1;
        f->reorder = 0.3;
        f->delay = 0.01;
        f->reorderDelay = 0.08;
    }
    r.room.Plugin().SetRpcRole(false);  // raw messages on the RPC channel, not records to route
    r.room.Advance(0.02);
    std::map<std::int32_t, std::vector<Bytes>> atPlugin;
    r.room.Plugin().OnMessage([&](std::int32_t p, std::uint8_t ch, std::span<const std::uint8_t> m) {
        if (ch == 2) atPlugin[p].emplace_back(m.begin(), m.end());
    });
    const int N = 150;
    auto message = [](int player, int i) {
        WriteBuffer w;
        w.ULongVar(static_cast<std::uint64_t>(player));
        w.ULongVar(static_cast<std::uint64_t>(i));
        Bytes pad(static_cast<std::size_t>(i % 10 == 0 ? 3000 : 10), static_cast<std::uint8_t>(i));
        w.WriteData(ByteView(pad.data(), pad.size()));
        return simtest::Bytes(w);
    };
    for (int p = 1; p <= 3; ++p)
        for (int i = 0; i < N; ++i) {
            auto m = message(p, i);
            ASSERT_TRUE(KestroCore::ClientTestAccess::GetConnection(*r.clients[p - 1])->Queue(KestroCore::ClientTestAccess::GetConnection(*r.clients[p - 1])->ReliableChannel(),
                                                                 ByteBuffer(m.data(), m.size())));
            ASSERT_TRUE(r.room.Plugin().Queue(p, 2, message(100 + p, i)));
        }
    for (int f = 0; f < 60 * 60; ++f) {
        r.Frames(1);
        bool done = true;
        for (int p = 1; p <= 3; ++p)
            done = done && atPlugin[p].size() >= N && r.clients[p - 1]->rpc.size() >= N;
        if (done) break;
    }
    r.Frames(30);  // late duplicates must not deliver anything twice
    EXPECT_GT(r.room.droppedDatagrams, 100u);
    EXPECT_GT(r.room.duplicatedDatagrams, 20u);
    for (int p = 1; p <= 3; ++p) {
        EXPECT_GT(r.clients[p - 1]->GetRtt(), 0);  // the client times on the real clock, the room on its own
        EXPECT_GT(r.room.Plugin().ConnectionOf(p)->RoundTripTime(), 0.005);
        ASSERT_EQ(atPlugin[p].size(), static_cast<std::size_t>(N)) << p;
        ASSERT_EQ(r.clients[p - 1]->rpc.size(), static_cast<std::size_t>(N)) << p;
        for (int i = 0; i < N; ++i) {
            EXPECT_EQ(atPlugin[p][i], message(p, i));
            EXPECT_EQ(r.clients[p - 1]->rpc[i], message(100 + p, i));
        }
    }
}

TEST(SimPlugin, CapturedEventsReadByTheReferenceDecoder) {
    Room r(1);
    r.room.Advance(0);
    r.room.capture = true;
    Bytes big(2500);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    auto* conn = KestroCore::ClientTestAccess::GetConnection(*r.clients[0]);
    ASSERT_TRUE(conn->Queue(conn->ReliableChannel(), ByteBuffer(big.data(), big.size())));
    ASSERT_TRUE(conn->Queue(conn->ReliableChannel(), ByteBuffer(Bytes{1, 2, 3}.data(), 3)));
    r.clients[0]->StateUpdatesPause();
    r.clients[0]->StateUpdatesResume();
    r.Frames(30);
    r.room.Plugin().SendForcedDisconnect(1, "kicked", 7);
    r.room.Plugin().SendDestroyedMapObjects(1, {{2, 5, 1}, {-1, 0, 300}});

    std::vector<std::pair<int, Bytes>> events;
    for (auto& e : r.sessions[0]->sent) events.emplace_back(e.code, e.bytes);
    auto lines = RunReference("decode", events);
    ASSERT_EQ(lines.size(), events.size());
    EXPECT_EQ(lines[0], "sdk 3.0.0.3740 protocol 10");
    std::size_t pause = 0, resume = 0, data = 0, acks = 0;
    int lastSeq = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto const& l = lines[i];
        if (l == "pause 0") ++pause;
        else if (l == "resume 1") ++resume;
        else {
            int kind, ver, ch, rel, seq, ack, group, frag, len;
            char mask[32];
            ASSERT_EQ(std::sscanf(l.c_str(), "datagram kind=%d ver=%d ch=%d rel=%d seq=%d ack=%d mask=%31s group=%d frag=%d len=%d",
                                  &kind, &ver, &ch, &rel, &seq, &ack, mask, &group, &frag, &len), 10)
                << l;
            EXPECT_EQ(ver, 1);
            EXPECT_EQ(seq, lastSeq + 1);
            lastSeq = seq;
            if (kind == 4) {
                ++acks;
                EXPECT_EQ(ch, 0);
                EXPECT_EQ(len, 0);
            } else {
                ++data;
                EXPECT_EQ(ch, 2);
                EXPECT_EQ(rel, 1);
                EXPECT_LE(len, 1112);
            }
        }
    }
    EXPECT_EQ(pause, 1u);
    EXPECT_EQ(resume, 1u);
    EXPECT_EQ(data, 4u);  // 1112 + 1112 + 276, then the 3 bytes
    EXPECT_GT(acks, 0u);
    auto messages = RunReference("reassemble", events);
    EXPECT_EQ(messages, (std::vector<std::string>{Hex(big), "010203"}));

    // What the plug-in sent the client: acknowledgements only, as it queued nothing.
    std::vector<std::pair<int, Bytes>> fromPlugin;
    for (auto& d : r.room.capturedToClients) fromPlugin.emplace_back(101, d);
    auto decoded = RunReference("decode", fromPlugin);
    ASSERT_EQ(decoded.size(), fromPlugin.size());
    for (auto& l : decoded) EXPECT_EQ(l.rfind("datagram kind=4 ver=1 ch=0 rel=0", 0), 0u) << l;
    // The plug-in's chosen payloads.
    std::vector<std::pair<int, Bytes>> chosen;
    for (auto& e : r.room.capturedOtherToClients) chosen.emplace_back(e.code, e.bytes);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1].second, (Bytes{0x04, 0x05, 0x01, 0x01, 0x00, 0xAC, 0x02, 0x00, 0x00, 0x00}));
    auto lines2 = RunReference("decode", chosen);
    EXPECT_EQ(lines2, (std::vector<std::string>{"forced text=kicked reason=7", "destroyed [2:5:1] [-1:0:300]"}));
}
