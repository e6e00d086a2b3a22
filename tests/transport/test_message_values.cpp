// Incoming bodies in protocol 18 written out by hand: values read straight into the response and
// the event reach the listener whole, a repeated key keeps its first place with the later value,
// and a debug message that is not a string reads as the empty text. The peer refills one response
// object for message after message: nothing of one response may show in the next, and a response
// read from inside the listener's callback must leave the one the listener is holding untouched.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
using Bytes = std::vector<unsigned char>;

namespace
{
    struct Listener : TarvexListener
    {
        std::vector<OperationResponse> responses;
        std::vector<EventData> events;
        std::function<void(OperationResponse const&)> inside;
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(OperationResponse const& r) override
        {
            if (inside)
                inside(r);
            responses.push_back(r);
        }
        void onStatusChanged(int) override {}
        void onEvent(EventData const& e) override { events.push_back(e); }
    };

    struct ReadingPeer : RudpPeer
    {
        using RudpPeer::RudpPeer;
        void send(unsigned char, unsigned char*, unsigned int, unsigned char) override {}
        bool deliver(Bytes bytes) { return deserializeOperation(bytes.data(), static_cast<int>(bytes.size())); }
    };

    struct Protocol18Bodies : testing::Test
    {
        Listener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::ERRORS};
        ReadingPeer* peer = nullptr;

        void SetUp() override
        {
            Quarnel::Common::Helpers::SharedPointer<PeerData> data(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(1)));
            peer =
                Quarnel::Common::MemoryManagement::allocate<ReadingPeer>(data, logger, static_cast<unsigned char>(0));
        }
        void TearDown() override { peer->release(); }
    };

    int intOf(Object const& o)
    {
        return ValueObject<int>(o).getValueCopy();
    }

    struct ResponseReuse : Protocol18Bodies
    {
    };

    // Protocol 18: op 5, return code -3, debug "ok", {1: 5, 2: bytes AA BB CC}.
    Bytes const FULL = {0xF3, 0x03, 0x05, 0xFD, 0xFF, 0x07, 0x02, 'o',  'k', 0x02,
                        0x01, 0x0B, 0x05, 0x02, 0x43, 0x03, 0xAA, 0xBB, 0xCC};
    // Op 6, return code 0, a debug message that is no string (int 1), {3: 9}.
    Bytes const SMALL = {0xF3, 0x03, 0x06, 0x00, 0x00, 0x0B, 0x01, 0x01, 0x03, 0x0B, 0x09};
} // namespace

TEST_F(Protocol18Bodies, ResponseValuesArriveWhole)
{
    // op 5, return code -3 (little-endian), debug "ok", three parameters: 1 = 5, 2 = bytes AA BB CC, 1 = 7.
    EXPECT_TRUE(peer->deliver({0xF3, 0x03, 0x05, 0xFD, 0xFF, 0x07, 0x02, 'o',  'k',  0x03, 0x01,
                               0x0B, 0x05, 0x02, 0x43, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x0B, 0x07}));
    ASSERT_EQ(listener.responses.size(), 1u);
    OperationResponse const& r = listener.responses[0];
    EXPECT_EQ(r.getOperationCode(), 5);
    EXPECT_EQ(r.getReturnCode(), -3);
    EXPECT_EQ(r.getDebugMessage(), JString(L"ok"));
    ASSERT_EQ(r.getParameters().getSize(), 2u);
    EXPECT_EQ(r.getParameters().getKeys()[0], 1);
    EXPECT_EQ(intOf(r.getParameterForCode(1)), 7);
    Object bytes = r.getParameterForCode(2);
    ASSERT_EQ(bytes.getType(), 'b');
    ASSERT_EQ(bytes.getDimensions(), 1u);
    ASSERT_EQ(bytes.getSizes()[0], 3);
    unsigned char const* b = static_cast<unsigned char const*>(bytes.getData());
    EXPECT_EQ(Bytes(b, b + 3), (Bytes{0xAA, 0xBB, 0xCC}));

    // A debug message that is an int reads as the empty text.
    EXPECT_TRUE(peer->deliver({0xF3, 0x03, 0x06, 0x00, 0x00, 0x0B, 0x09, 0x00}));
    ASSERT_EQ(listener.responses.size(), 2u);
    EXPECT_EQ(listener.responses[1].getDebugMessage(), JString());
    EXPECT_EQ(listener.responses[1].getParameters().getSize(), 0u);
}

