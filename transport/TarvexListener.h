#pragma once

#include "common/BaseListener.h"
#include "common/JString.h"
#include "common/Object.h"
#include "transport/DisconnectMessage.h"
#include "transport/EventData.h"
#include "transport/OperationResponse.h"

namespace Quarnel::Tarvex
{
    // What the peer reports to its user, always on the thread that calls the peer. Values handed
    // to a callback live only for the duration of the call.
    class TarvexListener : public virtual Common::BaseListener
    {
    public:
        ~TarvexListener() override = default;

        void debugReturn(int debugLevel, Common::JString const& string) override = 0;
        virtual void onOperationResponse(OperationResponse const& operationResponse) = 0;
        virtual void onStatusChanged(int statusCode) = 0;
        virtual void onEvent(EventData const& eventData) = 0;
        virtual void onMessage(Common::Object const& /*message*/) {}
        virtual void onRawMessage(unsigned char* /*data*/, int /*size*/) {}
        virtual void onDisconnectMessage(DisconnectMessage const& /*disconnectMessage*/) {}
        virtual void onPingResponse(Common::JString const& /*address*/, unsigned int /*pingTime*/,
                                    unsigned int /*sendTime*/)
        {
        }
    };
} // namespace Quarnel::Tarvex
