// The operation builders, checked where it counts: at our room service's side of a real loopback
// connection, decoded by the service's own reader. Every expected parameter text below is written
// by hand from the operation tables (keys in the order the builders put them, absent keys absent).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Dictionary.h"
#include "common/ValueObject.h"
#include "matchmaking/AuthenticationValues.h"
#include "matchmaking/EventCaching.h"
#include "matchmaking/Peer.h"
#include "matchmaking/ReceiverGroup.h"
#include "roomservice/OperationRecord.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/InProcessRoomService.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::RoomService::OperationRecord;
using Kestro::RoomService::RecordedOperation;
using Kestro::RoomService::RecordingHandler;
using Kestro::Testkit::InProcessRoomService;
using Quarnel::Brannic::AuthenticationValues;
using Quarnel::Brannic::LobbyStatsRequest;
using Quarnel::Brannic::Peer;
using Quarnel::Brannic::RaiseEventOptions;
using Quarnel::Brannic::RoomOptions;
using Quarnel::Brannic::WebFlags;
using Quarnel::Common::Dictionary;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
namespace StatusCode = Quarnel::Tarvex::StatusCode;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // Stands for "no expected users": a builder given this list leaves parameter 238 out.
    JVector<JString> const NONE;

    JVector<JString> strings(std::initializer_list<wchar_t const*> items)
    {
        JVector<JString> v;
        for (wchar_t const* s : items)
            v.addElement(JString(s));
        return v;
    }

    // One client connected to a service that records what it receives.
    class Builders : public ::testing::Test
    {
    protected:
        // Call it once at the top of a test, before sent(), refused() or encrypt(), which all use
        // the peer made here. It returns void because the ASSERT macros need that.
        void start(unsigned char serializationProtocol, bool tcp = false)
        {
            Kestro::RoomService::Config config;
            // The handler takes its share of the record here, so a test that wants a different
            // OperationRecord has to assign it to the member before calling start().
            config.handler = std::make_shared<RecordingHandler>(record);
            config.tcp = tcp;
            service = std::make_unique<InProcessRoomService>(config);
            ASSERT_TRUE(service->started());
            peer = std::make_unique<Peer>(recorder, tcp ? ConnectionProtocol::TCP : ConnectionProtocol::UDP,
                                          serializationProtocol);
            // The TCP port is read from the running service, so this has to follow the started()
            // check.
            std::string const address =
                tcp ? "127.0.0.1:" + std::to_string(service->service().tcp()->port()) : service->address();
            bool ok = false;
            // A true result only means the attempt has begun. Operations have to wait for the
            // CONNECTED status, which arrives while the peer is pumped below.
            call(recorder, [&] { ok = peer->connect(text(address), text("builders")); });
            ASSERT_TRUE(ok);
            ASSERT_TRUE(pump(*peer, recorder, [&] { return recorder.has(StatusCode::CONNECTED); }));
        }

        void encrypt()
        {
            // Needs a connected peer. The key exchange finishes later, so the pump below waits for
            // its status; an encrypted operation sent sooner would be refused by the transport.
            call(recorder, [&] { ASSERT_TRUE(peer->establishEncryption()); });
            ASSERT_TRUE(pump(*peer, recorder, [&] { return recorder.has(StatusCode::ENCRYPTION_ESTABLISHED); }));
        }

        // Runs the builder, which must accept, and returns the one operation the service received.
        template <typename F> RecordedOperation sent(F&& build)
        {
            // Drops what earlier calls in the same test left behind, so that index 0 below is the
            // operation of this builder.
            record->clear();
            bool ok = false;
            call(recorder, [&] { ok = build(*peer); });
            EXPECT_TRUE(ok);
            EXPECT_TRUE(pump(*peer, recorder, [&] { return !record->operations().empty(); }));
            // A copy, so the checks below all look at the same snapshot whatever arrives later.
            auto ops = record->operations();
            // Still empty when the pump gave up. That failure is already recorded, and the default
            // record spares the caller from indexing an empty list.
            if (ops.empty())
                return RecordedOperation();
            EXPECT_EQ(ops.size(), 1u);
            EXPECT_TRUE(ops[0].decoded);
            return ops[0];
        }

        // The builder must refuse; nothing reaches the service (an operation after it arrives first).
        template <typename F> void refused(F&& build)
        {
            record->clear();
            // Starts as true so that the check below passes only if the builder's own false was
            // stored.
            bool ok = true;
            call(recorder, [&] { ok = build(*peer); });
            EXPECT_FALSE(ok);
            // The marker operation, known by its code 228. Had the refused builder sent something
            // after all, such as a create with code 227, that would sit at index 0 and fail the
            // last check.
            call(recorder, [&] { peer->opLeaveLobby(); });
            ASSERT_TRUE(pump(*peer, recorder, [&] { return !record->operations().empty(); }));
            EXPECT_EQ(record->operations()[0].code, 228);
        }

        // Members are destroyed in reverse order: the peer goes first, while the recorder it
        // reports to and the service it is connected to still exist. Keep the peer last.
        std::shared_ptr<OperationRecord> record = std::make_shared<OperationRecord>();
        std::unique_ptr<InProcessRoomService> service;
        Recorder recorder;
        std::unique_ptr<Peer> peer;
    };

    // Every option set away from its default, for the create request in both dialects.
    void fullCreate(Peer& peer, bool& ok)
    {
        Hashtable custom;
        custom.put(L"level", ValueObject<int>(3));
        // Custom properties keep string keys only. This byte key must not show up in FULL_CREATE,
        // where 248 holds "level" and the builder's own byte keys.
        custom.put(static_cast<unsigned char>(7), ValueObject<JString>(L"dropped"));
        JVector<JString> const plugins = strings({L"p1", L"p2"});
        // The options take the plug-in list by pointer, so it is a named local that lives until
        // the create call below. The two flags are joined to the defaults with OR, since passing
        // them alone would lose the default bits.
        RoomOptions options(false, false, 4, custom, strings({L"level"}), L"L", 2, -1, 5000, &plugins, 1,
                            RoomOptions::getDefaultFlags() | RoomOptions::FLAG_SUPPRESS_ROOM_EVENTS |
                                RoomOptions::FLAG_PUBLISH_USER_ID);
        // Turns 249 to false inside 248 and removes the top-level 241=o:true that a default create
        // carries. It also takes a bit out of the flag sum in 191.
        options.setAutoCleanUp(false);
        Hashtable player;
        player.put(L"rank", ValueObject<int>(9));
        // Key 255 is a byte key, so it is filtered out and 249 carries just "rank".
        player.put(static_cast<unsigned char>(255), ValueObject<JString>(L"not custom"));
        ok = peer.opCreateRoom(L"Arena", options, player, strings({L"u1", L"u2"}));
    }

    // Each entry is key=type:value, with s for string, i for int, b for byte, o for bool, h for
    // hashtable and [] for arrays. The text is compared whole, so the order counts too. For 191
    // the default is 35 = 32+2+1; without auto clean-up the 2 goes, and the two extra flags add 4
    // and 8, giving 45. Those flags also appear by themselves as 237 and 239.
    std::string const FULL_CREATE =
        "{249=h{s:\"rank\"=i:9}, 250=o:true, "
        "248=h{s:\"level\"=i:3, b:253=o:false, b:254=o:false, b:255=b:4, b:244=b:1, b:249=o:false, "
        "b:250=s[]:[\"level\"]}, "
        "213=s:\"L\", 212=b:2, 235=i:-1, 236=i:5000, 232=o:true, 237=o:true, 204=s[]:[\"p1\", \"p2\"], "
        "239=o:true, 191=i:45, 238=s[]:[\"u1\", \"u2\"], 255=s:\"Arena\"}";
} // namespace

