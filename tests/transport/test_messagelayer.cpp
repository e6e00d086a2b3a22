// The message layer of the connection base: incoming messages in protocol 16 written out by hand,
// outgoing operations, the init request in both forms, send-failure status codes and the
// key-exchange failure paths. The peer runs without a socket; what it sends is captured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
using Bytes = std::vector<unsigned char>;

namespace
{
    // Keeps the argument of each callback in arrival order, so a test can check what was reported
    // and also that nothing was. The vectors fill up over a whole test; one that needs a fresh
    // start has to clear them itself.
    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<std::wstring> lines;
        std::vector<OperationResponse> responses;
        std::vector<EventData> events;
        std::vector<Object> messages;
        std::vector<short> disconnectCodes;
        void debugReturn(int, JString const& text) override { lines.emplace_back(text.cstr()); }
        void onOperationResponse(OperationResponse const& r) override { responses.push_back(r); }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const& e) override { events.push_back(e); }
        void onMessage(Object const& m) override { messages.push_back(m); }
        void onDisconnectMessage(DisconnectMessage const& d) override { disconnectCodes.push_back(d.getCode()); }
        // Searches for a part of a line, so a test need not spell out what the logger puts around
        // the text. It looks through everything logged so far: a second check for the same text
        // proves nothing about the latest call.
        bool logged(wchar_t const* part) const
        {
            for (auto const& l : lines)
                if (l.find(part) != std::wstring::npos)
                    return true;
            return false;
        }
    };

    struct Sent
    {
        unsigned char type;
        unsigned char channel;
        Bytes data;
    };

    // The UDP body without a socket: its state is set by hand, its sends are recorded.
    struct TestPeer : RudpPeer
    {
        using RudpPeer::RudpPeer;
        std::vector<Sent> sent;

        // Puts the peer into a connection state without a handshake. On a new peer channel 0 does
        // not exist yet, so reset() runs first; the state is written last and therefore stands
        // whatever reset() leaves behind.
        void setState(int state)
        {
            if (!getChannel(0))
                reset();
            mConnectionState = state;
        }
        // Fills the values that generateInitData() works from, so the text request can be built
        // without a connect that succeeds.
        void setInitValues(JString const& address, JString const& appID, Object const& custom)
        {
            mInitValues.reset(Quarnel::Common::MemoryManagement::allocate<InitValues>(address, appID, custom));
        }
        void send(unsigned char type, unsigned char* data, unsigned int size, unsigned char channel) override
        {
            // The bytes are copied here, so a recorded message stays readable whatever the caller
            // does with its buffer afterwards.
            sent.push_back({type, channel, Bytes(data, data + size)});
        }
        // Takes the message by value: the peer gets a writable pointer to a private copy, and the
        // caller's bytes stay as they were.
        bool deliver(Bytes bytes) { return deserializeOperation(bytes.data(), static_cast<int>(bytes.size())); }
        using PeerBase::connect;
        using PeerBase::deriveSharedKey;
        using PeerBase::generateInitData;
        using PeerBase::onSendCommands;
    };

    struct MessageLayer : testing::Test
    {
        Listener listener;
        // Level ALL lets lines of lower severity through as well, which logged() depends on.
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::ALL};
        TestPeer* peer = nullptr;

        void SetUp() override
        {
            // The listener is attached before the peer is built, so lines logged during
            // construction are recorded too.
            logger.setListener(listener);
            // Serialization protocol 0 is the one named GpBinaryV16; the hand-written bytes in
            // these tests are valid for that protocol only.
            Quarnel::Common::Helpers::SharedPointer<PeerData> data(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(0)));
            peer = Quarnel::Common::MemoryManagement::allocate<TestPeer>(data, logger, static_cast<unsigned char>(0));
            // Most tests start from a connected peer, since opCustom refuses to send in the
            // CONNECTING state.
            peer->setState(ConnectionState::CONNECTED);
        }
        void TearDown() override
        {
            // The peer came from allocate and is given back with release(), not delete. It goes
            // first, while the logger can still pass on anything it reports; then the logger lets
            // go of the listener.
            peer->release();
            logger.setListener(nullptr);
        }
    };

    int intOf(Object const& o)
    {
        return ValueObject<int>(o).getValueCopy();
    }
} // namespace

