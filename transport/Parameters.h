#pragma once

#include "common/Dictionary.h"
#include "common/Object.h"

namespace Quarnel::Tarvex
{
    // Parameters of operations, responses, events and disconnect messages.
    using Parameters = Common::Dictionary<unsigned char, Common::Object>;

    namespace Internal
    {
        // A copy of the value for key, or the null Object when absent.
        inline Common::Object parameterForCode(Parameters const& parameters, unsigned char key)
        {
            Common::Object const* value = parameters.getValue(key);
            return value ? *value : Common::Object();
        }
        // The value at a position of the dictionary; the null Object past the end.
        inline Common::Object parameterAt(Parameters const& parameters, unsigned int index)
        {
            if (index >= parameters.getSize())
                return Common::Object();
            return parameters.getHashtable()[index];
        }
    } // namespace Internal
} // namespace Quarnel::Tarvex
