// Room and player snapshots of rooms filled by hand: every field taken over, tables that do not
// convert shown empty, and the live link's epoch rules (same stay, other room, leave, client gone).
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/PropertyKeys.h"
#include "session/Room.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Matchmaking;
using Quarnel::Brannic::MutablePlayer;
using Quarnel::Brannic::MutableRoom;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
namespace Informant = Quarnel::Brannic::Internal;
namespace RoomKey = Quarnel::Brannic::RoomPropertyKey;
namespace PlayerKey = Quarnel::Brannic::PlayerPropertyKey;

namespace
{
    unsigned char key(unsigned k)
    {
        return static_cast<unsigned char>(k);
    }

    JVector<JString> wide(std::vector<wchar_t const*> const& texts)
    {
        JVector<JString> out;
        for (auto const* t : texts)
            out.addElement(JString(t));
        return out;
    }

    Object strings(std::vector<JString> const& v)
    {
        return ValueObject<JString const*>(v.data(), static_cast<int>(v.size()));
    }

    // A value the conversion refuses: a two-dimensional array.
    Object twoDimensional()
    {
        static int const row0[] = {1, 2}, row1[] = {3, 4};
        static int const* rows[] = {row0, row1};
        static int const sizes[] = {2, 2};
        return Object(rows, 'i', 0, 2, sizes, true);
    }

    Hashtable playerTable(wchar_t const* name, wchar_t const* userId)
    {
        Hashtable p;
        p.put(key(PlayerKey::PLAYER_NAME), ValueObject<JString>(name));
        p.put(key(PlayerKey::USER_ID), ValueObject<JString>(userId));
        return p;
    }

    // The live-link records a session client keeps, with its "in a room" state as a test sets it.
    struct Records
    {
        Records() : link(std::make_shared<RoomLink>(this, &epochOf, &liveOf)) {}
        Records(Records const&) = delete;
        Records& operator=(Records const&) = delete;

        static std::uint64_t epochOf(void const* owner) { return static_cast<Records const*>(owner)->roomEpoch; }
        static MutableRoom* liveOf(void const* owner)
        {
            auto const* r = static_cast<Records const*>(owner);
            return r->inRoom ? r->liveRoom : nullptr;
        }
        Room build(MutableRoom& room, int local = 1) { return BuildRoom(room, local, liveRoom, roomEpoch, link); }

        MutableRoom* liveRoom = nullptr;
        std::uint64_t roomEpoch = 0;
        bool inRoom = true;
        std::shared_ptr<RoomLink> link;
    };

    // A joined room as the client keeps it: well-known keys, custom keys, the local player and others.
    struct FilledRoom
    {
        FilledRoom()
        {
            Hashtable p;
            p.put(key(RoomKey::MAX_PLAYERS), ValueObject<unsigned char>(6));
            p.put(key(RoomKey::IS_OPEN), ValueObject<bool>(true));
            p.put(key(RoomKey::IS_VISIBLE), ValueObject<bool>(false));
            p.put(key(RoomKey::MASTER_CLIENT_ID), ValueObject<int>(2));
            p.put(key(RoomKey::DIRECT_MODE), ValueObject<unsigned char>(3));
            std::vector<JString> const listed{L"level", L"mode"};
            p.put(key(RoomKey::PROPS_LISTED_IN_LOBBY), strings(listed));
            p.put(JString(L"level"), ValueObject<int>(7));
            p.put(JString(L"map"), ValueObject<JString>(L"caf\u00e9"));
            JVector<JString> const plugins = wide({L"sim", L"chat"});
            room = std::make_unique<MutableRoom>(L"R\u00f6om", p, nullptr, JVector<JString>(), 1500, 2500, &plugins,
                                                 wide({L"ann", L"bob"}), 2 | 8 | 64);
            local = std::make_unique<MutablePlayer>(1, playerTable(L"Zo\u00eb", L"u-1"), room.get(), nullptr);
            Informant::PlayerMovementInformant::onEnterLocal(*room, *local);
            Hashtable bob = playerTable(L"bob", L"u-2");
            bob.put(JString(L"score"), ValueObject<long long>(42));
            Informant::PlayerMovementInformant::onEnterRemote(*room, 2, bob);
            Informant::PlayerMovementInformant::onEnterRemote(*room, 5, playerTable(L"cy", L"u-5"));
            Informant::PlayerPropertiesUpdateInformant::setIsInactive(*room, 5, true);
        }
        ~FilledRoom()
        {
            room.reset();
            local.reset();
        }
        std::unique_ptr<MutableRoom> room;
        std::unique_ptr<MutablePlayer> local;
    };
} // namespace

