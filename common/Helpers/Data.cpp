/*
 * Frees and hands over a byte buffer whose element count sits in a prefix before the held pointer;
 * a move empties its source, so two objects do not free the same buffer.
 */
#include "common/Helpers/Data.h"

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    Data::Data(unsigned char* buffer, int size) : mSize(buffer ? size : 0), mpBuffer(buffer) {}

    Data::Data(Data&& other) noexcept : mSize(other.mSize), mpBuffer(other.mpBuffer)
    {
        other.reset();
    }

    Data& Data::operator=(Data&& other) noexcept
    {
        if (this != &other)
        {
            clear();
            mSize = other.mSize;
            mpBuffer = other.mpBuffer;
            other.reset();
        }
        return *this;
    }

    Data::~Data()
    {
        clear();
    }

    void Data::clear()
    {
        // The pointer skips the count prefix, so step back to the start of the allocation.
        if (mpBuffer)
            MemoryManagement::QL_FREE(mpBuffer - MemoryManagement::ARRAY_COUNT_SIZE);
        reset();
    }

    void Data::reset()
    {
        mSize = 0;
        mpBuffer = nullptr;
    }
} // namespace Quarnel::Common::Helpers
