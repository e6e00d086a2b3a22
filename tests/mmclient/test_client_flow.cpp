// The matchmaking client against our room service's name server and master server over real
// loopback sockets: the whole flow over UDP and TCP with the exact listener reports, region choice by
// the application and by ping, every refusal reaching the listener, and connecting again afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "matchmaking/AuthenticationType.h"
#include "matchmaking/Client.h"
#include "roomservice/Faults.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"
#include "transport/ConnectionProtocol.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Kestro::RoomService::Match::HostConfig;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::ClientConstructOptions;
using Quarnel::Brannic::ConnectOptions;
namespace ClientState = Quarnel::Brannic::ClientState;
namespace DisconnectCause = Quarnel::Brannic::DisconnectCause;
namespace RegionSelectionMode = Quarnel::Brannic::RegionSelectionMode;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // The delays are in milliseconds. eu comes first, which makes it index 0 for host.ping() and
    // the region that DEFAULT mode takes.
    HostConfig regions(int euDelay, int usDelay)
    {
        HostConfig c;
        c.regions = {{"eu", euDelay, false}, {"us", usDelay, false}};
        return c;
    }

    // UDP and TCP have separate addresses, so protocol must be the one the client was constructed
    // with.
    std::string address(Host& host, unsigned char protocol)
    {
        auto const e = host.nameServerAddress();
        return protocol == ConnectionProtocol::TCP ? e.tcp : e.udp;
    }

    // user goes in as the name. No user ID is given, which is why tests expect the server to
    // assign one. Tests with credentials replace the empty authentication values before connect().
    ConnectOptions options(Host& host, unsigned char protocol, char const* user = "ann")
    {
        return ConnectOptions(Quarnel::Brannic::AuthenticationValues(), JString(user),
                              JString(address(host, protocol).c_str()));
    }

    // A running host with a recording client for it. The host starts in the constructor, so a test
    // scripts its faults afterwards and before connect().
    struct Rig
    {
        // With the default config both regions answer without delay, so BEST mode may pick either;
        // a test that expects a certain region in that mode has to pass different delays.
        Rig(unsigned char protocol, unsigned char mode, HostConfig config = regions(0, 0))
            : host(config), client(listener, L"app-id-1", L"1.0", ClientConstructOptions(protocol, false, mode))
        {
            // ASSERT_TRUE can't be used in a constructor, so a failed start is recorded here and
            // the test body still runs.
            EXPECT_TRUE(host.start());
            // Kept below the 8000 ms that until() waits, so that a timeout can still be reported
            // within one wait.
            client.setDisconnectTimeout(3000);
        }
        // protocol picks only the server address; the client keeps the transport it was
        // constructed with, so both must agree.
        bool connect(unsigned char protocol) { return client.connect(options(host, protocol)); }
        // Needs the complete entry. One that is already in calls ends the wait after a single
        // round of service.
        bool until(std::string const& call, int timeoutMs = 8000)
        {
            return pump(client, [&] { return listener.has(call); }, timeoutMs);
        }
        // For reports whose tail is open. Waiting for "connectReturn" also ends on an error code,
        // so an unexpected refusal shows up in the next comparison and not as a timeout.
        bool untilPrefix(std::string const& call, int timeoutMs = 8000)
        {
            return pump(client, [&] { return listener.hasPrefix(call); }, timeoutMs);
        }
        // Clearing first makes the wait see the new disconnectReturn and not an old one. Check
        // earlier reports before calling this, since they are dropped.
        void disconnect()
        {
            listener.calls.clear();
            client.disconnect();
            EXPECT_TRUE(until("disconnectReturn"));
            EXPECT_EQ(client.getState(), ClientState::DISCONNECTED);
        }

        // The order of these members matters: destruction runs in reverse, so the client goes
        // first, while the listener it reports to and the host it may be connected to still exist.
        Host host;
        Recorder listener;
        Client client;
    };

    char const* name(unsigned char protocol)
    {
        return protocol == ConnectionProtocol::TCP ? "tcp" : "udp";
    }
} // namespace

