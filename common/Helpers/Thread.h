#pragma once

#include <cstddef>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace Quarnel::Common::Helpers
{
    // The one thread starter of the library: detached threads that hand their results back
    // through state fields or queues, never by calling upward.
    class Thread
    {
    public:
#if defined(_WIN32)
        // The numeric thread identifier (GetCurrentThreadId), compared by value; 0 is the empty ID.
        using NativeHandle = unsigned long;
#else
        // A pthread handle, compared with pthread_equal; the null handle is the empty ID.
        using NativeHandle = pthread_t;
#endif
        class ID
        {
        public:
            constexpr ID() = default;
            constexpr explicit ID(NativeHandle handle) : mHandle(handle) {}

            bool operator==(ID const& other) const;
            bool operator!=(ID const& other) const { return !(*this == other); }
            bool isEmpty() const { return *this == ID(); }
            NativeHandle getHandle() const { return mHandle; }

        private:
            NativeHandle mHandle{};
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

        // Test hook: the platform call create() uses to start a thread (pthread_create, or
        // CreateThread on Windows, by default; nullptr restores it), so callers' handling of a
        // refused thread can be tested.
#if defined(_WIN32)
        using Starter = void* (*)(void* attributes, std::size_t stackSize, unsigned long (*body)(void*), void* arg,
                                  unsigned long flags, unsigned long* threadId);
#else
        using Starter = int (*)(pthread_t* thread, pthread_attr_t const* attr, void* (*body)(void*), void* arg);
#endif
        static void setStarterForTests(Starter starter);
    };
} // namespace Quarnel::Common::Helpers
