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
#include "session/Error.h"
#include "session/Lobby.h"
#include "session/Room.h"
#include "session/SessionTypes.h"
#include "session/SorvicValue.h"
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

        // For users that check the size of event payloads themselves.
        void ReportEventSizeMismatch(std::uint8_t code, int sender, std::size_t expected, std::size_t actual);

#if defined(KESTRO_SESSION_TEST_HOOKS)
        // Test builds only: reports as if the matchmaking client had made them.
        void InjectOperationFailureForTesting(std::uint8_t operationCode, int returnCode, std::u8string_view text);
        void InjectWarningForTesting(int code);
#endif

        class Impl;

    private:
        friend class Impl;
        friend struct SorvicClientTestAccess;

        Impl* mImpl = nullptr;
    };
} // namespace SorvicCore::Matchmaking
