#pragma once

#include <pthread.h>

namespace Quarnel::Common::Helpers
{
    // The one thread starter of the library: detached threads that hand their results back
    // through state fields or queues, never by calling upward.
    class Thread
    {
    public:
        // A platform thread handle; the default-constructed (null) handle is the empty ID.
        class ID
        {
        public:
            constexpr ID() = default;
            constexpr explicit ID(pthread_t handle) : mHandle(handle) {}

            bool operator==(ID const& other) const;
            bool operator!=(ID const& other) const { return !(*this == other); }
            bool isEmpty() const { return *this == ID(); }
            pthread_t getHandle() const { return mHandle; }

        private:
            pthread_t mHandle{};
        };

        // What the new thread runs; owned by the thread and freed after the callback returns.
        class CallbackInfo
        {
        public:
            CallbackInfo(void (*callback)(void*), void* arg) : mCallback(callback), mArg(arg) {}
            void (*getCallback() const)(void*) { return mCallback; }
            void* getArg() const { return mArg; }

        private:
            void (*mCallback)(void*);
            void* mArg;
        };

        static ID getLocalThreadID();

        // Starts a detached thread running callback(arg). Returns false when nothing was started
        // (null callback, or the platform refused the thread), so the caller can undo what it
        // prepared for the thread (a retained reference, a "resolving" state).
        static bool create(void (*callback)(void*), void* arg);

        // Run at the start and the end of every thread started by create().
        static void onEnterThread();
        static void onLeaveThread();

        // Test hook: the platform call create() uses to start a thread (pthread_create by
        // default; nullptr restores it), so callers' handling of a refused thread can be tested.
        using Starter = int (*)(pthread_t* thread, pthread_attr_t const* attr, void* (*body)(void*), void* arg);
        static void setStarterForTests(Starter starter);
    };
} // namespace Quarnel::Common::Helpers
