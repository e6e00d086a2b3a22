// The room creator's "kestro_config" is outside input: the plug-in takes the send rate from it
// within 64 KiB and 64 levels of nesting, and refuses anything beyond with an error line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "roomservice/Simulation/SimPlugin.h"

using Kestro::RoomService::SimPlugin;

namespace {

// What one configuration led to: the send rate after the room's creation, and the lines logged up
// to then.
struct Outcome {
    double rate;
    std::vector<std::string> log;
};

// The log handler is set before OnRoomCreated, so a refusal raised while the configuration is read
// lands in the log.
Outcome Create(std::string const& config) {
    SimPlugin plugin([](std::int32_t, std::uint8_t, std::span<const std::uint8_t>, bool) {}, [] { return 1.0; });
    Outcome o;
    plugin.OnLog([&](std::string const& line) { o.log.push_back(line); });
    std::map<std::string, std::string> props{{"kestro_config", config}};
    plugin.OnRoomCreated(props);
    o.rate = plugin.RoomSendRate();
    return o;
}

// The object itself is the first level, so depth - 1 arrays go inside it: Nested(64) holds 63
// brackets. The depth must be at least 1, as 0 would turn into a huge unsigned count.
std::string Nested(int depth) {
    return "{\"RoomSendRate\":20,\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

}  // namespace

TEST(SimPluginConfig, SendRateWithinTheBoundsAndRefusalBeyond) {
    struct Case {
        char const* what;
        std::string config;
        double rate;
        char const* refusal;  // part of the error line, or null for none
    };
    std::string const padded = "{\"RoomSendRate\":20}";
    // A rate of 30 shows that the text was not taken. The base text has 19 bytes, so 65517 blanks
    // fill it to 65536. The escaped quote after the 100 brackets must not end the string. The
    // megabyte of brackets breaks both bounds and must report the length.
    std::vector<Case> const cases = {
        {"plain", "{\"RoomSendRate\":20}", 20, nullptr},
        {"not JSON", "{RoomSendRate", 30, nullptr},
        {"64 KiB exactly", padded + std::string(64 * 1024 - padded.size(), ' '), 20, nullptr},
        {"one byte more", padded + std::string(64 * 1024 - padded.size() + 1, ' '), 30, "longer than 65536 bytes"},
        {"64 levels", Nested(64), 20, nullptr},
        {"65 levels", Nested(65), 30, "nested deeper than 64"},
        {"brackets inside a string count for nothing", "{\"RoomSendRate\":20,\"s\":\"" + std::string(100, '[') + "\\\"\"}",
         20, nullptr},
        {"deep nesting of a megabyte", std::string(1 << 20, '['), 30, "longer than 65536 bytes"},
    };
    for (auto const& c : cases) {
        Outcome const o = Create(c.config);
        EXPECT_EQ(o.rate, c.rate) << c.what;
        if (c.refusal) {
            // Exactly one line, which also makes front() valid below.
            ASSERT_EQ(o.log.size(), 1u) << c.what;
            EXPECT_NE(o.log.front().find(c.refusal), std::string::npos) << c.what << ": " << o.log.front();
            EXPECT_NE(o.log.front().find("kestro_config"), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(o.log.empty()) << c.what;
        }
    }
}
