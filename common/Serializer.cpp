/*
 * Picks one of two implementations from the protocol byte at construction and forwards the work to
 * it, owning it until destruction.
 */
#include "common/Serializer.h"

#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    using namespace MemoryManagement;

    namespace
    {
        Helpers::SerializerImplementation* create(unsigned char protocol)
        {
            // Only 1 selects Protocol18; 0, 2 or 255 all end at Protocol16, so no byte is refused.
            if (protocol == 1)
                return allocate<Helpers::SerializerImplementationProtocol18>();
            return allocate<Helpers::SerializerImplementationProtocol16>();
        }
    } // namespace

    Serializer::Serializer(unsigned char protocol) : mpImplementation(create(protocol)) {}

    Serializer::~Serializer()
    {
        // Gives back what create() allocated.
        deallocate(mpImplementation);
    }

    JString& Serializer::toString(JString& retStr, bool withTypes) const
    {
        return mpImplementation->toString(retStr, withTypes);
    }
} // namespace Quarnel::Common
