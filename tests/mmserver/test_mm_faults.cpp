// Scripted faults of the name and master servers, each as the client meets it: refusal codes,
// region-list faults, a refused key exchange, server disconnects with each reason, silence and a
// closed port.
#include <gtest/gtest.h>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/mmserver/MatchClient.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Faults;
using Kestro::RoomService::Match::closedPortAddress;
using Kestro::RoomService::Match::CommonScript;
using Kestro::RoomService::Match::Host;
using Kestro::RoomService::Match::MasterServerScript;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // A started host with the first steps on the name server. Unlike Game it keeps no token, and
    // token() leaves the client connected, so each test decides when to move on.
    struct Flow
    {
        Flow() { EXPECT_TRUE(host.start()); }

        // Connected to the name server with a payload key.
        void toNameServer(Client& c)
        {
            // A failed ASSERT returns from this helper only; the calling test goes on and fails at
            // its next step.
            ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
            ASSERT_TRUE(c.encrypt());
        }
        std::string token(Client& c)
        {
            // Sent encrypted, so toNameServer must have run. The checks are EXPECT because ASSERT
            // needs a function returning void.
            auto r = c.call(231, authOnceRequest("eu", 0), true);
            EXPECT_TRUE(r && r->getReturnCode() == 0);
            return r ? asString(r->getParameterForCode(221)).value_or("") : "";
        }

        Host host;
    };
} // namespace

TEST(MatchFaults, AuthenticationRefusalsCarryTheScriptedCodeAndNoToken)
{
    Flow f;
    Client c(ConnectionProtocol::UDP);
    f.toNameServer(c);
    // All codes go over one connection, so the test also requires that a refusal leaves the client
    // connected and able to ask again.
    for (short code : {32767, 32757, 32756, -3, 32755, 32667, 32666, 32665, 32753})
    {
        // Changes a copy of the current script, so only the return code differs between rounds.
        auto script = f.host.nameServerScript();
        script.authReturnCode = code;
        f.host.nameServer().setScript(script);
        auto r = c.call(231, authOnceRequest("eu", 0), true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getReturnCode(), code);
        EXPECT_FALSE(hasKey(r->getParameters(), 221)) << code;
        EXPECT_FALSE(hasKey(r->getParameters(), 230)) << code;
    }
    // The refusals must leave no token on the server either, not just omit it from the answer.
    EXPECT_EQ(f.host.state().tokenCount(), 0u);
}

TEST(MatchFaults, OperationLimitCodeAnswersAnyOperationOnEitherServer)
{
    Flow f;
    CommonScript limit;
    // Maps operation code to return code. 231 is not listed, so the client can still get the token
    // it needs to reach the master, where 229 is refused.
    limit.refuse = {{220, 32743}, {229, 32743}};
    f.host.nameServer().setCommonScript(limit);
    f.host.master().setCommonScript(limit);
    Client c(ConnectionProtocol::UDP);
    f.toNameServer(c);
    auto regions = c.call(220, regionsRequest(), true);
    ASSERT_TRUE(regions);
    EXPECT_EQ(regions->getReturnCode(), 32743);
    std::string const token = f.token(c);
    ASSERT_TRUE(c.disconnect());
    ASSERT_TRUE(c.connectWithToken(f.host.masterAddress().udp, token));
    auto lobby = c.call(229, Parameters(), false);
    ASSERT_TRUE(lobby);
    EXPECT_EQ(lobby->getReturnCode(), 32743);
}