// Best ping with responders at different delays: us answers at once, eu after 40 ms. The choice is
// remembered, so the second connect goes straight to us without pinging.
TEST(MatchClientFlow, BestRegionByPingThenConnectedOnMasterOverUdpAndTcp)
{
    for (unsigned char protocol : {ConnectionProtocol::UDP, ConnectionProtocol::TCP})
    {
        SCOPED_TRACE(name(protocol));
        // eu is listed first but answers late, so a client that simply took the first region would
        // fail the checks for us.
        Rig s(protocol, RegionSelectionMode::BEST, regions(40, 0));
        ASSERT_TRUE(s.connect(protocol));
        // connect() only starts the flow; nothing has been serviced yet, so the first state is
        // still visible.
        EXPECT_EQ(s.client.getState(), ClientState::CONNECTING_TO_NAMESERVER);
        ASSERT_TRUE(s.untilPrefix("connectReturn"));
        // Comparing the whole list also shows that this mode doesn't ask the application:
        // onAvailableRegions would be an extra entry.
        EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onSecretReceival", "connectReturn(0,,us,)"}));
        EXPECT_EQ(s.client.getState(), ClientState::JOINED_LOBBY);
        EXPECT_TRUE(s.client.getIsInLobby());
        EXPECT_EQ(utf8(s.client.getRegionWithBestPing()), "us/*");
        EXPECT_EQ(s.listener.token.size(), 32u);
        EXPECT_FALSE(s.client.getUserID().length() == 0) << "the server assigns one";
        EXPECT_EQ(join(s.client.getAvailableRegions()), "eu us");

        // The ping table reached the log: one average line per region, eu slower than us.
        std::vector<std::string> averages;
        for (auto const& l : s.listener.lines)
            if (l.text.find("average ping to region") != std::string::npos)
                averages.push_back(l.text);
        // Guards the two index accesses below. The averages follow the order of the region list,
        // not the speed, so the slower eu comes first.
        ASSERT_EQ(averages.size(), 2u);
        EXPECT_NE(averages[0].find("region eu"), std::string::npos);
        EXPECT_NE(averages[1].find("region us"), std::string::npos);

        s.disconnect();
        EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"disconnectReturn"}));

        // Again: the remembered region, no second ping round.
        s.listener.calls.clear();
        // The averages of the first round would otherwise be found by the check below.
        s.listener.lines.clear();
        ASSERT_TRUE(s.connect(protocol));
        ASSERT_TRUE(s.untilPrefix("connectReturn"));
        // The secret arrives again: the remembered region saves the pings, not the authentication.
        EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onSecretReceival", "connectReturn(0,,us,)"}));
        EXPECT_TRUE(std::none_of(s.listener.lines.begin(), s.listener.lines.end(),
                                 [](auto const& l) { return l.text.find("average ping") != std::string::npos; }));
        s.disconnect();
    }
}

// In SELECT mode the flow halts at REGIONS_RECEIVED until the application calls selectRegion(),
// and it takes that call once.
TEST(MatchClientFlow, RegionChosenByTheApplication)
{
    for (unsigned char protocol : {ConnectionProtocol::UDP, ConnectionProtocol::TCP})
    {
        SCOPED_TRACE(name(protocol));
        Rig s(protocol, RegionSelectionMode::SELECT);
        EXPECT_FALSE(s.client.selectRegion(L"eu")) << "no region list yet";
        ASSERT_TRUE(s.connect(protocol));
        ASSERT_TRUE(s.untilPrefix("onAvailableRegions"));
        EXPECT_EQ(s.client.getState(), ClientState::REGIONS_RECEIVED);
        bool const tcp = protocol == ConnectionProtocol::TCP;
        // The expected addresses are read from the running host, for the client's own transport
        // and in the order eu, us.
        std::string const servers = tcp ? s.host.ping(0).tcpAddress() + " " + s.host.ping(1).tcpAddress()
                                        : s.host.ping(0).udpAddress() + " " + s.host.ping(1).udpAddress();
        // No onSecretReceival yet: the region list comes first, and the authentication follows
        // once a region is chosen.
        EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onAvailableRegions(eu us|" + servers + ")"}));
        ASSERT_TRUE(s.client.selectRegion(L"eu"));
        EXPECT_FALSE(s.client.selectRegion(L"us")) << "once per connect";
        ASSERT_TRUE(s.untilPrefix("connectReturn"));
        EXPECT_EQ(s.listener.calls.back(), "connectReturn(0,,eu,)");
        s.disconnect();
    }
}

