// Responses on the master server of our room service, read by the client into its reports: web RPCs,
// lobby statistics, room lists, an operation the client has no row for, and the operation limit.
#include <gtest/gtest.h>

#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationRequest.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::ConnectOptions;
using Quarnel::Common::Dictionary;
using Quarnel::Common::Object;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    struct ResponseRecorder : Recorder
    {
        void webRpcReturn(int code, JString const& text, JString const& uri, int result,
                          Dictionary<Object, Object> const& data) override
        {
            add("webRpcReturn(" + std::to_string(code) + "," + (text.length() ? "text" : "") + "," + utf8(uri) + "," +
                std::to_string(result) + "," + std::to_string(data.getSize()) + ")");
        }
        void onLobbyStatsResponse(JVector<Quarnel::Brannic::LobbyStatsResponse> const& list) override
        {
            std::string s = "onLobbyStatsResponse(";
            for (unsigned i = 0; i < list.getSize(); ++i)
                s += (i ? " " : "") + utf8(list[i].toString());
            add(s + ")");
        }
        void onGetRoomListResponse(JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const& rooms,
                                   JVector<JString> const& names) override
        {
            add("onGetRoomListResponse(" + std::to_string(rooms.getSize()) + "," + join(names) + ")");
        }
    };

    struct Connected
    {
        Connected() : client(listener, L"app", L"1")
        {
            EXPECT_TRUE(host.start());
            EXPECT_TRUE(client.connect(ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"ann",
                                                      JString(host.nameServerAddress().udp.c_str()))));
            EXPECT_TRUE(pump(client, [&] { return listener.hasPrefix("connectReturn(0"); }));
            listener.calls.clear();
        }
        bool until(std::string const& prefix)
        {
            return pump(client, [&] { return listener.hasPrefix(prefix); });
        }
        Host host;
        ResponseRecorder listener;
        Client client;
    };
} // namespace

TEST(MatchClientResponses, WebRpcLobbyStatsRoomListAndCustomOperations)
{
    Connected c;
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"echo"));
    ASSERT_TRUE(c.until("webRpcReturn"));
    EXPECT_EQ(c.listener.calls.back(), "webRpcReturn(0,,echo,0,2)");
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"missing"));
    ASSERT_TRUE(c.until("webRpcReturn(-2"));
    EXPECT_EQ(c.listener.calls.back().rfind("webRpcReturn(-2,text,missing,0,0)", 0), 0u) << c.listener.calls.back();

    ASSERT_TRUE(c.client.getPeer().opLobbyStats());
    ASSERT_TRUE(c.until("onLobbyStatsResponse"));
    EXPECT_NE(c.listener.calls.back().find("onLobbyStatsResponse({"), std::string::npos) << c.listener.calls.back();

    c.listener.calls.clear();
    ASSERT_TRUE(c.client.getPeer().opGetRoomList(L"sql", L"level > 1"));
    ASSERT_TRUE(c.until("onGetRoomListResponse"));
    EXPECT_EQ(c.listener.calls.back(), "onGetRoomListResponse(0,)");

    // An operation without a row of its own reaches the listener unchanged.
    c.listener.calls.clear();
    ASSERT_TRUE(c.client.opCustom(Quarnel::Tarvex::OperationRequest(200), true));
    ASSERT_TRUE(c.until("onCustomOperationResponse"));
    EXPECT_EQ(c.listener.calls.back(), "onCustomOperationResponse(200)");
    EXPECT_EQ(c.client.getState(), ClientState::JOINED_LOBBY);
}

TEST(MatchClientResponses, OperationLimitDisconnectsAndStillLogsTheFailure)
{
    Connected c;
    auto script = c.host.master().commonScript();
    script.refuse[219] = 32743;
    c.host.master().setCommonScript(script);
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"echo"));
    ASSERT_TRUE(c.until("disconnectReturn"));
    EXPECT_EQ(c.listener.calls.front().rfind("webRpcReturn(32743", 0), 0u);
    EXPECT_EQ(c.client.getDisconnectedCause(), Quarnel::Brannic::DisconnectCause::OPERATION_LIMIT_REACHED);
    bool logged = false;
    for (auto const& l : c.listener.lines)
        logged = logged || l.text.find("operation limit was reached") != std::string::npos;
    EXPECT_TRUE(logged);
}
