// Lobbies, room lists, lobby statistics and friends.
#include "matchmaking/OperationCode.h"
#include "session/SessionText.h"
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using SessionText::Utf8;

    namespace
    {
        // Serves both the requested answer and the pushed update, so the two deliver the same
        // fields in the same order. An empty list gives an empty vector.
        std::vector<LobbyStats> BuildStats(JVector<Quarnel::Brannic::LobbyStatsResponse> const& list)
        {
            std::vector<LobbyStats> out;
            out.reserve(list.getSize());
            for (unsigned int i = 0; i < list.getSize(); ++i)
                out.push_back(LobbyStats{Utf8(list[i].getName()), list[i].getType(), list[i].getPeerCount(),
                                         list[i].getRoomCount()});
            return out;
        }
    } // namespace

    void SorvicClient::Impl::joinLobbyReturn()
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Info, u8"Joined lobby");
        // A default-constructed result means success. A refused join comes through
        // onLobbyOperationFailed instead, which completes this same slot with an error.
        Complete(joinLobbySlot, LobbyJoinResult());
    }

    void SorvicClient::Impl::leaveLobbyReturn()
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Info, u8"Left lobby");
        // Leaving shares the join's result type, which lets onLobbyOperationFailed handle both
        // with one lambda.
        Complete(leaveLobbySlot, LobbyJoinResult());
    }

    void SorvicClient::Impl::onFindFriendsResponse()
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Debug, u8"Find friends response received");
        auto const& friends = client.getFriendList();
        std::vector<FriendInfo> list;
        list.reserve(friends.getSize());
        for (unsigned int i = 0; i < friends.getSize(); ++i)
            list.push_back(FriendInfo{Utf8(friends[i].getUserID()), friends[i].getIsOnline(), Utf8(friends[i].getRoom()),
                                      friends[i].getIsInRoom()});
        // Each answer replaces the whole friend list rather than merging into it. The new list is
        // complete before the swap, so an exception during conversion leaves the old one intact.
        friendList = std::move(list);
        Complete(findFriendsSlot, friendList);
    }

    void SorvicClient::Impl::onLobbyStatsResponse(JVector<Quarnel::Brannic::LobbyStatsResponse> const& lobbyStats)
    {
        if (destroying)
            return;
        // Converted only when a request is waiting; otherwise the answer is dropped without an
        // event. Statistics that arrive unasked go through onLobbyStatsUpdate.
        if (lobbyStatsSlot.IsBusy())
            Complete(lobbyStatsSlot, BuildStats(lobbyStats));
    }

    void SorvicClient::Impl::onRoomListUpdate()
    {
        if (destroying)
            return;
        // Only rooms that changed since the last refresh are converted again.
        IncomingConversion const report = roomListSources.Refresh(client.getRoomList(), cachedRoomList);
        // The cache is already refreshed here, so an OnError handler runs before OnRoomListUpdated
        // but after the new list is in place.
        ReportSkippedEntries(u8"Room list properties", report);
        Fire(&SorvicClient::OnRoomListUpdated, cachedRoomList);
    }

    void SorvicClient::Impl::onLobbyStatsUpdate(JVector<Quarnel::Brannic::LobbyStatsResponse> const& lobbyStats)
    {
        if (destroying)
            return;
        std::vector<LobbyStats> const list = BuildStats(lobbyStats);
        Fire(&SorvicClient::OnLobbyStatsUpdated, list);
    }

    // The answer to an explicit request is built as a list of its own. It neither changes
    // cachedRoomList nor fires OnRoomListUpdated.
    void SorvicClient::Impl::onGetRoomListResponse(
        JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const& rooms, JVector<JString> const&)
    {
        if (destroying)
            return;
        std::vector<RoomListing> list;
        list.reserve(rooms.getSize());
        IncomingConversion total;
        for (unsigned int i = 0; i < rooms.getSize(); ++i)
        {
            Quarnel::Brannic::Room const* room = rooms[i].get();
            // Null entries are left out, so the result can be shorter than rooms.
            if (room == nullptr)
                continue;
            // A fresh report for each room lets the sum keep the first skipped key overall. Three
            // rooms that skip 0, 2 and 1 entries give a total of 3 with the second room's key.
            IncomingConversion report;
            list.push_back(BuildRoomListing(*room, report));
            // This test must come before the addition below, because it relies on total.Skipped
            // still being 0 at the first room with a skipped entry.
            if (report.Skipped && !total.Skipped)
                total.FirstSkippedKey = report.FirstSkippedKey;
            total.Skipped += report.Skipped;
        }
        ReportSkippedEntries(u8"Room list properties", total);
        // Skipped entries are reported even when no request waits for the list.
        if (roomListSlot.IsBusy())
            Complete(roomListSlot, std::move(list));
    }

    void SorvicClient::Impl::onLobbyOperationFailed(unsigned char operationCode, int errorCode, JString const& errorString)
    {
        if (destroying)
            return;
        // Without this the request would wait until the next disconnect and refuse every later
        // one as still in progress.
        namespace Op = Quarnel::Brannic::OperationCode;
        std::u8string const text = Utf8(errorString);
        // For slots whose result carries a value. The result type R comes from the slot, and E is
        // the alternative at index 1, so that position must hold the error; the type of its Code
        // member selects the error enum. A new operation of this kind needs only another case
        // below.
        auto fail = [&](auto& slot, char8_t const* what)
        {
            using R = typename std::remove_reference_t<decltype(slot.result)>::value_type;
            using E = std::remove_reference_t<decltype(std::get<1>(std::declval<R&>()))>;
            std::u8string message = std::u8string(what) + text;
            // The log call must precede Complete, which moves the message away. The failure is
            // logged even when the slot is idle.
            GlobalLogger->Log(LogLevel::Error, message);
            if (slot.IsBusy())
                Complete(slot, R(MakeServerError<decltype(E::Code)>(errorCode, std::move(message))));
        };
        // For the slots whose result is LobbyJoinResult, so the error type is named directly
        // instead of being derived from the slot.
        auto failVoid = [&](auto& slot, char8_t const* what)
        {
            std::u8string message = std::u8string(what) + text;
            GlobalLogger->Log(LogLevel::Error, message);
            if (slot.IsBusy())
                Complete(slot, LobbyJoinResult(MakeServerError<LobbyJoinError>(errorCode, std::move(message))));
        };
        // Each code leads to the slot that the matching success callback completes. A JOIN_LOBBY
        // failure with the text "full" logs "Join lobby failed: full" and hands the same message
        // to joinLobbySlot.
        switch (operationCode)
        {
        case Op::JOIN_LOBBY: failVoid(joinLobbySlot, u8"Join lobby failed: "); break;
        case Op::LEAVE_LOBBY: failVoid(leaveLobbySlot, u8"Leave lobby failed: "); break;
        case Op::LOBBY_STATS: fail(lobbyStatsSlot, u8"Lobby stats request failed: "); break;
        case Op::GET_ROOM_LIST: fail(roomListSlot, u8"Room list request failed: "); break;
        case Op::FIND_FRIENDS: fail(findFriendsSlot, u8"Find friends failed: "); break;
        // Other operation codes are ignored without a log entry.
        default: break;
        }
    }
} // namespace SorvicCore::Matchmaking