TEST_F(Protocol18Bodies, EventValuesArriveWhole)
{
    // code 10, two parameters: 1 = "hi", 2 = 42.
    EXPECT_TRUE(peer->deliver({0xF3, 0x04, 0x0A, 0x02, 0x01, 0x07, 0x02, 'h', 'i', 0x02, 0x0B, 0x2A}));
    ASSERT_EQ(listener.events.size(), 1u);
    EventData const& e = listener.events[0];
    EXPECT_EQ(e.getCode(), 10);
    EXPECT_EQ(ValueObject<JString>(e.getParameterForCode(1)).getValueCopy(), JString(L"hi"));
    EXPECT_EQ(intOf(e.getParameterForCode(2)), 42);
    EXPECT_EQ(e.getParameterForCode(3).getType(), '*');
}

TEST_F(ResponseReuse, NothingOfOneResponseShowsInTheNext)
{
    ASSERT_TRUE(peer->deliver(FULL));
    ASSERT_TRUE(peer->deliver(SMALL));
    // A truncated one in between is dropped and leaves nothing behind either.
    peer->deliver({0xF3, 0x03, 0x07, 0x00, 0x00, 0x07, 0x02, 'x', 'y', 0x01, 0x04, 0x0B});
    ASSERT_TRUE(peer->deliver({0xF3, 0x03, 0x08, 0x01, 0x00, 0x08, 0x00}));
    ASSERT_EQ(listener.responses.size(), 3u);

    OperationResponse const& first = listener.responses[0];
    EXPECT_EQ(first.getOperationCode(), 5);
    EXPECT_EQ(first.getReturnCode(), -3);
    EXPECT_EQ(first.getDebugMessage(), JString(L"ok"));
    EXPECT_EQ(first.getParameters().getSize(), 2u);

    OperationResponse const& second = listener.responses[1];
    EXPECT_EQ(second.getOperationCode(), 6);
    EXPECT_EQ(second.getReturnCode(), 0);
    EXPECT_EQ(second.getDebugMessage(), JString());
    ASSERT_EQ(second.getParameters().getSize(), 1u);
    EXPECT_EQ(intOf(second.getParameterForCode(3)), 9);
    EXPECT_EQ(second.getParameterForCode(1), Object());

    OperationResponse const& third = listener.responses[2];
    EXPECT_EQ(third.getOperationCode(), 8);
    EXPECT_EQ(third.getReturnCode(), 1);
    EXPECT_EQ(third.getDebugMessage(), JString());
    EXPECT_EQ(third.getParameters().getSize(), 0u);
}

TEST_F(ResponseReuse, AResponseReadInsideTheCallbackLeavesTheHeldOneAlone)
{
    int depth = 0;
    bool outerIntact = false;
    listener.inside = [&](OperationResponse const& r)
    {
        if (depth++ > 0)
            return;
        // The second response arrives while the first is still being handled.
        peer->deliver(SMALL);
        outerIntact = r.getOperationCode() == 5 && r.getReturnCode() == -3 && r.getDebugMessage() == JString(L"ok") &&
                      r.getParameters().getSize() == 2u && intOf(r.getParameterForCode(1)) == 5;
    };
    ASSERT_TRUE(peer->deliver(FULL));
    EXPECT_TRUE(outerIntact);
    ASSERT_EQ(listener.responses.size(), 2u);
    EXPECT_EQ(listener.responses[0].getOperationCode(), 6);
    EXPECT_EQ(listener.responses[1].getOperationCode(), 5);
    EXPECT_EQ(listener.responses[1].getParameters().getSize(), 2u);

    // Afterwards the shared response is free again and filled as usual.
    listener.inside = nullptr;
    ASSERT_TRUE(peer->deliver(SMALL));
    ASSERT_EQ(listener.responses.size(), 3u);
    EXPECT_EQ(intOf(listener.responses[2].getParameterForCode(3)), 9);
}