TEST(MatchFaults, RegionListFaults)
{
    Flow f;
    Client c(ConnectionProtocol::UDP);
    f.toNameServer(c);
    struct Case
    {
        char const* what;
        // A plain function pointer: the lambdas in the table convert to it only because they
        // capture nothing.
        void (*apply)(Kestro::RoomService::Match::NameServerScript&);
        short returnCode;
        // Expected length of list 210; not looked at when returnCode is not 0.
        std::size_t codes;
        std::optional<std::size_t> addresses; // nullopt: 230 absent
    };
    // An empty list and a missing one are different cases: "empty" expects both lists with length
    // 0, "no addresses" expects 2 codes and no parameter 230 at all. "unequal" expects 2 codes
    // against 1 address.
    Case const cases[] = {
        {"refused", [](auto& s) { s.regionsReturnCode = 32758; }, 32758, 0, std::nullopt},
        {"empty", [](auto& s) { s.emptyRegionList = true; }, 0, 0, 0},
        {"unequal", [](auto& s) { s.unequalRegionLists = true; }, 0, 2, 1},
        {"no addresses", [](auto& s) { s.regionsWithoutAddresses = true; }, 0, 2, std::nullopt},
    };
    auto const plain = f.host.nameServerScript();
    for (auto const& k : cases)
    {
        // Each case starts from the unchanged script, so faults do not add up: otherwise
        // emptyRegionList from the second case would still be set in the third.
        auto script = plain;
        k.apply(script);
        f.host.nameServer().setScript(script);
        auto r = c.call(220, regionsRequest(), true);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->getReturnCode(), k.returnCode) << k.what;
        if (k.returnCode != 0)
        {
            EXPECT_FALSE(hasKey(r->getParameters(), 210)) << k.what;
            continue;
        }
        auto codes = asStrings(r->getParameterForCode(210));
        ASSERT_TRUE(codes) << k.what;
        EXPECT_EQ(codes->size(), k.codes) << k.what;
        if (!k.addresses)
            EXPECT_FALSE(hasKey(r->getParameters(), 230)) << k.what;
        else
        {
            auto addresses = asStrings(r->getParameterForCode(230));
            ASSERT_TRUE(addresses) << k.what;
            EXPECT_EQ(addresses->size(), *k.addresses) << k.what;
        }
    }
    // Without an application ID the list is refused.
    auto bare = c.call(220, Parameters(), true);
    // The last case's script is still in force, but it returned 0 above, so the -2 comes from the
    // missing parameter 224.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->getReturnCode(), -2);
}

TEST(MatchFaults, RefusedKeyExchangeReportsEncryptionFailed)
{
    Flow f;
    for (bool withoutKey : {false, true})
    {
        Faults faults;
        // Two ways to fail: the first round answers with code 5, the second with code 0 but no
        // key. The client must report the same status for both.
        faults.keyExchangeReturnCode = withoutKey ? 0 : 5;
        faults.keyExchangeWithoutKey = withoutKey;
        f.host.nameService().setFaults(faults);
        // A new client for each round, so has() below sees no status from the round before.
        Client c(ConnectionProtocol::UDP);
        ASSERT_TRUE(c.connect(f.host.nameServerAddress().udp));
        // Called on the peer directly, because encrypt() waits for the success status and would
        // spend its whole timeout here.
        ASSERT_TRUE(c.peer.establishEncryption());
        ASSERT_TRUE(c.waitStatus(StatusCode::ENCRYPTION_FAILED)) << withoutKey;
        EXPECT_FALSE(c.has(StatusCode::ENCRYPTION_ESTABLISHED));
        ASSERT_TRUE(c.disconnect());
    }
}

TEST(MatchFaults, ServerSideDisconnectWithEachReason)
{
    Flow f;
    struct Case
    {
        unsigned char reason;
        int status;
    };
    for (auto const& k : {Case{0, StatusCode::DISCONNECT_BY_SERVER}, Case{1, StatusCode::DISCONNECT_BY_SERVER_REASON_1},
                          Case{3, StatusCode::DISCONNECT_BY_SERVER_REASON_3}})
    {
        CommonScript script;
        // The value is the reason sent when operation 220 arrives. Connecting and the key exchange
        // do not trigger it, so toNameServer still works.
        script.disconnectOn = {{220, k.reason}};
        f.host.nameServer().setCommonScript(script);
        Client c(ConnectionProtocol::UDP);
        f.toNameServer(c);
        std::size_t const before = c.responses.size();
        // Sent without call(), which would wait for a response that is not expected.
        ASSERT_TRUE(c.peer.opCustom(OperationRequest(220, regionsRequest()), true, 0, true));
        EXPECT_TRUE(c.waitStatus(k.status)) << int(k.reason);
        // Both statuses are looked up among all those recorded, so this does not check which came
        // first.
        EXPECT_TRUE(c.waitStatus(StatusCode::DISCONNECTED));
        EXPECT_EQ(c.responses.size(), before);
    }
}

