// The simulation client: creation, start and its configuration, the frame loop and send gate,
// network time, and its room events, driven through the in-process test room.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using simtest::Frame;
using simtest::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// The refusal comes back as a SessionError in the variant, not as an exception or a null client,
// so the test checks which alternative is held before reading the code and message.
TEST(SimClient, CreateRefusedInsideARoom) {
    SimTestRoom room;
    auto& s = room.AddPlayer(1);
    room.Join(s);
    auto r = Client::Create(s);
    ASSERT_TRUE(std::holds_alternative<SessionError>(r));
    EXPECT_EQ(std::get<SessionError>(r).code, 58);
    EXPECT_EQ(std::get<SessionError>(r).message, "KestroCore::Client must be created before the SorvicClient is in a room");

    // Player 2 was added but has not joined, so creation succeeds. The new client is passive
    // before a start has read a configuration.
    auto& s2 = room.AddPlayer(2);
    auto ok = Client::Create(s2);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Client>>(ok));
    EXPECT_TRUE(std::get<std::unique_ptr<Client>>(ok)->IsPassive());
}

// Runs one table of room properties through Start. A refused start raises no OnStarted and sends
// no version event, while an accepted one does each exactly once, even if its configuration text
// was unusable.
TEST(SimClient, StartRefusalsAndConfiguration) {
    // props edits the room just before Start; errors and infos are the complete expected lines of
    // those levels, so an extra line fails the case too. A null check means there is nothing more
    // to look at.
    struct Case {
        char const* name;
        std::function<void(PropertyMap&)> props;
        bool result;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
        std::function<void(simtest::RecordingClient&)> check;
    };
    // The inner lambda captures the text by value because it runs long after this call has
    // returned.
    auto config = [](std::string text) { return [text](PropertyMap& p) { p.Set("kestro_config", text); }; };
    // 300 Hz against the room's 30 Hz is a ratio of 10, which is past the default limit of 8.
    std::string const reject8 =
        "Kestro config rejected: RoomSendRate 30.000000 Hz and the effective client send rate 300.000000 Hz "
        "(SimulationMode=Shared) differ by more than MaxSendRateRatio=8x. The 64-bit ack mask cannot cover 4 "
        "packets per tick at that ratio, so reliable data would be spuriously detected as lost";
    // Texts at and past the bounds of a configuration: 65536 bytes, 64 levels of nesting.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The text is 18 + 60000 + 1 = 60019 bytes, below the size limit of 65536, so the refusal must
    // come from the nesting check.
    std::string const deepValue = R"({"ClientSendRate":)" + nested(30000) + "}";  // 60 KB, 30001 levels
    // The outer object is a level itself: 1 + 63 gives the permitted 64, and 1 + 64 below gives
    // 65, the smallest depth refused.
    std::string const atDepth = R"({"a":)" + nested(63) + "}";
    std::string const pastDepth = R"({"a":)" + nested(64) + "}";
    // The escaped quote does not end the string. A scanner that took it for the end would count
    // the 104 brackets after it as nesting and refuse a valid text.
    std::string const bracketsInAString = R"({"a":"[[[[{{{{\"[[[[)" + std::string(100, '[') + R"("})";
    // The wrapper takes 8 bytes, six before the filler and two after it, so the result is exactly
    // n bytes long.
    auto sized = [](std::size_t n) { return R"({"a":")" + std::string(n - 8, 'x') + R"("})"; };
    std::string const large = sized(65537), atSize = sized(65536);
    // Log lines show the first 1024 bytes of a longer text and then three dots. This helper adds
    // the dots whatever the length, so it suits just the long texts; pastDepth, at 134 bytes, is
    // expected whole.
    auto capped = [](std::string const& t) { return t.substr(0, 1024) + "..."; };
    // Three outcomes are mixed here. Text that is refused, unparsable or an empty object still
    // starts the client, but passive. A missing or wrongly typed property, or rates that fail
    // validation, make Start return false. A bad single value is reported and replaced by its
    // default. Among the feature cases, an int16 of -1 is sign-extended to 0xFFFFFFFF, whereas an
    // int64 or a double reads as 0.
    std::vector<Case> cases = {
        {"value nested past the bound", config(deepValue), true,
         {"Kestro config refused: nested deeper than 64 levels: " + capped(deepValue)}, {},
         [](auto& c) {
             // Passive does not mean unconnected: Start returned true, so the connection exists
             // although the configuration was refused.
             EXPECT_TRUE(c.IsPassive());
             EXPECT_NE(KestroCore::ClientTestAccess::GetConnection(c), nullptr);
         }},
        {"object nested past the bound", config(pastDepth), true,
         {"Kestro config refused: nested deeper than 64 levels: " + pastDepth}, {},
         [](auto& c) { EXPECT_TRUE(c.IsPassive()); }},
        {"nesting at the bound is read", config(atDepth), true, {}, {"Kestro config applied: " + atDepth},
         [](auto& c) { EXPECT_FALSE(c.IsPassive()); }},
        {"brackets inside strings do not nest", config(bracketsInAString), true, {},
         // the backslash doubled in the line
         {R"(Kestro config applied: {"a":"[[[[{{{{\\"[[[[)" + std::string(100, '[') + R"("})"},
         [](auto& c) { EXPECT_FALSE(c.IsPassive()); }},
        {"text past the size bound", config(large), true,
         {"Kestro config refused: 65537 bytes exceed the limit of 65536 bytes: " + capped(large)}, {},
         [](auto& c) { EXPECT_TRUE(c.IsPassive()); }},
        {"text at the size bound", config(atSize), true, {}, {"Kestro config applied: " + capped(atSize)},
         [](auto& c) { EXPECT_FALSE(c.IsPassive()); }},
        {"no config", [](PropertyMap& p) { p.entries.clear(); }, false,
         {"Client::Start(): room property 'kestro_config' missing"}, {}, nullptr},
        {"config of wrong type", [](PropertyMap& p) { p.Set("kestro_config", std::int32_t{3}); }, false,
         {"Client::Start(): room property 'kestro_config' has unexpected type"}, {}, nullptr},
        {"no map data", [](PropertyMap& p) { std::erase_if(p.entries, [](auto& e) { return e.first == "kestro_map_data"; }); },
         false, {"Client::Start(): room property 'kestro_map_data' missing"}, {}, nullptr},
        {"map data of wrong type", [](PropertyMap& p) { p.Set("kestro_map_data", Bytes{1}); }, false,
         {"Client::Start(): room property 'kestro_map_data' has unexpected type (expected base64 string)"}, {}, nullptr},
        {"empty object", config("{}"), true, {}, {"Kestro config applied: {}"},
         [](auto& c) { EXPECT_TRUE(c.IsPassive()); }},
        {"not json", config("not json"), true, {"Failed to parse kestro config: not json"}, {},
         [](auto& c) { EXPECT_TRUE(c.IsPassive()); }},
        {"not an object", config("[1]"), true, {"Failed to parse kestro config: [1]"}, {},
         [](auto& c) { EXPECT_TRUE(c.IsPassive()); }},
        {"comments are not JSON", config("{/*x*/}"), true, {"Failed to parse kestro config: {/*x*/}"}, {}, nullptr},
        {"rate as a string", config(R"({"ClientSendRate":"fast"})"), true,
         {R"(Kestro config: 'ClientSendRate' is not a number ("fast"), using default 30.000000)"},
         {R"(Kestro config applied: {"ClientSendRate":"fast"})"},
         [](auto& c) {
             // One bad member costs that member its value and nothing else. The object is not
             // empty, so the client is not passive, unlike with {}.
             EXPECT_FALSE(c.IsPassive());
             EXPECT_EQ(c.ClientSendRate(), 30);
         }},
        {"ratio exceeded", config(R"({"ClientSendRate":300})"), false, {reject8},
         {R"(Kestro config applied: {"ClientSendRate":300})"},
         [](auto& c) { EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(c), nullptr); }},
        {"ratio 10 allows it", config(R"({"ClientSendRate":300,"MaxSendRateRatio":10})"), true, {},
         {R"(Kestro config applied: {"ClientSendRate":300,"MaxSendRateRatio":10})"},
         [](auto& c) { EXPECT_EQ(c.MaxSendRateRatio(), 10); }},
        {"ratio below 1", config(R"({"MaxSendRateRatio":0.5})"), true,
         {"Kestro config: MaxSendRateRatio must be >= 1 (got 0.500000), using default 8"},
         {R"(Kestro config applied: {"MaxSendRateRatio":0.5})"}, [](auto& c) { EXPECT_EQ(c.MaxSendRateRatio(), 8); }},
        {"ratio truncated", config(R"({"MaxSendRateRatio":9.9})"), true, {},
         {R"(Kestro config applied: {"MaxSendRateRatio":9.9})"}, [](auto& c) { EXPECT_EQ(c.MaxSendRateRatio(), 9); }},
        {"ratio beyond int range is clamped", config(R"({"MaxSendRateRatio":1e12})"), true, {},
         {R"(Kestro config applied: {"MaxSendRateRatio":1e12})"},
         [](auto& c) { EXPECT_EQ(c.MaxSendRateRatio(), INT32_MAX); }},
        {"input rate 0", config(R"({"InputRate":0})"), true,
         {"Kestro config: InputRate must be > 0 (got 0.000000), using default 60.000000"},
         {R"(Kestro config applied: {"InputRate":0})"}, [](auto& c) { EXPECT_EQ(c.InputRate(), 60); }},
        {"mode is case-sensitive", config(R"({"SimulationMode":"authority"})"), true, {},
         {R"(Kestro config applied: {"SimulationMode":"authority"})"},
         [](auto& c) { EXPECT_FALSE(c.IsAuthorityMode()); }},
        {"mode not a string", config(R"({"SimulationMode":5})"), true,
         {"Kestro config: 'SimulationMode' is not a string (5), using default Shared"},
         {R"(Kestro config applied: {"SimulationMode":5})"}, [](auto& c) { EXPECT_FALSE(c.IsAuthorityMode()); }},
        {"authority mode", config(R"({"SimulationMode":"Authority","AuthoritySendRate":60})"), true, {},
         {R"(Kestro config applied: {"SimulationMode":"Authority","AuthoritySendRate":60})"},
         [](auto& c) {
             // An AuthoritySendRate of 60 against the default room rate of 30 is a ratio of 2,
             // well inside the limit, so the start is accepted without an error.
             EXPECT_TRUE(c.IsAuthorityMode());
             EXPECT_EQ(c.AuthoritySendRate(), 60);
         }},
        {"zero room rate", config(R"({"RoomSendRate":0})"), false,
         {"Kestro config rejected: send rates must be > 0 (RoomSendRate=0.000000, ClientSendRate=30.000000, "
          "AuthoritySendRate=30.000000, SimulationMode=Shared)"},
         {R"(Kestro config applied: {"RoomSendRate":0})"}, nullptr},
        {"odd text is escaped", config("{\"a\":1,\n}"), true, {"Failed to parse kestro config: {\"a\":1,\\x0A}"}, {},
         nullptr},
        {"empty map data", [](PropertyMap& p) { p.Set("kestro_map_data", std::string()); }, true, {},
         {R"(Kestro config applied: {"ClientSendRate":30})"}, [](auto& c) { EXPECT_TRUE(c.MapTable().empty()); }},
        {"map table", [](PropertyMap& p) { p.Set("kestro_map_data", std::string("BQEFDHJlczovL2EudHNjbg==")); }, true,
         {}, {R"(Kestro config applied: {"ClientSendRate":30})"},
         [](auto& c) {
             // The base64 text decodes to 05 01 05 0C followed by twelve characters, which gives
             // one entry under key 5 with a length of 12. The size is asserted first because at(5)
             // would throw on an empty table.
             ASSERT_EQ(c.MapTable().size(), 1u);
             EXPECT_EQ(c.MapTable().at(5).Length(), 12u);
             EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(c), 5u);
         }},
        {"features u8", [](PropertyMap& p) { p.Set("kestro_plugin_features", std::uint8_t{5}); }, true, {},
         {R"(Kestro config applied: {"ClientSendRate":30})"}, [](auto& c) { EXPECT_EQ(c.PluginFeatures(), 5u); }},
        {"features i16 negative", [](PropertyMap& p) { p.Set("kestro_plugin_features", std::int16_t{-1}); }, true, {},
         {R"(Kestro config applied: {"ClientSendRate":30})"},
         [](auto& c) { EXPECT_EQ(c.PluginFeatures(), 0xFFFFFFFFu); }},
        {"features i64", [](PropertyMap& p) { p.Set("kestro_plugin_features", std::int64_t{5}); }, true, {},
         {R"(Kestro config applied: {"ClientSendRate":30})"}, [](auto& c) { EXPECT_EQ(c.PluginFeatures(), 0u); }},
        {"features double", [](PropertyMap& p) { p.Set("kestro_plugin_features", 5.0); }, true, {},
         {R"(Kestro config applied: {"ClientSendRate":30})"}, [](auto& c) { EXPECT_EQ(c.PluginFeatures(), 0u); }},
    };
    // Each case gets a new room, session and client, so no connection or setting carries over from
    // the case before.
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        SimTestRoom room;
        // A valid default, so that cases which change just the map data or the features get past
        // the configuration step and expect this text in the applied line.
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        auto& s = room.AddPlayer(1);
        // The client is made before the join because creation is refused once the session is in a
        // room.
        auto c = simtest::MakeClient(s);
        int started = 0;
        auto sub = c->OnStarted.Subscribe([&] { ++started; });
        room.Join(s);
        // The properties change after the join, so Start has to read them as they stand when it is
        // called.
        cs.props(room.properties);
        // Capturing begins after the setup, which keeps lines from the client's creation and the
        // join out of the exact comparisons below.
        LogCapture log;
        EXPECT_EQ(c->Start(), cs.result);
        EXPECT_EQ(log.At(LogLevel::Error), cs.errors);
        EXPECT_EQ(log.At(LogLevel::Info), cs.infos);
        EXPECT_EQ(started, cs.result ? 1 : 0);
        // The version event goes out on success alone, so a refused client has not announced
        // itself to the room.
        EXPECT_EQ(simtest::CountSent(s, RoomEvents::SdkVersion), cs.result ? 1u : 0u);
        if (cs.result) {
            EXPECT_NE(KestroCore::ClientTestAccess::GetConnection(*c), nullptr);
        }
        if (cs.check) cs.check(*c);
    }

    // Outside a room, and a refusal before the configuration leaves the old connection alone.
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    LogCapture log;
    // The configuration is already valid here, so being outside the room is the one reason left to
    // refuse.
    EXPECT_FALSE(c->Start());
    // The three hex escapes are the UTF-8 bytes of a dash. The space after the last one matters,
    // since a hex digit there would be read as part of the escape.
    EXPECT_EQ(log.At(LogLevel::Error), std::vector<std::string>{"Client::Start() called outside a room \xE2\x80\x94 refusing to start"});
    room.Join(s);
    ASSERT_TRUE(c->Start());
    // The pointer is kept to prove that the failed restart neither replaced nor dropped this
    // connection; comparing with null alone would miss a replacement.
    auto* conn = KestroCore::ClientTestAccess::GetConnection(*c);
    room.properties.Set("kestro_config", std::int32_t{1});
    EXPECT_FALSE(c->Start());
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(*c), conn);
    // Still passive from the earlier {} start, as the failed one did not get as far as a new
    // configuration.
    EXPECT_TRUE(c->IsPassive());
}

// Pins the order in which a start becomes visible: OnStarted, then OnMapsChanged with the initial
// flag, then the version event. Handlers of the first two can therefore prepare before the room
// hears from this client.
TEST(SimClient, StartRaisesStartedThenMapsAndSendsTheVersion) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    room.properties.Set("kestro_map_data", std::string("BQEFDHJlczovL2EudHNjbg=="));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    std::vector<std::string> order;
    auto a = c->OnStarted.Subscribe([&] { order.push_back("started"); });
    auto b = c->OnMapsChanged.Subscribe([&](std::map<std::uint16_t, ByteBuffer> const& maps, bool initial) {
        order.push_back("maps " + std::to_string(maps.size()) + (initial ? " initial" : ""));
        EXPECT_TRUE(s.sent.empty());  // 103 goes last
    });
    ASSERT_TRUE(c->Start());
    EXPECT_EQ(order, (std::vector<std::string>{"started", "maps 1 initial"}));
    // One send in total, so the start puts out no datagram of its own. The assertion also guards
    // the index accesses that follow.
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].code, 103);
    EXPECT_TRUE(s.sent[0].reliable);
    // These are the same 20 bytes that the encoding tests expect from Client::GetSdkVersion, here
    // seen as they leave the session.
    EXPECT_EQ(s.sent[0].bytes, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x0E, 0, 0, 0x0A, 0, 0, 0}));
}

// At a client rate of 30 Hz the number of sends must follow elapsed time, capped at one per frame.
// 60 and 120 fps both give 30 in a second, while 20 fps can give no more than its 20 frames. 45
// fps over 90 frames lasts two seconds and must give 60; a gate that dropped the leftover time at
// each send would fire on every second frame and give just 45.
TEST(SimClient, SendGateFollowsTheRateNotTheFrameRate) {
    struct Case {
        double fps;
        int frames;
        std::size_t sends;
    } cases[] = {{60, 60, 30}, {30, 30, 30}, {20, 20, 20}, {120, 120, 30}, {45, 90, 60}};
    for (auto& cs : cases) {
        SimTestRoom room;
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        auto& s = room.AddPlayer(1);
        auto c = simtest::MakeClient(s);
        room.Join(s);
        ASSERT_TRUE(c->Start());
        for (int i = 0; i < cs.frames; ++i) Frame(room, *c, 1.0 / cs.fps);
        // The last frame's send happens at the next frame end.
        c->UpdateFrameEnd();
        EXPECT_EQ(simtest::CountSent(s, RoomEvents::Datagram), cs.sends) << cs.fps;
    }
}

// Begin and end must alternate. An extra call of either kind has no effect, so a host that calls
// one twice does not advance time or send twice.
TEST(SimClient, FrameAlternationAndTick) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    EXPECT_EQ(KestroCore::ClientTestAccess::Tick(*c), 1u);
    c->UpdateFrameBegin(0.1);
    // This begin finds the frame still open and is ignored: the tick goes from 1 to 2 and not to
    // 3, and elapsed time is 0.1 and not 0.2.
    c->UpdateFrameBegin(0.1);
    EXPECT_EQ(KestroCore::ClientTestAccess::Tick(*c), 2u);
    EXPECT_DOUBLE_EQ(KestroCore::ClientTestAccess::Elapsed(*c), 0.1);
    EXPECT_TRUE(KestroCore::ClientTestAccess::FrameOpen(*c));
    c->UpdateFrameEnd();
    EXPECT_FALSE(KestroCore::ClientTestAccess::FrameOpen(*c));
    auto sends = simtest::CountSent(s, RoomEvents::Datagram);
    EXPECT_EQ(sends, 1u);
    // No frame is open now, so this end adds no datagram to the one already sent.
    c->UpdateFrameEnd();
    EXPECT_EQ(simtest::CountSent(s, RoomEvents::Datagram), sends);
    // Disconnected: the frame does not open.
    s.state = 0;
    // With the session disconnected the begin returns without opening a frame, which shows in the
    // tick staying at 2.
    c->UpdateFrameBegin(0.1);
    EXPECT_EQ(KestroCore::ClientTestAccess::Tick(*c), 2u);
}

// Network time follows the server in three ways: a large offset is taken over at once, a moderate
// one is worked off by running slightly fast or slow, and a small one is left alone.
TEST(SimClient, TimeSynchronisationAndHoldOff) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    c->UpdateFrameBegin(0.5);
    c->UpdateFrameEnd();
    EXPECT_EQ(c->NetworkTime(), 0);  // still until the first server time
    // The first server time is adopted as it is, with scale 1, although it is 10 seconds away from
    // the local value.
    KestroCore::ClientTestAccess::ServerTimeReceived(*c, 10.0);
    EXPECT_EQ(c->NetworkTime(), 10.0);
    EXPECT_EQ(c->NetworkTimeScale(), 1);
    // The steps pin behaviour on both sides of the limits. 0.05 leaves the scale at 1, 0.15 and
    // 0.2 change it by a sixtieth without moving the time, and 0.3 in either direction jumps and
    // puts the scale back to 1.
    struct Step {
        double offset;
        double scale;
        bool snaps;
    } steps[] = {{0.3, 1, true}, {0.15, 61.0 / 60, false}, {-0.15, 59.0 / 60, false}, {0.05, 1, false},
                 {-0.3, 1, true}, {0.2, 61.0 / 60, false}};
    for (auto& st : steps) {
        // Offsets are relative to the current network time, and no frame runs in between, so just
        // a jump can move it. From 10 the first step goes to about 10.3, the next three stay
        // there, the fifth returns to about 10 and the last stays.
        double before = c->NetworkTime();
        KestroCore::ClientTestAccess::ServerTimeReceived(*c, before + st.offset);
        EXPECT_DOUBLE_EQ(c->NetworkTimeScale(), st.scale) << st.offset;
        EXPECT_DOUBLE_EQ(c->NetworkTime(), st.snaps ? before + st.offset : before);
        // The offset is recovered by subtracting two times near 10, which loses a few low bits, so
        // it is compared with a tolerance.
        EXPECT_NEAR(KestroCore::ClientTestAccess::LastTimeOffset(*c), st.offset, 1e-9);
    }
    // Sets the scale to 61/60 for the frame below: 0.6 s of local time must then advance network
    // time by 0.61 s.
    KestroCore::ClientTestAccess::ServerTimeReceived(*c, c->NetworkTime() + 0.15);
    double nt = c->NetworkTime();
    c->UpdateFrameBegin(0.6);
    c->UpdateFrameEnd();
    EXPECT_DOUBLE_EQ(c->NetworkTime(), nt + 0.6 * 61.0 / 60);

    // After a resume, server times are ignored for one second of elapsed time.
    c->StateUpdatesResume();
    // Calling back() on an empty vector is undefined, so this has to be an assertion that ends the
    // test.
    ASSERT_FALSE(s.sent.empty());
    EXPECT_EQ(s.sent.back().code, 106);
    EXPECT_TRUE(s.sent.back().reliable);
    EXPECT_EQ(s.sent.back().bytes, (Bytes{1, 0, 0, 0}));
    nt = c->NetworkTime();
    // An offset of 5 s would jump at once in normal running, so an unchanged time shows that the
    // value was ignored.
    KestroCore::ClientTestAccess::ServerTimeReceived(*c, nt + 5);
    EXPECT_EQ(c->NetworkTime(), nt);
    c->UpdateFrameBegin(0.9);
    c->UpdateFrameEnd();
    // The frame has moved network time on by itself, so the value to compare with must be read
    // again. 0.9 s after the resume the hold-off still applies.
    nt = c->NetworkTime();
    KestroCore::ClientTestAccess::ServerTimeReceived(*c, nt + 5);
    EXPECT_EQ(c->NetworkTime(), nt);
    // 0.9 + 0.2 = 1.1 s have now passed since the resume, so the next server time counts again and
    // its large offset jumps straight to 100.
    c->UpdateFrameBegin(0.2);
    c->UpdateFrameEnd();
    KestroCore::ClientTestAccess::ServerTimeReceived(*c, 100);
    EXPECT_EQ(c->NetworkTime(), 100);

    c->StateUpdatesPause();
    EXPECT_EQ(s.sent.back().code, 105);
    EXPECT_EQ(s.sent.back().bytes, (Bytes{0, 0, 0, 0}));
}

// Changing the rate at run time is more lenient than Start: values that are not positive are
// refused, but a ratio past the limit is applied with a warning.
TEST(SimClient, AuthoritySendRate) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string(R"({"SimulationMode":"Authority"})"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    LogCapture log;
    // Both calls log an error and keep the default of 30, so the two errors counted below stand
    // for two refusals.
    c->SetAuthoritySendRate(0);
    c->SetAuthoritySendRate(-5);
    EXPECT_EQ(c->AuthoritySendRate(), 30);
    EXPECT_EQ(log.At(LogLevel::Error).size(), 2u);
    // 300 against a room rate of 30 is a ratio of 10 and past the limit of 8. Start refuses that
    // ratio for the client rate in Shared mode, while here the new rate is in force after the
    // call.
    c->SetAuthoritySendRate(300);
    EXPECT_EQ(c->AuthoritySendRate(), 300);
    EXPECT_EQ(log.At(LogLevel::Warning),
              std::vector<std::string>{"AuthoritySendRate 300.000000 Hz and RoomSendRate 30.000000 Hz differ by more "
                                       "than MaxSendRateRatio=8x; the 64-bit ack mask will spuriously detect loss"});
    // 60 to 30 is a ratio of 2, so the warning count stays at 1.
    c->SetAuthoritySendRate(60);
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 1u);
    // The master of an Authority room sends state uncapped; the room cache knows who is master.
    KestroCore::ClientTestAccess::RefreshRoomCache(*c);
    // The single player in the room is its master.
    EXPECT_TRUE(c->IsMasterClient());
    EXPECT_EQ(c->PlayerCount(), 1);
    EXPECT_EQ(c->LocalPlayerId(), 1);
}

// Servicing the session just queues room events; their handlers run later, from
// InvokeDeferredEvents or at the beginning of a frame. This keeps user code out of the session's
// own dispatch.
TEST(SimClient, RoomEventsRunAfterServiceInBatches) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    std::vector<std::string> seen;
    auto sub = c->OnForcedDisconnect.Subscribe([&](std::string const& text, ForcedDisconnectReason reason) {
        seen.push_back(text + "/" + std::to_string(reason));
        // Just the first text queues more. Doing this for each event would add a new one per
        // delivery and the batches would not end.
        if (text == "a") {
            // Events that arrive while a handler services the session form the next batch.
            room.Plugin().SendForcedDisconnect(1, "c", 3);
            s.Service(true);
        }
    });
    room.Plugin().SendForcedDisconnect(1, "a", 1);
    room.Plugin().SendForcedDisconnect(1, "b", 2);
    // Both events have been received, yet no handler has run: they wait in the deferred queue.
    s.Service(true);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(KestroCore::ClientTestAccess::DeferredEventCount(*c), 2u);
    // One call drains the queue, including what arrives meanwhile. While "a" runs, "c" is queued;
    // "b" belongs to the current batch and so still comes before it.
    KestroCore::ClientTestAccess::InvokeDeferredEvents(*c);
    EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "b/2", "c/3"}));
    EXPECT_EQ(KestroCore::ClientTestAccess::DeferredEventCount(*c), 0u);

    // Codes the core sends itself are ignored when they come back, and service-only leaves events queued.
    room.Plugin().SendForcedDisconnect(1, "d", 4);
    // "d" is taken from the session but not delivered, so the count stays at 3 until the next
    // frame begins and runs the queue.
    c->UpdateServiceOnly();
    EXPECT_EQ(seen.size(), 3u);
    c->UpdateFrameBegin(0.01);
    EXPECT_EQ(seen.size(), 4u);
}

