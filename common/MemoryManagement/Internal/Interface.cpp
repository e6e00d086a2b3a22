/*
 * Routes each allocation to the pools, the plain heap or an installed allocator, and writes a
 * header before the payload so that free and realloc can find the way back. The inline malloc and
 * free take the common case; what they decline lands in mallocOther and freeOther. The shared
 * words are atomics: active() fills them on first use, and a change of allocator, threshold or
 * heap lane is followed by recomputing the payload limit that opens or closes the inline path.
 * realloc moves a block when its new size or a changed setting selects another allocator.
 */
#include "common/MemoryManagement/Internal/Interface.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/MemoryManagement/Internal/DirectAllocator.h"
#include "common/MemoryManagement/Internal/MemoryPoolManager.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    namespace
    {
        // Never destroyed, like the default pools: a detached thread (an address resolution, a
        // ping) may still free a block through it after main has returned, while static
        // destructors run. The empty destructor leaves the allocator alone.
        union ImmortalDirectAllocator
        {
            constexpr ImmortalDirectAllocator() : allocator() {}
            ~ImmortalDirectAllocator() {}
            DirectAllocator allocator;
        };
        constinit ImmortalDirectAllocator immortalDirectAllocator;
        constinit DirectAllocator& directAllocator = immortalDirectAllocator.allocator;
        // Serialises recomputing the fast-path limit; taken only when the configuration changes.
#if defined(_WIN32)
        // (winpthreads' mutex has no constant initializer; an immortal one is built on first use.)
        std::mutex& configLockInstance()
        {
            alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
            static std::mutex* const lock = new (storage) std::mutex();
            return *lock;
        }
#define configLock configLockInstance()
#else
        constinit std::mutex configLock;
#endif

        Interface::Header* headerOf(void const* p)
        {
            return reinterpret_cast<Interface::Header*>(
                const_cast<unsigned char*>(static_cast<unsigned char const*>(p)) - Interface::HEADER_SIZE);
        }

        // Stamps the header and returns the payload address just past it. Null passes through, so
        // after a failed resize the old header keeps its size.
        void* finish(void* block, std::size_t size, AllocatorInterface& allocator)
        {
            if (!block)
                return nullptr;
            auto* header = static_cast<Interface::Header*>(block);
            header->size = size;
            header->allocator = &allocator;
            return header + 1;
        }
    } // namespace

    constinit std::atomic<AllocatorInterface*> Interface::mpAllocator{nullptr};
    constinit std::atomic<std::size_t> Interface::mMaxSizeForAllocatorUsage{DEFAULT_MAX_SIZE_FOR_ALLOCATOR_USAGE};
    constinit std::atomic<MemoryPoolManager*> Interface::spDefaultPools{nullptr};
    // Zero until first use, so the inline malloc falls through to mallocOther, which runs
    // active().
    constinit std::atomic<std::size_t> Interface::sPooledPayloadLimit{0};
    constinit std::atomic<bool> Interface::sHeapLane{SANITIZER_BUILD};

    namespace
    {
        // Blocks of the default pool manager are served without a virtual call.
        void* allocFrom(AllocatorInterface& allocator, std::size_t total, MemoryPoolManager* defaultPools)
        {
            if (&allocator == defaultPools)
                return defaultPools->MemoryPoolManager::alloc(total);
            return allocator.alloc(total);
        }

        void deallocTo(AllocatorInterface& allocator, void* block, MemoryPoolManager* defaultPools)
        {
            if (&allocator == defaultPools)
                defaultPools->MemoryPoolManager::dealloc(block);
            else
                allocator.dealloc(block);
        }
    } // namespace

    void Interface::updatePooledPayloadLimit()
    {
        // Every change is followed by a recomputation under the lock, so the last one to run
        // sees the latest allocator and threshold.
        std::lock_guard<std::mutex> guard(configLock);
        AllocatorInterface* allocator = mpAllocator.load(std::memory_order_acquire);
        MemoryPoolManager* defaultPools = spDefaultPools.load(std::memory_order_relaxed);
        std::size_t max = mMaxSizeForAllocatorUsage.load(std::memory_order_relaxed);
        // Totals above the largest size class stay on the checked path, which reports them.
        if (max > MemoryPoolManager::MAX_POOLED_SIZE)
            max = MemoryPoolManager::MAX_POOLED_SIZE;
        bool const pooled = allocator && allocator == defaultPools && !sHeapLane.load(std::memory_order_relaxed);
        // The default threshold of 32768 gives 32752 payload bytes. A threshold below 16 would
        // wrap to a huge limit, so it yields 0.
        std::size_t limit = pooled && max > HEADER_SIZE ? max - HEADER_SIZE : 0;
        // Pairs with the acquire load in the inline malloc: a thread that sees a nonzero limit
        // also sees spDefaultPools set, which it dereferences without a null check.
        sPooledPayloadLimit.store(limit, std::memory_order_release);
    }

    AllocatorInterface& Interface::active()
    {
        AllocatorInterface* allocator = mpAllocator.load(std::memory_order_acquire);
        if (allocator)
            return *allocator;
        AllocatorInterface* fallback = &AllocatorInterface::get();
        // Stored before the exchange below publishes the allocator, so a thread that finds the
        // default allocator set also finds the pools.
        spDefaultPools.store(&MemoryPoolManager::get(), std::memory_order_relaxed);
        // First use: only fill the word if nobody installed an allocator meanwhile.
        if (mpAllocator.compare_exchange_strong(allocator, fallback, std::memory_order_acq_rel))
        {
            updatePooledPayloadLimit();
            return *fallback;
        }
        return *allocator;
    }

    AllocatorInterface& Interface::getAllocator(std::size_t total)
    {
        AllocatorInterface& allocator = active();
        // The threshold counts the header: by default a 32752-byte payload totals 32768 and stays
        // with the active allocator, while 32753 goes to the heap.
        if (total > mMaxSizeForAllocatorUsage.load(std::memory_order_relaxed))
            return directAllocator;
        if (&allocator == spDefaultPools.load(std::memory_order_relaxed) && sHeapLane.load(std::memory_order_relaxed))
            return directAllocator;
        return allocator;
    }

    AllocatorInterface& Interface::getAllocatorOf(void const* p)
    {
        return *headerOf(p)->allocator;
    }

    std::size_t Interface::getSizeOf(void const* p)
    {
        return headerOf(p)->size;
    }

    void* Interface::mallocOther(std::size_t size)
    {
        // Adding the header to a size above this bound would wrap to a tiny total and a block too
        // small for its payload.
        if (!size || size > std::numeric_limits<std::size_t>::max() - HEADER_SIZE)
            return nullptr;
        std::size_t total = size + HEADER_SIZE;
        AllocatorInterface& allocator = getAllocator(total);
        return finish(allocFrom(allocator, total, spDefaultPools.load(std::memory_order_relaxed)), size, allocator);
    }

    // Reached when the block belongs to another allocator or the pools' lock was taken; in the
    // second case dealloc tries again, then waits.
    void Interface::freeOther(AllocatorInterface& allocator, Header* header)
    {
        deallocTo(allocator, header, spDefaultPools.load(std::memory_order_relaxed));
    }

    void* Interface::realloc(void* p, std::size_t size)
    {
        if (!p)
            return malloc(size);
        if (!size)
        {
            free(p);
            return nullptr;
        }
        // Too large to carry a header: the old block stays valid, as with the C library.
        if (size > std::numeric_limits<std::size_t>::max() - HEADER_SIZE)
            return nullptr;
        Header* header = headerOf(p);
        std::size_t total = size + HEADER_SIZE;
        AllocatorInterface& target = getAllocator(total);
        MemoryPoolManager* defaultPools = spDefaultPools.load(std::memory_order_relaxed);
        // The same allocator gets the whole block, header included, and may move it, so finish
        // writes the header again at the returned address.
        if (header->allocator == &target)
        {
            void* block = &target == defaultPools ? defaultPools->MemoryPoolManager::resize(header, total)
                                                  : target.resize(header, total);
            return finish(block, size, target);
        }

        // The target differs, for instance when a 100-byte payload from the pools grows to 40000:
        // the total of 40016 exceeds 32768, so the heap takes over. If this fails, the old block
        // is still intact.
        void* q = finish(allocFrom(target, total, defaultPools), size, target);
        if (!q)
            return nullptr;
        // Copies the smaller payload, 100 bytes in that case. The old block is released last
        // because its header supplies both the length and the allocator.
        std::memcpy(q, p, header->size < size ? header->size : size);
        deallocTo(*header->allocator, header, defaultPools);
        return q;
    }

    void* Interface::calloc(std::size_t count, std::size_t size)
    {
        if (!count || !size)
            return nullptr;
        // Dividing avoids a wrapped product: count 2^33 times size 2^31 would wrap to 0, but the
        // quotient 2^33 - 1 is below count, so the call returns null.
        if (count > std::numeric_limits<std::size_t>::max() / size)
            return nullptr;
        std::size_t n = count * size;
        void* p = malloc(n);
        if (p)
            std::memset(p, 0, n);
        return p;
    }

    AllocatorInterface& Interface::setAllocator(AllocatorInterface& allocator)
    {
        // Fills mpAllocator if it is still empty, so the exchange returns a real allocator rather
        // than null.
        active();
        // Live blocks still point to the previous allocator in their headers, so it must outlive
        // them.
        AllocatorInterface* previous = mpAllocator.exchange(&allocator, std::memory_order_acq_rel);
        updatePooledPayloadLimit();
        return *previous;
    }

    // Blocks handed out earlier are still freed where they came from; a later realloc can move
    // them to the other side of the switch.
    bool Interface::setHeapLane(bool on)
    {
        active();
        bool const previous = sHeapLane.exchange(on, std::memory_order_acq_rel);
        updatePooledPayloadLimit();
        return previous;
    }

    bool Interface::heapLane()
    {
        return sHeapLane.load(std::memory_order_relaxed);
    }

    AllocatorInterface& Interface::setAllocatorToDefault()
    {
        return setAllocator(AllocatorInterface::get());
    }

    void Interface::setMaxAllocSize(std::size_t maxAllocSize)
    {
        active().setMaxAllocSize(maxAllocSize);
    }

    // May run before first use: the limit then stays 0, and active() picks up the stored threshold
    // when it recomputes.
    void Interface::setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage)
    {
        mMaxSizeForAllocatorUsage.store(maxSizeForAllocatorUsage, std::memory_order_relaxed);
        updatePooledPayloadLimit();
    }

    std::size_t Interface::getMaxSizeForAllocatorUsage()
    {
        return mMaxSizeForAllocatorUsage.load(std::memory_order_relaxed);
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