TEST(MatchClientFlow, DefaultModeTakesTheFirstRegionAndReportsTheCluster)
{
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    // This is a copy; changes reach the server only through setScript(), which has to come before
    // connect().
    auto script = s.host.nameServerScript();
    script.cluster = "blue";
    script.nickname = "Nick";
    s.host.nameServer().setScript(script);
    ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
    ASSERT_TRUE(s.untilPrefix("connectReturn"));
    EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onSecretReceival", "connectReturn(0,,eu,blue)"}));
    // The server's nickname replaces the name "ann" that was given to connect().
    EXPECT_EQ(utf8(s.client.getLocalPlayer().getName()), "Nick");
    // The server assigned a user ID: the local player was made again with it.
    ASSERT_NE(s.client.getUserID().length(), 0u);
    EXPECT_EQ(utf8(s.client.getLocalPlayer().getUserID()), utf8(s.client.getUserID()));
    // Still -1 in the lobby, since no room has been joined.
    EXPECT_EQ(s.client.getLocalPlayer().getNumber(), -1);
    // The forwarding accessors read the peer of the current connection.
    EXPECT_GT(s.client.getBytesIn(), 0);
    EXPECT_GT(s.client.getBytesOut(), 0);
    // Asked of the class and not of this client, so other peers may count too; hence at least 1
    // and not exactly 1.
    EXPECT_GE(Client::getPeerCount(), 1);
    EXPECT_EQ(s.client.getSerializationProtocol(), 1);
    s.disconnect();
}

