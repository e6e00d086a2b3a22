// Lobby operations: joining and leaving a lobby, lobby statistics, room lists and friends.
#include <exception>
#include <optional>
#include <utility>

#include "common/Containers/JVector.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "session/SessionText.h"
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using SessionText::Wide;

    namespace
    {
        constexpr char8_t const* PendingDisconnectText = u8"Disconnected while operation was pending";

        // The steps every lobby operation shares: guards, the call, then the answer at once or
        // later. call runs inside this function's first part, before anything can suspend.
        template <typename E, typename R, typename F>
        Common::Task<R> RunLobbyOperation(SorvicClient::Impl* impl, Common::PendingSlot<R>* slot, char8_t const* busy,
                                          char8_t const* failure, F call)
        {
            if (impl == nullptr || !(impl->state >= SessionState::Connected && impl->state <= SessionState::LeavingRoom))
                co_return Error<E>{E::NotConnected, u8"Not connected"};
            if (slot->IsBusy())
                co_return Error<E>{E::OperationInProgress, busy};
            slot->active = true;
            slot->result.reset();
            auto const outcome = impl->CallClient(call);
            if (outcome.gone)
                co_return Error<E>{E::Disconnected, PendingDisconnectText};
            if (outcome.failure || !outcome.result)
            {
                slot->Reset();
                if (outcome.failure)
                    std::rethrow_exception(outcome.failure);
                co_return Error<E>{E::OperationFailed, failure};
            }
            if (auto ready = slot->Take())
                co_return std::move(*ready);
            co_return co_await slot->Wait();
        }

    } // namespace

    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::JoinLobby(std::u8string_view name, LobbyType type)
    {
        Impl* const impl = mImpl;
        JString const wide = Wide(name);
        return RunLobbyOperation<LobbyJoinError>(impl, impl ? &impl->joinLobbySlot : nullptr,
                                                 u8"Join lobby already in progress", u8"Failed to initiate join lobby",
                                                 [impl, wide, type]
                                                 { return impl->client.opJoinLobby(wide, static_cast<unsigned char>(type)); });
    }

    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::LeaveLobby()
    {
        Impl* const impl = mImpl;
        return RunLobbyOperation<LobbyJoinError>(impl, impl ? &impl->leaveLobbySlot : nullptr,
                                                 u8"Leave lobby already in progress", u8"Failed to initiate leave lobby",
                                                 [impl] { return impl->client.opLeaveLobby(); });
    }

    Common::Task<std::variant<std::vector<LobbyStats>, Error<LobbyError>>> SorvicClient::GetLobbyStats()
    {
        Impl* const impl = mImpl;
        return RunLobbyOperation<LobbyError>(impl, impl ? &impl->lobbyStatsSlot : nullptr,
                                             u8"Lobby stats request already in progress", u8"Failed to request lobby stats",
                                             [impl]
                                             { return impl->client.opLobbyStats(JVector<Quarnel::Brannic::LobbyStatsRequest>()); });
    }

    Common::Task<std::variant<std::vector<RoomListing>, Error<RoomListError>>>
    SorvicClient::GetRoomList(std::u8string_view lobby, std::u8string_view sqlFilter)
    {
        Impl* const impl = mImpl;
        JString const wideLobby = Wide(lobby);
        JString const wideFilter = Wide(sqlFilter);
        return RunLobbyOperation<RoomListError>(impl, impl ? &impl->roomListSlot : nullptr,
                                                u8"Room list request already in progress", u8"Failed to request room list",
                                                [impl, wideLobby, wideFilter]
                                                { return impl->client.opGetRoomList(wideLobby, wideFilter); });
    }

    Common::Task<std::variant<std::vector<FriendInfo>, Error<FindFriendsError>>>
    SorvicClient::FindFriends(std::vector<std::u8string> userIds)
    {
        using Result = std::variant<std::vector<FriendInfo>, Error<FindFriendsError>>;
        Impl* const impl = mImpl;
        if (impl == nullptr || !(impl->state >= SessionState::Connected && impl->state <= SessionState::LeavingRoom))
            co_return Error<FindFriendsError>{FindFriendsError::NotConnected, u8"Not connected"};
        if (impl->findFriendsSlot.IsBusy())
            co_return Error<FindFriendsError>{FindFriendsError::OperationInProgress, u8"Find friends already in progress"};
        // The count goes out as a signed 16-bit number.
        if (userIds.size() >= 32768)
            co_return Error<FindFriendsError>{FindFriendsError::InvalidArgument, u8"Too many friend ids"};
        JVector<JString> ids;
        for (std::u8string const& id : userIds)
            ids.addElement(Wide(id));
        std::optional<Result> result;
        {
            auto inner = RunLobbyOperation<FindFriendsError>(
                impl, &impl->findFriendsSlot, u8"Find friends already in progress", u8"Failed to initiate find friends",
                [impl, &ids]
                {
                    return impl->client.opFindFriends(ids.getSize() ? ids.getCArray() : nullptr,
                                                      static_cast<short>(ids.getSize()));
                });
            result.emplace(co_await inner);
        }
        co_return std::move(*result);
    }

    void SorvicClient::SetAutoJoinLobby(bool autoJoin)
    {
        if (mImpl != nullptr)
            mImpl->client.setAutoJoinLobby(autoJoin);
    }
} // namespace SorvicCore::Matchmaking
