#pragma once

// The session client's implementation object: the matchmaking client's one listener. Internal to
// the session layer; users see SorvicClient only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "matchmaking/Client.h"
#include "matchmaking/ConnectOptions.h"
#include "matchmaking/Listener.h"
#include "session/Logger.h"
#include "session/RoomListCache.h"
#include "session/SorvicClient.h"

namespace SorvicCore::Matchmaking
{
    class SorvicClient::Impl : public Quarnel::Brannic::Listener
    {
    public:
        using ConnectResult = std::optional<Error<ConnectError>>;
        using DisconnectResult = std::optional<Error<DisconnectError>>;
        using CreateResult = std::variant<Room, Error<CreateRoomError>>;
        using JoinResult = std::variant<Room, Error<JoinRoomError>>;
        using LeaveResult = std::optional<Error<LeaveRoomError>>;
        using LobbyJoinResult = std::optional<Error<LobbyJoinError>>;
        using FriendsResult = std::variant<std::vector<FriendInfo>, Error<FindFriendsError>>;
        using LobbyStatsResult = std::variant<std::vector<LobbyStats>, Error<LobbyError>>;
        using RegionsResult = std::variant<std::vector<RegionInfo>, Error<RegionError>>;
        using RoomListResult = std::variant<std::vector<RoomListing>, Error<RoomListError>>;

        Impl(SorvicClient* owner, ClientConstructOptions const& options);
        ~Impl() override;
        Impl(Impl const&) = delete;
        Impl& operator=(Impl const&) = delete;

        // ---- listener, in the listener's order -------------------------------------------------
        void debugReturn(int debugLevel, Quarnel::Common::JString const& string) override;
        void connectionErrorReturn(int errorCode) override;
        void clientErrorReturn(int errorCode) override;
        void warningReturn(int warningCode) override;
        void serverErrorReturn(int errorCode) override;
        void joinRoomEventAction(int playerNr, Quarnel::Common::JVector<int> const& playernrs,
                                 Quarnel::Brannic::Player const& player) override;
        void leaveRoomEventAction(int playerNr, bool isInactive) override;
        void customEventAction(int playerNr, unsigned char eventCode,
                               Quarnel::Common::Object const& eventContent) override;
        void connectReturn(int errorCode, Quarnel::Common::JString const& errorString,
                           Quarnel::Common::JString const& region, Quarnel::Common::JString const& cluster) override;
        void disconnectReturn() override;
        void createRoomReturn(int localPlayerNr, Quarnel::Common::Hashtable const& roomProperties,
                              Quarnel::Common::Hashtable const& playerProperties, int errorCode,
                              Quarnel::Common::JString const& errorString) override;
        void joinOrCreateRoomReturn(int localPlayerNr, Quarnel::Common::Hashtable const& roomProperties,
                                    Quarnel::Common::Hashtable const& playerProperties, int errorCode,
                                    Quarnel::Common::JString const& errorString) override;
        void joinRandomOrCreateRoomReturn(int localPlayerNr, Quarnel::Common::Hashtable const& roomProperties,
                                          Quarnel::Common::Hashtable const& playerProperties, int errorCode,
                                          Quarnel::Common::JString const& errorString) override;
        void joinRoomReturn(int localPlayerNr, Quarnel::Common::Hashtable const& roomProperties,
                            Quarnel::Common::Hashtable const& playerProperties, int errorCode,
                            Quarnel::Common::JString const& errorString) override;
        void joinRandomRoomReturn(int localPlayerNr, Quarnel::Common::Hashtable const& roomProperties,
                                  Quarnel::Common::Hashtable const& playerProperties, int errorCode,
                                  Quarnel::Common::JString const& errorString) override;
        void leaveRoomReturn(int errorCode, Quarnel::Common::JString const& errorString) override;
        void joinLobbyReturn() override;
        void leaveLobbyReturn() override;
        void onFindFriendsResponse() override;
        void onLobbyStatsResponse(Quarnel::Common::JVector<Quarnel::Brannic::LobbyStatsResponse> const& lobbyStats) override;
        void onPropertiesChangeFailed() override;
        void onRoomListUpdate() override;
        void onRoomPropertiesChange(Quarnel::Common::Hashtable const& changes) override;
        void onPlayerPropertiesChange(int playerNr, Quarnel::Common::Hashtable const& changes) override;
        void onAppStatsUpdate() override;
        void onLobbyStatsUpdate(Quarnel::Common::JVector<Quarnel::Brannic::LobbyStatsResponse> const& lobbyStats) override;
        void onMasterClientChanged(int id, int oldID) override;
        void onCustomAuthenticationIntermediateStep(
            Quarnel::Common::Dictionary<Quarnel::Common::JString, Quarnel::Common::Object> const& data) override;
        void onAvailableRegions(Quarnel::Common::JVector<Quarnel::Common::JString> const& regions,
                                Quarnel::Common::JVector<Quarnel::Common::JString> const& regionServers) override;
        void onSecretReceival(Quarnel::Common::JString const& secret) override;
        void onDirectConnectionEstablished(int remoteID) override;
        void onDirectConnectionFailedToEstablish(int remoteID) override;
        void onDirectMessage(Quarnel::Common::Object const& msg, int remoteID, bool relay) override;
        void onCustomOperationResponse(Quarnel::Tarvex::OperationResponse const& operationResponse) override;
        void onGetRoomListResponse(
            Quarnel::Common::JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const& rooms,
            Quarnel::Common::JVector<Quarnel::Common::JString> const& roomNames) override;
        void onLobbyOperationFailed(unsigned char operationCode, int errorCode,
                                    Quarnel::Common::JString const& errorString) override;