// The queued events' bytes share storage that is kept from batch to batch: every event must still
// arrive whole and in order, whatever the sizes before it, when a large batch gives the storage
// back, and when a handler's service queues more (and grows the next batch) mid-batch.
TEST(SimClient, RoomEventBytesStayWholeAcrossBatches) {
    // The cases below share this one client on purpose, because each must cope with the storage as
    // the case before it left it.
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    std::string const big(300 * 1024, 'x');  // more than the storage kept between batches
    auto text = [](std::size_t n, char ch) { return std::string(n, ch); };
    std::vector<std::string> seen;
    std::vector<std::string> nested;  // queued by a handler that services the session
    auto sub = c->OnForcedDisconnect.Subscribe([&](std::string const& t, ForcedDisconnectReason) {
        seen.push_back(t);
        // Runs in the middle of a batch. Servicing here appends to the next batch while the bytes
        // of the current one are still being read, so the current texts must not be moved or
        // overwritten.
        if (t == "nest") {
            for (std::size_t i = 0; i < nested.size(); ++i) room.Plugin().SendForcedDisconnect(1, nested[i], 1);
            s.Service(true);
        }
    });
    struct Case {
        char const* name;
        std::vector<std::string> texts;
        std::vector<std::string> queuedInside;
    };
    // The order of the cases matters: short after long, long after short, and small again after
    // the large one. The empty text in the first case must arrive as an event of its own and not
    // vanish.
    std::vector<Case> cases = {
        {"small ones", {"a", "bb", "", "ccc"}, {}},
        {"fewer and shorter than before", {"d"}, {}},
        {"longer than before", {text(1500, 'e'), text(40, 'f'), text(3000, 'g')}, {}},
        {"a large one gives the storage back", {text(10, 'h'), big, text(7, 'i')}, {}},
        {"after the large one", {"j", text(1136, 'k')}, {}},
        {"queued while the batch runs", {"nest", text(900, 'l'), "m"},
         {text(1200, 'n'), text(1200, 'o'), text(5000, 'p'), "q"}},
        {"after a nested batch", {text(33, 'r'), "s"}, {}},
    };
    for (auto const& cs : cases) {
        SCOPED_TRACE(cs.name);
        seen.clear();
        // Set before the batch runs, because the handler reads it when "nest" is delivered. Cases
        // without that text have nothing queued inside.
        nested = cs.queuedInside;
        for (auto const& t : cs.texts) room.Plugin().SendForcedDisconnect(1, t, 1);
        s.Service(true);
        // Counted before the handlers run, so the nested texts are not included yet.
        ASSERT_EQ(KestroCore::ClientTestAccess::DeferredEventCount(*c), cs.texts.size());
        KestroCore::ClientTestAccess::InvokeDeferredEvents(*c);
        // Nested events follow the whole outer batch and do not cut in after the one that queued
        // them. In the nested case the 900-byte text and "m" come before the four queued inside.
        std::vector<std::string> want = cs.texts;
        want.insert(want.end(), cs.queuedInside.begin(), cs.queuedInside.end());
        EXPECT_EQ(seen, want);
        EXPECT_EQ(KestroCore::ClientTestAccess::DeferredEventCount(*c), 0u);
    }
}

