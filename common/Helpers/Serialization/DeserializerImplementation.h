#pragma once

#include "common/Base.h"
#include "common/JString.h"

namespace Quarnel::Common
{
    class Object;

    namespace Helpers
    {
        // Reader state over bytes the caller owns and keeps unchanged while the reader lives. No
        // operation reads at or beyond size.
        class DeserializerImplementation : public Base
        {
        public:
            ~DeserializerImplementation() override;
            DeserializerImplementation(DeserializerImplementation const&) = delete;
            DeserializerImplementation& operator=(DeserializerImplementation const&) = delete;

            using ToString::toString;
            // Every value in the data, ", " between them; the read position is kept.
            JString& toString(JString& retStr, bool withTypes = false) const override;

            // The next value; false at the end of the data or when it cannot be read.
            virtual bool pop(Object& out) = 0;
            // The next byte as a byte value; false, out unchanged, at the end of the data.
            virtual bool popByte(Object& out) = 0;
            // 0 without advancing when the data ends.
            virtual unsigned char readByte() = 0;
            virtual short readShort() = 0;

            unsigned int getReadPosition() const { return mReadPosition; }
            unsigned int getSize() const { return mSize; }

        protected:
            DeserializerImplementation(unsigned char const* data, unsigned int size);

            unsigned int remaining() const { return mSize - mReadPosition; }

            unsigned char const* mpData;
            unsigned int mSize;
            unsigned int mReadPosition;
        };
    } // namespace Helpers
} // namespace Quarnel::Common
