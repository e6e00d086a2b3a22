// The joined room and the local player as the client keeps them: well-known keys taken over, the
// player list with the local player owned by the client, copies, and changers outside a room.
#include <gtest/gtest.h>

#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/PropertyKeys.h"
#include "tests/mmclient/ClientRecorder.h"

using namespace Kestro::MatchClientTest;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::MutablePlayer;
using Quarnel::Brannic::MutableRoom;
using Quarnel::Brannic::Player;
using Quarnel::Common::Hashtable;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
namespace Informant = Quarnel::Brannic::Internal;

namespace
{
    unsigned char key(unsigned k)
    {
        return static_cast<unsigned char>(k);
    }

    Object strings(std::vector<JString> const& v)
    {
        return ValueObject<JString const*>(v.data(), static_cast<int>(v.size()));
    }

    struct MasterRecorder : Recorder
    {
        void onMasterClientChanged(int now, int before) override
        {
            add("onMasterClientChanged(" + std::to_string(now) + "," + std::to_string(before) + ")");
        }
        void onPlayerPropertiesChange(int nr, Hashtable const& changes) override
        {
            add("onPlayerPropertiesChange(" + std::to_string(nr) + "," + utf8(changes.toString()) + ")");
        }
    };
} // namespace

TEST(MatchLocalRoom, WellKnownKeysOfTheInitialAndLaterProperties)
{
    MasterRecorder listener;
    Client client(listener, L"a", L"1");
    Hashtable p;
    p.put(key(254), ValueObject<bool>(false));
    p.put(key(248), ValueObject<int>(5));
    p.put(key(249), ValueObject<bool>(true));
    p.put(key(250), strings({L"level", L"mode"}));
    p.put(key(247), strings({L"bob"}));
    p.put(key(255), ValueObject<unsigned char>(4));
    p.put(JString(L"level"), ValueObject<int>(3));
    MutableRoom room(L"r1", p, &client, JVector<JString>(), 100, 200, nullptr, JVector<JString>(), 0);
    EXPECT_FALSE(room.getIsVisible());
    EXPECT_EQ(room.getMasterClientID(), 5);
    EXPECT_TRUE(room.getAutoCleanUp());
    EXPECT_EQ(join(room.getPropsListedInLobby()), "level mode");
    EXPECT_EQ(join(room.getExpectedUsers()), "bob");
    EXPECT_EQ(room.getMaxPlayers(), 4);
    EXPECT_EQ(room.getPlayerTtl(), 100);
    EXPECT_EQ(room.getPlugins(), nullptr);
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"onMasterClientChanged(5,0)"}));

    // A later update: the same master is not reported again, a mistyped list empties it, and the
    // clean-up bit follows the flag's value.
    Hashtable later;
    later.put(key(248), ValueObject<int>(5));
    later.put(key(250), ValueObject<int>(1));
    later.put(key(249), ValueObject<bool>(false));
    Informant::RoomPropertiesCacher::cache(room, later);
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(room.getPropsListedInLobby().getSize(), 0u);
    EXPECT_FALSE(room.getAutoCleanUp());
    Informant::RoomOptionFlagsSetter::set(room, 2 | 32);
    EXPECT_TRUE(room.getAutoCleanUp());
    EXPECT_TRUE(room.getBroadcastPropertiesChangeToAll());
    std::string const text = utf8(room.toString(false, true, false));
    EXPECT_EQ(text.rfind("r1={", 0), 0u) << text;
    EXPECT_NE(text.find(" visible: false masterClient: 5 playerTtl: 100 emptyRoomTtl: 200 plugins: "),
              std::string::npos)
        << text;
}

