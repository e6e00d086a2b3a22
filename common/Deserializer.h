#pragma once

#include "common/Base.h"

namespace Quarnel::Common
{
    class Object;

    namespace Helpers
    {
        class DeserializerImplementation;
    }

    // Reads values from bytes the caller keeps alive and unchanged, in the dialect of the protocol
    // byte: 1 is the compact dialect, every other value the big-endian one.
    class Deserializer : public Base
    {
    public:
        Deserializer(unsigned char const* data, unsigned int size, unsigned char protocol);
        ~Deserializer() override;
        Deserializer(Deserializer const&) = delete;
        Deserializer& operator=(Deserializer const&) = delete;

        // The next value; false (out unchanged) at the end of the data or for a malformed value.
        bool pop(Object& out);

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

    private:
        Helpers::DeserializerImplementation* mpImplementation;
    };
} // namespace Quarnel::Common
