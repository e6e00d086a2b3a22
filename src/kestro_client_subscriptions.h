#pragma once

#include <functional>
#include <vector>

// The singleton's subscriptions to the simulation client's events, ended together at room end.
struct KestroClientSubscriptions {
    std::vector<std::function<void()>> stops;

    template <typename S> void add(S p_subscription)
    {
        stops.push_back([subscription = std::move(p_subscription)]() mutable { subscription.Unsubscribe(); });
    }
    void unsubscribe_all()
    {
        auto all = std::move(stops);
        stops.clear();
        for (auto &stop : all) {
            stop();
        }
    }
    size_t count() const { return stops.size(); }
    ~KestroClientSubscriptions() { unsubscribe_all(); }
};
