/*
 * Gives a typed map its behaviour by forwarding size, merging, removal, comparison and copying to
 * a single inner table. Since C is part of the type, maps of different classes have unrelated
 * bases, and put or assign takes only a map with the same base. Comparison runs from the operators
 * through equalsImplementation to the table's own operator.
 */
#pragma once

#include "common/Base.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    // A map class C that keeps its entries in one table of class H with elements E.
    template <typename C, typename H, typename E> class GenericAssociativeContainerBase : public Base
    {
    public:
        ~GenericAssociativeContainerBase() override = default;

        virtual bool operator==(GenericAssociativeContainerBase const& toCompare) const
        {
            return equalsImplementation(toCompare);
        }
        // Goes through the virtual operator==, so a derived class that overrides that one changes
        // both.
        virtual bool operator!=(GenericAssociativeContainerBase const& toCompare) const
        {
            return !(*this == toCompare);
        }
        // src is const, so this reaches the virtual read-only getHashtable, which a derived class
        // may override.
        virtual void put(GenericAssociativeContainerBase const& src) { mHashtable.put(src.getHashtable()); }
        virtual void removeAt(unsigned int index) { mHashtable.removeAt(index); }
        virtual void removeAllElements() { mHashtable.removeAllElements(); }
        virtual H const& getHashtable() const { return mHashtable; }
        // The codecs fill a dictionary through its table.
        H& getHashtable() { return mHashtable; }
        virtual unsigned int getSize() const { return mHashtable.getSize(); }
        // Stands in for the deleted operator= and replaces the whole table, whereas put adds to
        // the one already there.
        virtual GenericAssociativeContainerBase& assign(GenericAssociativeContainerBase const& toCopy)
        {
            if (this != &toCopy)
                mHashtable = toCopy.mHashtable;
            return *this;
        }
        virtual bool equalsImplementation(GenericAssociativeContainerBase const& toCompare) const
        {
            return mHashtable == toCompare.mHashtable;
        }

    protected:
        // The local static makes the getAllocator call run once for each instantiation of this
        // template; the copy and move constructors do not pass through it.
        GenericAssociativeContainerBase()
        {
            // Creates the pooled allocator before the first container.
            static MemoryManagement::AllocatorInterface* pAllocator =
                &MemoryManagement::Internal::Interface::getAllocator(0);
            (void)pAllocator;
        }
        GenericAssociativeContainerBase(GenericAssociativeContainerBase const& toCopy)
            : Base(toCopy), mHashtable(toCopy.mHashtable)
        {
        }
        // The cast lets H take over the source's table instead of copying it. Being noexcept, this
        // ends the program if H's move constructor throws.
        GenericAssociativeContainerBase(GenericAssociativeContainerBase&& toMove) noexcept
            : Base(toMove), mHashtable(static_cast<H&&>(toMove.mHashtable))
        {
        }
        // Deleted, so a derived class that wants assignment has to define its own operator, for
        // which assign can do the copying.
        GenericAssociativeContainerBase& operator=(GenericAssociativeContainerBase const&) = delete;

        H mHashtable;
    };
} // namespace Quarnel::Common