// Adds the serialization protocol as a test parameter. Each TEST_P of this fixture runs once per
// value listed in the instantiation below and passes it to start().
class BuildersBothProtocols : public Builders, public ::testing::WithParamInterface<unsigned char>
{
};

// One expected text serves both dialects, because the comparison is made on the decoded parameters
// and not on the bytes, which differ between the protocols.
TEST_P(BuildersBothProtocols, CreateWithEveryOption)
{
    start(GetParam());
    RecordedOperation op = sent([](Peer& p) {
        bool ok = false;
        fullCreate(p, ok);
        return ok;
    });
    EXPECT_EQ(op.code, 227);
    EXPECT_EQ(op.parametersText(), FULL_CREATE);
    EXPECT_TRUE(op.reliable);
    EXPECT_EQ(op.channel, 0);
    EXPECT_FALSE(op.encrypted);
}

TEST_P(BuildersBothProtocols, RaiseEventAddressingAndFlags)
{
    start(GetParam());
    int const targets[] = {3, 7};
    // In order: channel 3, no caching, two target players, a receiver group, interest group 5 and
    // web flags 2. Bit 1 of the web flags is the one that asks for forwarding: 3 and 9 are sent in
    // later tests, while 2 alone is not.
    RaiseEventOptions all(3, 0, targets, 2, Quarnel::Brannic::ReceiverGroup::ALL, 5, WebFlags(2));
    RecordedOperation op = sent([&](Peer& p) { return p.opRaiseEvent(false, ValueObject<JString>(L"hi"), 7, all); });
    // Targets beat the interest group and the receiver group; web flags without forwarding stay home.
    EXPECT_EQ(op.parametersText(), "{245=s:\"hi\", 244=b:7, 252=i[]:[3, 7]}");
    // The first argument of opRaiseEvent decides this; the channel comes from the options.
    EXPECT_FALSE(op.reliable);
    EXPECT_EQ(op.channel, 3);
    EXPECT_EQ(op.code, 253);
}