        // ---- reports -----------------------------------------------------------------------------
        void ReportOperationFailure(std::uint8_t operationCode, int returnCode, std::u8string_view text);

        // ---- helpers shared by every operation file ----------------------------------------------
        // Fires one of the owner's events. A handler's exception stops at this boundary (logged and
        // reported through OnError) so it never unwinds through the matchmaking client; nothing is
        // fired once the owner is gone.
        template <typename B, typename... A> void Fire(B SorvicClient::*event, A const&... args)
        {
            if (owner == nullptr)
                return;
            try
            {
                (owner->*event).Dispatch(args...);
            }
            catch (std::exception const& e)
            {
                HandlerFailed(e.what(), !std::is_same_v<B, decltype(SorvicClient::OnError)>);
            }
            catch (...)
            {
                HandlerFailed("unknown exception", !std::is_same_v<B, decltype(SorvicClient::OnError)>);
            }
        }
        void HandlerFailed(char const* what, bool report) noexcept;

        // A new state from a callback; Disconnecting is left only by the disconnect report, so a
        // late answer cannot hide a pending Disconnect().
        void SetStateFromCallback(SessionState next) noexcept;

        // Completes a busy slot and resumes its waiter inside this call; an idle one is left alone.
        template <typename R, typename V> static bool Complete(Common::PendingSlot<R>& slot, V&& value)
        {
            if (!slot.IsBusy())
                return false;
            return slot.Complete(R(std::forward<V>(value)));
        }

        // Every busy slot but the disconnect slot, in the slot table's order, fails with code 2.
        void FailPendingOnDisconnect();
        // A pending Reconnect() finishes with the rejoin's answer (the rejoin reports through the
        // join callback, never through connectReturn). True when one was pending.
        bool FinishReconnect(int errorCode, Quarnel::Common::JString const& errorString);

        // Snapshots of the joined room (recording it as the live room) and of a player.
        Room BuildRoom();
        Player BuildPlayer(Quarnel::Brannic::Player const& player) const;
        // Rooms, events and lobbies (SorvicClientRooms.cpp, SorvicRooms.cpp and their kin).
        // A successful room-joining callback: records the joined room and gives its snapshot.
        Room SnapshotJoinedRoom();
        // A received table converted with losses: logged and reported through OnError once.
        void ReportSkippedEntries(std::u8string_view what, IncomingConversion const& report);
        // The sink of the event filters: logs at Error and fires OnError.
        FilterErrorSink EventErrorSink();
        // The five room-joining callbacks share everything but their slot and texts.
        template <typename R> void FinishRoomJoin(Common::PendingSlot<R>& slot, int errorCode,
                                                  Quarnel::Common::JString const& errorString,
                                                  char8_t const* successPrefix, char8_t const* failurePrefix);

