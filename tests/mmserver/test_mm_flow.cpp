// The name server and master server roles of our room service, driven through the transport facade
// over real loopback sockets, each request built by hand from the operation tables: the whole
// authenticate-once flow over UDP and TCP, regions with their ping responders, and the hops.
#include <gtest/gtest.h>

#include <algorithm>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/mmserver/MatchClient.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::Host;
using Kestro::RoomService::Match::HostConfig;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // Both delays default to zero, so only the test that measures pings passes its own. The order
    // of the list matters: the tests compare region names and ping addresses by position, with eu
    // at index 0 and us at index 1, the same indexes that host.ping() takes.
    HostConfig twoRegions(int euDelay = 0, int usDelay = 0)
    {
        HostConfig c;
        c.regions = {{"eu", euDelay, false}, {"us", usDelay, false}};
        c.lifetimeMs = 60000;
        return c;
    }

    // Gives the address that fits the client's transport, so one test body can run over both. Any
    // value other than TCP gets the UDP address.
    std::string pick(Kestro::RoomService::Match::Endpoint const& e, unsigned char protocol)
    {
        return protocol == ConnectionProtocol::TCP ? e.tcp : e.udp;
    }
} // namespace

TEST(MatchFlow, NameServerRegionsAuthenticationHopAndDefaultLobbyOverUdpAndTcp)
{
    struct Run
    {
        // The same value picks the client's transport, the host address to connect to and the ping
        // addresses to expect.
        unsigned char protocol;
        unsigned char serialization; // 1: protocol 18, 0: protocol 16
    };
    // Three pairings run, with TCP tried under protocol 18 alone. A failed ASSERT leaves the whole
    // test, not just the current run, so the later pairings are then skipped.
    for (auto const [protocol, serialization] :
         {Run{ConnectionProtocol::UDP, 1}, Run{ConnectionProtocol::TCP, 1}, Run{ConnectionProtocol::UDP, 0}})
    {
        SCOPED_TRACE(std::string(protocol == ConnectionProtocol::UDP ? "udp" : "tcp") +
                     (serialization ? ", protocol 18" : ", protocol 16"));
        // A new host for every run keeps the captured requests apart; the exact lists compared
        // below would otherwise hold those of the run before.
        Host host(twoRegions());
        ASSERT_TRUE(host.start());
        Client c(protocol, serialization);

        ASSERT_TRUE(c.connect(pick(host.nameServerAddress(), protocol)));
        ASSERT_TRUE(c.encrypt());
        // The last argument of call asks for encryption, which is why encrypt() has to succeed on
        // this connection first.
        auto regions = c.call(220, regionsRequest(), true);
        ASSERT_TRUE(regions);
        EXPECT_EQ(regions->getReturnCode(), 0);
        EXPECT_EQ(asStrings(regions->getParameterForCode(210)), (std::vector<std::string>{"eu", "us"}));
        bool const tcp = protocol == ConnectionProtocol::TCP;
        // Keys 210 and 230 are parallel lists: entry 0 of one names eu, entry 0 of the other is
        // the address of eu's ping responder. A client on TCP is expected to get the TCP
        // addresses.
        std::vector<std::string> const pingAddresses = {tcp ? host.ping(0).tcpAddress() : host.ping(0).udpAddress(),
                                                        tcp ? host.ping(1).tcpAddress() : host.ping(1).udpAddress()};
        EXPECT_EQ(asStrings(regions->getParameterForCode(230)), pingAddresses);

        auto auth = c.call(231, authOnceRequest("eu/*", protocol), true);
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->getReturnCode(), 0);
        auto const token = asString(auth->getParameterForCode(221));
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(asString(auth->getParameterForCode(230)), pick(host.masterAddress(), protocol));
        EXPECT_EQ(asString(auth->getParameterForCode(225)), std::string("user-1"));
        // Comparing the whole key list makes a surplus key fail the test just as a missing one
        // would.
        EXPECT_EQ(keysOf(auth->getParameters()), (std::vector<unsigned char>{221, 225, 230}));

        // The server waits for the client to leave on its own.
        std::size_t const statusesBefore = c.statuses.size();
        c.idle(150);
        EXPECT_EQ(c.statuses.size(), statusesBefore);
        ASSERT_TRUE(c.disconnect());
        // Just the disconnect may be in the list here, with no status left from the earlier
        // connect and no error beside it.
        EXPECT_EQ(c.statuses, (std::vector<int>{StatusCode::DISCONNECTED}));

        // What the name server saw: both requests encrypted, with exactly the keys sent.
        auto const seen =
            tcp ? host.nameService().tcp()->captured() : host.nameService().captured();
        // The capture is cut down to messages of type 2, the type under which the calls 220 and
        // 231 appear, so other traffic on the connection does not disturb the comparison.
        std::vector<std::pair<int, bool>> ops;
        for (auto const& r : seen)
            if (r.messageType == 2)
                ops.emplace_back(r.code, r.encrypted);
        EXPECT_EQ(ops, (std::vector<std::pair<int, bool>>{{220, true}, {231, true}}));

        // The master announces the authentication of the token connect without being asked.
        std::size_t const before = c.responses.size();
        ASSERT_TRUE(c.connectWithToken(pick(host.masterAddress(), protocol), *token));
        // The search starts at the response count taken before the connect, because the
        // announcement may already have arrived by the time connectWithToken returns. It also
        // keeps the name server's earlier 231 answer from being found instead.
        auto announced = c.next(231, before);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->getReturnCode(), 0);
        // The master confirms the token the client came with and hands out no new one.
        EXPECT_FALSE(hasKey(announced->getParameters(), 221));
        auto lobby = c.call(229, Parameters(), false);
        ASSERT_TRUE(lobby);
        EXPECT_EQ(lobby->getReturnCode(), 0);
        EXPECT_EQ(c.statuses, (std::vector<int>{StatusCode::CONNECTED}));
        auto const masterSeen = tcp ? host.masterService().tcp()->captured() : host.masterService().captured();
        std::vector<int> masterOps;
        for (auto const& r : masterSeen)
            if (r.messageType == 2)
                masterOps.push_back(r.code);
        // The list has 229 and no 231, which proves that the 231 response above was sent without a
        // request.
        EXPECT_EQ(masterOps, (std::vector<int>{229}));
        ASSERT_TRUE(c.disconnect());
        EXPECT_TRUE(host.state().shapeProblems().empty());
    }
}

