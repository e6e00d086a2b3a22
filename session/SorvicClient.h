#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/Broadcaster.h"
#include "session/ClientStats.h"
#include "session/Error.h"
#include "session/EventFilters.h"
#include "session/EventOptions.h"
#include "session/Lobby.h"
#include "session/Room.h"
#include "session/RoomOperationOptions.h"
#include "session/SessionTypes.h"
#include "session/SorvicValue.h"
#include "session/Subscription.h"
#include "session/Task.h"

namespace Quarnel::Brannic
{
    class MutableRoom;
}

namespace SorvicCore::Matchmaking
{
    template <typename E> using Error = Common::Error<E>;

    // The session layer's facade over the matchmaking client: asynchronous operations that finish
    // with a value or a typed error, one small state, and typed events. Nothing happens by
    // itself: every completion and every event runs inside Service (or inside the operation call
    // when the matchmaking client answers at once). One thread only.
    class SorvicClient
    {
    public:
        Common::Broadcaster<void(DisconnectCause)> OnDisconnected;
        Common::Broadcaster<void(ClientError, std::u8string_view)> OnError;
        Common::Broadcaster<void(SorvicMap const&)> OnRoomPropertiesChanged;
        Common::Broadcaster<void(std::vector<RoomListing> const&)> OnRoomListUpdated;
        Common::Broadcaster<void(int, int)> OnMasterClientChanged;
        Common::Broadcaster<void(Player const&)> OnPlayerJoined;
        Common::Broadcaster<void(int, bool)> OnPlayerLeft;
        Common::Broadcaster<void(int, SorvicMap const&)> OnPlayerPropertiesChanged;
        Common::Broadcaster<void(int, std::span<std::uint8_t const>, bool)> OnDirectMessage;
        Common::Broadcaster<void(std::vector<LobbyStats> const&)> OnLobbyStatsUpdated;
        Common::Broadcaster<void(SorvicDictionary const&)> OnCustomAuthenticationStep;
        Common::Broadcaster<void()> OnAppStatsUpdated;
        Common::Broadcaster<void(int, std::u8string_view)> OnWarning;
        Common::Broadcaster<void()> OnPropertiesChangeFailed;
        Common::Broadcaster<void(int)> OnDirectConnectionEstablished;
        Common::Broadcaster<void(int)> OnDirectConnectionFailed;
        Common::Broadcaster<void()> OnRoomJoined;
        Common::Broadcaster<void()> OnRoomLeft;

        explicit SorvicClient(ClientConstructOptions const& options);
        // Pending operations are not completed: their Tasks never become ready, and their frames
        // are freed. Destroying the client from one of its own event handlers or continuations is
        // allowed: the rest is torn down when the outermost call into it returns.
        ~SorvicClient();
        SorvicClient(SorvicClient const&) = delete;
        SorvicClient& operator=(SorvicClient const&) = delete;

        // Runs the matchmaking client's service; every callback, completion and event runs here.
        void Service(bool dispatchIncomingCommands);

        SessionState GetState() const;
        bool IsConnected() const;
        // In a game room: state InRoom and the matchmaking client really in its game room.
        bool IsInRoom() const;
        DisconnectCause GetDisconnectCause() const;
        bool IsInLobby() const;
        Quarnel::Brannic::MutableRoom* GetLiveMutableRoom() const;
        std::uint64_t GetRoomEpoch() const;
        // Snapshots: a fresh one on every call; empty outside a game room.
        std::optional<Room> GetCurrentRoom() const;
        Player GetLocalPlayer() const;
        std::vector<RoomListing> const& GetCachedRoomList() const;
        std::vector<FriendInfo> const& GetFriendList() const;
        int GetFriendListAge() const;

        // Connecting, reconnecting, disconnecting and regions.
        Common::Task<std::optional<Error<ConnectError>>> Connect();
        Common::Task<std::optional<Error<ConnectError>>> Connect(ConnectOptions options);
        Common::Task<std::optional<Error<ConnectError>>> Reconnect();
        Common::Task<std::optional<Error<DisconnectError>>> Disconnect();
        Common::Task<std::variant<std::vector<RegionInfo>, Error<RegionError>>> AvailableRegions();
        Common::Task<std::optional<Error<RegionSelectionError>>> SelectRegion(std::u8string_view region);
        bool SendCustomAuthData(AuthenticationValues const& values);
        std::u8string GetBestRegion() const;
        bool SetRegionSelectionMode(RegionSelectionMode mode);
        RegionSelectionMode GetRegionSelectionMode() const;