TEST_F(MessageLayer, HeaderChecks)
{
    // A message opens with 0xF3 and a type byte. Type 2 is the request this side sends itself, and
    // receiving one is accepted without any status callback.
    EXPECT_TRUE(peer->deliver({0xF3, 0x02}));
    EXPECT_TRUE(listener.statuses.empty());
    EXPECT_FALSE(peer->deliver({0xF3}));
    EXPECT_TRUE(listener.logged(L"failed: UDP/TCP data too short! 1"));
    EXPECT_FALSE(peer->deliver({0xF2, 0x01}));
    EXPECT_TRUE(listener.logged(L"MagicNumber should be 0xF3, but it is F2"));
    // The high bit of the type byte marks an encrypted message: 0x83 is 0x80 plus type 3, a
    // response. Without an encryptor it is refused before its missing body can matter.
    EXPECT_FALSE(peer->deliver({0xF3, 0x83}));
    EXPECT_TRUE(listener.logged(L"received an encrypted message, but encryption has not been initialized yet."));

    // The connection state has been CONNECTED since SetUp, yet the peer state stays INITIALIZING
    // until the init response, type 1, arrives.
    EXPECT_EQ(peer->getPeerState(), PeerState::INITIALIZING);
    EXPECT_TRUE(peer->deliver({0xF3, 0x01}));
    // Comparing the whole vector also shows that the refused messages above raised no status.
    EXPECT_EQ(listener.statuses, std::vector<int>{StatusCode::CONNECTED});
    EXPECT_EQ(peer->getPeerState(), PeerState::CONNECTED);
    // The init response asks for the server time: a type-12 command on the control channel.
    ASSERT_EQ(peer->sent.size(), 1u);
    EXPECT_EQ(peer->sent[0].type, 12);
    EXPECT_EQ(peer->sent[0].channel, 255);
    peer->setState(ConnectionState::FAILED);
    EXPECT_EQ(peer->getPeerState(), PeerState::DISCONNECTING);
}

TEST_F(MessageLayer, IncomingBodiesInProtocol16)
{
    // Response: op 7, return code -3, debug "bad", {1: int 5}.
    Bytes response = {0xF3, 0x03, 0x07, 0xFF, 0xFD, 's',  0x00, 0x03, 'b', 'a',
                      'd',  0x00, 0x01, 0x01, 'i',  0x00, 0x00, 0x00, 0x05};
    // After the type byte come the operation code, the return code as a big-endian short (0xFFFD
    // is -3), the debug text as a typed value ('s', a two-byte length, the characters) and a
    // two-byte parameter count. Each parameter is a key byte, a type letter and the value.
    EXPECT_TRUE(peer->deliver(response));
    ASSERT_EQ(listener.responses.size(), 1u);
    OperationResponse const& r = listener.responses[0];
    EXPECT_EQ(r.getOperationCode(), 7);
    EXPECT_EQ(r.getReturnCode(), -3);
    EXPECT_EQ(r.getDebugMessage(), JString(L"bad"));
    EXPECT_EQ(intOf(r.getParameterForCode(1)), 5);
    // The text names the code, the return code and, in brackets, the debug message; parameter 1
    // does not appear in it.
    EXPECT_EQ(r.toString(true), JString(L"OperationResponse - operationCode: 7, returnCode: -3 (bad)"));

    // Event 10 {2: "hi"}; disconnect message 42 without text; message int 7.
    EXPECT_TRUE(peer->deliver({0xF3, 0x04, 0x0A, 0x00, 0x01, 0x02, 's', 0x00, 0x02, 'h', 'i'}));
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0].getCode(), 10);
    EXPECT_EQ(ValueObject<JString>(listener.events[0].getParameterForCode(2)).getValueCopy(), JString(L"hi"));
    // 0x002A is 42. The '*' is the type letter for null and takes the place of the text; the last
    // two bytes are a parameter count of zero.
    EXPECT_TRUE(peer->deliver({0xF3, 0x05, 0x00, 0x2A, '*', 0x00, 0x00}));
    EXPECT_EQ(listener.disconnectCodes, std::vector<short>{42});
    // A type-8 message is a single typed value, with neither a code nor a parameter table around
    // it.
    EXPECT_TRUE(peer->deliver({0xF3, 0x08, 'i', 0x00, 0x00, 0x00, 0x07}));
    ASSERT_EQ(listener.messages.size(), 1u);
    EXPECT_EQ(intOf(listener.messages[0]), 7);

    // An internal response with an unknown code reaches nobody.
    EXPECT_TRUE(peer->deliver({0xF3, 0x07, 0x05, 0x00, 0x00, '*', 0x00, 0x00}));
    EXPECT_EQ(listener.responses.size(), 1u);
}

