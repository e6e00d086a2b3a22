#include "common/Helpers/Thread.h"

#include <new>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    namespace
    {
        void* threadBody(void* p)
        {
            auto* info = static_cast<Thread::CallbackInfo*>(p);
            Thread::onEnterThread();
            info->getCallback()(info->getArg());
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
        if (pthread_create(&handle, nullptr, &threadBody, info) != 0)
        {
            MemoryManagement::deallocate(info);
            return false;
        }
        pthread_detach(handle);
        return true;
    }

    void Thread::onEnterThread() {}

    void Thread::onLeaveThread() {}
} // namespace Quarnel::Common::Helpers