TEST(SessionSnapshot, EveryFieldOfTheRoomAndItsPlayers)
{
    FilledRoom filled;
    Records records;
    Room const room = records.build(*filled.room);

    EXPECT_EQ(room.GetName(), u8"R\u00f6om");
    EXPECT_EQ(room.GetPlayerCount(), 3);
    EXPECT_EQ(room.GetMaxPlayers(), 6);
    EXPECT_TRUE(room.IsOpen());
    EXPECT_FALSE(room.IsVisible());
    SorvicMap expected;
    expected.Set(std::u8string(u8"level"), std::int32_t{7});
    expected.Set(std::u8string(u8"map"), std::u8string(u8"caf\u00e9"));
    EXPECT_EQ(room.GetCustomProperties(), expected);
    EXPECT_EQ(room.GetMasterClientId(), 2);
    EXPECT_EQ(room.GetPlayerTtlMs(), 1500);
    EXPECT_EQ(room.GetEmptyRoomTtlMs(), 2500);
    EXPECT_EQ(room.GetDirectMode(), 3);
    EXPECT_EQ(room.GetExpectedUsers(), (std::vector<std::u8string>{u8"ann", u8"bob"}));
    EXPECT_EQ(room.GetLobbyProperties(), (std::vector<std::u8string>{u8"level", u8"mode"}));
    EXPECT_EQ(room.GetPlugins(), (std::vector<std::u8string>{u8"sim", u8"chat"}));
    EXPECT_EQ(room.GetOptionFlags(), 2 | 8 | 64);
    EXPECT_TRUE(room.GetAutoCleanUp());
    EXPECT_FALSE(room.GetSuppressRoomEvents());
    EXPECT_TRUE(room.GetPublishUserId());
    EXPECT_FALSE(room.GetDeleteNullProperties());
    EXPECT_FALSE(room.GetBroadcastPropertiesChangeToAll());
    EXPECT_TRUE(room.GetSuppressPlayerInfo());
    // The local player (1) is not the master (2).
    EXPECT_FALSE(room.IsMasterClient());
    EXPECT_TRUE(room.IsMasterClient(2));
    EXPECT_FALSE(room.IsMasterClient(1));

    ASSERT_EQ(room.GetPlayers().size(), 3u);
    Player const& zoe = room.GetPlayers()[0];
    EXPECT_EQ(zoe.Number, 1);
    EXPECT_EQ(zoe.Name, u8"Zo\u00eb");
    EXPECT_EQ(zoe.UserId, u8"u-1");
    EXPECT_TRUE(zoe.CustomProperties.Keys.empty());
    EXPECT_FALSE(zoe.IsMasterClient);
    Player const& bob = room.GetPlayers()[1];
    EXPECT_EQ(bob.Number, 2);
    EXPECT_EQ(bob.Name, u8"bob");
    EXPECT_TRUE(bob.IsMasterClient);
    EXPECT_FALSE(bob.IsInactive);
    ASSERT_NE(bob.CustomProperties.Find(std::u8string(u8"score")), nullptr);
    EXPECT_EQ(*bob.CustomProperties.Find(std::u8string(u8"score")), SorvicValue(std::int64_t{42}));
    EXPECT_TRUE(room.GetPlayers()[2].IsInactive);

    // The snapshot is a value: later changes of the room do not reach it.
    Hashtable change;
    change.put(JString(L"level"), ValueObject<int>(8));
    Informant::RoomPropertiesCacher::cache(*filled.room, change);
    Informant::PlayerMovementInformant::onLeaveRemote(*filled.room, 5);
    EXPECT_EQ(*room.GetCustomProperties().Find(std::u8string(u8"level")), SorvicValue(std::int32_t{7}));
    EXPECT_EQ(room.GetPlayers().size(), 3u);
    Room const next = records.build(*filled.room);
    EXPECT_EQ(*next.GetCustomProperties().Find(std::u8string(u8"level")), SorvicValue(std::int32_t{8}));
    EXPECT_EQ(next.GetPlayerCount(), 2);
}