// The local player belongs to the client: neither a leave naming its number nor emptying the room
// nor a copy of the room going away may free it or leave it pointing at a dead room.
TEST(MatchLocalRoom, PlayerListKeepsTheLocalPlayerAlive)
{
    Recorder listener;
    Client client(listener, L"a", L"1");
    MutableRoom& room = client.getCurrentlyJoinedRoom();
    MutablePlayer& local = client.getLocalPlayer();
    EXPECT_EQ(local.getNumber(), -1);
    EXPECT_EQ(utf8(room.getName()), "");
    Informant::PlayerMovementInformant::onEnterLocal(room, local);
    Hashtable bob;
    bob.put(key(255), ValueObject<JString>(L"bob"));
    Informant::PlayerMovementInformant::onEnterRemote(room, 2, bob);
    Hashtable renamed;
    renamed.put(key(255), ValueObject<JString>(L"bobby"));
    Informant::PlayerMovementInformant::onEnterRemote(room, 2, renamed); // already there: updated
    ASSERT_EQ(room.getPlayerCount(), 2);
    EXPECT_EQ(utf8(room.getPlayerForNumber(2)->getName()), "bobby");
    EXPECT_TRUE(Informant::PlayerPropertiesUpdateInformant::setIsInactive(room, 2, true));
    EXPECT_FALSE(Informant::PlayerPropertiesUpdateInformant::setIsInactive(room, 9, true));

    {
        MutableRoom copy(room);
        ASSERT_EQ(copy.getPlayerCount(), 2);
        EXPECT_EQ(copy.getPlayers()[0], &local) << "the local player is shared";
        EXPECT_NE(copy.getPlayers()[1], room.getPlayers()[1]) << "the others are copies";
    }
    EXPECT_EQ(room.getPlayers()[0], &local);

    EXPECT_TRUE(Informant::PlayerMovementInformant::onLeaveRemote(room, -1)); // the local player's number
    EXPECT_EQ(room.getPlayerCount(), 1);
    EXPECT_EQ(local.getNumber(), -1); // still alive (ASan would see a free)
    Informant::PlayerMovementInformant::onLeaveLocal(room);
    EXPECT_EQ(room.getPlayerCount(), 0);
    EXPECT_FALSE(Informant::PlayerMovementInformant::onLeaveRemote(room, 2));
}

TEST(MatchLocalRoom, ChangersOutsideARoom)
{
    MasterRecorder listener;
    Client client(listener, L"a", L"1");
    MutableRoom& room = client.getCurrentlyJoinedRoom();
    EXPECT_FALSE(room.setMaxPlayers(0)) << "unchanged";
    EXPECT_FALSE(room.setMaxPlayers(8)) << "not in a room";
    EXPECT_EQ(room.getMaxPlayers(), 0);
    EXPECT_FALSE(room.setIsVisible(false));
    EXPECT_TRUE(room.getIsVisible());
    Hashtable byteKeys;
    byteKeys.put(key(1), ValueObject<int>(1));
    EXPECT_FALSE(room.mergeCustomProperties(byteKeys));
    Hashtable custom;
    custom.put(JString(L"k"), ValueObject<int>(1));
    EXPECT_FALSE(room.mergeCustomProperties(custom));
    EXPECT_EQ(room.getCustomProperties().getSize(), 0u);

    // The local player's properties change locally outside a room (they go with the next join),
    // reported, not sent; the same values again change nothing; a null deletes.
    MutablePlayer& local = client.getLocalPlayer();
    listener.calls.clear();
    EXPECT_FALSE(local.mergeCustomProperties(custom));
    EXPECT_EQ(local.getCustomProperties().getSize(), 1u);
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_FALSE(local.mergeCustomProperties(custom));
    EXPECT_EQ(listener.calls.size(), 1u);
    Hashtable remove;
    remove.put(JString(L"k"), Object());
    local.mergeCustomProperties(remove);
    EXPECT_EQ(local.getCustomProperties().getSize(), 0u);
    EXPECT_EQ(listener.calls.size(), 2u);
    EXPECT_FALSE(local.addCustomProperties(remove)) << "add drops nulls: nothing left";
    EXPECT_FALSE(local.setName(L"ann")) << "not sent outside a room";
    EXPECT_EQ(utf8(local.getName()), "ann");
}

// The client makes its local player again (the server named its user ID, a join, a leave): the room
// must not keep the freed one in its list.
TEST(MatchLocalRoom, RenewedLocalPlayerLeavesNoStaleEntry)
{
    Recorder listener;
    Client client(listener, L"a", L"1");
    MutableRoom& room = client.getCurrentlyJoinedRoom();
    Informant::PlayerMovementInformant::onEnterLocal(room, client.getLocalPlayer());
    Informant::PlayerMovementInformant::onEnterRemote(room, 2, Hashtable());
    Player const* old = &client.getLocalPlayer();
    Informant::PlayerMovementInformant::onLocalPlayerReplaced(room, old, nullptr);
    ASSERT_EQ(room.getPlayerCount(), 1);
    EXPECT_EQ(room.getPlayers()[0]->getNumber(), 2);
}
