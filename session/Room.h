#pragma once

// Snapshots of the joined room and its players: values that own copies of what they show, in UTF-8
// and session values. A room snapshot also keeps a link to the matchmaking client's room so that its
// setters can change the real room, but only while that room is still the one the session client is
// in: the link is checked against the client's room epoch and recorded room on every use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/SorvicValue.h"

namespace Quarnel::Brannic
{
    class Client;
    class MutableRoom;
    class Player;
} // namespace Quarnel::Brannic

namespace SorvicCore::Matchmaking
{
    class SorvicClient;

    // A player as it was when the snapshot was taken.
    struct Player
    {
        std::int32_t Number = 0;
        std::u8string Name;
        std::u8string UserId;
        SorvicMap CustomProperties;
        bool IsInactive = false;
        bool IsMasterClient = false;
    };

    // What a room snapshot checks its live link against: the session client's room epoch and its
    // live room (the recorded room while the client is in a room). Owned by the client through a
    // shared pointer; snapshots hold it weakly, so a snapshot that outlives its client finds the link
    // gone and is simply dead instead of reading freed memory.
    class RoomLink
    {
    public:
        using EpochQuery = std::uint64_t (*)(void const* owner);
        using LiveQuery = Quarnel::Brannic::MutableRoom* (*)(void const* owner);
        RoomLink(void const* owner, EpochQuery epoch, LiveQuery live) : mOwner(owner), mEpoch(epoch), mLive(live) {}
        RoomLink(RoomLink const&) = delete;
        RoomLink& operator=(RoomLink const&) = delete;

        std::uint64_t GetRoomEpoch() const { return mOwner ? mEpoch(mOwner) : 0; }
        Quarnel::Brannic::MutableRoom* GetLiveMutableRoom() const { return mOwner ? mLive(mOwner) : nullptr; }
        // The owner is going: nothing is live from here on, also for a caller still holding the link.
        void Detach() { mOwner = nullptr; }

    private:
        void const* mOwner;
        EpochQuery mEpoch;
        LiveQuery mLive;
    };

    namespace Internal
    {
        struct SnapshotBuilder;
    }

    // The joined room as it was when the snapshot was built.
    class Room
    {
    public:
        std::u8string const& GetName() const { return mName; }
        std::int32_t GetPlayerCount() const { return mPlayerCount; }
        std::uint8_t GetMaxPlayers() const { return mMaxPlayers; }
        bool IsOpen() const { return mIsOpen; }
        bool IsVisible() const { return mIsVisible; }
        SorvicMap const& GetCustomProperties() const { return mCustomProperties; }
        std::vector<Player> const& GetPlayers() const { return mPlayers; }
        std::int32_t GetMasterClientId() const { return mMasterClientId; }
        std::int32_t GetPlayerTtlMs() const { return mPlayerTtlMs; }
        std::int32_t GetEmptyRoomTtlMs() const { return mEmptyRoomTtlMs; }
        std::uint8_t GetDirectMode() const { return mDirectMode; }
        std::vector<std::u8string> const& GetExpectedUsers() const { return mExpectedUsers; }
        std::vector<std::u8string> const& GetLobbyProperties() const { return mLobbyProperties; }
        std::vector<std::u8string> const& GetPlugins() const { return mPlugins; }
        std::int32_t GetOptionFlags() const { return mOptionFlags; }
        bool GetAutoCleanUp() const { return mOptionFlags & 2; }
        bool GetSuppressRoomEvents() const { return mOptionFlags & 4; }
        bool GetPublishUserId() const { return mOptionFlags & 8; }
        bool GetDeleteNullProperties() const { return mOptionFlags & 16; }
        bool GetBroadcastPropertiesChangeToAll() const { return mOptionFlags & 32; }
        bool GetSuppressPlayerInfo() const { return mOptionFlags & 64; }
        bool IsMasterClient() const { return mMasterClientId == mLocalPlayerNumber; }
        bool IsMasterClient(std::int32_t number) const { return mMasterClientId == number; }

        // The room this snapshot was taken from while it is still the client's current room (same
        // epoch, same recorded room, client in a room); null otherwise, also once the client is gone.
        Quarnel::Brannic::MutableRoom* LiveRoom() const;

        // Each setter changes the live room, never this snapshot, and does nothing on a dead one.
        bool SetOpen(bool open) const;
        bool SetVisible(bool visible) const;
        bool SetMaxPlayers(std::uint8_t maxPlayers) const;
        bool SetProperties(SorvicMap const& properties) const;
        // Check-and-set: the server applies the change only while the expected values hold.
        bool SetProperties(SorvicMap const& properties, SorvicMap const& expected) const;
        bool RemoveProperties(std::vector<std::u8string> const& names) const;
        bool SetLobbyProperties(std::vector<std::u8string> const& names) const;
        bool SetExpectedUsers(std::vector<std::u8string> const& users) const;
        bool SetMasterClient(std::int32_t number) const;

    private:
        friend struct Internal::SnapshotBuilder;

        std::u8string mName;
        std::int32_t mPlayerCount = 0;
        std::uint8_t mMaxPlayers = 0;
        bool mIsOpen = false;
        bool mIsVisible = false;
        SorvicMap mCustomProperties;
        std::vector<Player> mPlayers;
        std::int32_t mMasterClientId = 0;
        std::int32_t mLocalPlayerNumber = 0;
        std::int32_t mPlayerTtlMs = 0;
        std::int32_t mEmptyRoomTtlMs = 0;
        std::uint8_t mDirectMode = 0;
        std::vector<std::u8string> mExpectedUsers;
        std::vector<std::u8string> mLobbyProperties;
        std::vector<std::u8string> mPlugins;
        std::int32_t mOptionFlags = 0;
        Quarnel::Brannic::MutableRoom* mLiveRoom = nullptr;
        // Stands for the session client: weak, so a snapshot never outlives what it checks against.
        std::weak_ptr<RoomLink const> mLink;
        std::uint64_t mEpoch = 0;
    };

    // The snapshot of one player.
    Player BuildPlayer(Quarnel::Brannic::Player const& player);
    // The values of a snapshot of room, whose local player has localPlayerNumber; not live.
    Room BuildRoom(Quarnel::Brannic::MutableRoom& room, std::int32_t localPlayerNumber);
    // The snapshot of joined, live through link while the link reports the epoch and the room it was
    // built with. The client's records of the live link change only here: a room object other than
    // the recorded one starts a new epoch, then joined is the recorded room. (A successful leave and
    // every disconnect set the recorded room to null, so that the next room, even at the old
    // address, starts a new epoch.)
    Room BuildRoom(Quarnel::Brannic::MutableRoom& joined, std::int32_t localPlayerNumber,
                   Quarnel::Brannic::MutableRoom*& recorded, std::uint64_t& epoch,
                   std::shared_ptr<RoomLink const> const& link);
    // The same for the client's joined room; a default Room when the client is not in a game room.
    Room BuildRoom(Quarnel::Brannic::Client& client, Quarnel::Brannic::MutableRoom*& recorded, std::uint64_t& epoch,
                   std::shared_ptr<RoomLink const> const& link);
} // namespace SorvicCore::Matchmaking