TEST(SessionSnapshot, DefaultsAndAPlayerOutsideARoom)
{
    Room const room;
    EXPECT_EQ(room.GetName(), u8"");
    EXPECT_EQ(room.GetPlayerCount(), 0);
    EXPECT_EQ(room.GetMaxPlayers(), 0);
    EXPECT_FALSE(room.IsOpen());
    EXPECT_FALSE(room.IsVisible());
    EXPECT_TRUE(room.GetPlayers().empty());
    EXPECT_EQ(room.GetOptionFlags(), 0);
    EXPECT_EQ(room.LiveRoom(), nullptr);
    EXPECT_FALSE(room.SetOpen(true));
    // Master 0 and local number 0: a default snapshot has both zero.
    EXPECT_TRUE(room.IsMasterClient());

    Player const none;
    EXPECT_EQ(none.Number, 0);
    EXPECT_FALSE(none.IsInactive || none.IsMasterClient);

    // A local player that has not joined a room has number -1 and no room to be master of.
    MutablePlayer lonely(-1, playerTable(L"ann", L"u-9"), nullptr, nullptr);
    Player const ann = BuildPlayer(lonely);
    EXPECT_EQ(ann.Number, -1);
    EXPECT_EQ(ann.Name, u8"ann");
    EXPECT_EQ(ann.UserId, u8"u-9");
    EXPECT_FALSE(ann.IsMasterClient);

    // A room without a plug-in list has no plug-ins.
    MutableRoom plain(L"p", Hashtable(), nullptr);
    EXPECT_TRUE(BuildRoom(plain, -1).GetPlugins().empty());
    EXPECT_EQ(BuildRoom(plain, -1).LiveRoom(), nullptr) << "values only, never live";
}

// Tables that do not convert are shown empty; the rest of the snapshot is still filled.
TEST(SessionSnapshot, UnconvertibleTablesShowEmpty)
{
    Hashtable p;
    p.put(key(RoomKey::MAX_PLAYERS), ValueObject<unsigned char>(4));
    p.put(JString(L"fine"), ValueObject<int>(1));
    p.put(JString(L"grid"), twoDimensional());
    MutableRoom room(L"bad", p, nullptr);
    Hashtable player = playerTable(L"dee", L"u-3");
    player.put(JString(L"grid"), twoDimensional());
    player.put(JString(L"fine"), ValueObject<int>(1));
    Informant::PlayerMovementInformant::onEnterRemote(room, 3, player);

    Room const snapshot = BuildRoom(room, 3);
    EXPECT_EQ(snapshot.GetName(), u8"bad");
    EXPECT_EQ(snapshot.GetMaxPlayers(), 4);
    EXPECT_TRUE(snapshot.GetCustomProperties().Keys.empty());
    ASSERT_EQ(snapshot.GetPlayers().size(), 1u);
    EXPECT_EQ(snapshot.GetPlayers()[0].Name, u8"dee");
    EXPECT_TRUE(snapshot.GetPlayers()[0].CustomProperties.Keys.empty());
    EXPECT_TRUE(snapshot.GetPlayers()[0].CustomProperties.Values.empty());
}

