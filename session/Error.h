#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "session/LogOutput.h"

namespace SorvicCore::Common
{
    // The failed result of an operation: a code of the shared session numbering, seen through the
    // operation family's own enumeration, and a readable text.
    template <typename E> struct Error
    {
        E Code{};
        std::u8string Message;
    };
}

namespace SorvicCore::Matchmaking
{
    // One numbering for every family; each enumeration names only the codes its family can meet.
    // The values below 50 that stand for server results keep their numbers in every kind.
    enum class ClientError : std::int32_t
    {
        Unmapped = -1,
        Ok = 0,
        ConnectionFailed = 1,
        OperationNotAllowedInCurrentState = 30,
        InvalidOperation = 31,
        OperationLimitReached = 32,
        InternalServerError = 40,
        PluginReportedError = 41,
        EventSizeMismatch = 53,
        EventEncodeFailed = 54,
        EventDecodeFailed = 55,
        EventTypeMismatch = 56,
        OperationFailed = 60,
    };

    enum class ConnectError : std::int32_t
    {
        Unmapped = -1,
        Ok = 0,
        ConnectionFailed = 1,
        Disconnected = 2,
        ServerFull = 4,
        InvalidAuthentication = 10,
        CustomAuthenticationFailed = 11,
        AuthenticationTicketExpired = 12,
        MaxCcuReached = 13,
        InvalidRegion = 14,
        AuthenticationDenied = 15,
        OperationNotAllowedInCurrentState = 30,
        InvalidOperation = 31,
        InternalServerError = 40,
        AlreadyConnected = 57,
        OperationInProgress = 59,
    };

    enum class CreateRoomError : std::int32_t
    {
        Unmapped = -1,
        Ok = 0,
        Disconnected = 2,
        RoomAlreadyExists = 23,
        SlotError = 26,
        OperationNotAllowedInCurrentState = 30,
        InvalidOperation = 31,
        OperationLimitReached = 32,
        InternalServerError = 40,
        PluginReportedError = 41,
        NotConnected = 50,
        AlreadyInRoom = 58,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61, // a custom room property that cannot be sent
    };

    enum class JoinRoomError : std::int32_t
    {
        Unmapped = -1,
        Ok = 0,
        Disconnected = 2,
        RoomFull = 20,
        RoomClosed = 21,
        RoomNotFound = 22,
        RoomAlreadyExists = 23,
        NoMatchFound = 24,
        AlreadyJoined = 25,
        SlotError = 26,
        OperationNotAllowedInCurrentState = 30,
        InvalidOperation = 31,
        OperationLimitReached = 32,
        InternalServerError = 40,
        PluginReportedError = 41,
        NotConnected = 50,
        AlreadyInRoom = 58,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61,
        RejoinerNotFound = 62,
        ExcludedUser = 63,
    };

    enum class LeaveRoomError : std::int32_t
    {
        Unmapped = -1,
        Ok = 0,
        Disconnected = 2,
        OperationNotAllowedInCurrentState = 30,
        InvalidOperation = 31,
        InternalServerError = 40,
        PluginReportedError = 41,
        NotInRoom = 51,
        OperationInProgress = 59,
        OperationFailed = 60,
    };

    enum class DisconnectError : std::int32_t
    {
        Unmapped = -1,
        OperationInProgress = 59,
    };

    enum class RegionSelectionError : std::int32_t
    {
        Unmapped = -1,
        OperationFailed = 60,
    };

    enum class RegionError : std::int32_t
    {
        Unmapped = -1,
        Disconnected = 2,
        OperationInProgress = 59,
        OperationFailed = 60, // no region list can come: the mode is not the application's choice
    };

    // Lobby, room-list and friend operations: their guards and a disconnect only.
    enum class LobbyError : std::int32_t
    {
        Unmapped = -1,
        Disconnected = 2,
        NotConnected = 50,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61,
    };
    enum class RoomListError : std::int32_t
    {
        Unmapped = -1,
        Disconnected = 2,
        NotConnected = 50,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61,
    };
    enum class FindFriendsError : std::int32_t
    {
        Unmapped = -1,
        Disconnected = 2,
        NotConnected = 50,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61,
    };
    enum class LobbyJoinError : std::int32_t
    {
        Unmapped = -1,
        Disconnected = 2,
        NotConnected = 50,
        OperationInProgress = 59,
        OperationFailed = 60,
        InvalidArgument = 61,
    };

