#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "session/SorvicValue.h"

namespace SorvicCore::Matchmaking
{
    // The session client's own state, one small number.
    enum class SessionState : std::uint8_t
    {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
        JoiningRoom = 3,
        InRoom = 4,
        LeavingRoom = 5,
        Disconnecting = 6,
    };

    // The matchmaking client's causes, passed through unchanged.
    enum class DisconnectCause : std::int32_t
    {
        None = 0,
        DisconnectByServerReason3 = 1,
        ExceptionOnConnect = 2,
        DisconnectByServer = 3,
        DisconnectByServerReason1 = 4,
        TimeoutDisconnect = 5,
        Exception = 6,
        InvalidAuthentication = 7,
        MaxCcuReached = 8,
        InvalidRegion = 9,
        OperationNotAllowedInCurrentState = 10,
        CustomAuthenticationFailed = 11,
        AuthenticationTicketExpired = 12,
        ClientVersionTooOld = 13,
        ClientVersionInvalid = 14,
        DashboardVersionInvalid = 15,
        OperationLimitReached = 16,
        RegionListRequestFailed = 17,
        EmptyRegionList = 18,
    };

    // Transport protocol codes of the matchmaking client.
    enum class ConnectionProtocol : std::uint8_t
    {
        Udp = 0,
        Tcp = 1,
        WebSocket = 4,
        WebSocketSecure = 5,
    };

    // 0 the first listed region, 1 the application selects, 2 the best ping.
    enum class RegionSelectionMode : std::uint8_t
    {
        Default = 0,
        Select = 1,
        Best = 2,
    };

    struct ClientConstructOptions
    {
        std::u8string AppId;
        std::u8string AppVersion;
        Matchmaking::ConnectionProtocol ConnectionProtocol = Matchmaking::ConnectionProtocol::Udp;
        bool UseAlternativePorts = false;
        Matchmaking::RegionSelectionMode RegionSelectionMode = Matchmaking::RegionSelectionMode::Default;
        bool AutoLobbyStats = false;
        std::int32_t DisconnectTimeout = 10000;
        std::int32_t PingInterval = 2000;
        bool CrcEnabled = false;
        std::int32_t SentCountAllowance = 15;
        std::uint8_t QuickResendAttempts = 1;
        std::int32_t LimitOfUnreliableCommands = 0;
    };

    // Credentials. With type 255 (none) the user id is whatever the client says it is: anything
    // keyed by it (friends, expected users) trusts the player; use a custom authentication provider
    // when identity matters.
    struct AuthenticationValues
    {
        std::u8string UserId;
        std::uint8_t Type = 255;
        std::u8string Parameters;
        std::variant<std::monostate, std::vector<std::uint8_t>, std::u8string, SorvicDictionary> Data;
    };

    struct ConnectOptions
    {
        AuthenticationValues AuthValues;
        std::u8string Username;      // empty: the matchmaking client's default
        std::u8string ServerAddress; // empty: the default name server
        // 0: ServerAddress is a name server; 1: a master server, reached and authenticated at
        // directly (a self-hosted server, no region choice).
        std::uint8_t ServerType = 0;
        bool TryUseDatagramEncryption = false;
        bool UseBackgroundSendReceiveThread = true;
    };

    struct RegionInfo
    {
        std::u8string Region;
        std::u8string Address; // empty when the name server listed fewer addresses than codes

        bool operator==(RegionInfo const&) const = default;
    };
} // namespace SorvicCore::Matchmaking
