#pragma once

#include "transport/Parameters.h"

namespace Quarnel::Tarvex
{
    namespace Internal
    {
        class ResponseLease;
    }

    // The server's answer to an operation: code, return code (0 = success), debug text, parameters.
    class OperationResponse
    {
    public:
        OperationResponse(unsigned char operationCode, short returnCode);
        OperationResponse(OperationResponse const& toCopy) = default;
        OperationResponse& operator=(OperationResponse const& toCopy);
        ~OperationResponse() = default;

        unsigned char getOperationCode() const { return mOperationCode; }
        short getReturnCode() const { return mReturnCode; }
        Common::JString const& getDebugMessage() const { return mDebugMessage; }
        Parameters const& getParameters() const { return mParameters; }
        Common::Object getParameterForCode(unsigned char parameterCode) const;
        Common::Object operator[](unsigned int index) const;
        void setDebugMessage(wchar_t const* debugMessage);
        void addParameter(unsigned char parameterCode, Common::Object const& value);
        // Moves the value in instead of copying it.
        void addParameter(unsigned char parameterCode, Common::Object&& value);
        Common::JString toString(bool withDebugMessage = false, bool withParameters = false,
                                 bool withParameterTypes = false) const;

    private:
        // The peer refills one response for many messages, keeping its parameter storage.
        friend class Internal::ResponseLease;
        void reset(unsigned char operationCode, short returnCode);

        unsigned char mOperationCode;
        short mReturnCode;
        Common::JString mDebugMessage;
        Parameters mParameters;
    };
} // namespace Quarnel::Tarvex
