// The session client connecting to our room service over real loopback sockets.
#include <gtest/gtest.h>

#include "tests/sessclient/SessionRig.h"

using namespace Kestro::SessionTest;

TEST(SessionConnect, ConnectsThenDisconnectsWithEventsInOrder)
{
    Rig s;
    ASSERT_TRUE(s.started);
    std::vector<std::string> seen;
    auto a = s.client->OnDisconnected.Subscribe([&](DisconnectCause c) { seen.push_back("disconnected " + std::to_string(int(c))); });
    auto b = s.client->OnRoomLeft.Subscribe([&] { seen.push_back("room left"); });

    auto connect = s.client->Connect(s.options());
    EXPECT_EQ(s.client->GetState(), SessionState::Connecting);
    EXPECT_FALSE(connect.IsReady());
    ASSERT_TRUE(s.until(connect));
    auto result = connect.GetResult();
    ASSERT_FALSE(result.has_value()) << str(result->Message);
    EXPECT_EQ(s.client->GetState(), SessionState::Connected);
    EXPECT_TRUE(s.client->IsConnected());
    EXPECT_FALSE(s.client->IsInRoom());
    EXPECT_EQ(str(s.client->GetBestRegion()), "eu");

    auto disconnect = s.client->Disconnect();
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnecting);
    ASSERT_TRUE(s.until(disconnect));
    EXPECT_FALSE(disconnect.GetResult().has_value());
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
    EXPECT_EQ(seen, (std::vector<std::string>{"disconnected 0"}));
}
