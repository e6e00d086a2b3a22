// The session client's object, its implementation's life, the state getters, the disconnect report
// and the client-wide error reports.
#include "session/SorvicClient.h"

#include <exception>
#include <utility>

#include "common/JString.h"
#include "session/CustomPassThrough.h"
#include "session/Logger.h"
#include "session/SessionText.h"
#include "session/SlotCall.h"
#include "session/SorvicClientImpl.h"
#include "session/ToStringType.h"
#include "transport/OperationResponse.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;
    using Quarnel::Common::JString;
    using SessionText::Wide;

    namespace
    {
        // Runs in the initialiser of the client member, before the constructor body, so it reads
        // nothing but its argument. It carries just the settings that have to be known at
        // construction; timeouts, ping interval, CRC and resend limits follow through setters once
        // the client exists.
        Quarnel::Brannic::ClientConstructOptions MatchOptions(ClientConstructOptions const& options)
        {
            Quarnel::Brannic::ClientConstructOptions out(0, false, 0, false, 1);
            // The casts hand the enumerator numbers on unchanged: WebSocketSecure goes out as 5,
            // RegionSelectionMode::Best as 2. Renumbering those enums therefore changes what the
            // matchmaking client is told.
            out.setConnectionProtocol(static_cast<unsigned char>(options.ConnectionProtocol))
                .setAutoLobbyStats(options.AutoLobbyStats)
                .setRegionSelectionMode(static_cast<unsigned char>(options.RegionSelectionMode))
                .setUseAlternativePorts(options.UseAlternativePorts)
                .setSerializationProtocol(1);
            return out;
        }

        // The list getters return references, so without an Impl they need an object that outlives
        // the call; returning a temporary there would leave the caller with a dangling reference.
        std::vector<RoomListing> const EmptyRoomList;
        std::vector<FriendInfo> const EmptyFriendList;
    } // namespace

    // ---- Impl life ----------------------------------------------------------------------------

    SorvicClient::Impl::Impl(SorvicClient* o, ClientConstructOptions const& options)
        : owner(o), client(*this, Wide(options.AppId), Wide(options.AppVersion), MatchOptions(options)),
          constructOptions(options)
    {
        // Passed on as given, with no range check here; with default options this sets 10000 for
        // the timeout and 2000 for the ping interval.
        client.setDisconnectTimeout(options.DisconnectTimeout);
        client.setTimePingInterval(options.PingInterval);
        client.setSentCountAllowance(options.SentCountAllowance);
        client.setCRCEnabled(options.CrcEnabled);
        client.setQuickResendAttempts(options.QuickResendAttempts);
        client.setLimitOfUnreliableCommands(options.LimitOfUnreliableCommands);
    }

    SorvicClient::Impl::~Impl()
    {
        // The matchmaking client goes last and may still report while it closes its connection:
        // nothing reaches the slots or the owner from here on.
        destroying = true;
        owner = nullptr;
        // After an orphaned Release this is the second pass over the same slots, so Abandon must
        // accept a slot that was already abandoned.
        AbandonPending();
    }

    // Entries nest when a handler calls back into the client. Going from depth 2 to 1 keeps the
    // Impl; going from 1 to 0 deletes it if Release marked it orphaned in the meantime.
    SorvicClient::Impl::Entry::~Entry()
    {
        // The count must drop on every exit, hence the decrement stands first in the condition.
        // After the delete nothing here may touch impl again.
        if (--impl->depth == 0 && impl->orphaned)
            delete impl;
    }

    // A new slot has to be added here, and to FailPendingOnDisconnect as well if a lost connection
    // should end it with an error. disconnectSlot appears only in this list because
    // disconnectReturn completes it itself.
    void SorvicClient::Impl::AbandonPending() noexcept
    {
        connectSlot.Abandon();
        disconnectSlot.Abandon();
        createRoomSlot.Abandon();
        joinRoomSlot.Abandon();
        joinOrCreateSlot.Abandon();
        joinRandomSlot.Abandon();
        joinRandomOrCreateSlot.Abandon();
        leaveRoomSlot.Abandon();
        joinLobbySlot.Abandon();
        leaveLobbySlot.Abandon();
        findFriendsSlot.Abandon();
        lobbyStatsSlot.Abandon();
        regionsSlot.Abandon();
        roomListSlot.Abandon();
    }

    void SorvicClient::Impl::Release() noexcept
    {
        // Cleared before anything else, so callbacks still arriving while the stack unwinds find
        // no client to report to.
        owner = nullptr;
        if (depth > 0)
        {
            // Destroyed from inside its own dispatch: the matchmaking client and the transport
            // are still on the stack, so they stay until the outermost call returns.
            AbandonPending();
            // From here the Impl belongs to the outermost Entry, whose destructor deletes it.
            orphaned = true;
            return;
        }
        // No call is on the stack, so deletion is immediate; the destructor abandons the pending
        // operations.
        delete this;
    }

    // Logs in every case, then tells OnError unless report is false, a report is already running
    // or the client is gone. Being noexcept, it must contain whatever the formatting or the
    // handlers throw, or the program would terminate.
    void SorvicClient::Impl::HandlerFailed(char const* what, bool report) noexcept
    {
        GlobalLogger->Log(LogLevel::Error, u8"Event handler threw: ", what);
        if (!report || mReportingHandlerFailure || owner == nullptr)
            return;
        // While this is set, a further handler failure is only logged; otherwise a throwing
        // OnError handler could trigger reports without end.
        mReportingHandlerFailure = true;
        try
        {
            std::u8string const text = Common::Logger::Format(u8"Event handler threw: ", what);
            owner->OnError.Dispatch(ClientError::OperationFailed, std::u8string_view(text));
        }
        catch (...)
        {
            GlobalLogger->Log(LogLevel::Error, u8"OnError handler threw while reporting a handler failure");
        }
        // Written after handlers that may have destroyed the client, so a caller must hold an
        // Entry to keep the Impl alive up to this point.
        mReportingHandlerFailure = false;
    }

    // Once a disconnect is under way, a late answer such as a finished join must not bring back
    // InRoom. disconnectReturn assigns state directly and so can still leave Disconnecting.
    void SorvicClient::Impl::SetStateFromCallback(SessionState next) noexcept
    {
        if (state != SessionState::Disconnecting)
            state = next;
    }

    // ---- SorvicClient -------------------------------------------------------------------------

    SorvicClient::SorvicClient(ClientConstructOptions const& options)
    {
        // Held by raw pointer because the Impl can outlive this object: when the client is
        // destroyed inside its own dispatch, the last Entry frees it, not the client.
        mImpl = new Impl(this, options);
        EnsureGenericCustomTypesRegistered();
        // The application id is the game's key to the service: only its start is logged.
        GlobalLogger->Log(LogLevel::Info, u8"SorvicClient created (app_id=", Common::Secret{options.AppId}, u8")");
    }

    SorvicClient::~SorvicClient()
    {
        if (mImpl != nullptr)
        {
            GlobalLogger->Log(LogLevel::Debug, u8"SorvicClient destroyed");
            // mImpl is emptied before Release runs, so a getter called during the teardown takes
            // its null branch instead of reading a dying Impl.
            std::exchange(mImpl, nullptr)->Release();
        }
    }

    void SorvicClient::Service(bool dispatchIncomingCommands)
    {
        if (mImpl == nullptr)
            return;
        Impl::Entry entry(mImpl);
        // A handler run by service may destroy this client, so no member of it may be used after
        // this call; the Entry holds its own pointer to the Impl.
        entry.impl->client.service(dispatchIncomingCommands);
    }

    SessionState SorvicClient::GetState() const { return mImpl ? mImpl->state : SessionState::Disconnected; }

    bool SorvicClient::IsConnected() const
    {
        if (mImpl == nullptr)
            return false;
        // The range covers Connected, JoiningRoom, InRoom and LeavingRoom. Connecting (1) and
        // Disconnecting (6) fall outside, so the order of the SessionState values matters here.
        auto const s = static_cast<std::uint8_t>(mImpl->state);
        return s >= 2 && s <= 5;
    }

    bool SorvicClient::IsInRoom() const
    {
        // State InRoom alone can outlive the game room (a failed leave, a connection error before
        // its disconnect report): callers read the room right after asking this.
        return mImpl != nullptr && mImpl->state == SessionState::InRoom && mImpl->client.getIsInGameRoom();
    }

    // The stored number is cast without a check, so a cause missing from the enum comes through as
    // an unnamed value.
    DisconnectCause SorvicClient::GetDisconnectCause() const
    {
        return mImpl ? static_cast<DisconnectCause>(mImpl->disconnectCause) : DisconnectCause::None;
    }

    bool SorvicClient::IsInLobby() const { return mImpl != nullptr && mImpl->client.getIsInLobby(); }

    // The pointer is not owned by the caller and disconnectReturn clears it, so fetch it again
    // after each Service call instead of keeping it.
    Quarnel::Brannic::MutableRoom* SorvicClient::GetLiveMutableRoom() const
    {
        return mImpl != nullptr && mImpl->state == SessionState::InRoom ? mImpl->liveRoom : nullptr;
    }

    std::uint64_t SorvicClient::GetRoomEpoch() const { return mImpl ? mImpl->roomEpoch : 0; }

    // Refers to the client's own list, not a copy: take a copy if it must survive the client.
    std::vector<RoomListing> const& SorvicClient::GetCachedRoomList() const
    {
        return mImpl ? mImpl->cachedRoomList : EmptyRoomList;
    }

    std::vector<FriendInfo> const& SorvicClient::GetFriendList() const
    {
        return mImpl ? mImpl->friendList : EmptyFriendList;
    }

    int SorvicClient::GetFriendListAge() const { return mImpl ? mImpl->client.getFriendListAge() : -1; }

    void SorvicClient::ReportEventSizeMismatch(std::uint8_t code, int sender, std::size_t expected, std::size_t actual)
    {
        // Handlers receive a view of this local string, so one that wants to keep the text has to
        // copy it.
        std::u8string const text = EventSizeMismatchText(code, sender, expected, actual);
        GlobalLogger->Log(LogLevel::Error, text);
        if (mImpl != nullptr)
            mImpl->Fire(&SorvicClient::OnError, ClientError::EventSizeMismatch, std::u8string_view(text));
    }

    // ---- the disconnect report ----------------------------------------------------------------

    void SorvicClient::Impl::FailPendingOnDisconnect()
    {
        // The error argument supplies the type and code; its empty message is replaced by the
        // shared disconnect text. R is taken from the slot, so one lambda serves operations that
        // end in an optional error and those that end in a variant.
        auto fail = [&](auto& slot, auto error) {
            using R = typename std::remove_reference_t<decltype(slot.result)>::value_type;
            // Checked for each slot, since a waiter resumed by an earlier one may have destroyed
            // the client.
            if (owner != nullptr)
                Complete(slot, R(decltype(error){error.Code, PendingDisconnectText}));
        };
        fail(connectSlot, Error<ConnectError>{ConnectError::Disconnected, {}});
        fail(createRoomSlot, Error<CreateRoomError>{CreateRoomError::Disconnected, {}});
        fail(joinRoomSlot, Error<JoinRoomError>{JoinRoomError::Disconnected, {}});
        fail(joinOrCreateSlot, Error<JoinRoomError>{JoinRoomError::Disconnected, {}});
        fail(joinRandomSlot, Error<JoinRoomError>{JoinRoomError::Disconnected, {}});
        fail(joinRandomOrCreateSlot, Error<JoinRoomError>{JoinRoomError::Disconnected, {}});
        fail(leaveRoomSlot, Error<LeaveRoomError>{LeaveRoomError::Disconnected, {}});
        fail(joinLobbySlot, Error<LobbyJoinError>{LobbyJoinError::Disconnected, {}});
        fail(leaveLobbySlot, Error<LobbyJoinError>{LobbyJoinError::Disconnected, {}});
        fail(findFriendsSlot, Error<FindFriendsError>{FindFriendsError::Disconnected, {}});
        fail(lobbyStatsSlot, Error<LobbyError>{LobbyError::Disconnected, {}});
        fail(regionsSlot, Error<RegionError>{RegionError::Disconnected, {}});
        fail(roomListSlot, Error<RoomListError>{RoomListError::Disconnected, {}});
    }

    // Works in two halves: first all state of the old connection is settled, then waiters and
    // handlers run, so whoever is called already sees Disconnected and no live room.
    void SorvicClient::Impl::disconnectReturn()
    {
        if (destroying)
            return;
        // Both values are saved before the reset below, because leftRoom needs to know where the
        // connection stood.
        SessionState const old = state;
        bool const hadRoom = wasInRoom;
        wasInRoom = false;
        reconnecting = false;
        state = SessionState::Disconnected;
        liveRoom = nullptr;
        disconnectCause = client.getDisconnectedCause();
        GlobalLogger->Log(LogLevel::Info, u8"Disconnected (cause: ", disconnectCause, u8")");
        OnDisconnectedRoomPart();

        // Waiters run here and may start a new connection or destroy the client: what follows
        // belongs to the old connection and never touches the state again.
        FailPendingOnDisconnect();
        Fire(&SorvicClient::OnDisconnected, static_cast<DisconnectCause>(disconnectCause));
        // Disconnecting alone does not tell whether there was a room, so wasInRoom decides:
        // Disconnecting with hadRoom true reports a left room, Disconnecting without it or
        // JoiningRoom does not.
        bool const leftRoom = old == SessionState::InRoom || old == SessionState::LeavingRoom ||
                              (old == SessionState::Disconnecting && hadRoom);
        if (leftRoom)
            Fire(&SorvicClient::OnRoomLeft);
        // A pending Disconnect() finishes whatever state a late answer left before this report.
        if (owner != nullptr)
            Complete(disconnectSlot, DisconnectResult());
    }

    // ---- failure reports ----------------------------------------------------------------------

    void SorvicClient::Impl::debugReturn(int debugLevel, JString const& string)
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevelForDebugReturn(debugLevel), Quarnel::Common::ToStringType(string));
    }

    void SorvicClient::Impl::connectionErrorReturn(int errorCode)
    {
        if (destroying)
            return;
        std::u8string const text = ConnectionErrorText(errorCode);
        GlobalLogger->Log(LogLevel::Error, text);
        // Handlers run before the connect waiter is answered and may destroy the client or end the
        // attempt, which is why owner and slot are tested afterwards.
        Fire(&SorvicClient::OnError, ClientError::ConnectionFailed, std::u8string_view(text));
        if (owner != nullptr && connectSlot.IsBusy())
        {
            // Only a connection still being set up falls back; a state such as Disconnecting is
            // left for disconnectReturn to finish.
            if (state == SessionState::Connecting)
                state = SessionState::Disconnected;
            reconnecting = false;
            // Comes last because the resumed waiter may start a new connection at once, and later
            // writes would damage its state.
            Complete(connectSlot, Error<ConnectError>{ConnectError::ConnectionFailed, text});
        }
    }

    // Reports only: no slot is completed and the state stays as it is.
    void SorvicClient::Impl::clientErrorReturn(int errorCode)
    {
        if (destroying)
            return;
        std::u8string const text = ClientErrorText(errorCode);
        GlobalLogger->Log(LogLevel::Error, text);
        Fire(&SorvicClient::OnError, ClientError::OperationFailed, std::u8string_view(text));
    }

    void SorvicClient::Impl::serverErrorReturn(int errorCode)
    {
        if (destroying)
            return;
        std::u8string text = ServerErrorText(errorCode);
        // Logged before the next statement moves the text into the error; from then on
        // error.Message holds it.
        GlobalLogger->Log(LogLevel::Error, text);
        auto const error = MakeServerError<ClientError>(errorCode, std::move(text));
        Fire(&SorvicClient::OnError, error.Code, std::u8string_view(error.Message));
    }

    void SorvicClient::Impl::warningReturn(int warningCode)
    {
        if (destroying)
            return;
        Warning const warning = MakeWarning(warningCode);
        GlobalLogger->Log(LogLevel::Warning, warning.Message);
        Fire(&SorvicClient::OnWarning, warning.Kind, std::u8string_view(warning.Message));
    }

    void SorvicClient::Impl::ReportOperationFailure(std::uint8_t operationCode, int returnCode, std::u8string_view text)
    {
        std::u8string message = OperationFailureText(operationCode, returnCode, text);
        GlobalLogger->Log(LogLevel::Error, message);
        // The return code, not the operation code, selects the ClientError; the operation code
        // appears only in the message.
        auto const error = MakeServerError<ClientError>(returnCode, std::move(message));
        Fire(&SorvicClient::OnError, error.Code, std::u8string_view(error.Message));
    }

    void SorvicClient::Impl::onCustomOperationResponse(Quarnel::Tarvex::OperationResponse const& response)
    {
        // Return code 0 means success, so such a response raises no event.
        if (destroying || response.getReturnCode() == 0)
            return;
        // The converted debug message is a temporary that lives until this call returns, long
        // enough for the view that ReportOperationFailure takes.
        ReportOperationFailure(response.getOperationCode(), response.getReturnCode(),
                               Quarnel::Common::ToStringType(response.getDebugMessage()));
    }
} // namespace SorvicCore::Matchmaking
