#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace SorvicCore::Common
{
    namespace TaskDetail
    {
        // What every operation frame knows of itself, so a frame that can never be resumed (its
        // client is gone) is freed instead of lingering: by its Task, or at once when detached.
        struct PromiseBase
        {
            std::coroutine_handle<> continuation;
            PromiseBase* awaiter = nullptr; // the continuation's promise when it is one of ours
            bool detached = false;
            bool abandoned = false;
            std::coroutine_handle<> self;

            // Nothing will resume this frame: free it now if no Task owns it, else leave that to
            // the Task; whoever awaits it will never be resumed either.
            void Abandon() noexcept
            {
                PromiseBase* next = awaiter;
                awaiter = nullptr;
                continuation = {};
                abandoned = true;
                if (detached)
                {
                    self.destroy(); // destroys no awaiter: a detached frame has none
                    return;
                }
                if (next != nullptr)
                    next->Abandon();
            }
        };
    }

    // The handle of one asynchronous operation. The body starts at once inside the call; the Task
    // owns the frame and becomes ready when the body has finished.
    //
    // An operation whose client is destroyed before it finishes is abandoned: it never becomes
    // ready and nothing awaiting it is resumed (resuming inside the client's destruction would run
    // the caller's code against a client that is going away). IsAbandoned() then answers true, for
    // the operation's Task and for every Task of this kind awaiting it, so a caller that polls can
    // tell an abandoned operation from a slow one. GetResult() of an abandoned Task throws as
    // before it finished (std::bad_variant_access); dropping the Task frees its frame.
    template <typename T> class [[nodiscard]] Task
    {
    public:
        struct promise_type : TaskDetail::PromiseBase
        {
            std::variant<std::monostate, T, std::exception_ptr> result;

            promise_type() { self = std::coroutine_handle<promise_type>::from_promise(*this); }

            Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
            std::suspend_never initial_suspend() noexcept { return {}; }

            struct FinalAwaiter
            {
                bool await_ready() const noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> frame) noexcept
                {
                    promise_type& promise = frame.promise();
                    if (promise.continuation)
                    {
                        promise.awaiter = nullptr;
                        return std::exchange(promise.continuation, {});
                    }
                    if (promise.detached)
                        frame.destroy(); // nothing of this awaiter is touched afterwards
                    return std::noop_coroutine();
                }
                void await_resume() const noexcept {}
            };
            FinalAwaiter final_suspend() noexcept { return {}; }

            template <typename U>
                requires std::is_constructible_v<T, U&&>
            void return_value(U&& value)
            {
                result.template emplace<1>(std::forward<U>(value));
            }
            void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
        };

        using Handle = std::coroutine_handle<promise_type>;

        Task() noexcept = default;
        Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
        Task& operator=(Task&& other) noexcept
        {
            if (this != &other)
            {
                release();
                frame_ = std::exchange(other.frame_, {});
            }
            return *this;
        }
        Task(Task const&) = delete;
        Task& operator=(Task const&) = delete;
        ~Task() { release(); }

        bool IsReady() const noexcept { return frame_ && frame_.done(); }
        // True when the operation will never finish: its client is gone (see above).
        bool IsAbandoned() const noexcept { return frame_ && !frame_.done() && frame_.promise().abandoned; }

        // Rethrows a captured exception; throws std::bad_variant_access before the body finished.
        T GetResult()
        {
            if (!frame_)
                throw std::bad_variant_access();
            auto& result = frame_.promise().result;
            if (result.index() == 2)
                std::rethrow_exception(std::get<2>(result));
            if (!frame_.done() || result.index() != 1)
                throw std::bad_variant_access();
            return std::move(std::get<1>(result));
        }

        struct Awaiter
        {
            Task& task;
            bool await_ready() const noexcept { return !task.frame_ || task.frame_.done(); }
            template <typename P> void await_suspend(std::coroutine_handle<P> waiting) noexcept
            {
                auto& promise = task.frame_.promise();
                if (promise.abandoned)
                {
                    // Awaited after it was abandoned: the waiter can never resume either. Nothing
                    // of this awaiter is touched afterwards (a detached waiter frees itself here).
                    if constexpr (std::is_base_of_v<TaskDetail::PromiseBase, P>)
                        waiting.promise().Abandon();
                    return;
                }
                promise.continuation = waiting;
                if constexpr (std::is_base_of_v<TaskDetail::PromiseBase, P>)
                    promise.awaiter = &waiting.promise();
            }
            T await_resume() { return task.GetResult(); }
        };
        Awaiter operator co_await() & noexcept { return Awaiter{*this}; }
        Awaiter operator co_await() && noexcept { return Awaiter{*this}; }

    private:
        explicit Task(Handle frame) noexcept : frame_(frame) {}

        void release() noexcept
        {
            if (!frame_)
                return;
            auto frame = std::exchange(frame_, {});
            auto& promise = frame.promise();
            if (frame.done() || promise.abandoned)
                frame.destroy();
            else
            {
                // Still running: it frees itself when it finishes; whoever awaited it is gone.
                promise.detached = true;
                promise.continuation = {};
                promise.awaiter = nullptr;
            }
        }

        Handle frame_;
    };

    // One kind of single-flight operation: busy while started or waited for, the result a
    // callback left for it, and the one operation frame suspended on it.
    template <typename R> class PendingSlot
    {
    public:
        PendingSlot() = default;
        PendingSlot(PendingSlot const&) = delete;
        PendingSlot& operator=(PendingSlot const&) = delete;
        // The waiter is never resumed once its slot is gone: its frame is freed instead.
        ~PendingSlot() { Abandon(); }

        bool active = false;
        std::optional<R> result;

        bool IsBusy() const noexcept { return active || waiter_ != nullptr; }
        bool HasWaiter() const noexcept { return waiter_ != nullptr; }

        // Stores the result and resumes the waiter inside this call; nothing when idle.
        // Returns whether the slot was busy.
        bool Complete(R value)
        {
            if (!IsBusy())
                return false;
            active = false;
            result = std::move(value);
            if (waiter_ != nullptr)
            {
                TaskDetail::PromiseBase* waiter = std::exchange(waiter_, nullptr);
                waiter->self.resume();
            }
            return true;
        }

        // Clears the slot without resuming anything (an operation that did not start).
        void Reset() noexcept
        {
            active = false;
            result.reset();
        }

        // The result left by a callback that ran inside the operation call, if any.
        std::optional<R> Take()
        {
            std::optional<R> out = std::move(result);
            result.reset();
            return out;
        }

        void Abandon() noexcept
        {
            active = false;
            result.reset();
            if (TaskDetail::PromiseBase* waiter = std::exchange(waiter_, nullptr))
                waiter->Abandon();
        }

        struct Awaiter
        {
            PendingSlot& slot;
            bool await_ready() const noexcept { return false; }
            template <typename P> void await_suspend(std::coroutine_handle<P> waiting) noexcept
            {
                static_assert(std::is_base_of_v<TaskDetail::PromiseBase, P>, "only operation bodies wait on a slot");
                slot.waiter_ = &waiting.promise();
            }
            R await_resume()
            {
                std::optional<R> out = slot.Take();
                if (!out)
                    throw std::bad_variant_access(); // resumed without a result: never by Complete
                return std::move(*out);
            }
        };
        // Suspends the operation until Complete; call only after checking Take().
        Awaiter Wait() noexcept { return Awaiter{*this}; }

    private:
        TaskDetail::PromiseBase* waiter_ = nullptr;
    };
}
