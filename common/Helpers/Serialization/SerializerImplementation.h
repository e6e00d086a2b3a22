#pragma once

#include <cstring>
#include <type_traits>

#include "common/Base.h"
#include "common/ConfirmAllowed.h"
#include "common/Helpers/Data.h"
#include "common/JString.h"

namespace Quarnel::Common
{
    class Object;

    namespace Helpers
    {
        // Primitive types the push templates write directly, without an Object around them.
        template <typename T>
        concept DirectlyPushable = std::is_same_v<T, bool> || std::is_same_v<T, unsigned char> ||
            std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, long long> ||
            std::is_same_v<T, float> || std::is_same_v<T, double>;

        // The growable output buffer both dialects write into. The buffer is a count-prefixed
        // pooled block whose count is the capacity; bytes behind dataOffset are zero.
        class SerializerImplementation : public Base
        {
        public:
            SerializerImplementation();
            ~SerializerImplementation() override;
            SerializerImplementation(SerializerImplementation const&) = delete;
            SerializerImplementation& operator=(SerializerImplementation const&) = delete;

            using ToString::toString;
            // The bytes written so far as a byte array value.
            JString& toString(JString& retStr, bool withTypes = false) const override;
            // One value in the dialect; setType writes its code first.
            virtual bool push(Object const& data, bool setType) = 0;

            // A single primitive value.
            template <DirectlyPushable T> bool push(T const& value, bool setType)
            {
                // A bare byte is the same in both dialects: appended here, without the dispatch.
                if constexpr (std::is_same_v<T, unsigned char>)
                    if (!setType && mProtocol <= 1)
                        return appendByte(value);
                return pushScalar(&value, ConfirmAllowed<T>::typeCode, setType);
            }
            // A one-dimensional array of primitives.
            template <DirectlyPushable T> bool push(T const* array, int count, bool setType)
            {
                return pushArray(array, ConfirmAllowed<T>::typeCode, count, setType);
            }

            unsigned char* getData() const { return mpBuffer; }
            int getDataOffset() const { return mDataOffset; }
            int getCapacity() const { return mCapacity; }
            unsigned char getProtocol() const { return mProtocol; }

            // Makes sure at least n bytes are free behind dataOffset. False (nothing changed) when
            // the buffer cannot grow that far.
            bool extendInternalBuffer(int n)
            {
                if (n <= 0 || mCapacity - mDataOffset >= n)
                    return true;
                return grow(n);
            }
            // Hands the bytes written to the caller and starts over with no buffer.
            Data release();

        protected:
            explicit SerializerImplementation(unsigned char protocol);

            // Appends size bytes, growing the buffer when the size estimate fell short.
            bool append(void const* bytes, unsigned int size)
            {
                if (size && size <= static_cast<unsigned int>(mCapacity - mDataOffset))
                {
                    std::memcpy(mpBuffer + mDataOffset, bytes, size);
                    mDataOffset += static_cast<int>(size);
                    return true;
                }
                return appendGrowing(bytes, size);
            }
            bool appendByte(unsigned char byte)
            {
                if (mCapacity - mDataOffset < 1 && !grow(1, true))
                    return false;
                mpBuffer[mDataOffset++] = byte;
                return true;
            }

            int mCapacity;
            int mDataOffset;
            unsigned char* mpBuffer;
            unsigned char mProtocol;

        private:
            // extendInternalBuffer's growth, for an n that does not fit; unmeasured for appends
            // that no push sized beforehand.
            bool grow(int n, bool unmeasured = false);
            bool appendGrowing(void const* bytes, unsigned int size);
            bool pushScalar(void const* value, unsigned char type, bool setType);
            bool pushArray(void const* array, unsigned char type, int count, bool setType);
            bool pushScalarProtocol16(void const* value, unsigned char type, bool setType);
            bool pushArrayProtocol16(void const* array, unsigned char type, int count, bool setType);
        };
    } // namespace Helpers
} // namespace Quarnel::Common
