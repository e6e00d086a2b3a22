// Friend records, lobby statistics, room listings and remote players: what they read from the
// server's property tables and how they print.
#include <gtest/gtest.h>

#include "common/ValueObject.h"
#include "matchmaking/FriendInfo.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "matchmaking/LobbyStatsResponse.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/Player.h"
#include "matchmaking/PropertyKeys.h"
#include "matchmaking/Room.h"
#include "tests/matchmaking/MatchmakingTestSupport.h"

using namespace Kestro::MatchmakingTest;
using Quarnel::Brannic::FriendInfo;
using Quarnel::Brannic::LobbyStatsRequest;
using Quarnel::Brannic::LobbyStatsResponse;
using Quarnel::Brannic::MutableRoom;
using Quarnel::Brannic::Player;
using Quarnel::Brannic::Room;
using Quarnel::Brannic::Internal::PlayerMutableRoomPointerSetter;
using Quarnel::Brannic::Internal::PlayerPropertiesCacher;
using Quarnel::Brannic::Internal::RoomPropertiesCacher;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;

namespace
{
    // The well-known keys are single bytes. A plain 255 would be an int, and so a key of another
    // type, which is why each number passes through this cast.
    unsigned char key(unsigned int k)
    {
        return static_cast<unsigned char>(k);
    }

    // A joined room whose master client the test chooses.
    class TestRoom : public MutableRoom
    {
    public:
        // The base gets an empty name, no properties and a null pointer. The master client number
        // is the only state these tests need.
        explicit TestRoom(int master) : MutableRoom(L"", Quarnel::Common::Hashtable(), nullptr)
        {
            setMasterClientID(master);
        }
    };
} // namespace

TEST(FriendInfo, OnlineStatesAndTextForm)
{
    // The room name appears only for a friend who is online. An online friend with an empty room
    // name prints "not in a room".
    EXPECT_EQ(textOf(FriendInfo(L"ann", true, L"r1")), L"{ann on, in room r1}");
    EXPECT_EQ(textOf(FriendInfo(L"ann", false, L"")), L"{ann off}");
    EXPECT_EQ(textOf(FriendInfo(L"id", true, L"")), L"{id on, not in a room}");
    FriendInfo const offlineInRoom(L"id", false, L"r2");
    // Being in a room follows from the room name alone, so an offline friend can count as in a
    // room. The text form still prints just "off".
    EXPECT_TRUE(offlineInRoom.getIsInRoom());
    EXPECT_FALSE(offlineInRoom.getIsOnline());
    EXPECT_EQ(textOf(offlineInRoom, true), L"{id off}");
    EXPECT_EQ(text(offlineInRoom.getRoom()), L"r2");
    EXPECT_EQ(text(offlineInRoom.getUserID()), L"id");
}

TEST(LobbyStats, RequestPrintsTheNameBareTheResponseQuoted)
{
    LobbyStatsRequest const request(L"L", 2);
    EXPECT_EQ(textOf(request), L"{name=L, type=2}");
    // After name and type come the peer count and then the room count.
    LobbyStatsResponse const response(L"L", 2, 5, 1);
    EXPECT_EQ(textOf(response), L"{name=\"L\", type=2, peerCount=5, roomCount=1}");
    EXPECT_EQ(response.getPeerCount(), 5);
    EXPECT_EQ(response.getRoomCount(), 1);
    EXPECT_EQ(text(response.getName()), L"L");
    EXPECT_EQ(request.getType(), 2);
}

TEST(Room, ReadsWellKnownKeysAndMergesCustomProperties)
{
    // A default room is closed, while one built with a name is open even when its table has no
    // entry for key 253.
    EXPECT_FALSE(Room().getIsOpen());
    EXPECT_TRUE(Room(L"x", Hashtable()).getIsOpen());

    Hashtable props;
    // In a room table 255 is the maximum number of players, 252 the player count and 244 the
    // direct mode, each sent as a byte.
    props.put(key(255), ValueObject<unsigned char>(4));
    props.put(key(252), ValueObject<unsigned char>(2));
    props.put(key(244), ValueObject<unsigned char>(1));
    props.put(L"level", ValueObject<int>(3));
    props.put(L"mode", ValueObject<JString>(L"ctf"));
    // A null value means "delete", so this key is not stored and two custom properties remain.
    props.put(L"gone", Object());
    Room room(L"Arena", props);
    EXPECT_EQ(room.getMaxPlayers(), 4);
    EXPECT_EQ(room.getPlayerCount(), 2);
    EXPECT_EQ(room.getDirectMode(), 1);
    EXPECT_TRUE(room.getIsOpen());
    EXPECT_EQ(room.getCustomProperties().getSize(), 2u);
    EXPECT_FALSE(room.getIsMutable());
    EXPECT_EQ(room.toString(), L"Arena={Arena pl: 2 max: 4 open: true direct: 1}");
    EXPECT_EQ(textOf(room, true), L"Arena={Arena pl: 2 max: 4 open: true direct: 1}");
    // The second argument of toString adds the custom properties. The first one makes no
    // difference to a room, as the line above shows.
    EXPECT_EQ(room.toString(false, true), L"Arena={Arena pl: 2 max: 4 open: true direct: 1 props:{\"level\"=3, \"mode\"=\"ctf\"}}");

    // An update: a null deletes, an unmentioned key stays, a new value replaces; closed by 253.
    Hashtable update;
    update.put(L"level", Object());
    update.put(L"mode", ValueObject<JString>(L"dm"));
    update.put(key(253), ValueObject<bool>(false));
    // cache merges the table into the room: "level" goes, "mode" changes from "ctf" to "dm", and
    // the maximum of 4 stays because the update does not mention it.
    RoomPropertiesCacher::cache(room, update);
    EXPECT_FALSE(room.getIsOpen());
    EXPECT_EQ(room.getMaxPlayers(), 4);
    EXPECT_EQ(room.getCustomProperties().getSize(), 1u);
    EXPECT_EQ(room.toString(false, true), L"Arena={Arena pl: 2 max: 4 open: false direct: 1 props:{\"mode\"=\"dm\"}}");

    Room copy(room);
    EXPECT_EQ(copy.toString(false, true), room.toString(false, true));
    Room other(L"Arena", Hashtable());
    // The two rooms differ in their open state and properties and still compare equal.
    EXPECT_TRUE(other == room); // the name alone decides
    Room assigned;
    assigned = room;
    EXPECT_FALSE(assigned.getIsOpen());
}

