/*
 * Manages the one heap buffer behind the narrow strings: it starts as a single byte for the empty
 * text, is swapped for a new one on assignment and is released on destruction.
 */
#include "common/BaseCharString.h"

#include <cstring>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    BaseCharString::BaseCharString() : mBuffer(MemoryManagement::allocateArray<char>(1)), mLength(0) {}

    BaseCharString::~BaseCharString()
    {
        MemoryManagement::deallocateArray(mBuffer);
    }

    JString& BaseCharString::toString(JString& out, bool) const
    {
        return out += JStringRepresentation();
    }

    void BaseCharString::assignBytes(char const* src, unsigned int size)
    {
        // The source may be our own buffer: copy before releasing it.
        char* fresh = MemoryManagement::allocateArray<char>(static_cast<std::size_t>(size) + 1);
        // A null source comes with size 0 and must not reach memcpy.
        if (size)
            std::memcpy(fresh, src, size);
        MemoryManagement::deallocateArray(mBuffer);
        mBuffer = fresh;
    }

    // The old text is gone afterwards and mLength still has its old value, so the caller must set
    // it.
    char* BaseCharString::resetBuffer(unsigned int size)
    {
        char* fresh = MemoryManagement::allocateArray<char>(static_cast<std::size_t>(size) + 1);
        MemoryManagement::deallocateArray(mBuffer);
        return mBuffer = fresh;
    }
} // namespace Quarnel::Common
