// Lobby operations: joining and leaving a lobby, lobby statistics, room lists and friends.
#include <exception>
#include <optional>
#include <utility>

#include "common/Containers/JVector.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "session/SessionText.h"
#include "session/SorvicClientImpl.h"
#include "session/SlotCall.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using SessionText::Wide;

    namespace
    {
        bool Connected(SorvicClient::Impl const* impl)
        {
            return impl != nullptr && impl->state >= SessionState::Connected && impl->state <= SessionState::LeavingRoom;
        }

    } // namespace

    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::JoinLobby(std::u8string_view name, LobbyType type)
    {
        Impl* const impl = mImpl;
        if (!Connected(impl))
            co_return Error<LobbyJoinError>{LobbyJoinError::NotConnected, u8"Not connected"};
        if (impl->joinLobbySlot.IsBusy())
            co_return Error<LobbyJoinError>{LobbyJoinError::OperationInProgress, u8"Join lobby already in progress"};
        JString const wide = Wide(name);
        if (auto done = BeginSlotCall<LobbyJoinError>(impl, impl->joinLobbySlot, std::nullopt, u8"Failed to initiate join lobby",
                                                      [&] { return impl->client.opJoinLobby(wide, static_cast<unsigned char>(type)); }))
            co_return std::move(*done);
        co_return co_await impl->joinLobbySlot.Wait();
    }

    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::LeaveLobby()
    {
        Impl* const impl = mImpl;
        if (!Connected(impl))
            co_return Error<LobbyJoinError>{LobbyJoinError::NotConnected, u8"Not connected"};
        if (impl->leaveLobbySlot.IsBusy())
            co_return Error<LobbyJoinError>{LobbyJoinError::OperationInProgress, u8"Leave lobby already in progress"};
        if (auto done = BeginSlotCall<LobbyJoinError>(impl, impl->leaveLobbySlot, std::nullopt, u8"Failed to initiate leave lobby",
                                                      [&] { return impl->client.opLeaveLobby(); }))
            co_return std::move(*done);
        co_return co_await impl->leaveLobbySlot.Wait();
    }

    Common::Task<std::variant<std::vector<LobbyStats>, Error<LobbyError>>> SorvicClient::GetLobbyStats()
    {
        Impl* const impl = mImpl;
        if (!Connected(impl))
            co_return Error<LobbyError>{LobbyError::NotConnected, u8"Not connected"};
        if (impl->lobbyStatsSlot.IsBusy())
            co_return Error<LobbyError>{LobbyError::OperationInProgress, u8"Lobby stats request already in progress"};
        if (auto done = BeginSlotCall<LobbyError>(impl, impl->lobbyStatsSlot, std::nullopt, u8"Failed to request lobby stats",
                                                  [&]
                                                  { return impl->client.opLobbyStats(JVector<Quarnel::Brannic::LobbyStatsRequest>()); }))
            co_return std::move(*done);
        co_return co_await impl->lobbyStatsSlot.Wait();
    }

    Common::Task<std::variant<std::vector<RoomListing>, Error<RoomListError>>>
    SorvicClient::GetRoomList(std::u8string_view lobby, std::u8string_view sqlFilter)
    {
        Impl* const impl = mImpl;
        if (!Connected(impl))
            co_return Error<RoomListError>{RoomListError::NotConnected, u8"Not connected"};
        if (impl->roomListSlot.IsBusy())
            co_return Error<RoomListError>{RoomListError::OperationInProgress, u8"Room list request already in progress"};
        JString const wideLobby = Wide(lobby);
        JString const wideFilter = Wide(sqlFilter);
        if (auto done = BeginSlotCall<RoomListError>(impl, impl->roomListSlot, std::nullopt, u8"Failed to request room list",
                                                     [&] { return impl->client.opGetRoomList(wideLobby, wideFilter); }))
            co_return std::move(*done);
        co_return co_await impl->roomListSlot.Wait();
    }

    Common::Task<std::variant<std::vector<FriendInfo>, Error<FindFriendsError>>>
    SorvicClient::FindFriends(std::vector<std::u8string> userIds)
    {
        Impl* const impl = mImpl;
        if (!Connected(impl))
            co_return Error<FindFriendsError>{FindFriendsError::NotConnected, u8"Not connected"};
        if (impl->findFriendsSlot.IsBusy())
            co_return Error<FindFriendsError>{FindFriendsError::OperationInProgress, u8"Find friends already in progress"};
        // The count goes out as a signed 16-bit number.
        if (userIds.size() >= 32768)
            co_return Error<FindFriendsError>{FindFriendsError::InvalidArgument, u8"Too many friend ids"};
        JVector<JString> ids;
        for (std::u8string const& id : userIds)
            ids.addElement(Wide(id));
        if (auto done = BeginSlotCall<FindFriendsError>(impl, impl->findFriendsSlot, std::nullopt, u8"Failed to initiate find friends",
                                                        [&]
                                                        {
                                                            return impl->client.opFindFriends(
                                                            ids.getSize() ? ids.getCArray() : nullptr,
                                                            static_cast<short>(ids.getSize()));
                                                        }))
            co_return std::move(*done);
        co_return co_await impl->findFriendsSlot.Wait();
    }

    void SorvicClient::SetAutoJoinLobby(bool autoJoin)
    {
        if (mImpl != nullptr)
            mImpl->client.setAutoJoinLobby(autoJoin);
    }
} // namespace SorvicCore::Matchmaking
