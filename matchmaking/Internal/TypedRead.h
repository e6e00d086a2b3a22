#pragma once

#include "common/Hashtable.h"
#include "common/ValueObject.h"

namespace Quarnel::Brannic::Internal
{
    // A well-known property read as exactly type T, with no conversion between integer widths.
    // A value of another type is ignored and the field keeps what it had, so a mistyped update
    // cannot close a room or lift its player limit. True when out was set.
    template <typename T> bool readTyped(Common::Hashtable const& properties, unsigned char key, T& out)
    {
        Common::Object const* value = properties.getValue(key);
        if (!value)
            return false;
        Common::ValueObject<T> const typed(*value);
        if (typed.getType() == Common::TypeCode::EG_NULL)
            return false;
        out = typed.getValueCopy();
        return true;
    }
} // namespace Quarnel::Brannic::Internal
