// The README's usage example (the block "A client talks to a room service through the peer facade"),
// built from README.md itself and run against our room service: it must compile warning-free and do
// what it says, encrypted operations only once status 1048 has arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/testkit/InProcessRoomService.h"

// The README's block, cut into its declarations, its set-up and its per-frame part by the build.
#include "declarations.inc"

// Returns the number of answers once an encrypted operation was answered, or 0 after about 5 s.
int runExample(wchar_t const* address)
{
#include "setup.inc"
    for (int frame = 0; frame < 5000 && listener.answers == 0; ++frame)
    {
#include "frame.inc"
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.disconnect();
    return listener.answers;
}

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
