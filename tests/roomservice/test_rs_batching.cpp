// The room service's answers taken in place and in batches: the default echo without decoding, all
// datagrams of one pass answered together, and held commands counted once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/RoomService.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/RawRudpClient.h"

using Kestro::RoomService::Bytes;
using namespace Kestro::Testkit::Raw;
using Kestro::Testkit::InProcessRoomService;
namespace RS = Kestro::RoomService;

namespace
{
    // The default behaviour under another type: the service then takes every operation the full way.
    struct FullPath : RS::DefaultBehaviour
    {
    };

    RS::Config config(std::shared_ptr<RS::OperationHandler> handler = nullptr)
    {
        RS::Config c;
        c.lifetimeMs = 60000;
        c.handler = std::move(handler);
        return c;
    }

    struct Answers
    {
        std::vector<Bytes> responses;
        std::vector<RS::CapturedRequest> captured;
    };

    // Sends the operation bodies in order on channel 0, then a last operation whose answer ends the wait.
    Answers answersOf(RS::Config cfg, std::uint8_t minor, std::vector<Bytes> const& bodies)
    {
        InProcessRoomService rs(std::move(cfg));
        EXPECT_TRUE(rs.started());
        RawClient client(rs.port());
        client.handshake(binaryInit(minor));
        for (Bytes const& b : bodies)
            client.send({reliable(0, client.nextSeq(0), Bytes{0xF3, 0x02} + b)});
        Bytes const last = minor == 8 ? Bytes{0xF3, 0x02, 0x77, 0x00} : Bytes{0xF3, 0x02, 0x77, 0x00, 0x00};
        client.send({reliable(0, client.nextSeq(0), last)});
        auto isLast = [](Cmd const& c) { return c.type == 6 && c.payload.size() >= 3 && c.payload[2] == 0x77; };
        auto got = client.collect([&](auto const& v) { return std::any_of(v.begin(), v.end(), isLast); }, 5000);
        Answers a;
        std::map<std::uint32_t, Bytes> bySeq; // resends count once
        for (auto const& c : ofType(got, 6))
            if (c.channel == 0 && c.payload != Bytes{0xF3, 0x01})
                bySeq.emplace(c.seq, c.payload);
        for (auto& [seq, p] : bySeq)
            a.responses.push_back(p);
        a.captured = rs->captured();
        return a;
    }
} // namespace

