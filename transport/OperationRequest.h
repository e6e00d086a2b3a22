#pragma once

#include "transport/Parameters.h"

namespace Quarnel::Tarvex
{
    // An operation for the server: a code and its parameters (copied deeply).
    class OperationRequest
    {
    public:
        OperationRequest(unsigned char operationCode, Parameters const& parameters = Parameters());
        // Takes the parameters over instead of copying them.
        OperationRequest(unsigned char operationCode, Parameters&& parameters);
        OperationRequest(OperationRequest const& toCopy) = default;
        OperationRequest& operator=(OperationRequest const& toCopy);
        ~OperationRequest() = default;

        unsigned char getOperationCode() const { return mOperationCode; }
        Parameters const& getParameters() const { return mParameters; }
        Parameters& getParameters() { return mParameters; }
        void setParameters(Parameters const& parameters);
        Common::Object getParameterForCode(unsigned char parameterCode) const;
        Common::Object operator[](unsigned int index) const;
        Common::JString toString(bool withParameters = false, bool withParameterTypes = false) const;

    private:
        unsigned char mOperationCode;
        Parameters mParameters;
    };
} // namespace Quarnel::Tarvex
