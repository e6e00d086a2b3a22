/*
 * Starts detached POSIX threads. The callback and its argument travel in an allocated CallbackInfo
 * through the current starter to threadBody, which runs the callback between the enter and leave
 * hooks.
 */
#include "common/Helpers/Thread.h"

#include <atomic>
#include <new>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    namespace
    {
        // Atomic, so that it can be replaced while another thread is in create.
        std::atomic<Thread::Starter> starter{&pthread_create};

        void* threadBody(void* p)
        {
            auto* info = static_cast<Thread::CallbackInfo*>(p);
            Thread::onEnterThread();
            info->getCallback()(info->getArg());
            // Once started, the new thread owns info; create must not touch it after success.
            MemoryManagement::deallocate(info);
            Thread::onLeaveThread();
            return nullptr;
        }
    } // namespace

    bool Thread::ID::operator==(ID const& other) const
    {
        return pthread_equal(mHandle, other.mHandle) != 0;
    }

    Thread::ID Thread::getLocalThreadID()
    {
        return ID(pthread_self());
    }

    bool Thread::create(void (*callback)(void*), void* arg)
    {
        if (!callback)
            return false;
        CallbackInfo* info = MemoryManagement::allocate<CallbackInfo>(callback, arg);
        pthread_t handle;
        if (starter.load(std::memory_order_acquire)(&handle, nullptr, &threadBody, info) != 0)
        {
            // No thread took info over, so it is freed here.
            MemoryManagement::deallocate(info);
            return false;
        }
        // The handle is not kept for a join, so detaching lets the system reclaim the thread when
        // it ends.
        pthread_detach(handle);
        return true;
    }

    void Thread::setStarterForTests(Starter replacement)
    {
        starter.store(replacement ? replacement : &pthread_create, std::memory_order_release);
    }
} // namespace Quarnel::Common::Helpers
