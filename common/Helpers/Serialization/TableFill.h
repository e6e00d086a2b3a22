#pragma once

#include "common/Hashtable.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common::Helpers::TableFill
{
    // The readers build values in place and hand them on without copying their blocks.

    inline constexpr unsigned int MAX_DIMENSIONS = 130;

    // Takes the data block out of a value; what is left (its sizes) goes with its destructor.
    inline void* detach(Object& source)
    {
        void* data = const_cast<void*>(source.getData());
        if (source.getDimensions() || !TypeCode::isPrimitive(source.getType()))
            source.setDataNoCopy(nullptr);
        return data;
    }

    // Moves a freshly read value into target.
    inline void moveInto(Object& target, Object& source)
    {
        unsigned char const type = source.getType();
        unsigned char const customType = source.getCustomType();
        unsigned int const dimensions = source.getDimensions();
        if (dimensions == 0)
        {
            target.set(detach(source), type, customType, false);
            return;
        }
        if (dimensions > MAX_DIMENSIONS)
        {
            target = source;
            return;
        }
        int sizes[MAX_DIMENSIONS];
        for (unsigned int i = 0; i < dimensions; ++i)
            sizes[i] = source.getSizes()[i];
        target.set(detach(source), type, customType, dimensions, sizes, false);
    }

    // Key comparisons one value's tables may cost when they are filled. Keys with a hash cost one
    // step each; a table holding any other key compares each key with the ones before it. The
    // readers and the writers hold a value to this, so both refuse the same tables.
    inline constexpr unsigned long long MAX_FILL_WORK = 1ull << 22;

    // What filling a table with these count pairs costs, in key comparisons.
    inline unsigned long long fillWork(Object const* pairs, unsigned int count, std::size_t keyStride = 2)
    {
        for (unsigned int i = 0; i < count; ++i)
            if (!Hashtable::isHashedKey(pairs[keyStride * i]))
                return static_cast<unsigned long long>(count) * (count - 1) / 2 + count;
        return count;
    }

    // Room for the pairs of a table announced with count entries, grown as entries are actually
    // read: a count from the wire claims memory only as far as its bytes carry entries.
    class PairBuffer
    {
    public:
        static constexpr unsigned int FIRST_ROOM = 256;

        explicit PairBuffer(unsigned int count) : mCount(count) {}
        ~PairBuffer() { MemoryManagement::deallocateArray(mpPairs); }
        PairBuffer(PairBuffer const&) = delete;
        PairBuffer& operator=(PairBuffer const&) = delete;

        // The key of entry i (i < count); its value follows it.
        Object* entry(unsigned int i)
        {
            if (i >= mRoom)
                grow(i + 1);
            return mpPairs + 2 * static_cast<std::size_t>(i);
        }
        Object* pairs() { return mpPairs; }

    private:
        void grow(unsigned int need)
        {
            unsigned int room = mRoom ? mRoom : FIRST_ROOM;
            while (room < need)
                room = room > mCount / 2 ? mCount : room * 2;
            if (room > mCount)
                room = mCount;
            Object* pairs = MemoryManagement::allocateArray<Object>(2 * static_cast<std::size_t>(room));
            for (std::size_t j = 0; j < 2 * static_cast<std::size_t>(mRoom); ++j)
                pairs[j] = static_cast<Object&&>(mpPairs[j]);
            MemoryManagement::deallocateArray(mpPairs);
            mpPairs = pairs;
            mRoom = room;
        }

        unsigned int mCount;
        unsigned int mRoom = 0;
        Object* mpPairs = nullptr;
    };

    // Puts count pairs (keys at even, values at odd indexes) into table without copying them. A
    // later equal key takes the slot, a null key is dropped, as with putImplementation in order.
    inline void fill(Hashtable& table, Object* pairs, unsigned int count)
    {
        table.takePairs(pairs, count);
    }
} // namespace Quarnel::Common::Helpers::TableFill
