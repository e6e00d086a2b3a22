// The peer with datagram encryption compiled in, through the facade, against our room service
// with a datagram secret on 127.0.0.1: the handshake stays plain, the service seals from the init
// response on (which makes the connection secure), the channels' numbers take the secret's offsets
// on both sides, and operations, unreliable ones and fragmented ones (with the smaller fragments
// sealing leaves) cross in both directions. A client with another secret never connects.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"
#include "common/ValueObject.h"
#include "roomservice/RoomService.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/PeerBase.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

#if !defined(KESTRO_DATAGRAM_ENCRYPTION)
#error "this test needs the peer built with datagram encryption"
#endif

using namespace Quarnel::Tarvex;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;

namespace
{
    // Values wrap modulo 256: with seed 3 the last byte is 3 + 341 = 344, stored as 88. Two seeds
    // such as 3 and 4 give secrets that differ in each byte.
    std::vector<std::uint8_t> secret(std::uint8_t seed)
    {
        std::vector<std::uint8_t> s(32);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::uint8_t>(seed + 11 * i);
        return s;
    }

    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<std::pair<int, std::size_t>> responses; // code, size of parameter 1 (bytes)
        std::vector<std::wstring> lines;
        void debugReturn(int, JString const& text) override { lines.emplace_back(text.cstr()); }
        void onOperationResponse(OperationResponse const& r) override
        {
            // Stays 0 unless parameter 1 is a one-dimensional array, so an answer without a
            // payload compares equal to a request sent with none.
            std::size_t size = 0;
            Quarnel::Common::Object const& p = r.getParameterForCode(1);
            if (p.getDimensions() == 1)
                size = static_cast<std::size_t>(p.getSizes()[0]);
            responses.emplace_back(r.getOperationCode(), size);
        }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        bool has(int code) const
        {
            for (int s : statuses)
                if (s == code)
                    return true;
            return false;
        }
        bool logged(wchar_t const* part) const
        {
            for (auto const& l : lines)
                if (l.find(part) != std::wstring::npos)
                    return true;
            return false;
        }
    };

    // Exposes the connection object, to read its security and channel numbers.
    struct Peer : TarvexPeer
    {
        using TarvexPeer::TarvexPeer;
        using TarvexPeer::peerBase;
    };

    // Runs a service and a client in one process. The constructor starts the service and the test
    // checks started before connecting; the client moves only while until or one of its callers
    // services it.
    struct Fixture
    {
        explicit Fixture(std::vector<std::uint8_t> serviceSecret)
        {
            Kestro::RoomService::Config config;
            config.datagramSecret = std::move(serviceSecret);
            service = std::make_unique<Kestro::RoomService::RoomService>(config);
            started = service->start();
            peer.setDisconnectTimeout(2000);
        }
        ~Fixture() { service->stop(); }

        // Services the client until the condition holds. The limit is on silence, not on total
        // time: each new status or response restarts the 5 seconds, so a slow but progressing
        // exchange is not cut off. Log lines do not count as progress. A condition that already
        // holds returns true without servicing.
        bool until(std::function<bool()> const& pred, int quietMs = 5000)
        {
            auto last = std::chrono::steady_clock::now();
            std::size_t seen = 0;
            while (!pred())
            {
                peer.service();
                std::size_t const now = listener.statuses.size() + listener.responses.size();
                if (now != seen)
                    seen = now, last = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quietMs))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }
        // With custom init data the channels take the secret's offsets, without it they do not.
        bool connect(std::vector<std::uint8_t> const& clientSecret, bool customData = true)
        {
            // The secret has to be in place before the connect, since the channel offsets are
            // taken during the handshake.
            peer.initUDPEncryption(JVector<unsigned char>(clientSecret.data(), static_cast<unsigned>(clientSecret.size())));
            std::string const address = "127.0.0.1:" + std::to_string(service->port());
            Quarnel::Common::Object const custom =
                customData ? Quarnel::Common::ValueObject<int>(7) : Quarnel::Common::Object();
            // Waits for either outcome, so true may also mean that the client was disconnected.
            // Tests that need a connection check for CONNECTED themselves.
            return peer.connect(JString(address.c_str()), JString(L"sealed"), custom) &&
                   until([&] { return listener.has(StatusCode::CONNECTED) || listener.has(StatusCode::DISCONNECTED); });
        }
        // Sends one operation and waits for one more response than before. It succeeds only if
        // that response has the same code and a parameter 1 of the same size, so a payload must
        // survive the way there and back.
        bool operation(unsigned char code, std::size_t bytes, bool reliable)
        {
            Parameters params;
            std::vector<unsigned char> payload(bytes, 0x5A);
            if (bytes)
                params.put(1, Quarnel::Common::ValueObject<unsigned char const*>(payload.data(), static_cast<int>(bytes)));
            // Read before sending, so that a response from an earlier operation cannot satisfy the
            // wait.
            std::size_t const before = listener.responses.size();
            return peer.opCustom(OperationRequest(code, params), reliable) &&
                   until([&] { return listener.responses.size() > before; }) && listener.responses.back().first == code &&
                   listener.responses.back().second == bytes;
        }

        // Declared before the peer, which is constructed with it and, as members are destroyed in
        // reverse order, is gone before the listener is.
        Listener listener;
        Peer peer{listener, ConnectionProtocol::UDP, 1};
        std::unique_ptr<Kestro::RoomService::RoomService> service;
        bool started = false;
    };
} // namespace