// Hands event codes straight to the client, past the room, to show that these are dropped without
// a log line and without touching the connection.
TEST(SimClient, OwnEventCodesFromTheRoomAreIgnored) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    LogCapture log;
    // 20 bytes is the length of a real version payload, so the 103 is ignored for its code and not
    // for a wrong size.
    std::uint8_t bytes[20] = {1};
    for (std::uint8_t code : {std::uint8_t{103}, std::uint8_t{105}, std::uint8_t{106}, std::uint8_t{0}, std::uint8_t{255}})
        KestroCore::ClientTestAccess::OnDataEvent(*c, code, ByteView(bytes, sizeof bytes));
    KestroCore::ClientTestAccess::OnDataEvent(*c, 102, ByteView());  // an empty destroyed list is ignored
    EXPECT_TRUE(log.lines.empty());
    // The receive sequence is still 0, so none of these bytes were read as a datagram.
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(*c)->LastReceivedSequence(), 0);
}

TEST(SimClient, DestroyedMapObjectsAndErrorText) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    std::vector<ObjectId> destroyed;
    auto sub = c->OnObjectIdDestroyed.Subscribe([&](ObjectId const& id) { destroyed.push_back(id); });
    LogCapture log;
    room.Plugin().SendDestroyedMapObjects(1, {{0, 5, 1}, {0, 5, 2}});
    room.Plugin().SendErrorText(1, std::string("plug-in says\nno\x1b[31m"));
    // Nothing is delivered by the two sends themselves. The beginning of the frame services the
    // session and then runs the queued events, so the results are checked after it.
    c->UpdateFrameBegin(0.01);
    EXPECT_EQ(destroyed, (std::vector<ObjectId>{{0, 5, 1}, {0, 5, 2}}));
    EXPECT_EQ(log.Count("Received destroyed actors set, count=2"), 1u);
    // Text from the room is escaped before logging: the newline becomes \x0A and the escape
    // character \x1B. It thus stays on one line and cannot send control sequences to a terminal.
    EXPECT_EQ(log.At(LogLevel::Error), std::vector<std::string>{"plug-in says\\x0Ano\\x1B[31m"});
}