TEST(RsEcho, InPlaceEchoAnswersAsTheFullPath)
{
    struct Case
    {
        std::uint8_t minor; // 8: protocol 18, 6: protocol 16
        std::vector<Bytes> bodies;
    };
    std::vector<Case> const cases = {
        {8,
         {
             {0x0A, 0x00},                                                      // no parameters
             {0x0A, 0x01, 0x01, 0x0B, 0x05},                                    // {1: int 5}
             {0x0B, 0x02, 0x01, 0x43, 0x02, 0xAA, 0xBB, 0x02, 0x07, 0x01, 'x'}, // bytes and a string
             {0x0C, 0x02, 0x01, 0x1E, 0x02, 0x44, 0x01, 0x02},             // a kind the codec does not read: echoed
             {0x0D, 0x01, 0x01, 0x0B, 0x05, 0xFF},                         // a byte after the last parameter: dropped
             {0x0E, 0x02, 0x01, 0x0B},                                     // ends inside a parameter: echoed as it came
             {0x0F, 0x03, 0x01, 0x1E},                                     // count beyond the body: dropped
             {0x10},                                                       // no count: dropped
             {0x11, 0x01, 0x01, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, // varint too long: kind not read
             {0xC8, 0x01, 0x01, 0x0B, 0x03},                               // raise event: not the plain echo
         }},
        {6,
         {
             {0x0A, 0x00, 0x00},
             {0x0B, 0x00, 0x01, 0x01, 0x69, 0x00, 0x00, 0x01, 0x00},
             {0x0C, 0x00, 0x02, 0x01, 0x73, 0x00, 0x02, 'h', 'i', 0x02, 0x78, 0x00, 0x00, 0x00, 0x01, 0x09},
             {0x0D, 0x00, 0x01, 0x01, 0x73, 0xFF, 0xFF}, // negative string length: kind not read
             {0x0E, 0x00, 0x01, 0x01, 0x2A, 0x00},       // null, then a stray byte: dropped
             {0x0F, 0x00},                               // count cut short: dropped
         }},
    };
    for (auto const& c : cases)
    {
        Answers const inPlace = answersOf(config(), c.minor, c.bodies);
        Answers const full = answersOf(config(std::make_shared<FullPath>()), c.minor, c.bodies);
        EXPECT_EQ(inPlace.responses, full.responses) << "protocol minor " << int{c.minor};
        ASSERT_EQ(inPlace.captured.size(), full.captured.size());
        for (std::size_t i = 0; i < full.captured.size(); ++i)
        {
            EXPECT_EQ(inPlace.captured[i].code, full.captured[i].code);
            EXPECT_EQ(inPlace.captured[i].keys, full.captured[i].keys) << "code " << int{full.captured[i].code};
            EXPECT_EQ(inPlace.captured[i].rawParams, full.captured[i].rawParams);
        }
    }
    // One answer by hand: the unread kind travels back as it came.
    Answers const a = answersOf(config(), 8, {{0x0C, 0x02, 0x01, 0x1E, 0x02, 0x44, 0x01, 0x02}});
    ASSERT_EQ(a.responses.size(), 2u);
    EXPECT_EQ(a.responses[0], (Bytes{0xF3, 0x03, 0x0C, 0x00, 0x00, 0x08, 0x02, 0x01, 0x1E, 0x02, 0x44, 0x01, 0x02}));
}

TEST(RsBatching, DatagramsOfOnePassAreAnsweredInOneDatagram)
{
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    RawClient client(rs.port());
    std::uint16_t const id = client.handshake();
    // Hold the service thread while five datagrams queue up, so that one receive call takes them all.
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    rs->withSession(id,
                    [&holding, released](RS::Session&)
                    {
                        holding.set_value();
                        released.wait();
                    });
    holding.get_future().wait();
    std::vector<std::uint32_t> sentTimes;
    for (std::uint8_t op = 1; op <= 5; ++op)
        client.send({reliable(1, client.nextSeq(1), {0xF3, 0x02, op, 0x00})});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();

    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    // Five acknowledgements first, each with its datagram's sent time (the client stamps 10 ms apart),
    // then the five responses in order.
    ASSERT_EQ(r->commands.size(), 10u);
    std::uint32_t const firstTime = rd32(r->commands[0].payload, 4);
    for (std::uint32_t i = 0; i < 5; ++i)
    {
        Cmd const& ack = r->commands[i];
        EXPECT_EQ(ack.type, 1);
        EXPECT_EQ(ack.channel, 1);
        EXPECT_EQ(rd32(ack.payload, 0), i + 1);
        EXPECT_EQ(rd32(ack.payload, 4), firstTime + 10 * i);
        Cmd const& response = r->commands[5 + i];
        EXPECT_EQ(response.type, 6);
        EXPECT_EQ(response.seq, i + 1);
        EXPECT_EQ(response.payload, (Bytes{0xF3, 0x03, static_cast<std::uint8_t>(i + 1), 0x00, 0x00, 0x08, 0x00}));
    }
}

TEST(RsBatching, DuplicatedHeldUnreliableIsCountedOnce)
{
    RS::Config c = config();
    c.maxStoredBytes = 4000;
    InProcessRoomService rs(c);
    ASSERT_TRUE(rs.started());
    RawClient client(rs.port());
    client.handshake();
    // An unreliable op waits for reliable 1 on channel 2; a duplicating path brings it many times.
    Bytes const waiting = unreliable(2, 1, 1, opWithBytes(0x31, Bytes(100, 7)));
    for (int i = 0; i < 60; ++i)
        client.send({waiting});
    // Counted once, the budget still takes the reliable one, and both are answered.
    client.send({reliable(2, 1, {0xF3, 0x02, 0x30, 0x00})});
    auto got = client.collect(hasType(7));
    auto rel = ofType(got, 6);
    auto unrel = ofType(got, 7);
    ASSERT_EQ(rel.size(), 1u);
    ASSERT_EQ(unrel.size(), 1u);
    EXPECT_EQ(rel[0].payload[2], 0x30);
    EXPECT_EQ(unrel[0].payload[2], 0x31);
    auto const lines = rs->logLines();
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](std::string const& l) { return l.find("receive budget") != std::string::npos; }));
}
