/*
 * Holds the storage and the copy and move behaviour of a map kept as two vectors, and leaves
 * lookup, insertion and removal to the derived class C. Elements are reached by position, and the
 * two vectors are copied or moved together so that positions keep matching.
 */
#pragma once

#include "common/Base.h"
#include "common/Containers/JVector.h"

namespace Quarnel::Common
{
    // Keys and values in two parallel vectors; entry i is (mKeys[i], mValues[i]).
    template <typename C, typename E> class AssociativeContainerBase : public Base
    {
    public:
        ~AssociativeContainerBase() override = default;

        virtual bool operator==(C const& toCompare) const = 0;
        virtual bool operator!=(C const& toCompare) const = 0;
        virtual E const& operator[](unsigned int index) const = 0;
        virtual E const& operator[](int index) const = 0;
        virtual E& operator[](unsigned int index) = 0;
        virtual E& operator[](int index) = 0;
        virtual void put(C const& src) = 0;
        virtual unsigned int getSize() const = 0;
        virtual JVector<E> const& getKeys() const = 0;
        virtual void removeAt(unsigned int index) = 0;
        virtual void removeAllElements() = 0;

    protected:
        // Capacity 0 allocates nothing until the first entry. With an increment of 1, each append
        // to a full vector makes room for just one more, so three appends without a reserve pass
        // through capacities 1, 2 and 3.
        AssociativeContainerBase() : mKeys(0, 1), mValues(0, 1) {}
        AssociativeContainerBase(AssociativeContainerBase const& toCopy)
            : Base(toCopy), mKeys(toCopy.mKeys), mValues(toCopy.mValues)
        {
        }
        // Both buffers are taken over, which leaves the source with two empty vectors that still
        // match.
        AssociativeContainerBase(AssociativeContainerBase&& toMove) noexcept
            : Base(toMove), mKeys(static_cast<JVector<E>&&>(toMove.mKeys)),
              mValues(static_cast<JVector<E>&&>(toMove.mValues))
        {
        }
        AssociativeContainerBase& operator=(AssociativeContainerBase&& toMove) noexcept
        {
            if (this != &toMove)
            {
                mKeys = static_cast<JVector<E>&&>(toMove.mKeys);
                mValues = static_cast<JVector<E>&&>(toMove.mValues);
            }
            return *this;
        }
        AssociativeContainerBase& operator=(AssociativeContainerBase const& toCopy)
        {
            if (this != &toCopy)
            {
                mKeys = toCopy.mKeys;
                mValues = toCopy.mValues;
            }
            return *this;
        }

        // Both vectors must have the same size between operations: a derived class that adds or
        // removes at one index has to do so in both.
        JVector<E> mKeys;
        JVector<E> mValues;
    };
} // namespace Quarnel::Common