// Every refusal ends in a report and a disconnected client that can connect again.
TEST(MatchClientFlow, RefusalsReachTheListenerAndTheClientConnectsAgain)
{
    // fault prepares the host before the client connects. expected holds prefixes of the reports
    // in order, so "connectReturn(-2," fits whatever text follows. cause is what the client must
    // give once it is disconnected.
    struct Case
    {
        char const* what;
        std::function<void(Host&)> fault;
        std::vector<std::string> expected;
        int cause;
    };
    // Failures differ in where they show. Trouble with the region list gives disconnectReturn
    // alone, so only the cause tells what happened. A refused lobby join or key exchange is the
    // opposite: the code is in connectReturn and the cause stays NONE. Refused logins show in
    // both.
    std::vector<Case> const cases = {
        {"refused authentication",
         [](Host& h)
         {
             auto s = h.nameServerScript();
             s.authReturnCode = 32767;
             h.nameServer().setScript(s);
         },
         {"connectReturn(32767,authentication refused,,)", "disconnectReturn"},
         DisconnectCause::INVALID_AUTHENTICATION},
        {"region list refused",
         [](Host& h)
         {
             auto s = h.nameServerScript();
             s.regionsReturnCode = -2;
             h.nameServer().setScript(s);
         },
         {"disconnectReturn"},
         DisconnectCause::REGION_LIST_REQUEST_FAILED},
        {"empty region list",
         [](Host& h)
         {
             auto s = h.nameServerScript();
             s.emptyRegionList = true;
             h.nameServer().setScript(s);
         },
         {"disconnectReturn"},
         DisconnectCause::EMPTY_REGION_LIST},
        {"unequal region lists",
         [](Host& h)
         {
             // Lists that can't be paired end with the same cause as an empty list, and so do the
             // regions without addresses below.
             auto s = h.nameServerScript();
             s.unequalRegionLists = true;
             h.nameServer().setScript(s);
         },
         {"disconnectReturn"},
         DisconnectCause::EMPTY_REGION_LIST},
        {"regions without ping addresses",
         [](Host& h)
         {
             auto s = h.nameServerScript();
             s.regionsWithoutAddresses = true;
             h.nameServer().setScript(s);
         },
         {"disconnectReturn"},
         DisconnectCause::EMPTY_REGION_LIST},
        {"master refuses the token",
         [](Host& h)
         {
             // The name server works normally here, so the secret is reported before the master's
             // refusal.
             auto s = h.master().script();
             s.authReturnCode = 32757;
             h.master().setScript(s);
         },
         {"onSecretReceival", "connectReturn(32757,authentication refused,,)", "disconnectReturn"},
         DisconnectCause::MAX_CCU_REACHED},
        {"master never answers the authentication",
         [](Host& h)
         {
             // With no answer at all, code 1040 and its text come from the client's own time
             // limit, so this case lasts as long as that limit.
             auto s = h.master().script();
             s.withholdAuthAnswer = true;
             h.master().setScript(s);
         },
         {"onSecretReceival", "connectReturn(1040,the server did not answer the authentication in time,,)",
          "disconnectReturn"},
         DisconnectCause::TIMEOUT_DISCONNECT},
        {"lobby join refused",
         [](Host& h)
         {
             // The login itself succeeded. The refusal still arrives as connectReturn because the
             // connect is complete only in the lobby.
             auto s = h.master().script();
             s.joinLobbyReturnCode = -2;
             h.master().setScript(s);
         },
         {"onSecretReceival", "connectReturn(-2,", "disconnectReturn"},
         DisconnectCause::NONE},
        {"operation limit on the name server",
         [](Host& h)
         {
             // 220 is the region list request. Refused with 32743 it gets a cause of its own,
             // unlike the -2 above.
             auto s = h.nameServer().commonScript();
             s.refuse[220] = 32743;
             h.nameServer().setCommonScript(s);
         },
         {"disconnectReturn"},
         DisconnectCause::OPERATION_LIMIT_REACHED},
        {"refused key exchange",
         [](Host& h)
         {
             // The key exchange comes before the authentication, so no secret is reported. The
             // server's code 5 isn't passed on; the listener gets 1049.
             Kestro::RoomService::Faults f;
             f.keyExchangeReturnCode = 5;
             h.nameService().setFaults(f);
         },
         {"connectReturn(1049,Encryption failed to establish,,)", "disconnectReturn"},
         DisconnectCause::NONE},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
        c.fault(s.host);
        ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
        // Waits for the last report, since some cases have no connectReturn at all.
        ASSERT_TRUE(s.until("disconnectReturn"));
        // Stops before the loop could index past the end, and catches surplus reports that a
        // comparison of prefixes would miss.
        ASSERT_EQ(s.listener.calls.size(), c.expected.size()) << ::testing::PrintToString(s.listener.calls);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(s.listener.calls[i].rfind(c.expected[i], 0), 0u) << s.listener.calls[i];
        EXPECT_EQ(s.client.getDisconnectedCause(), c.cause);
        EXPECT_EQ(s.client.getState(), ClientState::DISCONNECTED);

        // With the fault gone the same client gets through.
        Rig fresh(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
        // Without this the wait below would end on the refusal's connectReturn. Only the host of
        // fresh is used, with the client that was refused.
        s.listener.calls.clear();
        ASSERT_TRUE(s.client.connect(options(fresh.host, ConnectionProtocol::UDP)));
        ASSERT_TRUE(s.untilPrefix("connectReturn"));
        EXPECT_EQ(s.listener.calls.back(), "connectReturn(0,,eu,)");
        // Has to happen while fresh exists: it is destroyed before s, and the client is connected
        // to its host.
        s.disconnect();
    }
}

TEST(MatchClientFlow, ClosedPortAndServerDisconnectReportConnectionErrors)
{
    Rig s(ConnectionProtocol::TCP, RegionSelectionMode::DEFAULT);
    std::string const closed = Kestro::RoomService::Match::closedPortAddress(true);
    // Goes past Rig::connect(), which would use the address of the running host. True means only
    // that the attempt has started; the closed port is reported later.
    ASSERT_TRUE(s.client.connect(ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"ann", closed.c_str())));
    ASSERT_TRUE(s.until("disconnectReturn"));
    // A failure of the transport is told by connectionErrorReturn, with no connectReturn.
    EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"connectionErrorReturn(1023)", "disconnectReturn"}));
    EXPECT_EQ(s.client.getDisconnectedCause(), DisconnectCause::EXCEPTION_ON_CONNECT);

    // The name server drops the client instead of answering the region list.
    Rig d(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    auto script = d.host.nameServer().commonScript();
    // The 1 is the reason for dropping the client at request 220, and it comes back as the cause
    // below.
    script.disconnectOn[220] = 1;
    d.host.nameServer().setCommonScript(script);
    ASSERT_TRUE(d.connect(ConnectionProtocol::UDP));
    ASSERT_TRUE(d.until("disconnectReturn"));
    EXPECT_EQ(d.listener.calls, (std::vector<std::string>{"connectionErrorReturn(1043)", "disconnectReturn"}));
    EXPECT_EQ(d.client.getDisconnectedCause(), DisconnectCause::DISCONNECT_BY_SERVER_REASON_1);
}

