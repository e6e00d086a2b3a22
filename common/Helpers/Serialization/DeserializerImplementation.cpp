/*
 * Holds the caller's bytes, their size and the read position, and makes text of the values by
 * running the derived class's pop from position 0 until it returns false. Null data counts as size
 * 0.
 */
#include "common/Helpers/Serialization/DeserializerImplementation.h"

#include "common/Object.h"

namespace Quarnel::Common::Helpers
{
    DeserializerImplementation::DeserializerImplementation(unsigned char const* data, unsigned int size)
        : mpData(data), mSize(data ? size : 0), mReadPosition(0)
    {
    }

    DeserializerImplementation::~DeserializerImplementation() = default;

    JString& DeserializerImplementation::toString(JString& retStr, bool withTypes) const
    {
        // The text pass reads like pop does and puts the position back afterwards.
        DeserializerImplementation& self = const_cast<DeserializerImplementation&>(*this);
        unsigned int const saved = mReadPosition;
        self.mReadPosition = 0;
        Object scratch;
        // A value that cannot be read ends the text like the end of the data.
        for (bool first = true; self.pop(scratch); first = false)
        {
            if (!first)
                retStr += JString(L", ");
            scratch.toString(retStr, withTypes);
        }
        self.mReadPosition = saved;
        return retStr;
    }
} // namespace Quarnel::Common::Helpers