TEST(MatchFlow, RegionRoutingAndPingRespondersAnswerAtTheirDelays)
{
    // The two delays are far enough apart for the averages below to tell the regions apart.
    Host host(twoRegions(60, 5));
    ASSERT_TRUE(host.start());
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());
    auto regions = c.call(220, regionsRequest(), true);
    ASSERT_TRUE(regions);
    auto const addresses = asStrings(regions->getParameterForCode(230));
    ASSERT_TRUE(addresses);
    ASSERT_EQ(addresses->size(), 2u);
    for (auto const& a : *addresses)
        c.peer.pingServer(JString(a.c_str()), 5, ConnectionProtocol::UDP);
    // Two addresses with five pings each make the ten results.
    ASSERT_TRUE(c.pump([&] { return c.pings.size() == 10; }, 10000));
    // Sums per region, eu at 0 and us at 1. Every address other than the first is counted as us,
    // which is sound because exactly two addresses were asserted.
    unsigned sum[2] = {0, 0};
    for (auto const& [address, time] : c.pings)
        sum[address == (*addresses)[0] ? 0 : 1] += time;
    // The eu average may fall 5 short of its delay of 60 to leave room for timer rounding. The us
    // average is only compared with eu's, so a slow machine that delays both does not fail the
    // test.
    EXPECT_GE(sum[0] / 5, 55u);
    EXPECT_LT(sum[1] / 5, sum[0] / 5);
    EXPECT_EQ(host.ping(0).udpPings(), 5u);
    EXPECT_EQ(host.ping(1).udpPings(), 5u);

    // "us", "us/*" and "us/xyz" all go to the us master; an unknown region is refused.
    for (std::string region : {"us", "us/*", "us/xyz", "eu"})
    {
        auto auth = c.call(231, authOnceRequest(region, 0), true);
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->getReturnCode(), 0) << region;
        auto const token = asString(auth->getParameterForCode(221));
        ASSERT_TRUE(token);
        auto account = host.state().lookup(*token);
        ASSERT_TRUE(account);
        EXPECT_EQ(account->region, region);
    }
    auto unknown = c.call(231, authOnceRequest("ap", 0), true);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->getReturnCode(), -2);
    // A refusal must not leak a token, whatever its return code says.
    EXPECT_FALSE(hasKey(unknown->getParameters(), 221));
}