// The parameter says whether the connect carries custom data, and so whether the channels' numbers
// start at the secret's offsets.
class SealedOperations : public testing::TestWithParam<bool>
{
};

TEST_P(SealedOperations, CrossSealedBothWays)
{
    Fixture f(secret(3));
    ASSERT_TRUE(f.started);
    ASSERT_TRUE(f.connect(secret(3), GetParam()));
    ASSERT_TRUE(f.listener.has(StatusCode::CONNECTED));
    // The init response came sealed: the connection is secure, so the client seals too.
    EXPECT_TRUE(f.peer.peerBase().getIsConnectionSecure());

    // The first two go without a payload reliably and with 100 bytes unreliably, both small enough
    // for a single datagram.
    EXPECT_TRUE(f.operation(1, 0, true));
    EXPECT_TRUE(f.operation(2, 100, false));
    // Fragmented both ways; reliable numbers after the offsets keep every fragment in order.
    EXPECT_TRUE(f.operation(3, 5000, true));
    // This payload needs a long run of fragments in each direction, so a number wrong on either
    // side would keep the message from being completed.
    EXPECT_TRUE(f.operation(4, 40000, true));
    // Channels other than the default have their own offsets, so each must get an answer of its
    // own.
    for (unsigned char channel : {1, 7})
    {
        std::size_t const before = f.listener.responses.size();
        ASSERT_TRUE(f.peer.opCustom(OperationRequest(5, Parameters()), true, channel));
        EXPECT_TRUE(f.until([&] { return f.listener.responses.size() > before; })) << int(channel);
    }

    // A datagram the service discarded could be hidden by a resend, so its log is searched as well
    // as the client's.
    for (auto const& line : f.service->logLines())
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    EXPECT_FALSE(f.listener.logged(L"verify failed"));
    EXPECT_FALSE(f.listener.has(StatusCode::DISCONNECTED));
}

// testing::Bool runs the test with false and true, and the lambda turns these into readable name
// suffixes.
INSTANTIATE_TEST_SUITE_P(SealedDatagramsAgainstTheRoomService, SealedOperations, testing::Bool(),
                         [](auto const& info) { return info.param ? "WithOffsets" : "WithoutOffsets"; });

TEST(SealedDatagramsAgainstTheRoomService, AnotherSecretNeverConnects)
{
    Fixture f(secret(3));
    ASSERT_TRUE(f.started);
    // The result is not used, because the wait may end by a disconnect or by silence. The plain
    // handshake gets through; the sealed init response then fails its tag, and CONNECTED is not
    // reported.
    f.connect(secret(4));
    EXPECT_FALSE(f.listener.has(StatusCode::CONNECTED));
    EXPECT_TRUE(f.listener.logged(L"decrypt: Ignored package due to verify failed"));
}

TEST(SealedDatagramsAgainstTheRoomService, SecretsThatAreNoKeyAreRefused)
{
    Kestro::RoomService::Config config;
    config.datagramSecret = std::vector<std::uint8_t>(16, 1);
    Kestro::RoomService::RoomService service(config);
    // The 16-byte secret is accepted by the constructor and refused by start, which returns false.
    EXPECT_FALSE(service.start());
}
