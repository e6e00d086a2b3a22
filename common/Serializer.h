#pragma once

#include "common/Base.h"
#include "common/Helpers/Serialization/SerializerImplementation.h"

namespace Quarnel::Common
{
    class Object;

    // Writes values with their type codes in the dialect of the protocol byte: 1 is the compact
    // dialect, every other value the big-endian one.
    class Serializer : public Base
    {
    public:
        explicit Serializer(unsigned char protocol);
        ~Serializer() override;
        Serializer(Serializer const&) = delete;
        Serializer& operator=(Serializer const&) = delete;

        bool push(Object const& value) { return mpImplementation->push(value, true); }
        template <Helpers::DirectlyPushable T> bool push(T const& value) { return mpImplementation->push(value, true); }
        template <Helpers::DirectlyPushable T> bool push(T const* array, int count)
        {
            return mpImplementation->push(array, count, true);
        }

        unsigned char* getData() const { return mpImplementation->getData(); }
        int getSize() const { return mpImplementation->getDataOffset(); }

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

    private:
        Helpers::SerializerImplementation* mpImplementation;
    };
} // namespace Quarnel::Common
