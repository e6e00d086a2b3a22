/*
 * Carries the code, debug text and parameters of one disconnect notice, and looks up single
 * parameters by code or by index as Common::Object values. The getters for the text and the
 * parameters return references into the object, so these must not be used after it is gone.
 */
#pragma once

#include "transport/Parameters.h"

namespace Quarnel::Tarvex
{
    // The server's notice before it closes a connection.
    class DisconnectMessage
    {
    public:
        DisconnectMessage(short code, Common::JString debugMessage, Parameters const& parameters);
        ~DisconnectMessage() = default;

        short getCode() const { return mCode; }
        Common::JString const& getDebugMessage() const { return mDebugMessage; }
        Parameters const& getParameters() const { return mParameters; }
        Common::Object getParameterForCode(unsigned char parameterCode) const;
        Common::Object operator[](unsigned int index) const;
        Common::JString toString(bool withDebugMessage = false, bool withParameters = false,
                                 bool withParameterTypes = false) const;

    private:
        short mCode;
        Common::JString mDebugMessage;
        Parameters mParameters;
    };
} // namespace Quarnel::Tarvex
