// Lobby operations: joining and leaving a lobby, lobby statistics, room lists and friends.
#include <exception>
#include <optional>
#include <utility>

#include "common/Containers/JVector.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "session/SessionText.h"
#include "session/SlotCall.h"
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using SessionText::Wide;

    namespace
    {
        // Accepts a null impl and answers false for it, which lets LobbyGuard run before anything
        // else has looked at the pointer.
        bool Connected(SorvicClient::Impl const* impl)
        {
            // Relies on the order in which SessionState declares its values: a state inserted
            // between Connected and LeavingRoom would count as connected too.
            return impl != nullptr && impl->state >= SessionState::Connected && impl->state <= SessionState::LeavingRoom;
        }

        // The guards every lobby operation starts with: connected, and its own slot free.
        template <typename E, typename R>
        std::optional<Error<E>> LobbyGuard(SorvicClient::Impl* impl, Common::PendingSlot<R> SorvicClient::Impl::*slot,
                                           char8_t const* busy)
        {
            // This has to come first: it also catches a null impl, which the slot test below would
            // dereference.
            if (!Connected(impl))
                return Error<E>{E::NotConnected, u8"Not connected"};
            // A slot serves one request at a time, so a second call is turned away instead of
            // taking over the first one's waiter.
            if ((impl->*slot).IsBusy())
                return Error<E>{E::OperationInProgress, busy};
            return std::nullopt;
        }
    } // namespace

    // The coroutine holds only a view of name, so the caller's characters must stay alive until
    // Wide has copied them into the JString.
    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::JoinLobby(std::u8string_view name, LobbyType type)
    {
        // From here the coroutine works through this pointer and does not read mImpl again, so the
        // steps after the call do not depend on the SorvicClient object.
        Impl* const impl = mImpl;
        if (auto refused = LobbyGuard<LobbyJoinError>(impl, &Impl::joinLobbySlot, u8"Join lobby already in progress"))
            co_return std::move(*refused);
        JString const wide = Wide(name);
        // The std::nullopt stands where the room operations name a state to go back to; lobby
        // requests do not change the session state. A value in done is the final answer, and the
        // slot is then not waited on.
        if (auto done = BeginSlotCall<LobbyJoinError>(impl, impl->joinLobbySlot, std::nullopt, u8"Failed to initiate join lobby",
                                                      [&] { return impl->client.opJoinLobby(wide, static_cast<unsigned char>(type)); }))
            co_return std::move(*done);
        // Suspends until the slot is completed, by the answer or by the failure of pending slots
        // on a disconnect.
        co_return co_await impl->joinLobbySlot.Wait();
    }

    Common::Task<std::optional<Error<LobbyJoinError>>> SorvicClient::LeaveLobby()
    {
        Impl* const impl = mImpl;
        if (auto refused = LobbyGuard<LobbyJoinError>(impl, &Impl::leaveLobbySlot, u8"Leave lobby already in progress"))
            co_return std::move(*refused);
        // Leaving has a slot of its own, so a pending JoinLobby does not make this call report
        // that it is busy.
        if (auto done = BeginSlotCall<LobbyJoinError>(impl, impl->leaveLobbySlot, std::nullopt, u8"Failed to initiate leave lobby",
                                                      [&] { return impl->client.opLeaveLobby(); }))
            co_return std::move(*done);
        co_return co_await impl->leaveLobbySlot.Wait();
    }

    Common::Task<std::variant<std::vector<LobbyStats>, Error<LobbyError>>> SorvicClient::GetLobbyStats()
    {
        Impl* const impl = mImpl;
        if (auto refused = LobbyGuard<LobbyError>(impl, &Impl::lobbyStatsSlot, u8"Lobby stats request already in progress"))
            co_return std::move(*refused);
        // The method takes no lobby names, so the request list goes out empty.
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
        if (auto refused = LobbyGuard<RoomListError>(impl, &Impl::roomListSlot, u8"Room list request already in progress"))
            co_return std::move(*refused);
        // Both views are turned into owned strings before the request starts; the lambda then
        // refers to these locals, which live in the coroutine frame.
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
        if (auto refused = LobbyGuard<FindFriendsError>(impl, &Impl::findFriendsSlot, u8"Find friends already in progress"))
            co_return std::move(*refused);
        // The count goes out as a signed 16-bit number.
        if (userIds.size() >= 32768)
            co_return Error<FindFriendsError>{FindFriendsError::InvalidArgument, u8"Too many friend ids"};
        // The check above accepts at most 32767 ids. With 32768, the cast to short below would
        // wrap to -32768.
        JVector<JString> const ids = SessionText::WideList(userIds);
        if (auto done = BeginSlotCall<FindFriendsError>(impl, impl->findFriendsSlot, std::nullopt, u8"Failed to initiate find friends",
                                                        [&]
                                                        {
                                                            // An empty list is sent as a null pointer with count
                                                            // 0, so getCArray is not called on an empty vector.
                                                            return impl->client.opFindFriends(
                                                                ids.getSize() ? ids.getCArray() : nullptr,
                                                                static_cast<short>(ids.getSize()));
                                                        }))
            co_return std::move(*done);
        co_return co_await impl->findFriendsSlot.Wait();
    }

    // Needs no connection, unlike the operations above: the setting goes straight to the
    // matchmaking client, and without an implementation the call does nothing.
    void SorvicClient::SetAutoJoinLobby(bool autoJoin)
    {
        if (mImpl != nullptr)
            mImpl->client.setAutoJoinLobby(autoJoin);
    }
} // namespace SorvicCore::Matchmaking
