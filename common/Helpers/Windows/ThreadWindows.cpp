/*
 * Starts detached threads through a replaceable start function and identifies threads by their
 * numeric ID. create() packs the callback and its argument into a heap block; the new thread runs
 * them between the enter and leave hooks and frees the block itself.
 */
#include "common/Helpers/Thread.h"

#include <atomic>
#include <new>

#include <windows.h>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    namespace
    {
        void* startWithCreateThread(void* attributes, std::size_t stackSize, unsigned long (*body)(void*), void* arg,
                                    unsigned long flags, unsigned long* threadId)
        {
            return CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(attributes), stackSize,
                                reinterpret_cast<LPTHREAD_START_ROUTINE>(body), arg, flags, threadId);
        }

        // Atomic, so replacing the function while other threads are in create() is no data race;
        // each create() loads it once.
        std::atomic<Thread::Starter> starter{&startWithCreateThread};

        unsigned long threadBody(void* p)
        {
            auto* info = static_cast<Thread::CallbackInfo*>(p);
            Thread::onEnterThread();
            info->getCallback()(info->getArg());
            MemoryManagement::deallocate(info);
            Thread::onLeaveThread();
            return 0;
        }
    } // namespace

    bool Thread::ID::operator==(ID const& other) const
    {
        return mHandle == other.mHandle;
    }

    Thread::ID Thread::getLocalThreadID()
    {
        return ID(GetCurrentThreadId());
    }

    bool Thread::create(void (*callback)(void*), void* arg)
    {
        if (!callback)
            return false;
        CallbackInfo* info = MemoryManagement::allocate<CallbackInfo>(callback, arg);
        unsigned long id = 0;
        void* handle = starter.load(std::memory_order_acquire)(nullptr, 0, &threadBody, info, 0, &id);
        // No thread took the block over, so it is still ours to free. After a successful start it
        // belongs to the new thread and must not be touched here.
        if (!handle)
        {
            MemoryManagement::deallocate(info);
            return false;
        }
        // Closing the handle leaves the thread running, unjoined, as a detached pthread.
        CloseHandle(handle);
        return true;
    }

    void Thread::setStarterForTests(Starter replacement)
    {
        starter.store(replacement ? replacement : &startWithCreateThread, std::memory_order_release);
    }
} // namespace Quarnel::Common::Helpers
