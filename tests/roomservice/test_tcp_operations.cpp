// Operations, responses, events and the key exchange over TCP, through the facade, against our
// room service's default behaviour.
#include <gtest/gtest.h>

#include "common/ValueObject.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::RoomService::DefaultBehaviour;
using Kestro::RoomService::TcpEndpoint;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::OperationRequest;
using Quarnel::Tarvex::Parameters;
using Quarnel::Tarvex::TarvexPeer;
namespace StatusCode = Quarnel::Tarvex::StatusCode;

namespace
{
    // Holds one listener, one peer and one server for a test. A constructor has no return value,
    // so the outcome is left in ok, and a test asserts it before using the rest.
    struct Connected
    {
        Connected()
        {
            ok = endpoint.start();
            bool started = false;
            call(recorder, [&] { started = peer.connect(text(endpoint.address()), text("ops")); });
            // The && chain skips the pump when the endpoint or the connect did not start, so such
            // a failure shows at once instead of after a wait for a status that cannot come.
            ok = ok && started && pump(peer, recorder, [&] { return recorder.has(StatusCode::CONNECTED); });
        }

        // True means only that the peer accepted the request. The answer comes in later, so the
        // caller has to pump until the recorder holds it.
        bool send(unsigned char code, Parameters const& parameters = {}, bool encrypt = false)
        {
            bool sent = false;
            OperationRequest request(code, parameters);
            call(recorder, [&] { sent = peer.opCustom(request, true, 0, encrypt); });
            return sent;
        }

        // The order of these members matters: the peer is constructed with the recorder, so the
        // recorder comes first. Destruction runs the other way, and the recorder is still there
        // while the endpoint and the peer go down.
        Recorder recorder;
        TarvexPeer peer{recorder, ConnectionProtocol::TCP, 1};
        TcpEndpoint endpoint;
        bool ok = false;
    };
} // namespace

TEST(TcpOperations, ResponsesAndEventsReachTheListenerInOrder)
{
    Connected c;
    ASSERT_TRUE(c.ok);
    Parameters parameters;
    parameters.put(1, Quarnel::Common::ValueObject<int>(77));
    ASSERT_TRUE(c.send(5, parameters));
    ASSERT_TRUE(pump(c.peer, c.recorder, [&] { return c.recorder.responses.size() == 1; }));
    EXPECT_EQ(c.recorder.responses[0], 5);
    auto captured = c.endpoint.captured();
    // Exactly one captured request also shows that connecting adds nothing to this list.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].code, 5);
    EXPECT_EQ(captured[0].keys, (std::vector<std::uint8_t>{1}));
    // Operation request of code 5 with {1: int 77} in protocol 18, framed: 7 + F3 02 05 01 01 <int>.
    EXPECT_GT(c.peer.getByteCountLastOperation(), 7 + 4);

    Parameters event;
    event.put(1, Quarnel::Common::ValueObject<unsigned char>(42));
    // Parameter 1 names the event to raise, so the 42 sent here must come back as the event's
    // code.
    ASSERT_TRUE(c.send(DefaultBehaviour::OP_RAISE_EVENT, event));
    ASSERT_TRUE(pump(c.peer, c.recorder, [&] { return c.recorder.events.size() == 1; }));
    EXPECT_EQ(c.recorder.events[0], 42);
    // The wait above was for the event alone, so this also requires the response to have arrived
    // by then.
    EXPECT_EQ(c.recorder.responses.back(), DefaultBehaviour::OP_RAISE_EVENT);
    EXPECT_EQ(c.recorder.outsideCalls, 0);
}

// The encrypted operation needs the keys, so it is sent only after the exchange has reported
// success.
TEST(TcpOperations, KeyExchangeThenEncryptedOperation)
{
    Connected c;
    ASSERT_TRUE(c.ok);
    bool started = false;
    call(c.recorder, [&] { started = c.peer.establishEncryption(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(pump(c.peer, c.recorder,
                     [&] {
                         // Either outcome ends the wait, so a failed exchange does not run into
                         // the time limit. The assertion that follows then tells the two apart.
                         return c.recorder.has(StatusCode::ENCRYPTION_ESTABLISHED) ||
                                c.recorder.has(StatusCode::ENCRYPTION_FAILED);
                     }));
    ASSERT_TRUE(c.recorder.has(StatusCode::ENCRYPTION_ESTABLISHED));
    ASSERT_TRUE(c.send(9, {}, true));
    ASSERT_TRUE(pump(c.peer, c.recorder, [&] { return c.recorder.responses.size() == 1; }));
    auto captured = c.endpoint.captured();
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(captured.empty());
    EXPECT_TRUE(captured.back().encrypted);
    EXPECT_EQ(captured.back().code, 9);
}

// The third argument of connect, an int 5, is what sets this connect apart from the others here.
// CONNECTED alone would not show which form of init was used, so the endpoint's log is checked as
// well.
TEST(TcpOperations, CustomInitDataTravelsAsTheTextInitRequest)
{
    TcpEndpoint endpoint;
    ASSERT_TRUE(endpoint.start());
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    bool ok = false;
    call(r,
         [&] { ok = peer.connect(text(endpoint.address()), text("textapp"), Quarnel::Common::ValueObject<int>(5)); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED) || r.has(StatusCode::DISCONNECTED); }));
    EXPECT_TRUE(r.has(StatusCode::CONNECTED));
    EXPECT_TRUE(endpoint.waitForLog("init from app 'textapp', protocol 18, text form", 2000));
}