TEST_F(MessageLayer, TruncatedBodiesAreRejectedNotDeliveredAsZeros)
{
    Bytes response = {0xF3, 0x03, 0x07, 0xFF, 0xFD, 's',  0x00, 0x03, 'b', 'a',
                      'd',  0x00, 0x01, 0x01, 'i',  0x00, 0x00, 0x00, 0x05};
    // The shortest piece, three bytes, ends after the operation code; the longest, 18 of 19, lacks
    // the last byte of the int. The cuts between fall inside the return code, the text, the count
    // and the parameter.
    for (std::size_t cut = 3; cut < response.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        Bytes shortened(response.begin(), response.begin() + static_cast<long>(cut));
        // The return value is left unchecked on purpose of the test's name: what counts is that no
        // half-read response reaches the listener.
        peer->deliver(shortened);
    }
    EXPECT_TRUE(listener.responses.empty());
    Bytes event = {0xF3, 0x04, 0x0A, 0x00, 0x02, 0x02, 's', 0x00, 0x02, 'h', 'i'}; // claims two parameters
    peer->deliver(event);
    // A header alone, without even an event code.
    peer->deliver({0xF3, 0x04});
    EXPECT_TRUE(listener.events.empty());
    EXPECT_TRUE(listener.logged(L"truncated or malformed event"));
}

TEST_F(MessageLayer, OutgoingOperations)
{
    Parameters parameters;
    parameters.put(1, ValueObject<int>(5));
    OperationRequest request(9, parameters);
    // The flags after the request are reliable, channel 3 and no encryption, as the recorded
    // command type and channel show.
    EXPECT_TRUE(peer->opCustom(&request, true, 3, false, 2));
    ASSERT_EQ(peer->sent.size(), 1u);
    // Reliable sending gives command type 6; the unreliable call further down gives 7.
    EXPECT_EQ(peer->sent[0].type, 6);
    EXPECT_EQ(peer->sent[0].channel, 3);
    // A request has the layout of a response without the return code and debug text: type 2,
    // operation code 9, a count of one, then key 1 with its int.
    EXPECT_EQ(peer->sent[0].data, (Bytes{0xF3, 0x02, 0x09, 0x00, 0x01, 0x01, 'i', 0x00, 0x00, 0x00, 0x05}));

    EXPECT_TRUE(peer->opCustom(&request, false, 0, false, 2));
    EXPECT_EQ(peer->sent.back().type, 7);

    // Channel 20 is the first one out of range, because the default of 20 user channels is
    // numbered 0 to 19.
    EXPECT_FALSE(peer->opCustom(&request, true, 20, false, 2));
    EXPECT_TRUE(listener.logged(L"failed - channelId 20 is out of channel-count bounds 0-19)"));
    EXPECT_FALSE(peer->opCustom(&request, true, 0, true, 2));
    EXPECT_TRUE(listener.logged(L"failed - exchange keys first to enable encryption!"));
    peer->setState(ConnectionState::CONNECTING);
    EXPECT_FALSE(peer->opCustom(&request, true, 0, false, 2));
    EXPECT_TRUE(listener.logged(L"failed - call Connect() first!"));
    // Only the two accepted calls were recorded, so none of the three refused ones sent anything.
    EXPECT_EQ(peer->sent.size(), 2u);
}

