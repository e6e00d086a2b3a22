// Token and key material shared between the roles: a client that comes to the master directly with
// credentials, token refresh by response and by event, the name server's user-data key used by the
// master, and no secret ever in a log line. Also the roles as a process of their own.
#include <gtest/gtest.h>

#include <sstream>

#include "roomservice/Matchmaking/Host.h"
#include "tests/mmserver/MatchClient.h"
#include "tests/testkit/RoomServiceProcess.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::CommonScript;
using Kestro::RoomService::Match::Host;
using Kestro::RoomService::Match::HostConfig;
using Kestro::RoomService::Match::MasterServerScript;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // Application, version and region as a first-time client sends them, without a token.
    Parameters credentials()
    {
        Parameters p;
        p.put(224, str("kestro-app"));
        p.put(220, str("1.0"));
        p.put(210, str("eu"));
        return p;
    }

    // Holds nothing but 221, since a token sent together with credentials breaks the shape rules.
    Parameters tokenOnly(std::string const& token)
    {
        Parameters p;
        p.put(221, str(token));
        return p;
    }
} // namespace

// Walks one client through the direct route to the master: refused while unauthenticated, refused
// with plain credentials, accepted with encrypted ones, and then let in on later connections by
// the token it was given.
TEST(MatchTokens, DirectMasterConnectTakesCredentialsEncryptedThenTheTokenAlone)
{
    Host host;
    ASSERT_TRUE(host.start());
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.masterAddress().udp));
    // Nothing is announced without a token in the connect, and nothing is served before authentication.
    auto early = c.call(229, Parameters(), false);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->getReturnCode(), -2);
    // Plain credentials must neither authenticate nor earn a token. The refusal leaves the
    // connection open, so the same request can be repeated on it once encryption is set up.
    auto plain = c.call(230, credentials(), false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getReturnCode(), -2);
    EXPECT_FALSE(hasKey(plain->getParameters(), 221));

    ASSERT_TRUE(c.encrypt());
    auto auth = c.call(230, credentials(), true);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->getReturnCode(), 0);
    auto const token = asString(auth->getParameterForCode(221));
    ASSERT_TRUE(token);
    // Still the first user: the refused plain attempt used up no number.
    EXPECT_EQ(asString(auth->getParameterForCode(225)), std::string("user-1"));
    // The name server answers with the master's address under 230; a client that is already at the
    // master gets none.
    EXPECT_FALSE(hasKey(auth->getParameters(), 230));
    // What the host recorded on arrival, newest last. It confirms the encryption from the
    // receiving side, which the client's own view could not prove.
    auto const seen = host.masterService().captured();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().encrypted);
    ASSERT_TRUE(c.disconnect());

    // A later connection presents the token alone, plain as the client sends it, or encrypted.
    for (bool encrypted : {false, true})
    {
        ASSERT_TRUE(c.connect(host.masterAddress().udp));
        if (encrypted)
        {
            ASSERT_TRUE(c.encrypt());
        }
        Parameters p = tokenOnly(*token);
        // 211 is allowed to accompany a token, so this still counts as a token alone.
        p.put(211, ValueObject<bool>(true));
        auto again = c.call(230, p, encrypted);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->getReturnCode(), 0);
        // Without the refresh script, a client that presents a token is not handed another one.
        EXPECT_FALSE(hasKey(again->getParameters(), 221));
        // The operation that was refused with -2 before authentication now succeeds, which shows
        // that the token really authenticated this connection.
        auto lobby = c.call(229, Parameters(), false);
        ASSERT_TRUE(lobby);
        EXPECT_EQ(lobby->getReturnCode(), 0);
        ASSERT_TRUE(c.disconnect());
    }
    ASSERT_TRUE(c.connect(host.masterAddress().udp));
    // A token that this host never issued gets its own code, 32767, distinct from the -2 for a
    // request made too early.
    auto unknown = c.call(230, tokenOnly("00000000000000000000000000000000"), false);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->getReturnCode(), 32767);
}