// The value reaches start() as the serialization protocol: 0 gives the suffix Protocol16, 1 gives
// Protocol18. GoogleTest needs these suffixes to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Dialects, BuildersBothProtocols, ::testing::Values(0, 1),
                         [](auto const& info) { return info.param ? std::string("Protocol18") : std::string("Protocol16"); });

// Repeats the full create with TCP as the transport. The expected text is the same constant, as
// the transport must not change what an operation contains.
TEST_F(Builders, CreateWithEveryOptionOverTcp)
{
    start(1, true);
    RecordedOperation op = sent([](Peer& p) {
        bool ok = false;
        fullCreate(p, ok);
        return ok;
    });
    EXPECT_EQ(op.parametersText(), FULL_CREATE);
}

// Uses no fixture, since the peer must never connect. The builders' arguments are valid here, so
// the false comes from the transport's refusal, which the builder has to hand back to its caller.
TEST(BuildersOffline, ATransportRefusalIsTheBuildersResult)
{
    Recorder recorder;
    Peer peer(recorder, ConnectionProtocol::UDP, 1);
    bool ok = true;
    call(recorder, [&] { ok = peer.opJoinLobby(L"L"); });
    EXPECT_FALSE(ok);
    call(recorder, [&] { ok = peer.opCreateRoom(L"r", RoomOptions(), Hashtable(), NONE); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(recorder.logged("call Connect() first"));
}

// A lobby type is sent only when it differs from 0, and a non-default type needs a lobby name.
// Every builder that takes a lobby has to apply that second rule before it sends.
TEST_F(Builders, LobbiesAndTheLobbyCheck)
{
    start(1);
    EXPECT_EQ(sent([](Peer& p) { return p.opJoinLobby(); }).parametersText(), "{}");
    EXPECT_EQ(sent([](Peer& p) { return p.opJoinLobby(L"L"); }).parametersText(), "{213=s:\"L\"}");
    EXPECT_EQ(sent([](Peer& p) { return p.opJoinLobby(L"L", 2); }).parametersText(), "{213=s:\"L\", 212=b:2}");
    RecordedOperation leave = sent([](Peer& p) { return p.opLeaveLobby(); });
    // Fixes the code that refused() relies on for its marker operation.
    EXPECT_EQ(leave.code, 228);
    EXPECT_EQ(leave.parametersText(), "{}");

    // Empties the log so that the messages checked next were written after this point and not by
    // the accepted calls above.
    recorder.lines.clear();
    refused([](Peer& p) { return p.opJoinLobby(L"", 2); });
    EXPECT_TRUE(recorder.logged("The name of a lobby with a non-default type cannot be an empty string."));
    EXPECT_TRUE(recorder.logged("opJoinLobby"));
    refused([](Peer& p) { return p.opCreateRoom(L"", RoomOptions().setLobbyType(2), Hashtable(), NONE); });
    // Refused although this is a plain join, which would not send the lobby at all: the check
    // looks at the options before the kind of join matters.
    refused([](Peer& p) { return p.opJoinRoom(L"r", RoomOptions().setLobbyType(1), Hashtable(), false, false, 0, NONE); });
    refused([](Peer& p) { return p.opJoinRandomRoom(L"", RoomOptions(), false, Hashtable(), 0, 0, L"", 2, L"", NONE); });

    JVector<LobbyStatsRequest> lobbies;
    EXPECT_EQ(sent([&](Peer& p) { return p.opLobbyStats(lobbies); }).parametersText(), "{}");
    // Names and types travel as two parallel arrays, so entry i of 213 belongs to entry i of 212.
    // Here "L" pairs with 2 and the default lobby with 0.
    lobbies.addElement(LobbyStatsRequest(L"L", 2));
    lobbies.addElement(LobbyStatsRequest(L"", 0));
    EXPECT_EQ(sent([&](Peer& p) { return p.opLobbyStats(lobbies); }).parametersText(),
              "{213=s[]:[\"L\", \"\"], 212=b[]:[2, 0]}");
    // One bad entry is enough to refuse the whole request, even though the two before it were
    // accepted above.
    lobbies.addElement(LobbyStatsRequest(L"", 2));
    refused([&](Peer& p) { return p.opLobbyStats(lobbies); });

    // The caller gives no lobby type, yet 212=b:2 is sent: the builder supplies the type for a
    // filtered room list itself.
    EXPECT_EQ(sent([](Peer& p) { return p.opGetRoomList(L"L", L"C0 = 1"); }).parametersText(),
              "{213=s:\"L\", 212=b:2, 245=s:\"C0 = 1\"}");
    recorder.lines.clear();
    refused([](Peer& p) { return p.opGetRoomList(L"", L"C0 = 1"); });
    EXPECT_TRUE(recorder.logged("'lobby' cannot be an empty string"));
    refused([](Peer& p) { return p.opGetRoomList(L"L", L""); });
    EXPECT_TRUE(recorder.logged("'sqlLobbyFilter' cannot be an empty string"));
}

// Covers what a create sends when nothing is set, and which time-to-live values are worth sending.
// Options at their defaults are left out, apart from the few that appear in the first expected
// text.
TEST_F(Builders, DefaultCreateAndTimeToLiveRules)
{
    start(1);
    EXPECT_EQ(sent([](Peer& p) { return p.opCreateRoom(L"", RoomOptions(), Hashtable(), NONE); }).parametersText(),
              "{250=o:true, 248=h{b:250=s[]:[]}, 241=o:true, 232=o:true, 191=i:35}");

    struct Case
    {
        int playerTtl;
        int emptyRoomTtl;
        // The expected fragment, spliced in between 241 and 232. It ends with a comma and a space
        // so that a case without time-to-live values still gives well-formed text.
        std::string ttls;
    };
    // A player value is sent when it is positive or exactly -1; 0 and other negatives such as -2
    // are dropped. The empty-room value has no such exception: 1 and 7 are sent, 0 and -5 are not.
    for (Case const& c : {Case{-1, 0, "235=i:-1, "}, Case{0, -5, ""}, Case{-2, 1, "236=i:1, "},
                          Case{100, 7, "235=i:100, 236=i:7, "}})
    {
        RecordedOperation op = sent([&](Peer& p) {
            return p.opCreateRoom(L"", RoomOptions().setPlayerTtl(c.playerTtl).setEmptyRoomTtl(c.emptyRoomTtl),
                                  Hashtable(), NONE);
        });
        // The values streamed at the end tell which case failed, as all four share this line.
        EXPECT_EQ(op.parametersText(),
                  "{250=o:true, 248=h{b:250=s[]:[]}, 241=o:true, " + c.ttls + "232=o:true, 191=i:35}")
            << c.playerTtl << " " << c.emptyRoomTtl;
    }

    // An empty plug-in list is sent as an empty array; no list sends nothing.
    JVector<JString> const none;
    EXPECT_EQ(sent([&](Peer& p) { return p.opCreateRoom(L"", RoomOptions().setPlugins(&none), Hashtable(), NONE); })
                  .parametersText(),
              "{250=o:true, 248=h{b:250=s[]:[]}, 241=o:true, 232=o:true, 204=s[]:[], 191=i:35}");
}

// The fourth argument of opJoinRoom asks for creation when the room is missing, the fifth for a
// rejoin, and the sixth is the cache slice. Creation wins over the other two.
TEST_F(Builders, JoinsPlainRejoinAndCreate)
{
    start(1);
    Hashtable player;
    player.put(L"a", ValueObject<int>(1));
    // Set away from the defaults on purpose: a plain join must ignore them, so no 248 may appear
    // in the next two texts.
    RoomOptions const options(false, true, 8);
    EXPECT_EQ(sent([&](Peer& p) { return p.opJoinRoom(L"r", options, player, false, false, 0, NONE); }).parametersText(),
              "{249=h{s:\"a\"=i:1}, 250=o:true, 255=s:\"r\"}");
    // A rejoin is marked by 215=b:3 and takes the cache slice along as 205, while join-or-create
    // further down uses 215=b:1.
    EXPECT_EQ(sent([&](Peer& p) { return p.opJoinRoom(L"r", options, Hashtable(), false, true, 3, strings({L"x"})); })
                  .parametersText(),
              "{250=o:true, 238=s[]:[\"x\"], 255=s:\"r\", 215=b:3, 205=i:3}");
    // Join-or-create: the options travel, rejoin and the cache slice do not.
    EXPECT_EQ(sent([&](Peer& p) { return p.opJoinRoom(L"r", RoomOptions(), Hashtable(), true, true, 5, NONE); })
                  .parametersText(),
              "{250=o:true, 248=h{b:250=s[]:[]}, 241=o:true, 232=o:true, 191=i:35, 255=s:\"r\", 215=b:1}");
    record->clear();
    bool ok = true;
    call(recorder, [&] { ok = peer->opJoinRoom(L"", RoomOptions(), Hashtable(), false, false, 0, NONE); });
    EXPECT_FALSE(ok);
}

// A random join carries up to two property tables: the filter a room must match, and the
// properties of the room to create if none does. The test gives them different player limits to
// tell them apart.
TEST_F(Builders, RandomJoins)
{
    start(1);
    EXPECT_EQ(sent([](Peer& p) {
                  return p.opJoinRandomRoom(L"", RoomOptions(), false, Hashtable(), 0, 0, L"", 0, L"", NONE);
              }).parametersText(),
              "{250=o:true}");

    Hashtable roomCustom;
    roomCustom.put(L"m", ValueObject<JString>(L"x"));
    Hashtable filter;
    filter.put(L"m", ValueObject<JString>(L"x"));
    // As with custom room properties, the byte key is dropped from the filter, so no b:9 appears
    // under 248.
    filter.put(static_cast<unsigned char>(9), ValueObject<int>(1));
    RoomOptions const options = RoomOptions().setMaxPlayers(3).setCustomRoomProperties(roomCustom);
    RecordedOperation op = sent([&](Peer& p) {
        // The 2 is the player limit to match and ends up in 248, while the 3 from the options goes
        // to the new room in 251. The 1 after it is the matchmaking mode, sent as 223.
        return p.opJoinRandomRoom(L"", options, true, filter, 2, 1, L"L", 2, L"C0 = 1", strings({L"u"}));
    });
    // The room it may create goes under 251 (in the searched lobby), the match filter under 248.
    EXPECT_EQ(op.parametersText(),
              "{250=o:true, 251=h{s:\"m\"=s:\"x\", b:255=b:3, b:250=s[]:[]}, 241=o:true, 213=s:\"L\", 212=b:2, "
              "232=o:true, 191=i:35, 238=s[]:[\"u\"], 215=b:1, 248=h{s:\"m\"=s:\"x\", b:255=b:2}, 223=b:1, "
              "245=s:\"C0 = 1\"}");
    // The request above names lobby "L" for the new room. The builder must get that in without
    // writing it back into the caller's options.
    EXPECT_EQ(options.getLobbyName(), JString());
}

// Property updates keep byte keys, unlike the create and join builders, because a well-known
// property such as 255 is a legitimate thing to change here.
TEST_F(Builders, LeaveProperties)
{
    start(1);
    EXPECT_EQ(sent([](Peer& p) { return p.opLeaveRoom(); }).parametersText(), "{}");
    // The second flag becomes 234=b:2 on its own. The rule that web flags need the forwarding bit
    // holds for events and property updates, not for leaving.
    RecordedOperation leave = sent([](Peer& p) { return p.opLeaveRoom(true, true); });
    EXPECT_EQ(leave.code, 254);
    EXPECT_EQ(leave.parametersText(), "{233=o:true, 234=b:2}");

    Hashtable props;
    props.put(static_cast<unsigned char>(255), ValueObject<JString>(L"n"));
    props.put(L"k", ValueObject<int>(1));
    // Expected properties are empty and the web flags lack the forwarding bit, so neither 231 nor
    // 234 is sent. Player number 3 goes under 254.
    RecordedOperation player = sent([&](Peer& p) { return p.opSetPropertiesOfPlayer(3, props, Hashtable(), WebFlags(2)); });
    EXPECT_EQ(player.code, 252);
    EXPECT_EQ(player.parametersText(), "{251=h{b:255=s:\"n\", s:\"k\"=i:1}, 254=i:3, 250=o:true}");

    Hashtable expected;
    expected.put(L"k", ValueObject<int>(0));
    // 9 is 8+1, so the forwarding bit is set and the whole value is sent. A room has no player
    // number, hence no 254.
    EXPECT_EQ(sent([&](Peer& p) { return p.opSetPropertiesOfRoom(props, expected, WebFlags(9)); }).parametersText(),
              "{251=h{b:255=s:\"n\", s:\"k\"=i:1}, 250=o:true, 231=h{s:\"k\"=i:0}, 234=b:9}");
}

// Cache slice operations are commands to the service and not events, so the builder drops the
// payload, the event code and the caller's choice of reliability and encryption. Just the channel
// is kept.
TEST_F(Builders, RaiseEventCacheSlicesAndGroups)
{
    start(1);
    RaiseEventOptions slice(2, Quarnel::Brannic::EventCaching::SLICE_INC_INDEX);
    // No key exchange has taken place yet, so passing the encryption request on would make the
    // transport refuse the send. The index is set already, but incrementing ignores it; only
    // setting the index sends it, as 205=i:4.
    slice.setCacheSliceIndex(4).setEncrypt(true);
    RecordedOperation inc = sent([&](Peer& p) { return p.opRaiseEvent(false, ValueObject<int>(1), 9, slice); });
    EXPECT_EQ(inc.parametersText(), "{247=b:10}");
    EXPECT_TRUE(inc.reliable);
    EXPECT_FALSE(inc.encrypted);
    EXPECT_EQ(inc.channel, 2);
    slice.setEventCaching(Quarnel::Brannic::EventCaching::SLICE_SET_INDEX);
    EXPECT_EQ(sent([&](Peer& p) { return p.opRaiseEvent(false, Object(), 9, slice); }).parametersText(),
              "{247=b:11, 205=i:4}");

    // Interest group 5 wins over the receiver group, so 240 is sent and 246 is not. With web flags
    // 3 the forwarding bit is set and 234 travels.
    RaiseEventOptions group(0, 0, nullptr, 0, Quarnel::Brannic::ReceiverGroup::MASTER_CLIENT, 5, WebFlags(3));
    EXPECT_EQ(sent([&](Peer& p) { return p.opRaiseEvent(true, Object(), 1, group); }).parametersText(),
              "{245=*, 244=b:1, 240=b:5, 234=b:3}");
    // Group 0 means no interest group, which lets the receiver group through as 246=b:2. Caching
    // value 4 is sent as 247.
    group.setInterestGroup(0).setEventCaching(4);
    // Has to come before the send below, which asks for encryption.
    encrypt();
    group.setEncrypt(true);
    RecordedOperation master = sent([&](Peer& p) { return p.opRaiseEvent(true, ValueObject<int>(1), 2, group); });
    EXPECT_EQ(master.parametersText(), "{245=i:1, 244=b:2, 247=b:4, 246=b:2, 234=b:3}");
    EXPECT_TRUE(master.encrypted);
}

TEST_F(Builders, FriendsGroupsWebRpcRegions)
{
    start(1);
    JString const ids[] = {L"a", L"b", L"c"};
    // The count limits what is read from the array: of the three names just "a" and "b" are sent.
    // A null array or a count of 0 is refused below.
    RecordedOperation friends = sent([&](Peer& p) { return p.opFindFriends(ids, 2); });
    EXPECT_EQ(friends.code, 222);
    EXPECT_EQ(friends.parametersText(), "{1=s[]:[\"a\", \"b\"]}");
    refused([&](Peer& p) { return p.opFindFriends(nullptr, 2); });
    refused([&](Peer& p) { return p.opFindFriends(ids, 0); });

    EXPECT_EQ(sent([](Peer& p) { return p.opChangeGroups(nullptr, nullptr); }).parametersText(), "{}");
    JVector<unsigned char> const empty;
    JVector<unsigned char> add;
    add.addElement(1);
    add.addElement(2);
    // The first list, the groups to remove, goes under 239 and the second, those to add, under
    // 238. An empty list is still sent as an empty array, whereas a null pointer leaves the key
    // out.
    RecordedOperation groups = sent([&](Peer& p) { return p.opChangeGroups(&empty, &add); });
    EXPECT_EQ(groups.code, 248);
    EXPECT_EQ(groups.parametersText(), "{239=b[]:[], 238=b[]:[1, 2]}");

    // Without an argument 208 is still present and carries a null, shown as *.
    RecordedOperation rpc = sent([](Peer& p) { return p.opWebRpc(L"path"); });
    EXPECT_EQ(rpc.code, 219);
    EXPECT_EQ(rpc.parametersText(), "{209=s:\"path\", 208=*}");
    EXPECT_EQ(sent([](Peer& p) { return p.opWebRpc(L"p", ValueObject<int>(5), true); }).parametersText(),
              "{209=s:\"p\", 208=i:5, 234=b:2}");

    // The first argument is the encryption choice, so this works without a key exchange.
    RecordedOperation regions = sent([](Peer& p) { return p.opGetRegions(false, L"app"); });
    EXPECT_EQ(regions.code, 220);
    EXPECT_EQ(regions.parametersText(), "{224=s:\"app\"}");
    EXPECT_FALSE(regions.encrypted);
}

// Sends credentials through each authentication path, then searches the logs of both sides for
// them. The parameter texts prove that the values really travelled, so their absence from the logs
// means they were masked.
TEST_F(Builders, AuthenticationKeepsSecretsOutOfEveryLog)
{
    std::vector<std::string> serviceLog;
    std::mutex logMutex;
    // Replaced before start(), which hands the record to the handler. The callback also collects
    // every line the record reports, under the same mutex that is taken for the final checks.
    record = std::make_shared<OperationRecord>([&](std::string const& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        serviceLog.push_back(line);
    });
    start(1);
    // Raises the peer's log level so that the operations are written out; the masking can be
    // checked only on lines that exist.
    peer->setDebugOutputLevel(Quarnel::Common::DebugLevel::INFO);
    // Refused before the key exchange: the transport will not send it in the clear.
    bool ok = true;
    call(recorder, [&] { ok = peer->opAuthenticateOnce(L"app", L"1.0", 0, 0, AuthenticationValues(), false, L""); });
    EXPECT_FALSE(ok);
    encrypt();

    Dictionary<JString, Object> data;
    data.put(L"ticket", ValueObject<JString>(L"data-secret-77"));
    AuthenticationValues values;
    values.setType(0).setUserID(L"user-1").setData(data);
    // The user name contains both separators of the parameter string, so they have to be escaped:
    // & becomes %26 and = becomes %3D. Otherwise the service would read one value as several.
    values.setParametersWithUsernameAndToken(L"a&b=c", L"param-secret-55");
    // Here the request for lobby statistics is wrapped in the option dictionary 194, as key 211.
    // opAuthenticate sends 211 directly as a parameter instead.
    RecordedOperation once = sent([&](Peer& p) { return p.opAuthenticateOnce(L"app", L"1.0", 1, 13, values, true, L"eu"); });
    EXPECT_EQ(once.code, 231);
    EXPECT_EQ(once.parametersText(),
              "{224=s:\"app\", 220=s:\"1.0\", 210=s:\"eu\", 225=s:\"user-1\", 217=b:0, "
              "216=s:\"username=a%26b%3Dc&token=param-secret-55\", 214=D<s,z>{s:\"ticket\"=s:\"data-secret-77\"}, "
              "194=D<z,z>{b:211=o:true}, 193=b:13, 195=b:1}");
    EXPECT_TRUE(once.encrypted);
    EXPECT_TRUE(once.reliable);

    // Without lobby statistics no option dictionary; a type of none sends no credentials.
    AuthenticationValues anonymous;
    anonymous.setParameters(L"ignored-secret");
    // The numbers for 193 and 195 are sent even when they are 0, unlike most optional values in
    // these requests.
    EXPECT_EQ(sent([&](Peer& p) { return p.opAuthenticateOnce(L"app", L"1.0", 0, 0, anonymous, false, L""); })
                  .parametersText(),
              "{224=s:\"app\", 220=s:\"1.0\", 193=b:0, 195=b:0}");

    RecordedOperation full = sent([&](Peer& p) { return p.opAuthenticate(L"app", L"1.0", true, values, false, L""); });
    EXPECT_EQ(full.code, 230);
    EXPECT_EQ(full.parametersText(),
              "{224=s:\"app\", 220=s:\"1.0\", 225=s:\"user-1\", 217=b:0, "
              "216=s:\"username=a%26b%3Dc&token=param-secret-55\", 214=D<s,z>{s:\"ticket\"=s:\"data-secret-77\"}}");
    EXPECT_TRUE(full.encrypted);

    // With a token only the token travels, unencrypted whatever was asked.
    Quarnel::Brannic::Internal::AuthenticationValuesSecretSetter::setSecret(values, L"token-secret-99");
    // The user ID, the parameters and the data are all still set in values, yet none is sent once
    // there is a token. The application ID and version are left out as well.
    RecordedOperation token = sent([&](Peer& p) { return p.opAuthenticate(L"app", L"1.0", true, values, true, L""); });
    EXPECT_EQ(token.parametersText(), "{211=o:true, 221=s:\"token-secret-99\"}");
    EXPECT_FALSE(token.encrypted);

    EXPECT_TRUE(recorder.logged("opAuthenticateOnce"));
    EXPECT_TRUE(recorder.logged("opAuthenticate"));
    // The mask and the plain user ID must both be there. They show that the credentials were
    // logged in masked form, and that the searches below do not pass merely because nothing was
    // logged.
    EXPECT_TRUE(recorder.logged("***"));
    EXPECT_TRUE(recorder.logged("user-1"));
    std::lock_guard<std::mutex> lock(logMutex);
    // One line at least for each of the four authentications that were accepted; the one refused
    // before the key exchange never got here.
    EXPECT_GE(serviceLog.size(), 4u);
    // Each value was set through a different route, so the name printed on failure tells which one
    // leaked. The last was never sent, but the client must not log it either.
    for (char const* secret : {"token-secret-99", "param-secret-55", "data-secret-77", "ignored-secret"})
    {
        EXPECT_FALSE(recorder.logged(secret)) << secret;
        for (std::string const& line : serviceLog)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (std::string const& line : record->logLines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}
