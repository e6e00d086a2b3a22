// The core's multicast events: subscription order, changes during a dispatch, and bags.
#include <gtest/gtest.h>

#include <vector>

#include "simulation/Broadcaster.h"

using namespace KestroCore;

TEST(SimBroadcaster, ChangesDuringADispatchWaitForItsEnd) {
    Broadcaster<int> b;
    std::vector<std::string> calls;
    Subscription second, late;
    auto first = b.Subscribe([&](int& v) {
        calls.push_back("first " + std::to_string(v));
        second.Unsubscribe();  // dropped now: not called in this dispatch
        if (!late.IsSubscribed())
            late = b.Subscribe([&](int& w) { calls.push_back("late " + std::to_string(w)); });
    });
    second = b.Subscribe([&](int& v) { calls.push_back("second " + std::to_string(v)); });
    int v = 1;
    b.Dispatch(v);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1"}));
    v = 2;
    b.Dispatch(v);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "late 2"}));
    EXPECT_TRUE(b.HasSubscribers());
    first.Unsubscribe();
    first.Unsubscribe();
    late.Unsubscribe();
    EXPECT_FALSE(b.HasSubscribers());
}

TEST(SimBroadcaster, BagEndsItsSubscriptionsAndOutlivingHandlesAreHarmless) {
    Subscription kept;
    int calls = 0;
    {
        Broadcaster<> b;
        {
            SubscriptionBag bag;
            bag += b.Subscribe([&] { ++calls; });
            kept = b.Subscribe([&] { ++calls; });
            b.Dispatch();
            EXPECT_EQ(calls, 2);
        }
        b.Dispatch();
        EXPECT_EQ(calls, 3);
    }
    kept.Unsubscribe();  // its broadcaster is gone
    EXPECT_FALSE(kept.IsSubscribed());
}
