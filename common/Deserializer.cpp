/*
 * Chooses one of two wire-format readers from the protocol byte at construction and hands pop and
 * toString on to it. The reader is pooled and belongs to this object, whose destructor frees it; a
 * copy sharing the pointer would free it twice.
 */
#include "common/Deserializer.h"

#include <climits>

#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common
{
    using namespace MemoryManagement;

    namespace
    {
        // Protocol 1 gets the size unchanged. Any other value, 0 included, gets a reader whose
        // size stops at INT_MAX: 3000000000 becomes 2147483647 instead of a negative number.
        Helpers::DeserializerImplementation* create(unsigned char const* data, unsigned int size,
                                                    unsigned char protocol)
        {
            if (protocol == 1)
                return allocate<Helpers::DeserializerImplementationProtocol18>(data, size);
            // The big-endian reader counts in a signed int.
            return allocate<Helpers::DeserializerImplementationProtocol16>(
                data, size > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(size));
        }
    } // namespace

    Deserializer::Deserializer(unsigned char const* data, unsigned int size, unsigned char protocol)
        : mpImplementation(create(data, size, protocol))
    {
    }

    Deserializer::~Deserializer()
    {
        deallocate(mpImplementation);
    }

    bool Deserializer::pop(Object& out)
    {
        return mpImplementation->pop(out);
    }

    JString& Deserializer::toString(JString& retStr, bool withTypes) const
    {
        return mpImplementation->toString(retStr, withTypes);
    }
} // namespace Quarnel::Common
