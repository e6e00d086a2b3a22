// Switching lobbies: after the automatic join of the default lobby the client is in a lobby, and a
// join of another lobby from there is answered and reported like any other.
#include <gtest/gtest.h>

#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    struct LobbyRecorder : Recorder
    {
        void leaveLobbyReturn() override { add("leaveLobbyReturn"); }
    };

    std::size_t count(Recorder const& r, std::string const& what)
    {
        std::size_t n = 0;
        for (auto const& c : r.calls)
            n += c == what;
        return n;
    }
} // namespace

TEST(MatchClientLobbies, JoinsFromInsideALobbyAreAnsweredAndReported)
{
    Host host;
    ASSERT_TRUE(host.start());
    LobbyRecorder listener;
    Client client(listener, L"app", L"1");
    ASSERT_TRUE(connectTo(client, listener, host.nameServerAddress().udp, L"ann"));
    ASSERT_EQ(client.getState(), ClientState::JOINED_LOBBY);
    EXPECT_EQ(count(listener, "joinLobbyReturn"), 0u);  // the automatic join finishes the connect instead

    // Named, typed and back to the default: each join from inside a lobby gets its report.
    struct Step
    {
        wchar_t const* name;
        unsigned char type;
    } steps[] = {{L"arena", 0}, {L"sql", 2}, {L"", 0}};
    std::size_t expected = 0;
    for (auto const& s : steps)
    {
        ASSERT_TRUE(client.opJoinLobby(s.name, s.type));
        ++expected;
        ASSERT_TRUE(pump(client, [&] { return count(listener, "joinLobbyReturn") == expected; }))
            << utf8(JString(s.name));
        EXPECT_EQ(client.getState(), ClientState::JOINED_LOBBY);
    }
    for (auto const& line : listener.lines)
        EXPECT_EQ(line.text.find("join-lobby answer"), std::string::npos) << line.text;

    // Leaving and joining again still works.
    ASSERT_TRUE(client.opLeaveLobby());
    ASSERT_TRUE(pump(client, [&] { return listener.has("leaveLobbyReturn"); }));
    EXPECT_EQ(client.getState(), ClientState::AUTHENTICATED_ON_MASTER);
    ASSERT_TRUE(client.opJoinLobby(L"arena"));
    ASSERT_TRUE(pump(client, [&] { return count(listener, "joinLobbyReturn") == expected + 1; }));
    EXPECT_EQ(client.getState(), ClientState::JOINED_LOBBY);
}