// A join-lobby answer nobody asked for arrives before the flow's own: it must not count as the
// connect's lobby join (nor be reported twice).
TEST(MatchClientFlow, UnpromptedLobbyAnswerDoesNotFinishTheConnectTwice)
{
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    auto script = s.host.master().script();
    script.unpromptedLobbyAnswer = true;
    s.host.master().setScript(script);
    ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
    ASSERT_TRUE(s.untilPrefix("connectReturn"));
    // The condition is never true, so this services the client for the full 300 ms and gives a
    // second report time to arrive. The false it returns means nothing here.
    pump(s.client, [] { return false; }, 300);
    // Counts by prefix, so a second connectReturn with another code would be noticed too.
    EXPECT_EQ(std::count_if(s.listener.calls.begin(), s.listener.calls.end(),
                            [](auto const& c) { return c.rfind("connectReturn", 0) == 0; }),
              1);
    EXPECT_FALSE(s.listener.has("joinLobbyReturn"));
    EXPECT_EQ(s.client.getState(), ClientState::JOINED_LOBBY);
    s.disconnect();
}

TEST(MatchClientFlow, MisuseIsRefusedWithoutTouchingTheFlow)
{
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    s.client.disconnect(); // not connected: only a log line
    // The state from before the first connect is kept; DISCONNECTED is what a finished connection
    // leaves.
    EXPECT_EQ(s.client.getState(), ClientState::UNINITIALIZED);
    ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
    // The client isn't serviced between here and the wait below, so these calls all hit a connect
    // that is under way.
    EXPECT_FALSE(s.connect(ConnectionProtocol::UDP));
    EXPECT_FALSE(s.client.setConnectionProtocol(ConnectionProtocol::TCP));
    EXPECT_FALSE(s.client.setRegionSelectionMode(RegionSelectionMode::BEST));
    EXPECT_FALSE(s.client.selectRegion(L"eu")) << "not in select mode";
    EXPECT_FALSE(s.client.reconnectAndRejoin()) << "no game server known";
    ASSERT_TRUE(s.untilPrefix("connectReturn"));
    // The refused changes left no trace: DEFAULT mode still takes eu over UDP.
    EXPECT_EQ(s.listener.calls.back(), "connectReturn(0,,eu,)");
    s.disconnect();
    s.client.disconnect();
    EXPECT_TRUE(s.client.getIsDisconnected());
}