// Forced disconnects count when they come from the room itself, not from another player, so one
// player cannot kick another by raising the same code.
TEST(SimClient, SimulationEventsOnlyFromTheRoom) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& a = room.AddPlayer(1);
    auto& b = room.AddPlayer(2);
    auto ca = simtest::MakeClient(a);
    room.Join(a);
    room.Join(b);
    ASSERT_TRUE(ca->Start());
    int kicked = 0;
    auto sub = ca->OnForcedDisconnect.Subscribe([&](std::string const&, ForcedDisconnectReason) { ++kicked; });
    LogCapture log;
    // Player 2 raises a forged 104 to the others; the room relays it from sender 2.
    std::uint8_t forged[] = {'x', 0, 1};
    EventOptions o;
    // The payload is well formed, with text, a zero and a reason, so the sender is the one thing
    // that can cause the rejection.
    b.SendEvent(104, forged, o);
    ca->UpdateFrameBegin(0.01);
    EXPECT_EQ(kicked, 0);
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 1u);
    // The same text and reason, now from the plug-in, must get through. Without this half, a
    // client that dropped every 104 would pass.
    room.Plugin().SendForcedDisconnect(1, "x", 1);
    // The open frame has to end first, because a second begin in a row is ignored and would not
    // service the session.
    ca->UpdateFrameEnd();
    ca->UpdateFrameBegin(0.01);
    EXPECT_EQ(kicked, 1);
}