// Collects three tokens in turn, from the name server, from a master response and from a master
// event, and then checks that both renewed ones open a new connection.
TEST(MatchTokens, TokenRefreshInEveryResponseAndByEventAcceptedOnTheNextHop)
{
    Host host;
    ASSERT_TRUE(host.start());
    // Both scripts are set on the master alone, so the token from the name server is the plain
    // starting point for the comparisons.
    CommonScript refresh;
    refresh.refreshTokenInResponses = true;
    host.master().setCommonScript(refresh);
    MasterServerScript event;
    event.secretUpdateAfterJoinLobby = true;
    host.master().setScript(event);

    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());
    auto auth = c.call(231, authOnceRequest("eu", 0), true);
    ASSERT_TRUE(auth);
    std::string const first = asString(auth->getParameterForCode(221)).value_or("");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(c.disconnect());

    ASSERT_TRUE(c.connectWithToken(host.masterAddress().udp, first));
    auto lobby = c.call(229, Parameters(), false);
    ASSERT_TRUE(lobby);
    // Joining the lobby asks for no token; this one was added to the response by the refresh
    // script.
    auto const second = asString(lobby->getParameterForCode(221));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    auto renewal = c.waitEvent(223);
    ASSERT_TRUE(renewal);
    auto const third = asString(renewal->getParameterForCode(221));
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *second);
    ASSERT_TRUE(c.disconnect());

    // The newest token goes first and the older one second: a renewal must not invalidate its
    // predecessor, because a client may reconnect before it has seen the event.
    for (std::string const& t : {*third, *second})
    {
        // Responses pile up over the client's whole life and already include the name server's
        // answer to 231. Starting at the current count makes sure that the master's own
        // announcement is the one found, which comes without any request.
        std::size_t const before = c.responses.size();
        ASSERT_TRUE(c.connectWithToken(host.masterAddress().udp, t));
        auto announced = c.next(231, before);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->getReturnCode(), 0);
        ASSERT_TRUE(c.disconnect());
    }
}

// The name server hands out a key with its answer, and the client uses it to talk encrypted to the
// master from the first request on. The test checks the form of the key and then that the master
// really received an encrypted request.
TEST(MatchTokens, UserDataKeyOfTheNameServerEncryptsTheMasterConnection)
{
    Host host;
    ASSERT_TRUE(host.start());
    // Starts from the script that the host already runs with, so the key switch is the one thing
    // that changes.
    auto script = host.nameServerScript();
    script.userDataKey = true;
    host.nameServer().setScript(script);

    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());
    auto auth = c.call(231, authOnceRequest("eu", 0), true);
    ASSERT_TRUE(auth);
    // A dictionary with byte keys: entry 0 is the byte 0 and entry 1 is the 32-byte secret. The
    // type is asserted first, because the conversion below relies on it.
    Object const data = auth->getParameterForCode(192);
    ASSERT_EQ(data.getType(), TypeCode::DICTIONARY);
    auto const dict = ValueObject<Quarnel::Common::Dictionary<unsigned char, Object>>(data).getValueCopy();
    ASSERT_NE(dict.getValue(0), nullptr);
    EXPECT_EQ(ValueObject<unsigned char>(*dict.getValue(0)).getValueCopy(), 0);
    ASSERT_NE(dict.getValue(1), nullptr);
    auto const secret = asBytes(*dict.getValue(1));
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 32u);
    std::string const token = asString(auth->getParameterForCode(221)).value_or("");
    ASSERT_TRUE(c.disconnect());

    Quarnel::Common::JVector<unsigned char> key;
    for (auto b : *secret)
        key.addElement(b);
    // Has to happen before the connect, since no key exchange follows that could set up encryption
    // later.
    c.peer.initUserDataEncryption(key);
    std::size_t const before = c.responses.size();
    ASSERT_TRUE(c.connectWithToken(host.masterAddress().udp, token));
    auto announced = c.next(231, before);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->getReturnCode(), 0);
    // No key exchange on this connection: the request is encrypted with the served key.
    auto lobby = c.call(229, Parameters(), true);
    ASSERT_TRUE(lobby);
    EXPECT_EQ(lobby->getReturnCode(), 0);
    auto const seen = host.masterService().captured();
    ASSERT_FALSE(seen.empty());
    // The last request recorded by the master must be this very one and marked as encrypted; a
    // return code of 0 alone would not show that.
    EXPECT_EQ(seen.back().code, 229);
    EXPECT_TRUE(seen.back().encrypted);
    ASSERT_TRUE(c.disconnect());
}