    // Which codes a kind defines, for translating server and matchmaking return codes.
    // The kinds that only ever produce their own guard codes translate nothing: -1 only.
    template <typename E> struct ErrorKindTraits
    {
        static constexpr bool defines(int code) noexcept { return code == -1; }
    };
    template <> struct ErrorKindTraits<ClientError>
    {
        static constexpr bool defines(int c) noexcept
        {
            return c == -1 || c == 0 || c == 1 || (c >= 30 && c <= 32) || c == 40 || c == 41 || (c >= 53 && c <= 56) ||
                   c == 60;
        }
    };
    template <> struct ErrorKindTraits<ConnectError>
    {
        static constexpr bool defines(int c) noexcept
        {
            return c == -1 || c == 0 || c == 1 || c == 2 || c == 4 || (c >= 10 && c <= 15) || c == 30 || c == 31 ||
                   c == 40 || c == 57 || c == 59;
        }
    };
    template <> struct ErrorKindTraits<CreateRoomError>
    {
        static constexpr bool defines(int c) noexcept
        {
            return c == -1 || c == 0 || c == 2 || c == 23 || c == 26 || (c >= 30 && c <= 32) || c == 40 || c == 41 ||
                   c == 50 || (c >= 58 && c <= 60);
        }
    };
    template <> struct ErrorKindTraits<JoinRoomError>
    {
        static constexpr bool defines(int c) noexcept
        {
            return c == -1 || c == 0 || c == 2 || (c >= 20 && c <= 26) || (c >= 30 && c <= 32) || c == 40 ||
                   c == 41 || c == 50 || (c >= 58 && c <= 63);
        }
    };
    template <> struct ErrorKindTraits<LeaveRoomError>
    {
        static constexpr bool defines(int c) noexcept
        {
            return c == -1 || c == 0 || c == 2 || c == 30 || c == 31 || c == 40 || c == 41 || c == 51 || c == 59 ||
                   c == 60;
        }
    };

    // A server's or the matchmaking client's return code in the session numbering; -1 when it
    // has no session meaning.
    int MapServerErrorCode(int raw) noexcept;

    // True for the codes the join operations define.
    bool IsDefinedErrorCode(int code) noexcept;

    // " (Tarvex error <raw>)", the tail of a message whose code did not translate.
    std::u8string UnmappedErrorSuffix(int raw);

    template <typename E> Common::Error<E> MakeServerError(int raw, std::u8string message)
    {
        int const code = MapServerErrorCode(raw);
        if (code != -1 && ErrorKindTraits<E>::defines(code))
            return Common::Error<E>{static_cast<E>(code), std::move(message)};
        message += UnmappedErrorSuffix(raw);
        return Common::Error<E>{static_cast<E>(-1), std::move(message)};
    }

    // A transport queue warning: its kind and its full text, " (code <status>)" appended.
    struct Warning
    {
        int Kind = -1;
        std::u8string Message;
    };
    Warning MakeWarning(int statusCode);

    // The session log level of a matchmaking client's log line: 0 and 1 errors, 2 warnings,
    // 3 information, anything else (finer levels, negative values) trace.
    constexpr Common::LogLevel LogLevelForDebugReturn(int level) noexcept
    {
        switch (level)
        {
        case 0:
        case 1: return Common::LogLevel::Error;
        case 2: return Common::LogLevel::Warning;
        case 3: return Common::LogLevel::Info;
        default: return Common::LogLevel::Trace;
        }
    }

    // The texts of the client-wide reports, built the same way wherever they are raised.
    std::u8string ConnectionErrorText(int code);
    std::u8string ClientErrorText(int code);
    std::u8string ServerErrorText(int code);
    std::u8string OperationFailureText(std::uint8_t operationCode, int returnCode, std::u8string_view text);
    std::u8string EventSizeMismatchText(std::uint8_t code, int sender, std::size_t expected, std::size_t actual);
}