// A passive client ignores the channel data it receives but keeps sending datagrams, so its side
// of the link does not fall silent.
TEST(SimClient, PassiveClientDeliversNothingAndStillAcknowledges) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string("{}"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->IsPassive());
    room.Advance(0);  // the plug-in takes the 103
    // Gives the plug-in something to send, so that the empty rpc list below means the message was
    // ignored and not that there was none.
    ASSERT_TRUE(room.Plugin().Queue(1, 2, {1, 2, 3}));
    LogCapture log;
    room.capture = true;
    for (int i = 0; i < 60; ++i) Frame(room, *c, 1.0 / 60);
    EXPECT_TRUE(c->rpc.empty());
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(*c)->LastReceivedSequence(), 0);  // 101 changes nothing
    // Confirms that datagrams did travel towards the client during the run.
    EXPECT_FALSE(room.capturedToClients.empty());
    // 60 frames at 60 fps make one second, about 30 sends at the default 30 Hz. The last one can
    // still be waiting for the next frame end, hence 29.
    ASSERT_GE(room.capturedToPlugin.size(), 29u);
    for (auto& d : room.capturedToPlugin) {
        ASSERT_EQ(d.size(), 24u);
        EXPECT_EQ(d[0], 4);
    }
    // The stopped line once, not three times a frame.
    EXPECT_EQ(log.Count("KestroCore::Notify::Connection::DeliverChannel() stopped while iterating channels"), 1u);
}