TEST(MatchFaults, SilenceTimesOutAndAClosedPortFailsTheConnect)
{
    Flow f;
    {
        Client c(ConnectionProtocol::UDP);
        f.toNameServer(c);
        // Lowered so that the peer gives up well within the 8000 ms allowed below.
        c.peer.setDisconnectTimeout(600);
        Faults silent;
        silent.silent = true;
        // Set only once the client is connected and has its key; a silent server would let neither
        // happen.
        f.host.nameService().setFaults(silent);
        // An unanswered request: the transport gives up on the silent server.
        c.peer.opCustom(OperationRequest(220, regionsRequest()), true, 0, true);
        ASSERT_TRUE(c.waitStatus(StatusCode::TIMEOUT_DISCONNECT, 8000));
        // The blocks share one host, so the next one needs the service answering again.
        f.host.nameService().setFaults({});
    }
    {
        // Scripted silence of the role alone: the connection stays, the answer never comes.
        CommonScript ignore;
        ignore.ignore = {{220, true}};
        f.host.nameServer().setCommonScript(ignore);
        Client c(ConnectionProtocol::UDP);
        f.toNameServer(c);
        // The wait runs out in full when the test passes, hence the short 300 ms.
        EXPECT_FALSE(c.call(220, regionsRequest(), true, 300));
        EXPECT_FALSE(c.has(StatusCode::DISCONNECTED));
        ASSERT_TRUE(c.disconnect());
    }
    {
        Client c(ConnectionProtocol::TCP);
        std::string const closed = closedPortAddress(true);
        ASSERT_FALSE(closed.empty());
        // Client::connect would wait for CONNECTED until its timeout. The result is not checked,
        // as the failure is expected as a status.
        c.peer.connect(JString(closed.c_str()), JString(L"kestroapp"));
        ASSERT_TRUE(c.waitStatus(StatusCode::CONNECT_FAILED));
    }
}

TEST(MatchFaults, MasterWithholdsTheAnnouncementOrRefusesABadToken)
{
    Flow f;
    Client c(ConnectionProtocol::UDP);
    f.toNameServer(c);
    // One token serves both accepted connections below; it is not used up by the first.
    std::string const token = f.token(c);
    ASSERT_TRUE(c.disconnect());

    MasterServerScript withhold;
    withhold.withholdAuthAnswer = true;
    f.host.master().setScript(withhold);
    std::size_t before = c.responses.size();
    ASSERT_TRUE(c.connectWithToken(f.host.masterAddress().udp, token));
    EXPECT_FALSE(c.next(231, before, 300));
    // The token was accepted all the same: the lobby is served.
    auto lobby = c.call(229, Parameters(), false);
    ASSERT_TRUE(lobby);
    EXPECT_EQ(lobby->getReturnCode(), 0);
    ASSERT_TRUE(c.disconnect());

    // A join-lobby answer the client never asked for, right after the announcement.
    MasterServerScript unasked;
    // A fresh script replaces the whole of the last one, so the announcement is no longer
    // withheld.
    unasked.unpromptedLobbyAnswer = true;
    f.host.master().setScript(unasked);
    before = c.responses.size();
    ASSERT_TRUE(c.connectWithToken(f.host.masterAddress().udp, token));
    ASSERT_TRUE(c.next(229, before));
    // The wait ended with the 229 answer; two new responses with 231 first prove that the
    // announcement came before it.
    ASSERT_EQ(c.responses.size() - before, 2u);
    EXPECT_EQ(c.responses[before].getOperationCode(), 231);
    ASSERT_TRUE(c.disconnect());

    f.host.master().setScript({});
    before = c.responses.size();
    // The connect itself succeeds even with an unknown token; the refusal comes in the 231
    // response.
    ASSERT_TRUE(c.connectWithToken(f.host.masterAddress().udp, "ffffffffffffffffffffffffffffffff"));
    auto refused = c.next(231, before);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getReturnCode(), 32767);
    auto lobbyRefused = c.call(229, Parameters(), false);
    ASSERT_TRUE(lobbyRefused);
    // The connection stays open after the refusal but serves no lobby, whereas the withheld
    // announcement above still led to 0.
    EXPECT_EQ(lobbyRefused->getReturnCode(), -2);
    ASSERT_TRUE(c.disconnect());
}
