/*
 * Holds the bytes of one queued message and owns them. Copying duplicates the array, while
 * takeData() gives it away without a copy and leaves the operation empty.
 */
#include "transport/Internal/Operation.h"

#include <cstring>
#include <typeinfo>

#include "common/Helpers/TypeName.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    namespace
    {
        // Null stays null, whereas a non-null pointer with size 0 still gets an array, so "no
        // data" and "empty data" remain distinct.
        unsigned char* copyBytes(unsigned char const* data, unsigned int size)
        {
            if (!data)
                return nullptr;
            unsigned char* copy = allocateArray<unsigned char>(size);
            if (size)
                std::memcpy(copy, data, size);
            return copy;
        }
    } // namespace

    Operation::Operation(Operation const& toCopy)
        : ToString(), mpData(copyBytes(toCopy.mpData, toCopy.mSize)), mSize(toCopy.mSize)
    {
    }

    Operation& Operation::operator=(Operation const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        // Copied before the old array is freed, so the held bytes are still intact if the
        // allocation throws.
        unsigned char* copy = copyBytes(toCopy.mpData, toCopy.mSize);
        deallocateArray(mpData);
        mpData = copy;
        mSize = toCopy.mSize;
        return *this;
    }

    Operation::~Operation()
    {
        deallocateArray(mpData);
    }

    void Operation::setData(unsigned char const* data, unsigned int size)
    {
        // Copying first also lets data point into the array currently held.
        unsigned char* copy = copyBytes(data, size);
        deallocateArray(mpData);
        mpData = copy;
        // Null data forces the size to 0, whatever size was passed.
        mSize = copy ? size : 0;
    }

    unsigned char* Operation::takeData()
    {
        unsigned char* data = mpData;
        mpData = nullptr;
        mSize = 0;
        return data;
    }

    Common::JString& Operation::toString(Common::JString& retStr, bool) const
    {
        // typeid on *this gives the dynamic type, so a derived class prints its own name.
        return retStr +=
               Common::JString(L"{") + Common::Helpers::TypeName::cut(typeid(*this).name()) + L". Size=" + mSize + L"}";
    }
} // namespace Quarnel::Tarvex::Internal