        // Room, event and lobby parts of the disconnect report, kept with their Parts.
        void OnDisconnectedRoomPart();

        // Keeps this object alive across a call into the matchmaking client: a client destroyed
        // from inside such a call leaves its implementation to be freed when the call returns.
        struct Entry
        {
            explicit Entry(Impl* i) noexcept : impl(i) { ++impl->depth; }
            ~Entry();
            Entry(Entry const&) = delete;
            Entry& operator=(Entry const&) = delete;
            Impl* impl;
        };
        // Runs one call into the matchmaking client. gone: the client was destroyed inside it
        // (this object may be freed already, touch nothing); failure: what the call threw.
        struct CallOutcome
        {
            bool result = false;
            bool gone = false;
            std::exception_ptr failure;
        };
        template <typename F> CallOutcome CallClient(F&& call)
        {
            CallOutcome out;
            Impl* const self = this;
            ++self->depth;
            try
            {
                out.result = call();
            }
            catch (...)
            {
                out.failure = std::current_exception();
            }
            out.gone = self->orphaned;
            if (--self->depth == 0 && out.gone)
                delete self;
            return out;
        }

        // Called by ~SorvicClient: frees now, or after the outermost call when inside one.
        void Release() noexcept;
        void AbandonPending() noexcept;

        Quarnel::Brannic::ConnectOptions BuildConnectOptions() const;
        static Quarnel::Brannic::AuthenticationValues ConvertAuthValues(AuthenticationValues const& values);

        // ---- members -----------------------------------------------------------------------------
        SorvicClient* owner;
        bool destroying = false;         // set first in the destructor; callbacks then do nothing
        bool orphaned = false;           // the owner is gone; freed when depth reaches 0
        int depth = 0;                   // calls into the matchmaking client on the stack
        Quarnel::Brannic::Client client; // destroyed last
        Common::Broadcaster<void(std::uint8_t, int, Quarnel::Common::Object const&)> OnCustomEvent;
        ClientConstructOptions constructOptions;
        ConnectOptions connectOptions;
        SessionState state = SessionState::Disconnected;
        std::int32_t disconnectCause = 0;
        bool wasInRoom = false;
        bool reconnecting = false; // the connect slot serves a Reconnect()
        Quarnel::Brannic::MutableRoom* liveRoom = nullptr;
        std::uint64_t roomEpoch = 0;
        std::shared_ptr<RoomLink> roomLink; // what snapshots check liveRoom and roomEpoch through

        Common::PendingSlot<ConnectResult> connectSlot;
        Common::PendingSlot<DisconnectResult> disconnectSlot;
        Common::PendingSlot<CreateResult> createRoomSlot;
        Common::PendingSlot<JoinResult> joinRoomSlot;
        Common::PendingSlot<JoinResult> joinOrCreateSlot;
        Common::PendingSlot<JoinResult> joinRandomSlot;
        Common::PendingSlot<JoinResult> joinRandomOrCreateSlot;
        Common::PendingSlot<LeaveResult> leaveRoomSlot;
        Common::PendingSlot<LobbyJoinResult> joinLobbySlot;
        Common::PendingSlot<LobbyJoinResult> leaveLobbySlot;
        Common::PendingSlot<FriendsResult> findFriendsSlot;
        Common::PendingSlot<LobbyStatsResult> lobbyStatsSlot;
        Common::PendingSlot<RegionsResult> regionsSlot;
        Common::PendingSlot<RoomListResult> roomListSlot;

        std::vector<RoomListing> cachedRoomList;
        RoomListCache roomListSources; // what cachedRoomList was built from
        std::vector<RegionInfo> regionList;
        bool regionsKnown = false;
        std::vector<FriendInfo> friendList;
        std::u8string connectedRegion;

    private:
        bool mReportingHandlerFailure = false;
    };
} // namespace SorvicCore::Matchmaking
