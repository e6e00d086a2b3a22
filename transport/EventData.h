/*
 * Pairs an event's code byte with its parameters, which can be read as a whole, by parameter code
 * or by index. The whole set is returned by reference and lives only as long as the event.
 */
#pragma once

#include "transport/Parameters.h"

namespace Quarnel::Tarvex
{
    // An event pushed by the server.
    class EventData
    {
    public:
        // Also chosen for a code alone, since the overload below has no default argument.
        EventData(unsigned char code, Parameters const& parameters = Parameters());
        // Takes the parameters over instead of copying them.
        EventData(unsigned char code, Parameters&& parameters);
        EventData(EventData const& toCopy) = default;
        EventData& operator=(EventData const& toCopy);
        ~EventData() = default;

        unsigned char getCode() const { return mCode; }
        Parameters const& getParameters() const { return mParameters; }
        Common::Object getParameterForCode(unsigned char parameterCode) const;
        Common::Object operator[](unsigned int index) const;
        Common::JString toString(bool withParameters = false, bool withParameterTypes = false) const;

    private:
        unsigned char mCode;
        Parameters mParameters;
    };
} // namespace Quarnel::Tarvex