TEST(SessionSnapshot, EpochFollowsTheRecordedRoom)
{
    Records records;
    auto first = std::make_unique<MutableRoom>(L"a", Hashtable(), nullptr);

    Room const one = records.build(*first);
    Room const two = records.build(*first);
    EXPECT_EQ(records.roomEpoch, 1u);
    EXPECT_EQ(one.LiveRoom(), first.get());
    EXPECT_EQ(two.LiveRoom(), first.get()) << "one stay, one epoch: both live";
    Room const copy = one;
    Room moved = Room(two);
    EXPECT_EQ(copy.LiveRoom(), first.get());
    EXPECT_EQ(moved.LiveRoom(), first.get());

    // Out of the room state (a room operation or a leave running): nothing is live, and it comes
    // back when the state does (a refused leave).
    records.inRoom = false;
    EXPECT_EQ(one.LiveRoom(), nullptr);
    EXPECT_EQ(records.link->GetLiveMutableRoom(), nullptr);
    EXPECT_FALSE(one.SetOpen(false));
    records.inRoom = true;
    EXPECT_EQ(one.LiveRoom(), first.get());

    // A snapshot of another room object ends the old epoch.
    auto second = std::make_unique<MutableRoom>(L"b", Hashtable(), nullptr);
    Room const other = records.build(*second);
    EXPECT_EQ(records.roomEpoch, 2u);
    EXPECT_EQ(one.LiveRoom(), nullptr);
    EXPECT_EQ(copy.LiveRoom(), nullptr);
    EXPECT_EQ(other.LiveRoom(), second.get());
    // Going back to the first object is a new epoch again: what was taken before stays dead.
    Room const again = records.build(*first);
    EXPECT_EQ(records.roomEpoch, 3u);
    EXPECT_EQ(one.LiveRoom(), nullptr);
    EXPECT_EQ(other.LiveRoom(), nullptr);
    EXPECT_EQ(again.LiveRoom(), first.get());

    // A leave or a disconnect forgets the room: the next room at the very same address does not
    // bring earlier snapshots back to life.
    records.liveRoom = nullptr;
    EXPECT_EQ(again.LiveRoom(), nullptr);
    MutableRoom* const address = first.get();
    first->~MutableRoom();
    new (address) MutableRoom(L"c", Hashtable(), nullptr);
    Room const fresh = records.build(*first);
    EXPECT_EQ(records.roomEpoch, 4u);
    EXPECT_EQ(fresh.LiveRoom(), address);
    EXPECT_EQ(again.LiveRoom(), nullptr);
    EXPECT_FALSE(again.SetMaxPlayers(3));
}

// Snapshots that outlive their client (clients are replaced per connect) are dead and touch nothing:
// the room they point at is freed with the client, so any use of it would show under the sanitizers.
TEST(SessionSnapshot, SnapshotsOutlivingTheirClientAreDead)
{
    std::optional<Room> kept;
    std::optional<Room> keptAfterDetach;
    {
        MutableRoom room(L"gone", Hashtable(), nullptr);
        Records records;
        kept = records.build(room);
        ASSERT_EQ(kept->LiveRoom(), &room);
        keptAfterDetach = records.build(room);
        // A caller still holding the link while its owner goes: detached, nothing is live.
        std::shared_ptr<RoomLink> const holder = records.link;
        records.link->Detach();
        EXPECT_EQ(keptAfterDetach->LiveRoom(), nullptr);
        EXPECT_EQ(holder->GetLiveMutableRoom(), nullptr);
    }
    EXPECT_EQ(kept->LiveRoom(), nullptr);
    SorvicMap change;
    change.Set(std::u8string(u8"k"), true);
    EXPECT_FALSE(kept->SetOpen(false));
    EXPECT_FALSE(kept->SetVisible(false));
    EXPECT_FALSE(kept->SetMaxPlayers(2));
    EXPECT_FALSE(kept->SetProperties(change));
    EXPECT_FALSE(kept->SetProperties(change, change));
    EXPECT_FALSE(kept->RemoveProperties({u8"k"}));
    EXPECT_FALSE(kept->SetLobbyProperties({u8"k"}));
    EXPECT_FALSE(kept->SetExpectedUsers({u8"k"}));
    EXPECT_FALSE(kept->SetMasterClient(1));
    // Its values stay.
    EXPECT_EQ(kept->GetName(), u8"gone");
}

