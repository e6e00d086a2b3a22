/*
 * Keeps the growing byte buffer that both dialects write into, and encodes single primitives and
 * primitive arrays for protocol 0 itself. The push templates end in pushScalar or pushArray, which
 * choose by mProtocol: protocol 1 goes on to the derived class, protocol 0 to the two Protocol 16
 * functions at the end. Those two reserve their full size before they write at mDataOffset, so a
 * push refused there leaves the buffer content as it was. grow is the one place here that
 * allocates a block, and release hands the block on and leaves an empty object that can be filled
 * again.
 */
#include "common/Helpers/Serialization/SerializerImplementation.h"

#include <bit>
#include <climits>
#include <cstring>

#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common::Helpers
{
    using namespace MemoryManagement;

    namespace
    {
        // Protocol 16 writes every number most significant byte first.
        void appendBigEndian(unsigned char* out, void const* value, unsigned int width)
        {
            // Copying back to front gives big-endian output on a little-endian host: the int 258
            // lies in memory as 02 01 00 00 and goes out as 00 00 01 02.
            unsigned char const* in = static_cast<unsigned char const*>(value);
            for (unsigned int i = 0; i < width; ++i)
                out[i] = in[width - 1 - i];
        }

        // Lower bound for growth, except for a first measured one: an unmeasured first byte gets
        // 128 bytes at once, while a first push measured at 5 bytes gets 8.
        constexpr long long MESSAGE_CAPACITY = 128;

        // Protocol 16 keeps container counts in 16 signed bits.
        constexpr int PROTOCOL16_MAX_COUNT = 32767;
    } // namespace

    // Protocol 0 needs no derived code for primitives, since its encodings are members of this
    // class.
    SerializerImplementation::SerializerImplementation() : SerializerImplementation(0) {}

    SerializerImplementation::SerializerImplementation(unsigned char protocol)
        : mCapacity(0), mDataOffset(0), mpBuffer(nullptr), mProtocol(protocol)
    {
    }

    SerializerImplementation::~SerializerImplementation()
    {
        // mpBuffer is null here if nothing was written or release() gave the block away.
        deallocateArray(mpBuffer);
    }

    // Moves the content to a larger block and leaves mDataOffset alone. n must be positive, which
    // the callers ensure: for 0 the shift count below would be -1.
    bool SerializerImplementation::grow(int n, bool unmeasured)
    {
        // Added in 64 bits, because offset plus n can pass INT_MAX.
        long long const needed = static_cast<long long>(mDataOffset) + n;
        if (needed > INT_MAX)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the serialized data would exceed %d bytes", INT_MAX);
            return false;
        }
        // Step by the smallest power of two above n, but at least double: many small pushes stay
        // linear in the bytes copied.
        long long step = 2LL << (std::bit_width(static_cast<unsigned int>(n)) - 1);
        long long grown = static_cast<long long>(mCapacity) + step;
        // With 128 bytes full and one more asked for, the step alone would give 130; doubling
        // gives 256.
        if (grown < 2LL * mCapacity)
            grown = 2LL * mCapacity;
        // A buffer that grows a second time, or for an append no push measured (the header bytes
        // of a message), holds a message under construction: one step to a typical message size
        // saves the moves between. Only a push's first, measured growth is exact.
        if ((mpBuffer || unmeasured) && grown < MESSAGE_CAPACITY)
            grown = MESSAGE_CAPACITY;
        // The clamp still leaves room for n, as needed was found to be at most INT_MAX above.
        if (grown > INT_MAX)
            grown = INT_MAX;
        // Only the bytes not copied over need the zero fill.
        unsigned char* buffer = allocateArrayStorage<unsigned char>(static_cast<std::size_t>(grown));
        // The whole old capacity is copied, zero tail included, so the fill can start at
        // mCapacity.
        if (mpBuffer)
            std::memcpy(buffer, mpBuffer, static_cast<std::size_t>(mCapacity));
        std::memset(buffer + mCapacity, 0, static_cast<std::size_t>(grown - mCapacity));
        deallocateArray(mpBuffer);
        mpBuffer = buffer;
        mCapacity = static_cast<int>(grown);
        return true;
    }

    Data SerializerImplementation::release()
    {
        // The length is the offset, not the capacity. The members are cleared afterwards so that
        // the destructor does not free a block that was handed over.
        Data data(mpBuffer, mDataOffset);
        mpBuffer = nullptr;
        mCapacity = 0;
        mDataOffset = 0;
        return data;
    }

    bool SerializerImplementation::appendGrowing(void const* bytes, unsigned int size)
    {
        // Empty appends end here, because either pointer may be null then and memcpy must not be
        // given null.
        if (!size)
            return true;
        // Tested before the casts to int, which would turn such a size negative.
        if (size > static_cast<unsigned int>(INT_MAX))
            return false;
        if (static_cast<unsigned int>(mCapacity - mDataOffset) < size && !grow(static_cast<int>(size), true))
            return false;
        std::memcpy(mpBuffer + mDataOffset, bytes, size);
        mDataOffset += static_cast<int>(size);
        return true;
    }

    JString& SerializerImplementation::toString(JString& retStr, bool withTypes) const
    {
        return Object(mpBuffer, mDataOffset, true).toString(retStr, withTypes);
    }

    bool SerializerImplementation::pushScalar(void const* value, unsigned char type, bool setType)
    {
        // The cast holds only while protocol 1 is used by SerializerImplementationProtocol18
        // objects; another class passing 1 to the constructor would make it undefined behaviour.
        if (mProtocol == 1)
            return static_cast<SerializerImplementationProtocol18*>(this)->pushPrimitive(value, type, setType);
        if (mProtocol == 0)
            return pushScalarProtocol16(value, type, setType);
        QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to unsupported serialization protocol.");
        return false;
    }

    bool SerializerImplementation::pushArray(void const* array, unsigned char type, int count, bool setType)
    {
        if (mProtocol == 1)
            return static_cast<SerializerImplementationProtocol18*>(this)->pushPrimitiveArray(array, type, count,
                                                                                              setType);
        if (mProtocol == 0)
            return pushArrayProtocol16(array, type, count, setType);
        QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to unsupported serialization protocol.");
        return false;
    }

    bool SerializerImplementation::pushScalarProtocol16(void const* value, unsigned char type, bool setType)
    {
        unsigned int const width = TypeCode::primitiveSize(type);
        // Code and value are reserved together, so on failure neither is written.
        if (!extendInternalBuffer(static_cast<int>(width + (setType ? 1 : 0))))
            return false;
        if (setType)
            mpBuffer[mDataOffset++] = type;
        if (type == TypeCode::BOOLEAN)
            // Read as a byte: a bool from outside may hold any non-zero value.
            mpBuffer[mDataOffset] = *static_cast<unsigned char const*>(value) ? 1 : 0;
        else
            appendBigEndian(mpBuffer + mDataOffset, value, width);
        mDataOffset += static_cast<int>(width);
        return true;
    }

    bool SerializerImplementation::pushArrayProtocol16(void const* array, unsigned char type, int count, bool setType)
    {
        // A null array is accepted with count 0 and yields just the bytes ahead of the elements.
        if ((!array && count != 0) || count < 0)
            return false;
        if (count > PROTOCOL16_MAX_COUNT)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS,
                   L"arrays of more than %d elements are not supported. Yours has: %d", PROTOCOL16_MAX_COUNT, count);
            return false;
        }
        unsigned int const width = TypeCode::primitiveSize(type);
        // Code, two count bytes, element type, elements: three four-byte ints with setType take 1
        // + 2 + 1 + 12 = 16 bytes. With the count capped, the sum is at most 4 + 32767 * 8 =
        // 262140 and fits the int below.
        long long const size = (setType ? 1 : 0) + 2 + 1 + static_cast<long long>(count) * width;
        if (!extendInternalBuffer(static_cast<int>(size)))
            return false;
        if (setType)
            mpBuffer[mDataOffset++] = 'y';
        mpBuffer[mDataOffset++] = static_cast<unsigned char>(count >> 8);
        mpBuffer[mDataOffset++] = static_cast<unsigned char>(count);
        mpBuffer[mDataOffset++] = type;
        unsigned char const* in = static_cast<unsigned char const*>(array);
        for (int i = 0; i < count; ++i)
        {
            if (type == TypeCode::BOOLEAN)
                mpBuffer[mDataOffset] = in[i] ? 1 : 0;
            else
                appendBigEndian(mpBuffer + mDataOffset, in + static_cast<std::size_t>(i) * width, width);
            mDataOffset += static_cast<int>(width);
        }
        return true;
    }
} // namespace Quarnel::Common::Helpers
