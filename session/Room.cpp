/*
 * Copies the matchmaking client's room into a Room snapshot and carries changes made through that
 * snapshot back to the live room. SnapshotBuilder fills the fields, and the BuildRoom overloads
 * that receive a link also attach the room pointer, a weak link and an epoch. Every setter first
 * asks LiveRoom whether that attachment still matches what the link reports, and returns false
 * without touching the room when it does not. The setters are const: they act on the live room,
 * while the snapshot keeps the values it was built with.
 */
#include "session/Room.h"

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/Client.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/Player.h"
#include "matchmaking/WebFlags.h"
#include "session/ToStringType.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using Quarnel::Common::ToStringType;

    namespace
    {
        std::vector<std::u8string> toTexts(JVector<JString> const& list)
        {
            std::vector<std::u8string> out;
            out.reserve(list.getSize());
            for (unsigned int i = 0; i < list.getSize(); ++i)
                out.push_back(ToStringType(list[i]));
            return out;
        }

        // Elements are appended one by one, so the order of the names is kept.
        JVector<JString> toWide(std::vector<std::u8string> const& texts)
        {
            JVector<JString> out(static_cast<unsigned int>(texts.size()));
            for (auto const& text : texts)
            {
                JString wide;
                Quarnel::Common::SetFromUTF8(wide, text);
                out.addElement(std::move(wide));
            }
            return out;
        }

        // One key holding another alternative of the variant rejects the whole map, so callers
        // test this before converting and nothing is sent in part. An empty map passes.
        bool allKeysAreTexts(SorvicMap const& map)
        {
            for (auto const& key : map.Keys)
                if (key.index() != 6)
                    return false;
            return true;
        }

        // Passed with every change made here except the master client switch, which takes no
        // flags.
        Quarnel::Brannic::WebFlags noWebFlags()
        {
            return Quarnel::Brannic::WebFlags(0);
        }
    } // namespace

    namespace Internal
    {
        // Gathers the writes to Room's private fields in one place. build alone gives a snapshot
        // that can be read but is never live; attach adds what LiveRoom needs.
        struct SnapshotBuilder
        {
            static Room build(Quarnel::Brannic::MutableRoom& room, std::int32_t localPlayerNumber)
            {
                Room out;
                out.mName = ToStringType(room.getName());
                out.mPlayerCount = room.getPlayerCount();
                out.mMaxPlayers = room.getMaxPlayers();
                out.mIsOpen = room.getIsOpen();
                out.mIsVisible = room.getIsVisible();
                // A table that does not convert leaves the fresh map empty, as it should show.
                HashtableToMap(room.getCustomProperties(), out.mCustomProperties);
                out.mMasterClientId = room.getMasterClientID();
                out.mPlayerTtlMs = room.getPlayerTtl();
                out.mEmptyRoomTtlMs = room.getEmptyRoomTtl();
                out.mDirectMode = room.getDirectMode();
                out.mExpectedUsers = toTexts(room.getExpectedUsers());
                out.mLobbyProperties = toTexts(room.getPropsListedInLobby());
                out.mOptionFlags = room.getOptionFlags();
                // The plugin list is handed out by pointer and may be absent, in which case
                // mPlugins stays empty.
                if (auto const* plugins = room.getPlugins())
                    out.mPlugins = toTexts(*plugins);
                auto const& players = room.getPlayers();
                out.mPlayers.reserve(players.getSize());
                // Empty slots are skipped, so mPlayers can be shorter than the room's list and an
                // index in one need not fit the other. Players are identified by Number instead.
                for (unsigned int i = 0; i < players.getSize(); ++i)
                    if (players[i])
                        out.mPlayers.push_back(BuildPlayer(*players[i]));
                out.mLocalPlayerNumber = localPlayerNumber;
                return out;
            }

            // The epoch is stored by value, so a later increase of the caller's counter leaves
            // this snapshot with the old number, which is how LiveRoom tells that it is outdated.
            static void attach(Room& snapshot, Quarnel::Brannic::MutableRoom* room,
                               std::shared_ptr<RoomLink const> const& link, std::uint64_t epoch)
            {
                snapshot.mLiveRoom = room;
                snapshot.mLink = link;
                snapshot.mEpoch = epoch;
            }
        };
    } // namespace Internal

    Player BuildPlayer(Quarnel::Brannic::Player const& player)
    {
        Player out;
        out.Number = player.getNumber();
        out.Name = ToStringType(player.getName());
        out.UserId = ToStringType(player.getUserID());
        HashtableToMap(player.getCustomProperties(), out.CustomProperties);
        out.IsInactive = player.getIsInactive();
        out.IsMasterClient = player.getIsMasterClient();
        return out;
    }

    // Takes no link, so LiveRoom gives null for the result and its setters return false.
    Room BuildRoom(Quarnel::Brannic::MutableRoom& room, std::int32_t localPlayerNumber)
    {
        return Internal::SnapshotBuilder::build(room, localPlayerNumber);
    }

    // recorded and epoch belong to the caller and are updated here. Building the same room again
    // leaves the epoch alone, so earlier snapshots of it can stay live beside the new one.
    Room BuildRoom(Quarnel::Brannic::MutableRoom& joined, std::int32_t localPlayerNumber,
                   Quarnel::Brannic::MutableRoom*& recorded, std::uint64_t& epoch,
                   std::shared_ptr<RoomLink const> const& link)
    {
        Room out = Internal::SnapshotBuilder::build(joined, localPlayerNumber);
        // Must come before recorded is overwritten, or the comparison would always find the same
        // room, and before attach, which stores the new number. With epoch 4 and a different room,
        // the new snapshot carries 5 and those holding 4 no longer match a link that reports 5.
        if (&joined != recorded)
            ++epoch;
        recorded = &joined;
        Internal::SnapshotBuilder::attach(out, &joined, link, epoch);
        return out;
    }

    // Outside a game room the result is a default Room, and neither the joined room nor the local
    // player is asked for.
    Room BuildRoom(Quarnel::Brannic::Client& client, Quarnel::Brannic::MutableRoom*& recorded, std::uint64_t& epoch,
                   std::shared_ptr<RoomLink const> const& link)
    {
        if (!client.getIsInGameRoom())
            return Room();
        return BuildRoom(client.getCurrentlyJoinedRoom(), client.getLocalPlayer().getNumber(), recorded, epoch, link);
    }

    // Decides whether this snapshot may still act on its room. The stored pointer is only
    // compared, not dereferenced, until the link has confirmed it, since the room it named may be
    // gone. Callers fetch the pointer anew for each operation and do not keep it.
    Quarnel::Brannic::MutableRoom* Room::LiveRoom() const
    {
        if (!mLiveRoom)
            return nullptr;
        // The link is held weakly, so a snapshot does not prolong its life. Once its owner has
        // released it, lock gives null and the snapshot is no longer live.
        std::shared_ptr<RoomLink const> const link = mLink.lock();
        // The same epoch and the same recorded room: nothing of another room was built since,
        // and the client is in a room.
        if (!link || link->GetRoomEpoch() != mEpoch || link->GetLiveMutableRoom() != mLiveRoom)
            return nullptr;
        return mLiveRoom;
    }

    bool Room::SetOpen(bool open) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        room->setIsOpen(open, noWebFlags());
        return true;
    }

    bool Room::SetVisible(bool visible) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        room->setIsVisible(visible, noWebFlags());
        return true;
    }

    bool Room::SetMaxPlayers(std::uint8_t maxPlayers) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        room->setMaxPlayers(maxPlayers, noWebFlags());
        return true;
    }

    // False can mean three things: the snapshot is not live, a key or value was refused before
    // anything was sent, or the merge itself returned false.
    bool Room::SetProperties(SorvicMap const& properties) const
    {
        auto* room = LiveRoom();
        if (!room || !allKeysAreTexts(properties))
            return false;
        Hashtable table;
        if (!MapToHashtable(properties, table))
            return false;
        // The empty second table stands where the other overload passes its expected values.
        return room->mergeCustomProperties(table, Hashtable(), noWebFlags());
    }

    bool Room::SetProperties(SorvicMap const& properties, SorvicMap const& expected) const
    {
        auto* room = LiveRoom();
        if (!room || !allKeysAreTexts(properties) || !allKeysAreTexts(expected))
            return false;
        Hashtable table;
        Hashtable expectedTable;
        // Both maps must convert before the room is touched: a failure in the expected values must
        // not let the change go out without them.
        if (!MapToHashtable(properties, table) || !MapToHashtable(expected, expectedTable))
            return false;
        return room->mergeCustomProperties(table, expectedTable, noWebFlags());
    }

    // For a live room an empty list returns true and changes nothing. Names are converted from
    // UTF-8 one at a time, and each change table holds a single key.
    bool Room::RemoveProperties(std::vector<std::u8string> const& names) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        // One change per name, each deleting through a null value.
        for (auto const& name : names)
        {
            JString key;
            Quarnel::Common::SetFromUTF8(key, name);
            Hashtable change;
            change.put(key, Quarnel::Common::Object());
            room->mergeCustomProperties(change, Hashtable(), noWebFlags());
        }
        return true;
    }

    // Hands over the complete list of names, not additions to the current one; the second list is
    // left empty.
    bool Room::SetLobbyProperties(std::vector<std::u8string> const& names) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        room->setPropsListedInLobby(toWide(names), JVector<JString>(), noWebFlags());
        return true;
    }

    bool Room::SetExpectedUsers(std::vector<std::u8string> const& users) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        return room->setExpectedUsers(toWide(users), noWebFlags());
    }

    bool Room::SetMasterClient(std::int32_t number) const
    {
        auto* room = LiveRoom();
        if (!room)
            return false;
        // Searches the live room's current players, not the snapshot's, because setMasterClient
        // needs the player object itself and someone in the snapshot may have left since. A number
        // found nowhere gives false.
        auto const& players = room->getPlayers();
        for (unsigned int i = 0; i < players.getSize(); ++i)
            if (players[i] && players[i]->getNumber() == number)
                return room->setMasterClient(*players[i]);
        return false;
    }
} // namespace SorvicCore::Matchmaking
