#pragma once

#include "common/Hashtable.h"

namespace Quarnel::Brannic::Internal::Utils
{
    // A new table with only the entries whose key is a string.
    Common::Hashtable stripToCustomProperties(Common::Hashtable const& properties);
    // A new table without the entries whose value is the null Object.
    Common::Hashtable stripKeysWithNullValues(Common::Hashtable const& properties);
} // namespace Quarnel::Brannic::Internal::Utils