// Setters on a live snapshot of a room without a client: the room sends nothing, the answers follow
// the setter's rules (true once live for the plain setters, the merge's or the search's result).
TEST(SessionSnapshot, SetterResultsOnALiveSnapshot)
{
    FilledRoom filled;
    Records records;
    Room const room = records.build(*filled.room);
    ASSERT_NE(room.LiveRoom(), nullptr);

    SorvicMap numberKey;
    numberKey.Set(std::int32_t{3}, true);
    SorvicMap textKey;
    textKey.Set(std::u8string(u8"k"), true);
    SorvicMap unconvertible;
    unconvertible.Set(std::u8string(u8"k"), SorvicCustom{0, {}});

    struct Case
    {
        char const* name;
        bool result;
        bool expected;
    } const cases[] = {
        {"SetOpen", room.SetOpen(false), true},
        {"SetVisible", room.SetVisible(true), true},
        {"SetMaxPlayers", room.SetMaxPlayers(8), true},
        {"SetProperties with a number key", room.SetProperties(numberKey), false},
        {"SetProperties with an empty map (the merge refuses it)", room.SetProperties(SorvicMap()), false},
        {"SetProperties that does not convert", room.SetProperties(unconvertible), false},
        {"SetProperties, expected with a number key", room.SetProperties(textKey, numberKey), false},
        {"SetProperties, no client to send", room.SetProperties(textKey), false},
        {"RemoveProperties", room.RemoveProperties({u8"level", u8"map"}), true},
        {"SetLobbyProperties", room.SetLobbyProperties({u8"level"}), true},
        {"SetExpectedUsers, no client to send", room.SetExpectedUsers({u8"dan"}), false},
        {"SetMasterClient, not in the room", room.SetMasterClient(9), false},
        {"SetMasterClient, no client to send", room.SetMasterClient(5), false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;
    // The snapshot did not change, and the room neither, having no client to send through.
    EXPECT_EQ(room.GetMaxPlayers(), 6);
    EXPECT_EQ(records.build(*filled.room).GetMaxPlayers(), 6);
    EXPECT_EQ(records.build(*filled.room).GetCustomProperties().Keys.size(), 2u);
}

// Empty entries of the player list are skipped, by the snapshot and by the master-client search.
TEST(SessionSnapshot, EmptyPlayerEntriesAreSkipped)
{
    struct RoomWithGaps : MutableRoom
    {
        using MutableRoom::MutableRoom;
        void addGap() { getNonConstPlayers().addElement(nullptr); }
        void addRemote(int number, Hashtable const& properties) { addPlayer(number, properties); }
        // The room's destructor expects no gaps.
        void removeGaps()
        {
            auto& players = getNonConstPlayers();
            for (unsigned int i = players.getSize(); i-- > 0;)
                if (!players[i])
                    players.removeElementAt(i);
        }
    };
    RoomWithGaps room(L"gaps", Hashtable(), nullptr);
    Informant::PlayerMovementInformant::onEnterRemote(room, 4, playerTable(L"dee", L"u-4"));
    room.addGap();
    room.addRemote(2, playerTable(L"eve", L"u-2"));
    room.addGap();
    Records records;
    Room const snapshot = records.build(room);
    ASSERT_EQ(snapshot.GetPlayers().size(), 2u);
    EXPECT_EQ(snapshot.GetPlayers()[0].Number, 4);
    EXPECT_EQ(snapshot.GetPlayers()[1].Number, 2);
    EXPECT_FALSE(snapshot.SetMasterClient(7)) << "not in the room";
    EXPECT_FALSE(snapshot.SetMasterClient(2)) << "the search walks past the gaps (false: no client to send through)";
    room.removeGaps();
}