// Tokens, keys and user IDs never reach the client's log lines, at the most verbose level.
TEST(MatchClientFlow, NoSecretInAnyLogLine)
{
    // BEST mode adds the lines about pings, and userDataKey below adds a payload key to the
    // secrets to look for.
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::BEST);
    auto script = s.host.nameServerScript();
    script.userDataKey = true;
    s.host.nameServer().setScript(script);
    // Raised before connect() so that the lines of the whole flow are covered.
    ASSERT_TRUE(s.client.setDebugOutputLevel(4));
    ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
    ASSERT_TRUE(s.untilPrefix("connectReturn"));
    EXPECT_EQ(s.listener.calls.back().rfind("connectReturn(0,,", 0), 0u) << "either region: equal pings";
    auto secrets = s.host.state().secrets();
    // An empty ID would be found at position 0 of any line and fail the test, so a missing ID
    // can't go unnoticed.
    secrets.push_back(utf8(s.client.getUserID()));
    // Without lines the loop below would pass having checked nothing.
    ASSERT_FALSE(s.listener.lines.empty());
    for (auto const& l : s.listener.lines)
        for (auto const& secret : secrets)
            EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    s.disconnect();
}

// The name server's payload key must be exactly 32 bytes of a mode this build can install; anything
// else ends the flow as a failed encryption instead of a read past the key.
TEST(MatchClientFlow, PayloadKeyOfTheWrongLengthOrModeFailsTheConnect)
{
    struct Case
    {
        unsigned bytes;
        std::uint8_t mode;
    };
    // The first four keep mode 0 and miss the length of 32: half of it, one byte less, one more,
    // and none. The last two have the right length with modes 7 and 13.
    for (auto const [bytes, mode] : {Case{16, 0}, Case{31, 0}, Case{33, 0}, Case{0, 0}, Case{32, 7}, Case{32, 13}})
    {
        // to_string promotes the byte to int, so the trace reads 13 and not a control character.
        SCOPED_TRACE(std::to_string(bytes) + " bytes, mode " + std::to_string(mode));
        Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
        auto script = s.host.nameServerScript();
        script.userDataKey = true;
        script.userDataKeyBytes = bytes;
        script.userDataKeyMode = mode;
        s.host.nameServer().setScript(script);
        ASSERT_TRUE(s.connect(ConnectionProtocol::UDP));
        ASSERT_TRUE(s.until("disconnectReturn"));
        // The secret is reported before the key is turned down. The code 1049 is the same as for a
        // refused key exchange.
        EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onSecretReceival",
                                                              "connectReturn(1049,Encryption failed to establish,,)",
                                                              "disconnectReturn"}));
    }
}

// Asking for datagram encryption in a build without it connects without it, over the plain flow.
TEST(MatchClientFlow, DatagramEncryptionAskedForButUnavailableStillConnects)
{
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    ConnectOptions o = options(s.host, ConnectionProtocol::UDP);
    o.setTryUseDatagramEncryption(true);
    ASSERT_TRUE(s.client.connect(o));
    ASSERT_TRUE(s.untilPrefix("connectReturn"));
    EXPECT_EQ(s.listener.calls.back(), "connectReturn(0,,eu,)");
    // Only the datagram encryption is given up; the transport stays the one that was asked for.
    EXPECT_EQ(s.client.getPeer().getConnectionProtocol(), ConnectionProtocol::UDP);
    s.disconnect();
}