// Drives every path that handles secret material, namely custom authentication, the served key,
// refreshed tokens and the renewal event, and then searches all the log output for each secret.
TEST(MatchTokens, NoTokenKeyOrCredentialReachesTheLog)
{
    // Declared before the host, so both outlive it: the log callback holds references to them and
    // locals are destroyed in reverse order.
    std::vector<std::string> printed;
    std::mutex printedMutex;
    HostConfig config;
    config.log = [&](std::string const& line)
    {
        // The callback may run on the host's threads, hence the lock here and around the later
        // read.
        std::lock_guard lock(printedMutex);
        printed.push_back(line);
    };
    Host host(config);
    ASSERT_TRUE(host.start());
    auto script = host.nameServerScript();
    script.userDataKey = true;
    script.customAuthSteps = 1;
    script.customAuthParameters = "username=ann&token=hunter2-secret";
    host.nameServer().setScript(script);
    CommonScript refresh;
    refresh.refreshTokenInResponses = true;
    host.master().setCommonScript(refresh);
    MasterServerScript event;
    event.secretUpdateAfterJoinLobby = true;
    host.master().setScript(event);

    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(host.nameServerAddress().udp));
    ASSERT_TRUE(c.encrypt());
    Parameters custom = authOnceRequest("eu", 0);
    custom.put(217, byte(0));
    custom.put(216, str("username=ann&token=hunter2-secret"));
    custom.put(225, str("ann-user-id"));
    // With one custom step scripted, the first answer is an intermediate one and just has to
    // arrive. The same request sent again completes the authentication and brings the token and
    // the key.
    ASSERT_TRUE(c.call(231, custom, true));
    auto auth = c.call(231, custom, true);
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->getReturnCode(), 0);
    std::string const token = asString(auth->getParameterForCode(221)).value_or("");
    ASSERT_TRUE(c.disconnect());
    // The served key: the renewal event comes encrypted with it.
    auto const dict = ValueObject<Quarnel::Common::Dictionary<unsigned char, Object>>(auth->getParameterForCode(192))
                          .getValueCopy();
    ASSERT_NE(dict.getValue(1), nullptr);
    Quarnel::Common::JVector<unsigned char> key;
    for (auto b : asBytes(*dict.getValue(1)).value_or(std::vector<unsigned char>{}))
        key.addElement(b);
    c.peer.initUserDataEncryption(key);
    ASSERT_TRUE(c.connectWithToken(host.masterAddress().udp, token));
    ASSERT_TRUE(c.call(229, Parameters(), false));
    ASSERT_TRUE(c.waitEvent(223));
    ASSERT_TRUE(c.disconnect());
    // Stopped before anything is collected, so that no line can be added between reading the
    // host's log and comparing it with the printed one.
    host.stop();

    std::vector<std::string> secrets = host.state().secrets();
    ASSERT_GE(secrets.size(), 4u); // the first token, its key, the refreshed and the renewed token
    // What the client supplied itself is added to the material that the host reports, so
    // credentials and user id are searched for as well.
    secrets.push_back("hunter2-secret");
    secrets.push_back("ann-user-id");
    std::vector<std::string> lines = host.logLines();
    // A silent log would pass the search without proving anything, so a minimum of output is
    // required.
    ASSERT_GT(lines.size(), 10u);
    {
        std::lock_guard lock(printedMutex);
        // The callback must have received as many lines as the host kept; both sets are then
        // searched, in case their texts differ.
        EXPECT_EQ(printed.size(), lines.size());
        lines.insert(lines.end(), printed.begin(), printed.end());
    }
    for (auto const& line : lines)
        for (auto const& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Runs the roles as a separate process, where options replace the scripts and the client learns
// every further address over the wire.
TEST(MatchTokens, TheExecutableHostsEveryRoleAndPrintsTheirAddresses)
{
    Kestro::Testkit::RoomServiceProcess process;
    ASSERT_TRUE(process.start(Kestro::Testkit::roomServiceExecutable(), 20,
                              {"--matchmaking", "--region", "eu:5", "--region", "asia:1", "--cluster", "c1",
                               "--nickname", "nick", "--operation-limit", "221"}))
        << process.error();
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(process.port())));
    ASSERT_TRUE(c.encrypt());
    auto regions = c.call(220, regionsRequest(), true);
    ASSERT_TRUE(regions);
    // Regions come back in the order of the command line.
    EXPECT_EQ(asStrings(regions->getParameterForCode(210)), (std::vector<std::string>{"eu", "asia"}));
    auto auth = c.call(231, authOnceRequest("asia/*", 0), true);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->getReturnCode(), 0);
    EXPECT_EQ(asString(auth->getParameterForCode(196)), std::string("c1"));
    EXPECT_EQ(asString(auth->getParameterForCode(202)), std::string("nick"));
    // There is no host object to ask here, so the master's address has to come from the answer, as
    // it does for a real client.
    auto const master = asString(auth->getParameterForCode(230));
    ASSERT_TRUE(master);
    std::string const token = asString(auth->getParameterForCode(221)).value_or("");
    ASSERT_TRUE(c.disconnect());
    std::size_t const before = c.responses.size();
    ASSERT_TRUE(c.connectWithToken(*master, token));
    auto announced = c.next(231, before);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->getReturnCode(), 0);
    // The operation named by the limit option is answered with 32743, although the client is
    // authenticated and the same operation is served elsewhere.
    auto limited = c.call(221, Parameters(), false);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->getReturnCode(), 32743);
    ASSERT_TRUE(c.disconnect());
    // The process must also end in an orderly way, with exit code 0.
    EXPECT_EQ(process.stop(), 0);
}

