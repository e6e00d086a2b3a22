// The system's WinHTTP behind the connection's interface.
#include <windows.h>
#include <winhttp.h>

#include "transport/WebSocket/Windows/WinHttpApi.h"

namespace Quarnel::Tarvex::Internal::WinHttp
{
    namespace
    {
        // Texts go to WinHTTP as plain wchar_t pointers, with no conversion. A build with 32-bit
        // wchar_t stops here, because each character would otherwise be read as two.
        static_assert(sizeof(wchar_t) == sizeof(WCHAR), "WinHTTP takes 16-bit texts");

        // Holds no state: handles pass straight through, so the caller owns each one and ends it
        // with closeHandle. Failure shows in two ways: calls answering a handle or bool give null
        // or false and leave the code to lastError, while the webSocket calls return the code
        // themselves.
        class SystemApi final : public Api
        {
        public:
            Handle open(wchar_t const* userAgent) override
            {
                // Without the async flag, calls on handles made from this session block their
                // thread until done, so results can be plain return values.
                return WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
            }
            bool setTimeouts(Handle session, int resolve, int connect, int send, int receive) override
            {
                return WinHttpSetTimeouts(session, resolve, connect, send, receive) != FALSE;
            }
            Handle connect(Handle session, wchar_t const* host, std::uint16_t port) override
            {
                return WinHttpConnect(session, host, port, 0);
            }
            Handle openRequest(Handle connection, wchar_t const* verb, wchar_t const* path,
                               std::uint32_t flags) override
            {
                return WinHttpOpenRequest(connection, verb, path, nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
            }
            bool setUpgradeOption(Handle request) override
            {
                // Has to precede sendRequest, since the option makes WinHTTP add the WebSocket
                // handshake headers to that request.
                return WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) != FALSE;
            }
            bool sendRequest(Handle request, wchar_t const* headers, std::uint32_t headersLength) override
            {
                return WinHttpSendRequest(request, headers, headersLength, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
            }
            bool receiveResponse(Handle request) override { return WinHttpReceiveResponse(request, nullptr) != FALSE; }
            std::uint32_t queryStatusCode(Handle request) override
            {
                DWORD status = 0;
                // In and out: WinHTTP reads the buffer's size here, 4 bytes, before writing the
                // number. A 101 reply arrives as the integer 101, not as text.
                DWORD size = sizeof(status);
                if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                         WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
                    return 0;
                return status;
            }
            // The result is a new handle beside the request's, and each needs its own closeHandle.
            Handle completeUpgrade(Handle request) override { return WinHttpWebSocketCompleteUpgrade(request, 0); }
            std::uint32_t webSocketSend(Handle webSocket, unsigned int bufferType, void const* data,
                                        std::uint32_t size) override
            {
                // The cast works because BufferType repeats WinHTTP's numbering. The const_cast
                // only satisfies the signature; the data is read, not changed.
                return WinHttpWebSocketSend(webSocket, static_cast<WINHTTP_WEB_SOCKET_BUFFER_TYPE>(bufferType),
                                            const_cast<void*>(data), size);
            }
            std::uint32_t webSocketReceive(Handle webSocket, void* buffer, std::uint32_t size, std::uint32_t* bytesRead,
                                           unsigned int* bufferType) override
            {
                // Locals of WinHTTP's own types, since a DWORD pointer is not a std::uint32_t
                // pointer. Their starting values give the caller 0 bytes and BINARY_MESSAGE if a
                // failed call writes nothing.
                DWORD read = 0;
                WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
                DWORD const error = WinHttpWebSocketReceive(webSocket, buffer, size, &read, &type);
                *bytesRead = read;
                *bufferType = static_cast<unsigned int>(type);
                return error;
            }
            std::uint32_t webSocketClose(Handle webSocket, std::uint16_t status) override
            {
                return WinHttpWebSocketClose(webSocket, status, nullptr, 0);
            }
            std::uint32_t webSocketQueryCloseStatus(Handle webSocket, std::uint16_t* status) override
            {
                USHORT s = 0;
                // Receives the length of the close reason, which is dropped.
                DWORD consumed = 0;
                DWORD const error = WinHttpWebSocketQueryCloseStatus(webSocket, &s, nullptr, 0, &consumed);
                *status = s;
                return error;
            }
            void closeHandle(Handle handle) override { WinHttpCloseHandle(handle); }
            // Ask right after the failed call, on the same thread; another system call may
            // overwrite the code.
            std::uint32_t lastError() override { return GetLastError(); }
        };
    } // namespace

    Api& Api::system()
    {
        // Built on the first call, once even if threads race; all callers share it.
        static SystemApi api;
        return api;
    }
} // namespace Quarnel::Tarvex::Internal::WinHttp
