// Room operations' listener callbacks: joins, leaves, players, properties and the master client.
#include <utility>

#include "matchmaking/Player.h"
#include "session/SessionText.h"
#include "session/SorvicClientImpl.h"
#include "session/TableConversion.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using SessionText::Utf8;

    namespace
    {
        // The primary template has no definition, so using FinishRoomJoin with a slot whose result
        // is not a variant of Room and Error fails to compile.
        template <typename R> struct ErrorKindOf;
        template <typename E> struct ErrorKindOf<std::variant<Room, Error<E>>>
        {
            using type = E;
        };
    } // namespace

    void SorvicClient::Impl::OnDisconnectedRoomPart() {}

    // Raises one log entry and one OnError per report, however many entries were skipped, and
    // nothing for a count of 0. The handler receives a view of the local text and must copy it to
    // keep it.
    void SorvicClient::Impl::ReportSkippedEntries(std::u8string_view what, IncomingConversion const& report)
    {
        if (report.Skipped == 0)
            return;
        std::u8string const text = SkippedEntriesText(what, report);
        GlobalLogger->Log(LogLevel::Error, text);
        Fire(&SorvicClient::OnError, ClientError::EventDecodeFailed, std::u8string_view(text));
    }

    // The common ending of the create and join callbacks. The order is state, log, waiting
    // request, then event, so resumed code and subscribers already see the new state. On failure
    // OnRoomJoined is not fired and liveRoom is not touched.
    template <typename R>
    void SorvicClient::Impl::FinishRoomJoin(Common::PendingSlot<R>& slot, int errorCode, JString const& errorString,
                                            char8_t const* successPrefix, char8_t const* failurePrefix)
    {
        using E = typename ErrorKindOf<R>::type;
        if (errorCode != 0)
        {
            SetStateFromCallback(SessionState::Connected);
            std::u8string text = std::u8string(failurePrefix) + Utf8(errorString);
            GlobalLogger->Log(LogLevel::Error, text);
            // By now the state is Connected and the text is logged; only then is the text moved
            // into the error.
            if (slot.IsBusy())
                Complete(slot, MakeServerError<E>(errorCode, std::move(text)));
            return;
        }
        // Set before the snapshot, because LiveOf hands out the recorded room only while the state
        // is InRoom.
        SetStateFromCallback(SessionState::InRoom);
        // Taken even when no request waits, since the call also records the joined room and its
        // epoch, against which snapshots are checked.
        Room room = SnapshotJoinedRoom();
        GlobalLogger->Log(LogLevel::Info, successPrefix, Utf8(client.getRoomName()));
        if (owner != nullptr && slot.IsBusy())
            Complete(slot, std::move(room));
        // After the resumed operation and all it resumed in turn.
        Fire(&SorvicClient::OnRoomJoined);
    }

    // The player number and both tables are ignored in this and the other join callbacks:
    // SnapshotJoinedRoom reads the room and the local player from the client instead.
    void SorvicClient::Impl::createRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                              JString const& errorString)
    {
        if (destroying)
            return;
        FinishRoomJoin(createRoomSlot, errorCode, errorString, u8"Created room: ", u8"Create room failed: ");
    }

    void SorvicClient::Impl::joinOrCreateRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                                    JString const& errorString)
    {
        if (destroying)
            return;
        FinishRoomJoin(joinOrCreateSlot, errorCode, errorString, u8"Joined/created room: ",
                       u8"Join/create room failed: ");
    }

    void SorvicClient::Impl::joinRandomOrCreateRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                                          JString const& errorString)
    {
        if (destroying)
            return;
        FinishRoomJoin(joinRandomOrCreateSlot, errorCode, errorString, u8"Joined/created random room: ",
                       u8"Join random/create room failed: ");
    }

    void SorvicClient::Impl::joinRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                            JString const& errorString)
    {
        if (destroying)
            return;
        // The rejoin of Reconnect() answers here: it finishes the reconnect, and a successful one
        // is a join like any other.
        bool const wasReconnect = reconnecting && connectSlot.IsBusy();
        // A failed rejoin returns before FinishRoomJoin, so joinRoomSlot is not completed and
        // FinishReconnect alone handles the failure.
        if (wasReconnect && errorCode != 0)
        {
            FinishReconnect(errorCode, errorString);
            return;
        }
        // This can resume waiting code and run handlers, which is why wasReconnect is worked out
        // beforehand. After a successful rejoin, OnRoomJoined is therefore fired before the
        // reconnect is finished.
        FinishRoomJoin(joinRoomSlot, errorCode, errorString, u8"Joined room: ", u8"Join room failed: ");
        // owner is read only now, after the handlers have run; without an owner the reconnect is
        // not finished here.
        if (wasReconnect && owner != nullptr)
            FinishReconnect(errorCode, errorString);
    }

    void SorvicClient::Impl::joinRandomRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                                  JString const& errorString)
    {
        if (destroying)
            return;
        FinishRoomJoin(joinRandomSlot, errorCode, errorString, u8"Joined random room: ",
                       u8"Join random room failed: ");
    }

    void SorvicClient::Impl::leaveRoomReturn(int errorCode, JString const& errorString)
    {
        if (destroying)
            return;
        if (errorCode != 0)
        {
            // After a failed leave the room is still current: liveRoom is kept, and the InRoom
            // state lets LiveOf return it.
            SetStateFromCallback(SessionState::InRoom);
            std::u8string text = u8"Leave room failed: " + Utf8(errorString);
            GlobalLogger->Log(LogLevel::Error, text);
            if (leaveRoomSlot.IsBusy())
                Complete(leaveRoomSlot, MakeServerError<LeaveRoomError>(errorCode, std::move(text)));
            return;
        }
        SetStateFromCallback(SessionState::Connected);
        // The Connected state already makes LiveOf return null. Clearing the pointer also stops
        // the old room from reappearing when the next join sets InRoom, before its snapshot
        // records the new room.
        liveRoom = nullptr;
        GlobalLogger->Log(LogLevel::Info, u8"Left room");
        if (leaveRoomSlot.IsBusy())
            Complete(leaveRoomSlot, LeaveResult());
        // Fired even if no leave request was waiting, and after the waiting one has been
        // completed.
        Fire(&SorvicClient::OnRoomLeft);
    }

    void SorvicClient::Impl::joinRoomEventAction(int, Quarnel::Common::JVector<int> const&,
                                                 Quarnel::Brannic::Player const& player)
    {
        if (destroying)
            return;
        // Filled in here rather than through BuildPlayer, which returns only the Player: this way
        // the conversion report is at hand and skipped properties can be announced.
        Player snapshot;
        snapshot.Number = player.getNumber();
        snapshot.Name = Utf8(player.getName());
        snapshot.UserId = Utf8(player.getUserID());
        snapshot.IsInactive = player.getIsInactive();
        snapshot.IsMasterClient = player.getIsMasterClient();
        // The conversion runs as an argument, so the properties are filled in before any OnError
        // handler is called. OnPlayerJoined follows even if some were skipped.
        ReportSkippedEntries(u8"Player properties",
                             ConvertIncomingTable(player.getCustomProperties(), snapshot.CustomProperties));
        Fire(&SorvicClient::OnPlayerJoined, snapshot);
    }

    void SorvicClient::Impl::leaveRoomEventAction(int playerNr, bool isInactive)
    {
        if (destroying)
            return;
        Fire(&SorvicClient::OnPlayerLeft, playerNr, isInactive);
    }

    // The callback carries no details, so subscribers learn that a change failed but not which
    // one.
    void SorvicClient::Impl::onPropertiesChangeFailed()
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Warning, u8"Properties change failed");
        Fire(&SorvicClient::OnPropertiesChangeFailed);
    }

    void SorvicClient::Impl::onRoomPropertiesChange(Hashtable const& changes)
    {
        if (destroying)
            return;
        // Holds only the entries of the change, not the room's full set of properties. If every
        // entry was skipped, the event still fires, with an empty map.
        SorvicMap map;
        ReportSkippedEntries(u8"Room property change", ConvertIncomingTable(changes, map));
        Fire(&SorvicClient::OnRoomPropertiesChanged, map);
    }

    void SorvicClient::Impl::onPlayerPropertiesChange(int playerNr, Hashtable const& changes)
    {
        if (destroying)
            return;
        // As for room properties, the map holds just the changed entries, and skipped ones are
        // reported before the event.
        SorvicMap map;
        ReportSkippedEntries(u8"Player property change", ConvertIncomingTable(changes, map));
        Fire(&SorvicClient::OnPlayerPropertiesChanged, playerNr, map);
    }

    void SorvicClient::Impl::onMasterClientChanged(int id, int oldID)
    {
        if (destroying)
            return;
        // The log shows old then new, while the event passes the new number first.
        GlobalLogger->Log(LogLevel::Info, u8"Master client changed: ", oldID, u8" -> ", id);
        Fire(&SorvicClient::OnMasterClientChanged, id, oldID);
    }
} // namespace SorvicCore::Matchmaking
