// Incoming bodies in protocol 18 written out by hand: values read straight into the response and
// the event reach the listener whole, a repeated key keeps its first place with the later value,
// and a debug message that is not a string reads as the empty text.
#include <gtest/gtest.h>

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
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(OperationResponse const& r) override { responses.push_back(r); }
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
