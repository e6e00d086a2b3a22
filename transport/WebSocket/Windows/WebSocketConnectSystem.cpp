/*
 * Delegates the constructor without an Api argument to the other one, handing it the object that
 * WinHttp::Api::system() returns.
 */
#include "transport/WebSocket/Windows/WebSocketConnect.h"

namespace Quarnel::Tarvex::Internal
{
    WebSocketConnect::WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                       Common::Logger const& logger, VersionInfo const& version)
        : WebSocketConnect(listener, logger, version, WinHttp::Api::system())
    {
    }
} // namespace Quarnel::Tarvex::Internal
