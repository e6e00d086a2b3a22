/*
 * Ends subscriptions through state shared by all copies of a handle. The scoped handle and the bag
 * both rely on Unsubscribe, which does nothing on an empty or already ended handle.
 */
#include "session/Subscription.h"

namespace SorvicCore::Common
{
    void Subscription::Unsubscribe()
    {
        if (!mState || !mState->subscribed)
            return;
        // Cleared before the callback, so a nested call through another copy returns at once.
        mState->subscribed = false;
        if (mState->unsubscribe)
            mState->unsubscribe(mState->slot, mState->generation);
    }

    ScopedSubscription& ScopedSubscription::operator=(ScopedSubscription&& other) noexcept
    {
        if (this != &other)
        {
            // Ended explicitly, because overwriting a plain handle does not unsubscribe it.
            mSubscription.Unsubscribe();
            mSubscription = std::move(other.mSubscription);
        }
        return *this;
    }

    SubscriptionBag& SubscriptionBag::operator=(SubscriptionBag&& other) noexcept
    {
        // Without this check, self-assignment would end the bag's own subscriptions.
        if (this != &other)
        {
            UnsubscribeAll();
            mSubscriptions = std::move(other.mSubscriptions);
        }
        return *this;
    }

    SubscriptionBag& SubscriptionBag::operator+=(Subscription subscription)
    {
        mSubscriptions.emplace_back(std::move(subscription));
        return *this;
    }

    void SubscriptionBag::UnsubscribeAll()
    {
        // Taken out first, so a handler that touches the bag while it empties sees it empty.
        std::vector<ScopedSubscription> held = std::move(mSubscriptions);
        mSubscriptions.clear();
        // Popping from the back destroys the newest subscription first.
        while (!held.empty())
            held.pop_back();
    }
} // namespace SorvicCore::Common
