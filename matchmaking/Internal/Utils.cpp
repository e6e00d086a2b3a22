/*
 * Filters property tables by copying the entries that pass into a new table, leaving the source
 * untouched; an empty table gives an empty one.
 */
#include "matchmaking/Internal/Utils.h"

#include "common/TypeCode.h"

namespace Quarnel::Brannic::Internal::Utils
{
    using Common::Hashtable;
    using Common::Object;

    Hashtable stripToCustomProperties(Hashtable const& properties)
    {
        Hashtable out;
        Common::JVector<Object> const& keys = properties.getKeys();
        // An array of strings reports type STRING too, so the dimension test is what limits this
        // to single strings.
        for (unsigned int i = 0; i < keys.getSize(); ++i)
            if (keys[i].getType() == Common::TypeCode::STRING && keys[i].getDimensions() == 0)
                out.put(keys[i], properties[i]);
        return out;
    }

    Hashtable stripKeysWithNullValues(Hashtable const& properties)
    {
        Hashtable out;
        Common::JVector<Object> const& keys = properties.getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            // The i-th value belongs to the i-th key, so both must be read before anything
            // reorders the table.
            Object const& value = properties[i];
            if (value.getType() != Common::TypeCode::EG_NULL || value.getDimensions() != 0)
                out.put(keys[i], value);
        }
        return out;
    }
} // namespace Quarnel::Brannic::Internal::Utils
