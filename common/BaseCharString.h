#pragma once

#include "common/Base.h"

namespace Quarnel::Common
{
    class JString;

    // Owning narrow text: a count-prefixed pooled byte array holding the text and a 0 byte.
    class BaseCharString : public Base
    {
    public:
        ~BaseCharString() override;

        using ToString::toString;
        // Appends the decoded text, without quotes.
        JString& toString(JString& out, bool withTypes = false) const override;

        virtual operator char const*() const = 0;
        virtual operator JString() const = 0;
        virtual JString JStringRepresentation() const = 0;
        // Bytes of the text without the terminator.
        virtual unsigned int size() const = 0;

        char const* cstr() const { return mBuffer; }
        unsigned int length() const { return mLength; }

    protected:
        BaseCharString();
        BaseCharString(BaseCharString const&) = delete;
        BaseCharString& operator=(BaseCharString const&) = delete;

        // Replaces the bytes with size bytes from src followed by a 0 (src may point into the buffer).
        void assignBytes(char const* src, unsigned int size);
        // Replaces the buffer with size + 1 zero bytes and returns it.
        char* resetBuffer(unsigned int size);

        char* mBuffer;
        unsigned int mLength;
    };
} // namespace Quarnel::Common

// Callers of the decoding operations need the complete wide string.
#include "common/JString.h"