// A well-known value is taken only when its type is the expected one: a byte for 255 and 252, a
// bool for 253. Otherwise the room keeps what it had.
TEST(Room, MistypedWellKnownValuesAreIgnored)
{
    Hashtable props;
    props.put(key(255), ValueObject<unsigned char>(4));
    Room room(L"r", props);
    Hashtable wrong;
    wrong.put(key(255), ValueObject<int>(8));  // an int where a byte belongs
    wrong.put(key(253), ValueObject<unsigned char>(0));
    wrong.put(key(252), ValueObject<JString>(L"3"));
    RoomPropertiesCacher::cache(room, wrong);
    EXPECT_EQ(room.getMaxPlayers(), 4);
    EXPECT_TRUE(room.getIsOpen());
    // The string "3" is not converted, so the count stays at its initial 0.
    EXPECT_EQ(room.getPlayerCount(), 0);
}

TEST(Player, ReadsItsKeysCopiesAndMasterClient)
{
    Hashtable props;
    // The same byte codes mean other things in a player table: 255 is the name, 253 the user ID
    // and 254 the inactive flag.
    props.put(key(255), ValueObject<JString>(L"ann"));
    props.put(key(253), ValueObject<JString>(L"user-1"));
    props.put(key(254), ValueObject<bool>(true));
    props.put(L"rank", ValueObject<int>(9));
    props.put(key(7), ValueObject<int>(1)); // neither well known nor custom
    // The player is given the room's address, so the room is declared first and outlives the
    // player and its copy.
    TestRoom const room(3);
    Player player(3, props, &room);
    EXPECT_EQ(player.getNumber(), 3);
    EXPECT_EQ(text(player.getName()), L"ann");
    EXPECT_EQ(text(player.getUserID()), L"user-1");
    EXPECT_TRUE(player.getIsInactive());
    // Only "rank" counts as custom, because the byte key 7 is left out.
    EXPECT_EQ(player.getCustomProperties().getSize(), 1u);
    // The answer compares the player's number, 3, with the room's master client ID. With a null
    // room pointer, as in a check further down, it is false.
    EXPECT_TRUE(player.getIsMasterClient());
    EXPECT_EQ(player.toString(), L"3={num: 3 name: ann userID: user-1}");
    EXPECT_EQ(player.toString(false, true), L"3={num: 3 name: ann userID: user-1 props: {\"rank\"=9}}");

    Player const copy(player);
    // The text form does not show the inactive flag, so the copy is checked through its getter.
    EXPECT_TRUE(copy.getIsInactive());
    EXPECT_TRUE(copy.getIsMasterClient());
    // Players compare by number alone, so one without name, properties or room is equal.
    EXPECT_TRUE(copy == Player(3, Hashtable(), nullptr));

    EXPECT_FALSE(Player(3, Hashtable(), nullptr).getIsMasterClient());
    TestRoom const other(4);
    // The new room's master client is 4, so player 3 stops being the master without any change to
    // the player's own data.
    PlayerMutableRoomPointerSetter::setMutableRoomPointer(player, &other);
    EXPECT_FALSE(player.getIsMasterClient());
    PlayerPropertiesCacher::setIsInactive(player, false);
    EXPECT_FALSE(player.getIsInactive());

    Hashtable update;
    update.put(L"rank", Object());
    update.put(key(255), ValueObject<int>(5)); // mistyped: the name stays
    // As with rooms, the null removes "rank", and the int under 255 is ignored because a name must
    // be a string.
    PlayerPropertiesCacher::cache(player, update);
    EXPECT_EQ(player.getCustomProperties().getSize(), 0u);
    EXPECT_EQ(text(player.getName()), L"ann");

    Player const none;
    // A default player has number -1 and prints empty text after the name and user ID labels.
    EXPECT_EQ(none.getNumber(), -1);
    EXPECT_EQ(none.toString(), L"-1={num: -1 name:  userID: }");
}
