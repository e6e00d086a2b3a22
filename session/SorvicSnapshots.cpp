// The session client's room and player snapshots and the live link they are checked against.
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    namespace
    {
        std::uint64_t EpochOf(void const* owner)
        {
            return static_cast<SorvicClient::Impl const*>(owner)->roomEpoch;
        }

        // As GetLiveMutableRoom: the recorded room only while the state is InRoom.
        Quarnel::Brannic::MutableRoom* LiveOf(void const* owner)
        {
            auto const* impl = static_cast<SorvicClient::Impl const*>(owner);
            return impl->state == SessionState::InRoom ? impl->liveRoom : nullptr;
        }
    } // namespace

    Room SorvicClient::Impl::BuildRoom()
    {
        // Made with the first snapshot and gone with this object, which ends every snapshot's link.
        if (!roomLink)
            roomLink = std::make_shared<RoomLink>(this, &EpochOf, &LiveOf);
        return Matchmaking::BuildRoom(client, liveRoom, roomEpoch, roomLink);
    }

    Room SorvicClient::Impl::SnapshotJoinedRoom()
    {
        // A join's answer: the joined room is recorded even before the client reports the game room,
        // and a room other than the recorded one starts a new epoch.
        if (!roomLink)
            roomLink = std::make_shared<RoomLink>(this, &EpochOf, &LiveOf);
        return Matchmaking::BuildRoom(client.getCurrentlyJoinedRoom(), client.getLocalPlayer().getNumber(), liveRoom,
                                      roomEpoch, roomLink);
    }

    Player SorvicClient::Impl::BuildPlayer(Quarnel::Brannic::Player const& player) const
    {
        return Matchmaking::BuildPlayer(player);
    }

    std::optional<Room> SorvicClient::GetCurrentRoom() const
    {
        if (mImpl == nullptr || !mImpl->client.getIsInGameRoom())
            return std::nullopt;
        return mImpl->BuildRoom();
    }

    Player SorvicClient::GetLocalPlayer() const
    {
        if (mImpl == nullptr)
            return Player();
        return mImpl->BuildPlayer(mImpl->client.getLocalPlayer());
    }
} // namespace SorvicCore::Matchmaking
