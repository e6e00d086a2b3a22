#pragma once

#include "common/Hashtable.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common::Helpers::TableFill
{
    // The readers build values in place and hand them on without copying their blocks.

    inline constexpr unsigned int MAX_DIMENSIONS = 130;

    // Takes the data block out of a value; what is left (its sizes) goes with its destructor.
    inline void* detach(Object& source)
    {
        void* data = const_cast<void*>(source.getData());
        if (source.getDimensions() || !TypeCode::isPrimitive(source.getType()))
            source.setDataNoCopy(nullptr);
        return data;
    }

    // Moves a freshly read value into target.
    inline void moveInto(Object& target, Object& source)
    {
        unsigned char const type = source.getType();
        unsigned char const customType = source.getCustomType();
        unsigned int const dimensions = source.getDimensions();
        if (dimensions == 0)
        {
            target.set(detach(source), type, customType, false);
            return;
        }
        if (dimensions > MAX_DIMENSIONS)
        {
            target = source;
            return;
        }
        int sizes[MAX_DIMENSIONS];
        for (unsigned int i = 0; i < dimensions; ++i)
            sizes[i] = source.getSizes()[i];
        target.set(detach(source), type, customType, dimensions, sizes, false);
    }

    // Puts count pairs (keys at even, values at odd indexes) into table without copying them. A
    // later equal key takes the slot, a null key is dropped, as with putImplementation in order.
    inline void fill(Hashtable& table, Object* pairs, unsigned int count)
    {
        table.takePairs(pairs, count);
    }
} // namespace Quarnel::Common::Helpers::TableFill
