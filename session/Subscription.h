#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace SorvicCore::Common
{
    // A handle on one subscription to a Broadcaster. Copies share the subscription; an empty
    // handle (default, moved-from or released) does nothing and answers false.
    class Subscription
    {
    public:
        struct State
        {
            bool subscribed = true;
            bool blocked = false;
            unsigned int slot = 0;
            unsigned int generation = 0;
            // Reaches the broadcaster, while it lives, with (slot, generation).
            std::function<void(unsigned int, unsigned int)> unsubscribe;
        };

        Subscription() = default;
        explicit Subscription(std::shared_ptr<State> state) : mState(std::move(state)) {}

        // Ends the subscription for every handle at once; only the first call reaches the
        // broadcaster. The handler is not called again from this moment, even by a dispatch that
        // is running.
        void Unsubscribe();
        bool IsSubscribed() const { return mState && mState->subscribed; }
        explicit operator bool() const { return IsSubscribed(); }
        // A blocked subscription stays subscribed but is skipped, from the next entry a running
        // dispatch reaches.
        void Block()
        {
            if (mState)
                mState->blocked = true;
        }
        void Unblock()
        {
            if (mState)
                mState->blocked = false;
        }
        bool IsBlocked() const { return mState && mState->blocked; }

    private:
        std::shared_ptr<State> mState;
    };

    // Unsubscribes when it goes out of scope or is assigned over.
    class ScopedSubscription
    {
    public:
        ScopedSubscription() = default;
        ScopedSubscription(Subscription subscription) : mSubscription(std::move(subscription)) {}
        ScopedSubscription(ScopedSubscription&& other) noexcept : mSubscription(std::move(other.mSubscription)) {}
        ScopedSubscription& operator=(ScopedSubscription&& other) noexcept;
        ScopedSubscription(ScopedSubscription const&) = delete;
        ScopedSubscription& operator=(ScopedSubscription const&) = delete;
        ~ScopedSubscription() { mSubscription.Unsubscribe(); }

        // Hands the handle out, still subscribed, and leaves this object empty.
        Subscription Release() { return std::move(mSubscription); }
        Subscription const& Get() const { return mSubscription; }
        explicit operator bool() const { return mSubscription.IsSubscribed(); }

    private:
        Subscription mSubscription;
    };

    // Any number of scoped subscriptions, ended together.
    class SubscriptionBag
    {
    public:
        SubscriptionBag() = default;
        SubscriptionBag(SubscriptionBag&&) noexcept = default;
        SubscriptionBag& operator=(SubscriptionBag&& other) noexcept;
        ~SubscriptionBag() { UnsubscribeAll(); }

        SubscriptionBag& operator+=(Subscription subscription);
        // Last first.
        void UnsubscribeAll();
        // Held subscriptions, whether or not they are still subscribed.
        std::size_t Count() const { return mSubscriptions.size(); }
        bool IsEmpty() const { return mSubscriptions.empty(); }

    private:
        std::vector<ScopedSubscription> mSubscriptions;
    };
} // namespace SorvicCore::Common