TEST(MatchFlow, AuthenticateOnceIsRefusedPlainWithATokenOrWithoutItsFields)
{
    Host host(twoRegions());
    ASSERT_TRUE(host.start());
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());

    struct Case
    {
        char const* what;
        Parameters params;
        bool encrypted;
    };
    // Each case starts from a request for a known region and spoils one thing in it, so a refusal
    // can be put down to that one change.
    std::vector<Case> cases;
    cases.push_back({"plain", authOnceRequest("eu", 0), false});
    Parameters withToken = authOnceRequest("eu", 0);
    // The made-up token has 32 characters, the length of a real one, so its length is not what
    // sets it apart.
    withToken.put(221, str("0123456789abcdef0123456789abcdef"));
    cases.push_back({"carrying a token", withToken, true});
    Parameters noProtocol = authOnceRequest("eu", 0);
    noProtocol.remove(195);
    cases.push_back({"without 195", noProtocol, true});
    Parameters mistypedMode = authOnceRequest("eu", 0);
    mistypedMode.put(193, ValueObject<int>(0));
    cases.push_back({"with 193 as an integer", mistypedMode, true});
    Parameters paramsWithoutType = authOnceRequest("eu", 0);
    paramsWithoutType.put(216, str("user=a"));
    cases.push_back({"with 216 and no 217", paramsWithoutType, true});
    for (auto const& k : cases)
    {
        auto r = c.call(231, k.params, k.encrypted);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->getReturnCode(), -2) << k.what;
        EXPECT_FALSE(hasKey(r->getParameters(), 221)) << k.what;
    }
    // Checked once after all cases: none of the refused requests may have left an account behind
    // on the host.
    EXPECT_EQ(host.state().tokenCount(), 0u);
}

TEST(MatchFlow, CustomAuthenticationTakesItsIntermediateStepsBeforeTheMasterAddress)
{
    Host host(twoRegions());
    ASSERT_TRUE(host.start());
    // This is a copy, so the other settings are kept and the changes count only once setScript
    // hands them back. That has to happen before the client's first authentication.
    auto script = host.nameServerScript();
    script.customAuthSteps = 2;
    script.customAuthParameters = "username=ann&token=t0ps3cret";
    host.nameServer().setScript(script);

    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());
    // Sends 217 along with 216, since custom parameters without 217 are refused, as the test
    // before this one shows.
    auto custom = [](std::string const& params)
    {
        Parameters p = authOnceRequest("eu", 0);
        p.put(217, byte(0));
        p.put(216, str(params));
        return p;
    };
    // With two steps scripted, the first two calls are answered with 245 alone and the third one
    // decides. The return code is 0 in both situations, so a client has to tell an intermediate
    // answer by the absence of 221 and 230.
    for (int step = 1; step <= 2; ++step)
    {
        auto r = c.call(231, custom("username=ann"), true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getReturnCode(), 0);
        EXPECT_EQ(keysOf(r->getParameters()), (std::vector<unsigned char>{245})) << "step " << step;
        EXPECT_EQ(r->getParameterForCode(245).getType(), TypeCode::DICTIONARY);
    }
    // The last step with the wrong parameters fails and starts over.
    auto wrong = c.call(231, custom("username=ann&token=nope"), true);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->getReturnCode(), 32767);
    // The failure reset the count, so both intermediate steps are walked again. Without them the
    // correct parameters would meet the first step and get no address.
    for (int step = 1; step <= 2; ++step)
        ASSERT_TRUE(c.call(231, custom("username=ann"), true));
    auto last = c.call(231, custom("username=ann&token=t0ps3cret"), true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->getReturnCode(), 0);
    EXPECT_TRUE(hasKey(last->getParameters(), 245));
    EXPECT_EQ(asString(last->getParameterForCode(230)), host.masterAddress().udp);
    EXPECT_TRUE(asString(last->getParameterForCode(221)));
}

TEST(MatchFlow, NameServerAuthenticateTakesCredentialsEncryptedOrTheTokenAlone)
{
    Host host(twoRegions());
    ASSERT_TRUE(host.start());
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    Parameters credentials;
    credentials.put(224, str("kestro-app"));
    credentials.put(220, str("1.0"));
    credentials.put(210, str("us"));
    // Sent before encrypt() on purpose: the very same credentials are accepted further down once
    // they travel encrypted.
    auto plain = c.call(230, credentials, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getReturnCode(), -2);

    ASSERT_TRUE(c.encrypt());
    auto auth = c.call(230, credentials, true);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->getReturnCode(), 0);
    auto const token = asString(auth->getParameterForCode(221));
    ASSERT_TRUE(token);
    EXPECT_EQ(asString(auth->getParameterForCode(230)), host.masterAddress().udp);
    ASSERT_TRUE(c.disconnect());

    // Later, the token alone, plain: the same account, routed to its region's master.
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    Parameters tokenOnly;
    tokenOnly.put(221, str(*token));
    // No region is sent this time and encrypt() is not called on the new connection. The token
    // stands in for the credentials, and the region comes from the account stored at the first
    // call.
    auto again = c.call(230, tokenOnly, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getReturnCode(), 0);
    // The answer repeats the same token instead of replacing it, so the client can go on using the
    // one it has.
    EXPECT_EQ(asString(again->getParameterForCode(221)), token);
    EXPECT_EQ(asString(again->getParameterForCode(230)), host.masterAddress().udp);
    EXPECT_EQ(host.state().lookup(*token)->region, "us");
    EXPECT_TRUE(host.state().shapeProblems().empty());
}