TEST_F(MessageLayer, InitRequestInBothForms)
{
    // No transport: connect fails after writing the identifier into the init block.
    JString longID(L"0123456789abcdef0123456789abcdefXYZ");
    // The identifier has 35 characters, three more than the 32 bytes the block has for it, so
    // "XYZ" is cut off.
    EXPECT_FALSE(peer->connect(JString(L"127.0.0.1"), longID, Object()));
    // The pointer is read again after the second connect, which relies on the block being
    // rewritten in place.
    unsigned char const* block = peer->getPeerData().getInitBlock();
    EXPECT_EQ(Bytes(block, block + 9), (Bytes{0xF3, 0x00, 0x01, 0x06, 0x15, 0x60, 0x04, 0x00, 0x00}));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(block + 9), 32), "0123456789abcdef0123456789abcdef");
    // Without an identifier the block gets the name "Lite" instead.
    EXPECT_FALSE(peer->connect(JString(L"127.0.0.1"), JString(), Object()));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(block + 9), 4), "Lite");
    // The name ends at byte 13 (9 + 4), leaving 28 bytes up to 41. They must be zero, or the tail
    // of the longer identifier before it would go out with the new one.
    EXPECT_EQ(Bytes(block + 13, block + 41), Bytes(28, 0));

    // With custom data: the text request, its values encoded, then the data as one typed value.
    peer->setInitValues(JString(L"127.0.0.1:5055"), JString(L"a b&c"), ValueObject<int>(7));
    peer->generateInitData();
    Quarnel::Common::JVector<unsigned char> const& init = peer->getInitData();
    std::string text(reinterpret_cast<char const*>(init.getCArray()), init.getSize());
    std::string expected = "POST /?init=&app=a%20b%26c&clientversion=6.0.4.0&protocol=GpBinaryV16&sid=21 "
                           "HTTP/1.1\r\nHost: 127.0.0.1:5055\r\nContent-Length: 5\r\n\r\ni";
    // Appended with an explicit length, since a plain C string would end at its first zero byte.
    // Together with the 'i' these four bytes make up the Content-Length of 5.
    expected += std::string("\x00\x00\x00\x07", 4);
    EXPECT_EQ(text, expected);
}

TEST_F(MessageLayer, SendFailuresByState)
{
    // The same error has different effects by state: 539 is merely reported on a connected peer
    // but ends an attempt to connect. 540 and 534 end an established connection, and 0 changes
    // nothing.
    struct Case
    {
        int state;
        int error;
        // The order is part of the check: the cause is reported first, DISCONNECTED after it.
        std::vector<int> statuses;
        int after;
    } cases[] = {
        {ConnectionState::CONNECTED,
         540,
         {StatusCode::CONNECTION_LOST, StatusCode::DISCONNECTED},
         ConnectionState::DISCONNECTED},
        {ConnectionState::CONNECTED,
         534,
         {StatusCode::CONNECTION_LOST, StatusCode::DISCONNECTED},
         ConnectionState::DISCONNECTED},
        {ConnectionState::CONNECTED, 539, {StatusCode::SEND_ERROR}, ConnectionState::CONNECTED},
        {ConnectionState::CONNECTING,
         539,
         {StatusCode::CONNECT_FAILED, StatusCode::DISCONNECTED},
         ConnectionState::DISCONNECTED},
        {ConnectionState::CONNECTED, 0, {}, ConnectionState::CONNECTED},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.error);
        listener.statuses.clear();
        // Needed for each case, because an earlier one may have left the peer DISCONNECTED.
        peer->setState(c.state);
        peer->onSendCommands(c.error);
        EXPECT_EQ(listener.statuses, c.statuses);
        EXPECT_EQ(peer->getConnectionState(), c.after);
    }
}

