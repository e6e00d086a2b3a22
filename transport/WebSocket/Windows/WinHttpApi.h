#pragma once

// The few WinHTTP calls the WebSocket connection of Windows builds makes, behind an interface:
// Windows builds use the system's WinHTTP (WinHttpApiWindows.cpp); tests run the connection's
// threads natively against a scripted fake. Handles are WinHTTP's HINTERNET; texts are wide
// (16-bit on Windows); errors are WinHTTP's codes (0 = success).

#include <cstdint>

namespace Quarnel::Tarvex::Internal::WinHttp
{
    using Handle = void*;

    // WINHTTP_WEB_SOCKET_BUFFER_TYPE
    namespace BufferType
    {
        enum : unsigned int
        {
            BINARY_MESSAGE = 0,
            BINARY_FRAGMENT = 1,
            UTF8_MESSAGE = 2,
            UTF8_FRAGMENT = 3,
            CLOSE = 4,
        };
    }

    constexpr std::uint32_t FLAG_SECURE = 0x00800000;       // WINHTTP_FLAG_SECURE
    constexpr std::uint32_t HEADER_TERMINATED = 0xFFFFFFFF; // header length of a zero-terminated text
    constexpr std::uint32_t INVALID_HANDLE_CODE = 6;
    constexpr std::uint32_t INVALID_SERVER_RESPONSE = 12152; // ERROR_WINHTTP_INVALID_SERVER_RESPONSE

    class Api
    {
    public:
        virtual ~Api() = default;
        // WinHttpOpen: the default proxy setting, no proxy name or bypass list, synchronous.
        virtual Handle open(wchar_t const* userAgent) = 0;
        // WinHttpSetTimeouts (milliseconds).
        virtual bool setTimeouts(Handle session, int resolve, int connect, int send, int receive) = 0;
        virtual Handle connect(Handle session, wchar_t const* host, std::uint16_t port) = 0;
        // WinHttpOpenRequest: default version, no referrer, default accept types.
        virtual Handle openRequest(Handle connection, wchar_t const* verb, wchar_t const* path,
                                   std::uint32_t flags) = 0;
        // WinHttpSetOption(WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET) with no buffer.
        virtual bool setUpgradeOption(Handle request) = 0;
        // WinHttpSendRequest with additional headers, no optional data, total length 0, context 0.
        virtual bool sendRequest(Handle request, wchar_t const* headers, std::uint32_t headersLength) = 0;
        virtual bool receiveResponse(Handle request) = 0;
        // WinHttpQueryHeaders(WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER); 0 when unknown.
        virtual std::uint32_t queryStatusCode(Handle request) = 0;
        // WinHttpWebSocketCompleteUpgrade; null on failure.
        virtual Handle completeUpgrade(Handle request) = 0;
        virtual std::uint32_t webSocketSend(Handle webSocket, unsigned int bufferType, void const* data,
                                            std::uint32_t size) = 0;
        virtual std::uint32_t webSocketReceive(Handle webSocket, void* buffer, std::uint32_t size,
                                               std::uint32_t* bytesRead, unsigned int* bufferType) = 0;
        // WinHttpWebSocketClose with a status and no reason.
        virtual std::uint32_t webSocketClose(Handle webSocket, std::uint16_t status) = 0;
        // WinHttpWebSocketQueryCloseStatus, the status only.
        virtual std::uint32_t webSocketQueryCloseStatus(Handle webSocket, std::uint16_t* status) = 0;
        virtual void closeHandle(Handle handle) = 0;
        // GetLastError of the calling thread, after a call above answered false or null.
        virtual std::uint32_t lastError() = 0;

        // The system's WinHTTP (Windows builds only).
        static Api& system();
    };
} // namespace Quarnel::Tarvex::Internal::WinHttp
