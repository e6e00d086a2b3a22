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

TEST(SimBroadcaster, AHandlerMayEndItselfGrowTheListAndDestroyTheBroadcaster) {
    // The running handler's captures must stay valid while it unsubscribes itself, adds enough
    // subscriptions to move the list, and destroys the broadcaster (ASan sees any freed handler).
    auto b = std::make_unique<Broadcaster<int>>();
    std::vector<Subscription> added;
    std::vector<int> seen;
    Subscription self;
    self = b->Subscribe([&, tag = std::string(64, 'x')](int& v) {
        self.Unsubscribe();
        for (int i = 0; i < 100; ++i) added.push_back(b->Subscribe([](int&) {}));
        b.reset();
        seen.push_back(v + static_cast<int>(tag.size()));
    });
    auto after = b->Subscribe([&](int& v) { seen.push_back(-v); });
    int v = 1;
    b->Dispatch(v);
    EXPECT_EQ(seen, std::vector<int>{65});  // the broadcaster is gone: nothing after it runs
    added.clear();
    after.Unsubscribe();
}

TEST(SimBroadcaster, DestroyedInsideANestedDispatchEndsBothAndFreesItsState) {
    // A dispatch takes no reference of its own: the state must outlive the inner and the outer
    // dispatch and be freed after them (ASan and LeakSanitizer see either fault).
    auto b = std::make_unique<Broadcaster<int>>();
    std::vector<int> seen;
    Subscription first = b->Subscribe([&](int& v) {
        seen.push_back(v);
        if (v == 1) {
            int inner = 2;
            b->Dispatch(inner);  // destroys the broadcaster
        }
        seen.push_back(-v);
    });
    Subscription second = b->Subscribe([&](int& v) {
        seen.push_back(10 * v);
        if (v == 2) b.reset();
    });
    int v = 1;
    b->Dispatch(v);
    EXPECT_FALSE(b);
    // Outer 1, inner 2 and 20 (then gone), back in the outer: the second handler does not run.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, -2, 20, -1}));
    first.Unsubscribe();
    second.Unsubscribe();
    EXPECT_FALSE(first.IsSubscribed());
}