// Custom authentication: a final answer with provider data and a master address is reported and the
// flow goes on; an intermediate step (data without an address) waits in state 9 for the application.
TEST(MatchClientFlow, CustomAuthenticationFinalAnswerAndIntermediateStep)
{
    // 0 steps brings the final answer at once, 1 step puts an intermediate answer before it.
    for (unsigned steps : {0u, 1u})
    {
        SCOPED_TRACE(steps);
        Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
        auto script = s.host.nameServerScript();
        script.customAuthSteps = steps;
        s.host.nameServer().setScript(script);
        Quarnel::Brannic::AuthenticationValues custom;
        // The ticket value is what the log lines are searched for at the end.
        custom.setType(0).setParameters(L"user=ann&ticket=t0p");
        ConnectOptions o = options(s.host, ConnectionProtocol::UDP);
        o.setAuthenticationValues(custom);
        ASSERT_TRUE(s.client.connect(o));
        if (steps == 0)
        {
            ASSERT_TRUE(s.untilPrefix("connectReturn"));
            EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onSecretReceival", "onCustomAuthenticationResponse",
                                                                  "connectReturn(0,,eu,)"}));
        }
        else
        {
            ASSERT_TRUE(s.until("onCustomAuthenticationIntermediateStep"));
            // Another 200 ms of service, so that a flow that went on without the application would
            // show in calls or in the state.
            pump(s.client, [] { return false; }, 200);
            EXPECT_EQ(s.listener.calls, (std::vector<std::string>{"onCustomAuthenticationIntermediateStep"}));
            EXPECT_EQ(s.client.getState(), ClientState::WAITING_FOR_CUSTOM_AUTH_NEXT_STEP);
        }
        for (auto const& l : s.listener.lines)
            EXPECT_EQ(l.text.find("t0p"), std::string::npos) << l.text;
        // Must work from both places: connected in the lobby, and waiting for the next step.
        s.disconnect();
    }
}

// Custom authentication in steps to the end: each intermediate answer waits in state 9 with the
// server's data, the application's next step (its own parameters) goes on, and the last step with the
// parameters the server wants completes the connect; wrong ones end it with the refusal's cause.
TEST(MatchClientFlow, CustomAuthenticationStepsToTheEnd)
{
    // The base class writes the same line for each step. With the number in it, a wait for step(2)
    // can't end on step(1).
    struct StepRecorder : Recorder
    {
        void onCustomAuthenticationIntermediateStep(
            Quarnel::Common::Dictionary<JString, Quarnel::Common::Object> const& data) override
        {
            // A missing entry comes as a null pointer and is written as step(?), so the wait for a
            // numbered step fails at its deadline.
            Quarnel::Common::Object const* step = data.getValue(JString(L"step"));
            add("step(" + (step ? utf8(step->toString()) : std::string("?")) + ")");
        }
    };
    for (bool rightCode : {true, false})
    {
        SCOPED_TRACE(rightCode);
        // Built by hand because Rig holds a plain Recorder. The order is the same as there: host,
        // listener, client.
        Host host(regions(0, 0));
        ASSERT_TRUE(host.start());
        auto script = host.nameServerScript();
        script.customAuthSteps = 2;
        // Only the last step has to send exactly this; the two sends before it differ and still
        // get their intermediate answers.
        script.customAuthParameters = "user=ann&code=2";
        host.nameServer().setScript(script);
        StepRecorder listener;
        // Without construct options the client's defaults apply, and they must lead to UDP and
        // region eu for the checks below.
        Client client(listener, L"app-id-1", L"1.0");
        Quarnel::Brannic::AuthenticationValues values;
        values.setType(0).setParameters(L"user=ann");
        // Not before an intermediate step.
        EXPECT_FALSE(client.opCustomAuthenticationSendNextStepData(values));
        ConnectOptions o = options(host, ConnectionProtocol::UDP);
        o.setAuthenticationValues(values);
        ASSERT_TRUE(client.connect(o));
        ASSERT_TRUE(pump(client, [&] { return listener.has("step(1)"); }));
        EXPECT_EQ(client.getState(), ClientState::WAITING_FOR_CUSTOM_AUTH_NEXT_STEP);
        values.setParameters(L"user=ann&code=1");
        ASSERT_TRUE(client.opCustomAuthenticationSendNextStepData(values));
        // The state changes inside the call, before any service, which is why a second send is
        // refused until the next intermediate answer.
        EXPECT_EQ(client.getState(), ClientState::AUTHENTICATING);
        EXPECT_FALSE(client.opCustomAuthenticationSendNextStepData(values)); // only once per step
        ASSERT_TRUE(pump(client, [&] { return listener.has("step(2)"); }));
        EXPECT_EQ(client.getState(), ClientState::WAITING_FOR_CUSTOM_AUTH_NEXT_STEP);
        values.setParameters(rightCode ? L"user=ann&code=2" : L"user=ann&code=9");
        ASSERT_TRUE(client.opCustomAuthenticationSendNextStepData(values));
        // Ends on success and on refusal, since both start with connectReturn.
        ASSERT_TRUE(pump(client, [&] { return listener.hasPrefix("connectReturn"); }));
        if (rightCode)
        {
            EXPECT_EQ(listener.calls, (std::vector<std::string>{"step(1)", "step(2)", "onSecretReceival",
                                                                "onCustomAuthenticationResponse", "connectReturn(0,,eu,)"}));
            EXPECT_EQ(client.getState(), ClientState::JOINED_LOBBY);
            // After a refusal the client disconnects by itself, so only the successful round asks
            // for it; the wait below serves both.
            client.disconnect();
        }
        ASSERT_TRUE(pump(client, [&] { return listener.has("disconnectReturn"); }));
        if (!rightCode)
        {
            EXPECT_EQ(listener.calls, (std::vector<std::string>{"step(1)", "step(2)",
                                                                "connectReturn(32767,custom authentication failed,,)",
                                                                "disconnectReturn"}));
            EXPECT_EQ(client.getDisconnectedCause(), DisconnectCause::INVALID_AUTHENTICATION);
        }
        // Both later sends contain "code=", so this covers the right and the wrong value.
        for (auto const& l : listener.lines)
            EXPECT_EQ(l.text.find("code="), std::string::npos) << l.text;
    }
}

