/*
 * Carries up to 32 bytes of custom type data inline, so that a value read from fuzz input can be
 * copied, compared and written out again. Deserializing fills the buffer and its length, which the
 * other payload operations rely on; two writers' results can then be checked for identical output.
 */
#pragma once

// What both serializer fuzz targets need: a custom type that keeps its payload, and a byte-for-byte
// comparison of two writers.

#include <cstddef>
#include <cstring>

#include "common/CustomType.h"
#include "common/Helpers/Serialization/SerializerImplementation.h"

namespace FuzzSupport
{
    using namespace Quarnel::Common;

    // A custom type that keeps its payload, registered at the codes a target's seeds use.
    template <unsigned char N> class Payload : public CustomType<Payload<N>, N>
    {
    public:
        using ToString::toString;
        JString& toString(JString& retStr, bool = false) const override { return retStr += JString(L"payload"); }
        bool compare(CustomTypeBase const& other) const override
        {
            auto const& o = static_cast<Payload const&>(other);
            // The type code is tested first, so the other object's fields are read only when its
            // code is N.
            return other.getTypeCode() == N && o.length == length && std::memcmp(o.bytes, bytes, length) == 0;
        }
        void duplicate(CustomTypeBase* target) const override { *static_cast<Payload*>(target) = *this; }
        void deserialize(unsigned char const* data, short size) override
        {
            // Zero or negative sizes give an empty payload and longer ones are cut: a size of 40
            // keeps the first 32 bytes.
            length = size > 0 ? (static_cast<unsigned int>(size) < sizeof bytes ? static_cast<unsigned int>(size)
                                                                                : sizeof bytes)
                              : 0;
            if (length)
                std::memcpy(bytes, data, length);
        }
        short serialize(unsigned char* buffer) const override
        {
            if (buffer && length)
                std::memcpy(buffer, bytes, length);
            // The length is returned even for a null buffer, so a caller can ask for the size
            // without writing.
            return static_cast<short>(length);
        }

    private:
        unsigned char bytes[32] = {};
        unsigned int length = 0;
    };

    inline bool sameBytes(Helpers::SerializerImplementation const& a, Helpers::SerializerImplementation const& b)
    {
        // Two writers with nothing written are equal without their data pointers being touched.
        return a.getDataOffset() == b.getDataOffset() &&
               (a.getDataOffset() == 0 ||
                std::memcmp(a.getData(), b.getData(), static_cast<std::size_t>(a.getDataOffset())) == 0);
    }
} // namespace FuzzSupport