        // Rooms: entering and leaving, the local player and interest groups (SorvicClientRooms.cpp).
        Common::Task<std::variant<Room, Error<CreateRoomError>>> CreateRoom(std::u8string_view name,
                                                                            CreateRoomOptions options);
        Common::Task<std::variant<Room, Error<JoinRoomError>>> JoinRoom(std::u8string_view name, JoinRoomOptions options);
        Common::Task<std::variant<Room, Error<JoinRoomError>>> JoinOrCreateRoom(std::u8string_view name,
                                                                                CreateRoomOptions createOptions,
                                                                                JoinRoomOptions joinOptions);
        Common::Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomRoom(MatchmakingOptions options);
        Common::Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomOrCreateRoom(CreateRoomOptions createOptions,
                                                                                      MatchmakingOptions options);
        Common::Task<std::optional<Error<LeaveRoomError>>> LeaveRoom(bool willComeBack);
        void SetPlayerName(std::u8string_view name);
        bool SetPlayerProperties(SorvicMap const& properties);
        bool RemovePlayerProperties(std::vector<std::u8string> const& names);
        bool ChangeGroups(std::vector<std::uint8_t> const& groupsToRemove, std::vector<std::uint8_t> const& groupsToAdd);

        // Room events and direct messages (SorvicClientEvents.cpp).
        bool SendEvent(std::uint8_t code, std::span<std::uint8_t const> bytes, EventOptions const& options);
        bool SendEvent(std::uint8_t code, std::vector<std::uint8_t> const& bytes, EventOptions const& options);
        bool SendEvent(std::uint8_t code, SorvicValue const& value, EventOptions const& options);
        // Events with codes first to last, as bytes (a span over the subscription's own copy, valid
        // during the call) or as values. An empty callback subscribes nothing.
        Common::Subscription SubscribeEventBytes(std::uint8_t first, std::uint8_t last, EventBytesCallback callback);
        Common::Subscription SubscribeEventValues(std::uint8_t first, std::uint8_t last, EventValueCallback callback);
        // The number of players the message went to, -1 outside a room.
        int SendDirect(std::span<std::uint8_t const> bytes, DirectMessageOptions const& options);

        // Lobbies, room lists, lobby statistics and friends (SorvicClientLobbies.cpp).
        Common::Task<std::optional<Error<LobbyJoinError>>> JoinLobby(std::u8string_view name, LobbyType type);
        Common::Task<std::optional<Error<LobbyJoinError>>> LeaveLobby();
        Common::Task<std::variant<std::vector<LobbyStats>, Error<LobbyError>>> GetLobbyStats();
        // sqlFilter is passed on as it stands: build it with BuildLobbyFilter (session/QueryText.h).
        Common::Task<std::variant<std::vector<RoomListing>, Error<RoomListError>>> GetRoomList(std::u8string_view lobby,
                                                                                                std::u8string_view sqlFilter);
        Common::Task<std::variant<std::vector<FriendInfo>, Error<FindFriendsError>>> FindFriends(
            std::vector<std::u8string> userIds);
        void SetAutoJoinLobby(bool autoJoin);

        // Statistics and transport settings (SorvicClientStats.cpp).
        ClientStats GetStats() const;
        TrafficStatsSnapshot GetTrafficStatsIncoming() const;
        TrafficStatsSnapshot GetTrafficStatsOutgoing() const;
        GameLevelStatsSnapshot GetTrafficStatsGameLevel() const;
        int GetServerTime() const;
        std::u8string GetVitalStatsToString(bool all) const;
        std::u8string GetUserId() const;
        std::u8string GetMasterServerAddress() const;
        bool SetConnectionProtocol(ConnectionProtocol protocol);
        ConnectionProtocol GetConnectionProtocol() const;
        void SetDisconnectTimeout(int milliseconds);
        int GetDisconnectTimeout() const;
        void SetPingInterval(int milliseconds);
        int GetPingInterval() const;
        void SetSentCountAllowance(int allowance);
        int GetSentCountAllowance() const;
        void SetQuickResendAttempts(std::uint8_t attempts);
        std::uint8_t GetQuickResendAttempts() const;
        void SetCrcEnabled(bool enabled);
        bool GetCrcEnabled() const;
        void SetLimitOfUnreliableCommands(int limit);
        int GetLimitOfUnreliableCommands() const;
        void SetTrafficStatsEnabled(bool enabled);
        void ResetTrafficStats();
        void ResetTrafficStatsMaximumCounters();
        void FetchServerTimestamp();
        void ServiceBasic();
        bool SendOutgoingCommands();
        bool SendAcksOnly();
        bool DispatchIncomingCommand();

        // For users that check the size of event payloads themselves.
        void ReportEventSizeMismatch(std::uint8_t code, int sender, std::size_t expected, std::size_t actual);

#if defined(KESTRO_SESSION_TEST_HOOKS)
        // Test builds only: reports as if the matchmaking client had made them.
        void InjectOperationFailureForTesting(std::uint8_t operationCode, int returnCode, std::u8string_view text);
        void InjectWarningForTesting(int code);
        // Every subscription sees the value as a received event of code from sender.
        void InjectEventForTesting(std::uint8_t code, int sender, SorvicValue const& value);
#endif

        class Impl;

    private:
        friend class Impl;
        friend struct SorvicClientTestAccess;

        Impl* mImpl = nullptr;
    };
} // namespace SorvicCore::Matchmaking