// The user ID from an earlier login goes along only into a login with the same credentials: the
// server keeps it then, and gives another one to a login with other credentials.
TEST(MatchClientFlow, UserIdCarriesOverOnlyWithTheSameCredentials)
{
    Rig s(ConnectionProtocol::UDP, RegionSelectionMode::DEFAULT);
    // One full login and logout on the same client, returning the ID read while connected. It uses
    // EXPECT because ASSERT needs a function that returns void.
    auto connectWith = [&](Quarnel::Brannic::AuthenticationValues const& values)
    {
        s.listener.calls.clear();
        ConnectOptions o = options(s.host, ConnectionProtocol::UDP);
        o.setAuthenticationValues(values);
        EXPECT_TRUE(s.client.connect(o));
        EXPECT_TRUE(s.untilPrefix("connectReturn(0"));
        std::string const id = utf8(s.client.getUserID());
        s.disconnect();
        return id;
    };
    Quarnel::Brannic::AuthenticationValues provider;
    provider.setType(Quarnel::Brannic::AuthenticationType::PROVIDER_1).setParameters(L"ticket=abc");
    std::string const first = connectWith(provider);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(connectWith(provider), first);
    // A copy that keeps the type, so the ticket alone makes the credentials different.
    Quarnel::Brannic::AuthenticationValues other(provider);
    other.setParameters(L"ticket=xyz");
    std::string const third = connectWith(other);
    // Needed beside the next check, since an empty ID would differ from first as well.
    EXPECT_FALSE(third.empty());
    EXPECT_NE(third, first);
    // An ID the application names itself always wins.
    Quarnel::Brannic::AuthenticationValues named(other);
    // The credentials equal those of the login before, so third would be carried over if the
    // application hadn't named an ID.
    named.setUserID(L"mine");
    EXPECT_EQ(connectWith(named), "mine");
}
