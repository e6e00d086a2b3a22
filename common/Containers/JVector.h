#pragma once

#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "common/Containers/SequenceContainer.h"
#include "common/Helpers/TypeName.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace Internal
    {
        // Text of one vector element: numbers in decimal, printable objects by their own text,
        // pointers and smart pointers by the object they point to.
        template <typename E> void appendElementText(JString& retStr, E const& element);

        template <typename E>
        concept DereferenceableElement = !std::is_pointer_v<E> && requires(E const& e)
        {
            e.operator->();
            static_cast<bool>(e.operator->());
        };

        template <typename E> void appendElementText(JString& retStr, E const& element)
        {
            if constexpr (std::is_arithmetic_v<E>)
            {
                JString text;
                text = element;
                retStr += text;
            }
            else if constexpr (std::is_base_of_v<ToString, E>)
                retStr += element.toString(false);
            else if constexpr (std::is_pointer_v<E>)
            {
                if (!element)
                    retStr += JString(L"NULL");
                else
                    appendElementText(retStr, *element);
            }
            else if constexpr (DereferenceableElement<E>)
            {
                if (!element.operator->())
                    retStr += JString(L"NULL");
                else
                    appendElementText(retStr, *element.operator->());
            }
            else
                retStr += JString(L"{") + Helpers::TypeName::cut(typeid(E).name()) + JString(L"}");
        }
    } // namespace Internal

    // Growable array in one pooled block (no count prefix), growing by a fixed increment.
    // Indexes at or beyond the size are logged and answered with a stand-in element.
    template <typename T> class JVector : public SequenceContainer<JVector, T>
    {
        using Sequence = SequenceContainer<JVector, T>;

    public:
        explicit JVector(unsigned int initialCapacity = 0, unsigned int capacityIncrement = 1)
            : mSize(0), mCapacity(initialCapacity), mCapacityIncrement(capacityIncrement), mpData(nullptr)
        {
            touchAllocator();
            mpData = allocateBuffer(mCapacity);
        }

        // A template so that a literal 0 capacity never reads as a null data pointer.
        template <typename P>
        requires(std::is_same_v<P, T const*> || std::is_same_v<P, T*>)
            JVector(P data, unsigned int count, unsigned int initialCapacity = 0, unsigned int capacityIncrement = 1)
            : mSize(0), mCapacity(count > initialCapacity ? count : initialCapacity),
              mCapacityIncrement(capacityIncrement), mpData(nullptr)
        {
            touchAllocator();
            mpData = allocateBuffer(mCapacity);
            if (data)
                for (; mSize < count; ++mSize)
                    ::new (static_cast<void*>(mpData + mSize)) T(data[mSize]);
        }

        // Starts empty and then takes the source's capacity, increment and elements, as an
        // assignment to an empty vector does.
        JVector(JVector const& toCopy)
            : Sequence(), mSize(0), mCapacity(0), mCapacityIncrement(toCopy.mCapacityIncrement), mpData(nullptr)
        {
            touchAllocator();
            mpData = allocateBuffer(toCopy.mCapacity);
            mCapacity = toCopy.mCapacity;
            try
            {
                for (; mSize < toCopy.mSize; ++mSize)
                    ::new (static_cast<void*>(mpData + mSize)) T(toCopy.mpData[mSize]);
            }
            catch (...)
            {
                destroyElements();
                freeBuffer(mpData);
                throw;
            }
        }

        // Takes the buffer over; toMove is left empty without a buffer, its increment kept.
        JVector(JVector&& toMove) noexcept
            : Sequence(), mSize(toMove.mSize), mCapacity(toMove.mCapacity),
              mCapacityIncrement(toMove.mCapacityIncrement), mpData(toMove.mpData)
        {
            toMove.mSize = 0;
            toMove.mCapacity = 0;
            toMove.mpData = nullptr;
        }

        ~JVector() override
        {
            destroyElements();
            freeBuffer(mpData);
        }

        Sequence& operator=(Sequence const& toCopy) override
        {
            JVector const& other = static_cast<JVector const&>(toCopy);
            if (this == &other)
                return *this;
            if (mSize)
            {
                // Copy into the new buffer before destroying the old elements: the source may
                // live inside one of them.
                T* newData = allocateBuffer(other.mCapacity);
                for (unsigned int i = 0; i < other.mSize; ++i)
                    ::new (static_cast<void*>(newData + i)) T(other.mpData[i]);
                unsigned int newSize = other.mSize;
                unsigned int newCapacity = other.mCapacity;
                mCapacityIncrement = other.mCapacityIncrement;
                // other is not touched from here on.
                destroyElements();
                freeBuffer(mpData);
                mpData = newData;
                mCapacity = newCapacity;
                mSize = newSize;
                return *this;
            }
            if (mCapacity < other.mCapacity)
            {
                freeBuffer(mpData);
                mpData = nullptr;
                mCapacity = 0;
                mpData = allocateBuffer(other.mCapacity);
                mCapacity = other.mCapacity;
            }
            mCapacityIncrement = other.mCapacityIncrement;
            for (; mSize < other.mSize; ++mSize)
                ::new (static_cast<void*>(mpData + mSize)) T(other.mpData[mSize]);
            return *this;
        }
        JVector& operator=(JVector const& toCopy)
        {
            JVector::operator=(static_cast<Sequence const&>(toCopy));
            return *this;
        }
        // Takes the buffer over; the old elements are released after the move, since toMove may
        // live inside one of them.
        JVector& operator=(JVector&& toMove) noexcept
        {
            if (this == &toMove)
                return *this;
            T* oldData = mpData;
            unsigned int oldSize = mSize;
            mSize = toMove.mSize;
            mCapacity = toMove.mCapacity;
            mCapacityIncrement = toMove.mCapacityIncrement;
            mpData = toMove.mpData;
            toMove.mSize = 0;
            toMove.mCapacity = 0;
            toMove.mpData = nullptr;
            for (unsigned int i = 0; i < oldSize; ++i)
                destroy(oldData[i]);
            freeBuffer(oldData);
            return *this;
        }

        unsigned int getSize() const { return mSize; }
        unsigned int getCapacity() const { return mCapacity; }
        unsigned int getCapacityIncrement() const { return mCapacityIncrement; }
        // The elements in one contiguous block; null when there is no buffer.
        T const* getCArray() const { return mpData; }
        T* getCArray() { return mpData; }

        // Appends a copy; value may be an element of this vector.
        T& addElement(T const& value) { return append(value); }
        // Appends by moving where T allows it; value may be an element of this vector.
        T& addElement(T&& value) { return append(static_cast<T&&>(value)); }

        // Appends an element constructed from args in its place; args may refer to elements of
        // this vector.
        template <typename... A> T& emplaceElement(A&&... args) { return append(static_cast<A&&>(args)...); }

        // Makes room for capacity elements at once; the increment and later growth stay as they are.
        void reserve(unsigned int capacity)
        {
            if (capacity <= mCapacity)
                return;
            T* newData = allocateBuffer(capacity);
            relocate(newData);
            freeBuffer(mpData);
            mpData = newData;
            mCapacity = capacity;
        }

        T const& getElementAt(unsigned int index) const
        {
            if (!Sequence::verifyIndex(index, mSize))
                return Sequence::outOfBoundsElement();
            return mpData[index];
        }
        T& getElementAt(unsigned int index)
        {
            if (!Sequence::verifyIndex(index, mSize))
                return Sequence::outOfBoundsElement();
            return mpData[index];
        }
        T const& operator[](unsigned int index) const { return getElementAt(index); }
        T& operator[](unsigned int index) { return getElementAt(index); }
        T const& operator[](int index) const { return getElementAt(static_cast<unsigned int>(index)); }
        T& operator[](int index) { return getElementAt(static_cast<unsigned int>(index)); }

        void setElementAt(T const& value, unsigned int index)
        {
            if (Sequence::verifyIndex(index, mSize))
                mpData[index] = value;
        }

        // Later elements move one place down; the capacity stays.
        void removeElementAt(unsigned int index)
        {
            if (!Sequence::verifyIndex(index, mSize))
                return;
            for (unsigned int i = index + 1; i < mSize; ++i)
            {
                destroy(mpData[i - 1]);
                ::new (static_cast<void*>(mpData + i - 1)) T(transfer(mpData[i]));
            }
            destroy(mpData[mSize - 1]);
            --mSize;
        }

        void removeAllElements() { destroyElements(); }

        using ToString::toString;
        JString& toString(JString& retStr, bool = false) const override
        {
            retStr += JString(L"[");
            for (unsigned int i = 0; i < mSize; ++i)
            {
                if (i)
                    retStr += JString(L", ");
                Internal::appendElementText(retStr, mpData[i]);
            }
            return retStr += JString(L"]");
        }

    private:
        // Moving is only safe where it cannot throw halfway through a relocation.
        static auto transfer(T& element) -> std::conditional_t<std::is_nothrow_move_constructible_v<T>, T&&, T const&>
        {
            if constexpr (std::is_nothrow_move_constructible_v<T>)
                return static_cast<T&&>(element);
            else
                return element;
        }

        // Moves (or copies) the current elements into newData and ends them in the old buffer.
        void relocate(T* newData)
        {
            for (unsigned int i = 0; i < mSize; ++i)
            {
                ::new (static_cast<void*>(newData + i)) T(transfer(mpData[i]));
                destroy(mpData[i]);
            }
        }

        // The room-left case is small enough to be inlined; growth is out of the way.
        template <typename... V> T& append(V&&... value)
        {
            if (mSize < mCapacity) [[likely]]
            {
                ::new (static_cast<void*>(mpData + mSize)) T(static_cast<V&&>(value)...);
                return mpData[mSize++];
            }
            return appendGrowing(static_cast<V&&>(value)...);
        }

        template <typename... V> [[gnu::noinline]] T& appendGrowing(V&&... value)
        {
            // An increment of 0 would leave a full vector unable to take the element.
            unsigned int increment = mCapacityIncrement ? mCapacityIncrement : 1;
            unsigned int newCapacity = mSize + increment;
            if (newCapacity <= mSize)
            {
                QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"vector of %u elements cannot grow", mSize);
                return Sequence::outOfBoundsElement();
            }
            T* newData = allocateBuffer(newCapacity);
            // The new element first: value may live in the old buffer.
            ::new (static_cast<void*>(newData + mSize)) T(static_cast<V&&>(value)...);
            relocate(newData);
            freeBuffer(mpData);
            mpData = newData;
            mCapacity = newCapacity;
            return mpData[mSize++];
        }

        // Creates the pooled allocator before the first vector.
        static void touchAllocator()
        {
            static MemoryManagement::AllocatorInterface* pAllocator =
                &MemoryManagement::Internal::Interface::getAllocator(0);
            (void)pAllocator;
        }

        static T* allocateBuffer(unsigned int capacity)
        {
            if (!capacity)
                return nullptr;
            auto* p = static_cast<T*>(MemoryManagement::QL_MALLOC(static_cast<std::size_t>(capacity) * sizeof(T)));
            if (!p)
                throw std::bad_alloc();
            return p;
        }

        static void freeBuffer(T* p)
        {
            if (p)
                MemoryManagement::QL_FREE(p);
        }

        void destroyElements()
        {
            for (unsigned int i = 0; i < mSize; ++i)
                destroy(mpData[i]);
            mSize = 0;
        }

        // Every element is a T itself, never a derived class: no virtual dispatch needed.
        static void destroy(T& element)
        {
            if constexpr (!std::is_trivially_destructible_v<T>)
                element.T::~T();
        }

        unsigned int mSize;
        unsigned int mCapacity;
        unsigned int mCapacityIncrement;
        T* mpData;
    };
} // namespace Quarnel::Common
