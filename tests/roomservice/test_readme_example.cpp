// The README's usage example, as the README shows it (the block "A client talks to a room service
// through the peer facade"), built and run against our room service: it must compile warning-free
// and do what it says, encrypted operations only once status 1048 has arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/testkit/InProcessRoomService.h"

// ---- README example, from here ----
#include "transport/ConnectionProtocol.h"
#include "transport/TarvexPeer.h"

struct Listener : Quarnel::Tarvex::TarvexListener {
    int status = 0;
    int answers = 0;
    void debugReturn(int /*level*/, Quarnel::Common::JString const& /*text*/) override { /* log */ }
    void onOperationResponse(Quarnel::Tarvex::OperationResponse const&) override { ++answers; }
    void onStatusChanged(int statusCode) override { status = statusCode; /* 1024 connected, 1025 disconnected, 1048 encrypted ... */ }
    void onEvent(Quarnel::Tarvex::EventData const&) override { /* server event */ }
};

// Returns the number of answers once an encrypted operation was answered, or 0 after about 5 s.
int runExample(wchar_t const* address)
{
    Listener listener;
    Quarnel::Tarvex::TarvexPeer peer(listener, Quarnel::Tarvex::ConnectionProtocol::UDP, 1 /* protocol 18 */);
    if (!peer.connect(address, L"my-app"))
        return 0;
    bool asked = false, sent = false;
    for (int frame = 0; frame < 5000 && listener.answers == 0; ++frame) {
        peer.service(); // each frame
        if (listener.status == 1024 && !asked) // connected: ask for encryption
            asked = peer.establishEncryption();
        if (listener.status == 1048 && !sent) { // encrypted operations only from here on
            Quarnel::Tarvex::OperationRequest request(1, Quarnel::Tarvex::Parameters());
            sent = peer.opCustom(request, true /* reliable */, 0, true /* encrypt */);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.disconnect();
    return listener.answers;
}
// ---- README example, to here ----

TEST(ReadmeExample, CompilesAndAnswersAnEncryptedOperationAfterStatus1048)
{
    Kestro::Testkit::InProcessRoomService rs;
    ASSERT_TRUE(rs.started());
    std::wstring const address = L"127.0.0.1:" + std::to_wstring(rs.port());
    EXPECT_EQ(runExample(address.c_str()), 1);
    auto const captured = rs->captured();
    ASSERT_FALSE(captured.empty()); // the key exchange, then the operation
    EXPECT_TRUE(captured.back().encrypted);
    EXPECT_EQ(captured.back().code, 1);
}
