#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/MemoryManagement/Internal/Interface.h"

namespace Quarnel::Common::MemoryManagement
{
    // Every heap block of the library comes from here. Size 0 (or a size that does not fit
    // with the header) gives null; freeing null does nothing.
    void* QL_MALLOC(std::size_t size);
    void QL_FREE(void* p);
    void* QL_REALLOC(void* p, std::size_t size);
    void* QL_CALLOC(std::size_t count, std::size_t size);

    // Both return the allocator that was active before.
    AllocatorInterface& setAllocator(AllocatorInterface& allocator);
    AllocatorInterface& setAllocatorToDefault();
    void setMaxAllocSize(std::size_t maxAllocSize);
    void setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage);

    // Count-prefixed arrays keep their element count in the 8 bytes before element 0.
    inline constexpr std::size_t ARRAY_COUNT_SIZE = sizeof(std::uint64_t);

    namespace Internal
    {
        // Start of the block an object lives in: the most derived object for polymorphic types,
        // so a base pointer with a non-zero offset still frees the right block.
        template <typename T> void* blockOf(T* p)
        {
            if constexpr (std::is_polymorphic_v<T>)
                return const_cast<void*>(dynamic_cast<void const volatile*>(p));
            else
                return const_cast<void*>(static_cast<void const volatile*>(p));
        }

        inline std::uint64_t& arrayCount(void const* firstElement)
        {
            return *reinterpret_cast<std::uint64_t*>(
                const_cast<unsigned char*>(static_cast<unsigned char const*>(firstElement)) - ARRAY_COUNT_SIZE);
        }
    } // namespace Internal

    // QL_MALLOC of sizeof(T), then T(args...) in it. A throwing constructor frees the block.
    template <typename T, typename... Args> T* allocate(Args&&... args)
    {
        void* p = QL_MALLOC(sizeof(T));
        if (!p)
            throw std::bad_alloc();
        try
        {
            return ::new (p) T(std::forward<Args>(args)...);
        }
        catch (...)
        {
            QL_FREE(p);
            throw;
        }
    }

    // Runs the (virtual, where there is one) destructor and releases the block; null is ignored.
    template <typename T> void deallocate(T* p)
    {
        if (!p)
            return;
        void* block = Internal::blockOf(p);
        using Plain = std::remove_cv_t<T>;
        const_cast<Plain*>(p)->~Plain();
        QL_FREE(block);
    }

    // count elements, value-initialised (numbers and bytes zero-filled), count stored before
    // element 0. Returns null when the byte size does not fit in size_t.
    template <typename T> T* allocateArray(std::size_t count)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (count > (std::numeric_limits<std::size_t>::max() - ARRAY_COUNT_SIZE) / sizeof(T))
            return nullptr;
        auto* block = static_cast<unsigned char*>(QL_MALLOC(count * sizeof(T) + ARRAY_COUNT_SIZE));
        if (!block)
            throw std::bad_alloc();
        *reinterpret_cast<std::uint64_t*>(block) = count;
        T* first = reinterpret_cast<T*>(block + ARRAY_COUNT_SIZE);
        if constexpr (std::is_trivially_default_constructible_v<T>)
        {
            std::memset(static_cast<void*>(first), 0, count * sizeof(T));
        }
        else
        {
            std::size_t i = 0;
            try
            {
                for (; i < count; ++i)
                    ::new (static_cast<void*>(first + i)) T();
            }
            catch (...)
            {
                while (i > 0)
                    first[--i].~T();
                QL_FREE(block);
                throw;
            }
        }
        return first;
    }

    // A count-prefixed block whose count elements the caller constructs in place, every one of
    // them before the block goes to deallocateArray. Null when the byte size does not fit.
    template <typename T> T* allocateArrayStorage(std::size_t count)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (count > (std::numeric_limits<std::size_t>::max() - ARRAY_COUNT_SIZE) / sizeof(T))
            return nullptr;
        auto* block = static_cast<unsigned char*>(QL_MALLOC(count * sizeof(T) + ARRAY_COUNT_SIZE));
        if (!block)
            throw std::bad_alloc();
        *reinterpret_cast<std::uint64_t*>(block) = count;
        return reinterpret_cast<T*>(block + ARRAY_COUNT_SIZE);
    }

    // The element count of a count-prefixed array (0 for null).
    template <typename T> std::size_t getArrayCount(T const* firstElement)
    {
        return firstElement ? static_cast<std::size_t>(Internal::arrayCount(firstElement)) : 0;
    }

    // Destroys the elements from last to first, then frees the block; null is ignored.
    template <typename T> void deallocateArray(T* firstElement)
    {
        if (!firstElement)
            return;
        using Plain = std::remove_cv_t<T>;
        Plain* first = const_cast<Plain*>(firstElement);
        std::size_t count = static_cast<std::size_t>(Internal::arrayCount(first));
        if constexpr (!std::is_trivially_destructible_v<Plain>)
            for (std::size_t i = count; i > 0; --i)
                first[i - 1].~Plain();
        QL_FREE(reinterpret_cast<unsigned char*>(first) - ARRAY_COUNT_SIZE);
    }

    // A new array of newCount plain elements holding the first min(old, new) old ones and
    // zeros after them; the old array (null counts as empty) is freed.
    template <typename T> T* reallocateArray(T* firstElement, std::size_t newCount)
    {
        static_assert(std::is_trivially_copyable_v<T>, "reallocateArray is for plain element types");
        T* result = allocateArray<T>(newCount);
        if (!result)
            return nullptr;
        std::size_t oldCount = getArrayCount(firstElement);
        std::size_t keep = oldCount < newCount ? oldCount : newCount;
        if (keep)
            std::memcpy(static_cast<void*>(result), static_cast<void const*>(firstElement), keep * sizeof(T));
        deallocateArray(firstElement);
        return result;
    }
} // namespace Quarnel::Common::MemoryManagement