TEST_F(MessageLayer, FailedKeyExchangesLeaveNothingInProgress)
{
    // Not connected: the request cannot go out, so no exchange is in progress afterwards.
    peer->setState(ConnectionState::CONNECTING);
    // Called twice because a leftover in-progress mark would show only on the second attempt, as
    // the log line checked below.
    EXPECT_FALSE(peer->establishEncryption());
    EXPECT_FALSE(peer->establishEncryption());
    EXPECT_FALSE(listener.logged(L"Key-exchange is already in progress."));

    peer->setState(ConnectionState::CONNECTED);
    ASSERT_TRUE(peer->establishEncryption());
    ASSERT_EQ(peer->sent.size(), 1u);
    // Type 6, operation 0 and one parameter, key 1, holding a byte array ('x'). The comparison
    // stops there because the key that follows differs from one exchange to the next.
    EXPECT_EQ(Bytes(peer->sent[0].data.begin(), peer->sent[0].data.begin() + 7),
              (Bytes{0xF3, 0x06, 0x00, 0x00, 0x01, 0x01, 'x'}));
    // A second request during a running exchange is refused and also reported as
    // ENCRYPTION_FAILED; the first one goes on.
    EXPECT_FALSE(peer->establishEncryption());
    EXPECT_TRUE(listener.logged(L"Key-exchange is already in progress."));
    EXPECT_EQ(listener.statuses.back(), StatusCode::ENCRYPTION_FAILED);

    // A refusal ends the exchange: the next one may start.
    OperationResponse refused(0, 5);
    // Return code 5 stands for a refusal; a code other than 0 is enough.
    peer->deriveSharedKey(&refused);
    EXPECT_EQ(listener.statuses.back(), StatusCode::ENCRYPTION_FAILED);
    EXPECT_TRUE(peer->establishEncryption());
    OperationResponse withoutKey(0, 0);
    // Return code 0 claims success, but the response carries no key parameter. No encryptor may be
    // installed then, and the exchange has to end as it does after a refusal.
    peer->deriveSharedKey(&withoutKey);
    EXPECT_TRUE(listener.logged(L"Server's public key is NULL."));
    EXPECT_FALSE(peer->getPeerData().getIsPayloadEncryptionAvailable());
    EXPECT_TRUE(peer->establishEncryption());
}

// A key pair made ahead goes out with the next exchange, and only with that one: every exchange
// sends a public key of its own.
TEST_F(MessageLayer, PreparedKeyPairIsUsedByOneExchangeOnly)
{
    OperationResponse refused(0, 5);
    std::vector<Bytes> keys;
    // Runs one exchange to its end and keeps the request that went out. The refusal at the end is
    // needed, or the next call would be turned away as already in progress. A failed ASSERT leaves
    // only this lambda, so the count of keys is checked again afterwards.
    auto exchange = [&]
    {
        std::size_t const before = peer->sent.size();
        ASSERT_TRUE(peer->establishEncryption());
        ASSERT_EQ(peer->sent.size(), before + 1);
        keys.push_back(peer->sent.back().data);
        peer->deriveSharedKey(&refused);
    };
    ASSERT_TRUE(peer->prepareKeyExchange());
    ASSERT_TRUE(peer->prepareKeyExchange()); // already made: kept
    // Uses up the prepared pair, so the following exchange has to make its own.
    exchange();
    exchange(); // made in place
    ASSERT_TRUE(peer->prepareKeyExchange());
    exchange();
    exchange();
    ASSERT_EQ(keys.size(), 4u);
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        EXPECT_EQ(Bytes(keys[i].begin(), keys[i].begin() + 7), (Bytes{0xF3, 0x06, 0x00, 0x00, 0x01, 0x01, 'x'}));
        // Compares each request with all earlier ones, six pairs for four keys, so a pair reused
        // later would be found as well.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
}

TEST(ConnectionObject, CreateFallsBackToPlainUdp)
{
    struct Quiet : TarvexListener
    {
        std::vector<std::wstring> lines;
        void debugReturn(int, JString const& t) override { lines.emplace_back(t.cstr()); }
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(EventData const&) override {}
    } listener;
    Quarnel::Common::Logger logger;
    logger.setListener(listener);
    Quarnel::Common::Helpers::SharedPointer<PeerData> data(
        Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(1)));
    // Codes 4 and 5 are WS and WSS, and 2 belongs to no protocol; for all three, create returns
    // the UDP peer.
    for (unsigned char protocol : {2, 4, 5})
    {
        PeerBase* peer = PeerBase::create(data, logger, protocol, 0);
        ASSERT_NE(dynamic_cast<RudpPeer*>(peer), nullptr);
        // The fallback is plain UDP and says so: no secure-protocol claims.
        EXPECT_EQ(peer->getConnectionProtocol(), 0);
        EXPECT_FALSE(peer->getIsEncryptionAvailable());
        peer->release();
    }
    ASSERT_FALSE(listener.lines.empty());
    // The last line must come from the last round, so it names protocol 5.
    EXPECT_NE(listener.lines.back().find(L"Unknown ConnectionProtocol: 5. Falling back to UDP."), std::wstring::npos);
    logger.setListener(nullptr);
}
