// The region ping's callback counters.
#include <gtest/gtest.h>

#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/PingRequest.h"
#include "transport/Internal/TPeer.h"
#include "transport/TarvexListener.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;
using Bytes = std::vector<unsigned char>;
using Kestro::Testkit::freePeerData;
using Kestro::Testkit::QuietListener;

// Drives two ping listeners by hand, with no network, and checks how their callback counters move.
// The plain listener must count each callback whatever its arguments, while the WebSocket one,
// built on a peer, must filter received messages by content and error code.
TEST(PingListeners, PlainListenerCountsEveryCallback)
{
    auto* listener = allocate<PingListener>();
    EXPECT_EQ(listener->getRefCount(), 1u);
    listener->onConnect(-1);
    // Null data, zero length and error 540 still count, so with the next receive the total is 2.
    listener->onReceiveData(nullptr, 0, 540);
    unsigned char any[] = {1, 2, 3};
    listener->onReceiveData(any, 3, 0);
    listener->onSendCommands(0);
    listener->onSendCommands(1);
    listener->onSendCommands(540);
    EXPECT_EQ(listener->getCountReceivedConnectCallbacks(), 1u);
    EXPECT_EQ(listener->getCountReceivedReceiveCallbacks(), 2u);
    EXPECT_EQ(listener->getCountReceivedSendCallbacks(), 3u);
    // Gives back the single reference that allocate left, as the count of 1 above shows.
    listener->release();
}

TEST(PingListeners, WebSocketListenerCountsOnlyTheAnswerToThePingOperation)
{
    QuietListener quiet;
    Quarnel::Common::Logger logger;
    Quarnel::Common::Helpers::SharedPointer<PeerData> data(allocate<PeerData>(quiet, 1, false), &freePeerData);
    TPeer* peer = allocate<TPeer>(data, logger, 1);
    auto* listener = allocate<WebSocketPingListener>(*peer);
    struct Case
    {
        Bytes message;
        int error;
        unsigned int counted;
    };
    // The last row repeats the counted row's first three bytes, so only error 540 can keep it out.
    std::vector<Case> const cases = {
        {{0xF3, 0x07, 0x01, 0x00, 0x00, 0x08, 0x02}, 0, 1}, // internal response, operation 1
        {{0xF3, 0x87, 0x01}, 0, 0},                         // encrypted: its third byte is no code
        {{0xF3, 0x07, 0x00, 0x00, 0x00}, 0, 0},             // key-exchange answer
        {{0xF3, 0x04, 0x01, 0x00}, 0, 0},                   // an event of code 1
        {{0xF3, 0x03, 0x01, 0x00}, 0, 0},                   // a user response of code 1
        {{0xF3, 0x07}, 0, 0},                               // too short
        {{0xF3, 0x07, 0x01}, 540, 0},                       // an error report
    };
    unsigned int expected = 0;
    // Copying each case makes data() a mutable pointer although cases is const.
    for (auto c : cases)
    {
        listener->onReceiveData(c.message.data(), static_cast<int>(c.message.size()), c.error);
        // The counter is never reset, so expected runs 1, 1, 1 and so on; a wrongly counted row
        // fails at its own check.
        expected += c.counted;
        EXPECT_EQ(listener->getCountReceivedReceiveCallbacks(), expected);
    }
    // The listener was built on *peer, so it is released first.
    listener->release();
    peer->release();
}