// Fills the token table exactly to its limit and then adds one more, using a single account
// throughout: the limit counts tokens, not users.
TEST(MatchTokens, TheAccountTableIsBoundedOldestTokenFirst)
{
    Kestro::RoomService::Match::SharedState state;
    Kestro::RoomService::Match::Account account;
    account.userID = "u";
    std::string const first = state.issue(account);
    std::string second;
    // Starts at 1 because the first token is already in the table. With a limit of 4 the loop
    // would issue three more, for i = 1, 2 and 3, and so fill it without pushing anything out.
    for (std::size_t i = 1; i < Kestro::RoomService::Match::SharedState::kMaxTokens; ++i)
    {
        std::string t = state.issue(account);
        if (i == 1)
            second = t;
    }
    // Finding the first token here does not save it from being dropped next: age counts from
    // issue, not from last use.
    EXPECT_TRUE(state.lookup(first));
    EXPECT_EQ(state.tokenCount(), Kestro::RoomService::Match::SharedState::kMaxTokens);
    state.issue(account);
    EXPECT_FALSE(state.lookup(first));
    // Exactly one token gives way to the new one, so the second oldest is still valid and the
    // count stays at the limit.
    EXPECT_TRUE(state.lookup(second));
    EXPECT_EQ(state.tokenCount(), Kestro::RoomService::Match::SharedState::kMaxTokens);
}