// Handlers may stop, shut down or restart the client while a connection is delivering to them. The
// connection must outlive that delivery, yet deliver nothing more.
TEST(SimClient, StoppingInsideADeliveryIsSafe) {
    SimTestRoom room;
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto c = simtest::MakeClient(s);
    room.Join(s);
    ASSERT_TRUE(c->Start());
    // Lets the plug-in take the version event first, before messages are queued for this player.
    room.Advance(0);
    // Two messages are needed: the second shows whether delivery goes on after the handler for the
    // first has stopped the client.
    ASSERT_TRUE(room.Plugin().Queue(1, 2, {1}));
    ASSERT_TRUE(room.Plugin().Queue(1, 2, {2}));
    c->onRpc = [&] {
        c->Stop();
        c->Shutdown();
    };
    // Delivery takes a few frames to travel through the room, so the loop ends at the first
    // message; the limit of ten keeps a failure from hanging the test.
    for (int i = 0; i < 10 && c->rpc.empty(); ++i) Frame(room, *c, 1.0 / 30);
    ASSERT_EQ(c->rpc.size(), 1u);  // stopped after the first message
    // The client gives up its connection at once, but the old object moves to the retired list
    // because the delivery that called the handler is still running on it. The next frame, with
    // that call finished, empties the list.
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(*c), nullptr);
    EXPECT_EQ(KestroCore::ClientTestAccess::RetiredConnectionCount(*c), 1u);
    Frame(room, *c, 1.0 / 30);
    EXPECT_EQ(KestroCore::ClientTestAccess::RetiredConnectionCount(*c), 0u);
    EXPECT_EQ(c->rpc.size(), 1u);
    // A new start makes a new connection, and the plug-in starts its side over.
    c->onRpc = nullptr;
    ASSERT_TRUE(c->Start());
    room.Advance(0);
    // One reset for each of the two starts.
    EXPECT_EQ(room.Plugin().Resets(1), 2u);

    // Restarting inside a delivery: the old connection's remaining messages are not delivered.
    ASSERT_TRUE(room.Plugin().Queue(1, 2, {3}));
    ASSERT_TRUE(room.Plugin().Queue(1, 2, {4}));
    // The loop below ends as soon as rpc holds something, so the message from the first half must
    // go.
    c->rpc.clear();
    bool restarted = false;
    c->onRpc = [&] {
        // The flag limits this to one restart; otherwise each later message would start the client
        // again.
        if (!restarted) restarted = c->Start();
    };
    for (int i = 0; i < 10 && c->rpc.empty(); ++i) Frame(room, *c, 1.0 / 30);
    ASSERT_TRUE(restarted);
    // {4} was waiting on the replaced connection and must not reach the handler once the restart
    // has happened.
    EXPECT_EQ(c->rpc, (std::vector<Bytes>{{3}}));
}
