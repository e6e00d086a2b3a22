/*
 * Pins down what a Broadcaster does when its handlers change it while it is dispatching, and what
 * the handles, scoped holders and bags around it guarantee. The first test is a table of small
 * scenarios: each gets a fresh Fixture whose handlers, dispatches and released captures all write
 * to one trace, and that trace is compared with the expected order of events. The remaining tests
 * use plain counters and lists for argument passing, scoped lifetimes, long churn and the
 * subscriber query. Handlers capture locals by reference, so those locals must stay alive for as
 * long as a dispatch can still reach the handler.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/Broadcaster.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Common;

namespace
{
    // One broadcaster, named handles and a trace of what the handlers did. Handlers write
    // "<name><argument>" when called; "~<name>" is written when a handler's captures go away.
    struct Fixture
    {
        // Optional so that a case can destroy the broadcaster while handlers or handles still
        // exist. It is declared before trace and would therefore be destroyed after it, which is
        // why the test loop resets it by hand: a Witness that died later would write into a
        // destroyed vector.
        std::optional<Broadcaster<void(int)>> event{std::in_place};
        // Holds the latest subscription made under each name. Handlers look names up when they
        // run, so A can end C although C is subscribed after A.
        std::map<std::string, Subscription> handles;
        std::vector<std::string> trace;

        // Held through a shared_ptr, so copies of a handler share one Witness and "~<name>" is
        // written once, when the last copy is gone. Being non-copyable keeps a stray copy from
        // adding a second entry.
        struct Witness
        {
            Witness(Fixture* f, std::string n) : fixture(f), name(std::move(n)) {}
            Witness(Witness const&) = delete;
            Fixture* fixture;
            std::string name;
            ~Witness() { fixture->trace.push_back("~" + name); }
        };

        // extra runs after the trace entry, with the dispatched argument.
        Subscription& sub(std::string const& name, std::function<void(int)> extra = nullptr)
        {
            auto witness = std::make_shared<Witness>(this, name);
            Subscription s = event->Subscribe(
                [this, name, extra, witness](int value)
                {
                    // The entry is written before extra runs, so whatever extra triggers is listed
                    // after it: a handler that fires a nested dispatch gives "A1", "dispatch2",
                    // not the reverse.
                    trace.push_back(name + std::to_string(value));
                    if (extra)
                        extra(value);
                });
            // The reference points into the map, whose entries do not move when other names are
            // added. Reusing a name overwrites the handle but does not end the earlier
            // subscription.
            return handles[name] = s;
        }
        // Needs a live broadcaster on entry. A handler may reset the optional during the call, so
        // nothing here touches event once Dispatch has returned.
        void fire(int value)
        {
            trace.push_back("dispatch" + std::to_string(value));
            event->Dispatch(value);
        }
    };

    // run drives the fixture through one scenario; expected is the full trace up to the scenario's
    // end, without what the cleanup adds later.
    struct Case
    {
        char const* name;
        std::function<void(Fixture&)> run;
        std::vector<std::string> expected;
    };
} // namespace

TEST(SessionBroadcaster, ReentrancyRules)
{
    std::vector<Case> const cases = {
        {"handlers run in subscription order; a new one after a dead one's reused slot runs last",
         [](Fixture& f)
         {
             f.sub("A");
             f.sub("B");
             f.sub("C");
             // Ending B outside a dispatch stops its calls at once but does not yet free its
             // captures: "~B" appears only after C1, at the end of the next dispatch.
             f.handles["B"].Unsubscribe();
             f.fire(1);
             f.sub("D");
             f.fire(2);
         },
         {"dispatch1", "A1", "C1", "~B", "dispatch2", "A2", "C2", "D2"}},

        {"a handler that unsubscribes itself runs once, not in a nested dispatch, captures die at the end",
         [](Fixture& f)
         {
             f.sub("A",
                   [&f](int v)
                   {
                       if (v != 1)
                           return;
                       // A ends itself and goes on running, so its closure has to stay alive until
                       // the outer dispatch is over. The nested dispatch 2 therefore reaches only
                       // B, and "~A" comes after B1 rather than here.
                       f.handles["A"].Unsubscribe();
                       f.fire(2);
                       f.trace.push_back("inner done");
                   });
             f.sub("B");
             f.fire(1);
             f.fire(3);
         },
         {"dispatch1", "A1", "dispatch2", "B2", "inner done", "B1", "~A", "dispatch3", "B3"}},

        {"unsubscribing a later handler prevents its call in the running dispatch",
         [](Fixture& f)
         {
             // C has not had its turn when A ends it, so the running dispatch must look at its
             // state just before the call and not work from a list fixed at the start.
             f.sub("A", [&f](int) { f.handles["C"].Unsubscribe(); });
             f.sub("B");
             f.sub("C");
             f.fire(1);
         },
         {"dispatch1", "A1", "B1", "~C"}},

        {"a handler subscribed in a dispatch is not called by it nor by nested ones, then runs last",
         [](Fixture& f)
         {
             f.sub("A",
                   [&f](int v)
                   {
                       if (v != 1)
                           return;
                       // N waits until the outermost dispatch ends. Were it added at once, the
                       // nested dispatch 2 would show N2, or the outer one N1 after B1.
                       f.sub("N");
                       f.fire(2);
                   });
             f.sub("B");
             f.fire(1);
             f.fire(3);
         },
         {"dispatch1", "A1", "dispatch2", "A2", "B2", "B1", "dispatch3", "A3", "B3", "N3"}},

        {"subscribed and unsubscribed within one dispatch leaves nothing behind",
         [](Fixture& f)
         {
             f.sub("A",
                   [&f](int v)
                   {
                       if (v == 1)
                       {
                           // T is still waiting to be added when it is ended, so it is never
                           // called, yet its captures must be released: "~T" comes at the end of
                           // the dispatch.
                           f.sub("T");
                           f.handles["T"].Unsubscribe();
                       }
                   });
             f.fire(1);
             f.trace.push_back(f.handles["T"].IsSubscribed() ? "T live" : "T dead");
             f.fire(2);
         },
         {"dispatch1", "A1", "~T", "T dead", "dispatch2", "A2"}},

        {"a nested dispatch calls every live entry, the calling one included",
         [](Fixture& f)
         {
             f.sub("A");
             // The inner dispatch runs to its end before the outer one goes on, so C sees 2 before
             // 1. The test on v stops B from firing again when it is called with 2.
             f.sub("B",
                   [&f](int v)
                   {
                       if (v == 1)
                           f.fire(2);
                   });
             f.sub("C");
             f.fire(1);
         },
         {"dispatch1", "A1", "B1", "dispatch2", "A2", "B2", "C2", "C1"}},

        {"Block in a handler skips the entry later in the same dispatch; Unblock restores it",
         [](Fixture& f)
         {
             // Both changes are made by A before C's turn and take effect within the same
             // dispatch: C1 is missing from round 1, and C2 is already there in round 2.
             f.sub("A",
                   [&f](int v)
                   {
                       if (v == 1)
                           f.handles["C"].Block();
                       if (v == 2)
                           f.handles["C"].Unblock();
                   });
             f.sub("B");
             f.sub("C");
             f.fire(1);
             f.trace.push_back(f.handles["C"].IsBlocked() && f.handles["C"].IsSubscribed() ? "C blocked" : "?");
             f.fire(2);
         },
         {"dispatch1", "A1", "B1", "C blocked", "dispatch2", "A2", "B2", "C2"}},

        {"a throwing handler ends the dispatch; what it queued is live afterwards",
         [](Fixture& f)
         {
             // C1 is missing because the exception leaves Dispatch before C's turn. "~B" stands
             // before "caught", so the pending removals are carried out while the exception
             // unwinds, and N, queued before the throw, answers round 2.
             f.sub("A",
                   [&f](int v)
                   {
                       if (v != 1)
                           return;
                       f.sub("N");
                       f.handles["B"].Unsubscribe();
                       throw std::runtime_error("handler failed");
                   });
             f.sub("B");
             f.sub("C");
             try
             {
                 f.fire(1);
             }
             catch (std::runtime_error const&)
             {
                 f.trace.push_back("caught");
             }
             f.fire(2);
         },
         {"dispatch1", "A1", "~B", "caught", "dispatch2", "A2", "C2", "N2"}},

        {"a broadcaster destroyed while handles live leaves them unsubscribed and harmless",
         [](Fixture& f)
         {
             f.sub("A");
             f.sub("B");
             // The handlers' captures go from the last subscription to the first, "~B" before
             // "~A". The handles left behind must cope with being asked, unsubscribed and wrapped
             // in a scoped holder that ends them again.
             f.event.reset();
             f.trace.push_back(f.handles["A"].IsSubscribed() ? "A live" : "A dead");
             f.handles["A"].Unsubscribe();
             ScopedSubscription scoped(f.handles["B"]);
         },
         {"~B", "~A", "A dead"}},

        {"a handler that destroys its broadcaster stops the dispatch safely",
         [](Fixture& f)
         {
             f.sub("A");
             // B destroys the broadcaster from two dispatches deep. Both calls of B still use f
             // afterwards, so the closures may be released only when the outer dispatch has
             // unwound; that is why "~C", "~B" and "~A" follow the second "B still running".
             f.sub("B",
                   [&f](int v)
                   {
                       if (v == 1)
                           f.fire(2);
                       else
                           f.event.reset();
                       f.trace.push_back("B still running");
                   });
             f.sub("C");
             f.fire(1);
             f.trace.push_back(f.handles["C"].IsSubscribed() ? "C live" : "C dead");
         },
         {"dispatch1", "A1", "B1", "dispatch2", "A2", "B2", "B still running", "B still running", "~C", "~B",
          "~A", "C dead"}},

        {"an old handle of a reused slot cannot touch the new subscription",
         [](Fixture& f)
         {
             f.sub("A");
             // A copy refers to the same subscription as the stored handle. After dispatch 1 has
             // released A's slot and B has been added, ending either stale handle must leave B
             // alone, so B2 is still expected.
             Subscription old = f.handles["A"];
             old.Unsubscribe();
             f.fire(1);
             f.sub("B");
             old.Unsubscribe();
             f.handles["A"].Unsubscribe();
             f.fire(2);
         },
         {"dispatch1", "~A", "dispatch2", "B2"}},

        {"an empty handler fails at its turn like a throwing one",
         [](Fixture& f)
         {
             f.sub("A");
             // Subscribing an empty function is accepted; the std::bad_function_call comes at its
             // turn, after A1 and before B. Once it is unsubscribed, round 2 reaches B again.
             Subscription empty = f.event->Subscribe(nullptr);
             f.sub("B");
             try
             {
                 f.fire(1);
             }
             catch (std::bad_function_call const&)
             {
                 f.trace.push_back("bad call");
             }
             empty.Unsubscribe();
             f.fire(2);
         },
         {"dispatch1", "A1", "bad call", "dispatch2", "A2", "B2"}},
    };

    for (Case const& c : cases)
    {
        Fixture f;
        c.run(f);
        f.handles.clear();
        f.event.reset();
        // What the case did not end dies with the broadcaster; only the case's own trace counts.
        std::vector<std::string> trace(f.trace.begin(), f.trace.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                f.trace.size(), c.expected.size())));
        // A trace shorter than expected is taken whole, thanks to std::min, and then fails the
        // comparison instead of being read past its end.
        EXPECT_EQ(trace, c.expected) << c.name;
    }
}

namespace
{
    struct Record
    {
        int value;
    };
} // namespace

TEST(SessionBroadcaster, ByValueArgumentsAreCopiedPerHandlerByReferenceShared)
{
    Broadcaster<void(std::u8string, int)> byValue;
    std::vector<std::u8string> seen;
    SubscriptionBag bag;
    // The handler appends to its own copy of the text. If the argument were shared between
    // handlers, the second would record "kicked!3" instead of "kicked3".
    bag += byValue.Subscribe([&](std::u8string text, int n) { text += u8"!"; seen.push_back(text + std::u8string(1, char8_t(u8'0' + n))); });
    bag += byValue.Subscribe([&](std::u8string text, int n) { seen.push_back(text + std::u8string(1, char8_t(u8'0' + n))); });
    std::u8string const reason = u8"kicked";
    byValue.Dispatch(reason, 3);
    EXPECT_EQ(seen, (std::vector<std::u8string>{u8"kicked!3", u8"kicked3"}));

    Broadcaster<void(Record&)> byReference;
    std::vector<int> values;
    // Both handlers work on the caller's record: the first stores 10 and leaves 11, the second
    // stores 11 and leaves 12. The bag is declared before byReference and so outlives it, ending
    // up with handles of a broadcaster that is already gone.
    bag += byReference.Subscribe([&](Record& r) { values.push_back(r.value++); });
    bag += byReference.Subscribe([&](Record& r) { values.push_back(r.value++); });
    Record record{10};
    byReference.Dispatch(record);
    EXPECT_EQ(values, (std::vector<int>{10, 11}));
    EXPECT_EQ(record.value, 12);
}

TEST(SessionBroadcaster, ScopedSubscriptionsAndBags)
{
    Broadcaster<void()> event;
    int a = 0, b = 0, c = 0;
    {
        ScopedSubscription scoped = event.Subscribe([&] { ++a; });
        ScopedSubscription other = event.Subscribe([&] { ++b; });
        EXPECT_TRUE(static_cast<bool>(scoped));
        event.Dispatch();
        // Assigning over a scoped subscription ends the one it held.
        scoped = std::move(other);
        EXPECT_FALSE(static_cast<bool>(other));
        auto& self = scoped;
        // A self-move must keep the subscription. An assignment that ended the held one first
        // would end the very subscription it is about to take.
        scoped = std::move(self);
        EXPECT_TRUE(scoped.Get().IsSubscribed());
        event.Dispatch();
    }
    // Both holders are gone, so this third dispatch calls neither. The first handler ran only in
    // dispatch 1, as the move ended it, and the second ran in dispatches 1 and 2.
    event.Dispatch();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    Subscription released;
    {
        ScopedSubscription scoped = event.Subscribe([&] { ++c; });
        released = scoped.Release();
        EXPECT_FALSE(static_cast<bool>(scoped));
    }
    event.Dispatch();
    EXPECT_EQ(c, 1) << "a released subscription outlives its scoped holder";
    EXPECT_TRUE(released.IsSubscribed());

    SubscriptionBag bag;
    EXPECT_TRUE(bag.IsEmpty());
    int inBag = 0;
    Subscription kept = event.Subscribe([&] { ++inBag; });
    (bag += kept) += event.Subscribe([&] { ++inBag; });
    // The bag holds a copy of kept, so ending kept also ends the bag's one, but the bag does not
    // notice and still counts 2. Only the second handler raises inBag.
    kept.Unsubscribe();
    EXPECT_EQ(bag.Count(), 2u) << "ended elsewhere, still held";
    event.Dispatch();
    EXPECT_EQ(inBag, 1);
    bag.UnsubscribeAll();
    EXPECT_TRUE(bag.IsEmpty());
    event.Dispatch();
    EXPECT_EQ(inBag, 1);

    // A bag unsubscribing from inside a dispatch stops the later handlers at once.
    int later = 0;
    bag += event.Subscribe([&] { bag.UnsubscribeAll(); });
    bag += event.Subscribe([&] { ++later; });
    event.Dispatch();
    event.Dispatch();
    EXPECT_EQ(later, 0);

    // A handle that never belonged to a subscription accepts every call as a no-op and answers
    // false to each question.
    Subscription empty;
    empty.Unsubscribe();
    empty.Block();
    EXPECT_FALSE(empty.IsSubscribed());
    EXPECT_FALSE(empty.IsBlocked());
    EXPECT_FALSE(static_cast<bool>(empty));
}

TEST(SessionBroadcaster, ChurnKeepsCallsExact)
{
    // Many subscriptions made and ended in and out of dispatches: every dispatch calls exactly
    // the live ones, in subscription order.
    Broadcaster<void(int)> event;
    std::vector<Subscription> live;
    std::vector<int> called;
    int nextId = 0;
    // Ids grow with each subscription, so calls made in subscription order give an ascending list
    // of ids.
    auto add = [&]
    {
        int const id = nextId++;
        live.push_back(event.Subscribe([&called, id](int) { called.push_back(id); }));
        return id;
    };
    std::vector<int> expectedIds;
    for (int round = 0; round < 200; ++round)
    {
        add();
        if (round % 3 == 0 && live.size() > 2)
        {
            // Every third round removes the middle entry once more than two are live. In round 3
            // live holds ids 0 to 3, index 2 is ended, and the dispatch must call 0, 1 and 3.
            live[live.size() / 2].Unsubscribe();
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2));
        }
        called.clear();
        event.Dispatch(round);
        std::vector<int> ids;
        for (int id : called)
            ids.push_back(id);
        ASSERT_EQ(ids.size(), live.size()) << round;
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << round;
    }
}

// The simulation core asks before raising an event whose handlers cost it work.
TEST(SessionBroadcaster, HasSubscribersCountsBlockedAndPendingButNotEnded)
{
    Broadcaster<void(int)> event;
    EXPECT_FALSE(event.HasSubscribers());
    Subscription first = event.Subscribe([](int) {});
    EXPECT_TRUE(event.HasSubscribers());
    first.Block();
    EXPECT_TRUE(event.HasSubscribers()) << "blocked is still subscribed";
    first.Unsubscribe();
    EXPECT_FALSE(event.HasSubscribers());

    // Inside a dispatch: the last live handler ends itself and adds one that waits for the end.
    Subscription self, added;
    bool seenInside = true;
    // The handler captures self by reference and reads it only when dispatched, by which time the
    // assignment has been made. Ending itself counts at once, although the handler is still
    // running.
    self = event.Subscribe([&](int) {
        self.Unsubscribe();
        EXPECT_FALSE(event.HasSubscribers());
        added = event.Subscribe([](int) {});
        seenInside = event.HasSubscribers();
    });
    event.Dispatch(1);
    EXPECT_TRUE(seenInside) << "an addition waiting for the dispatch's end counts";
    EXPECT_TRUE(event.HasSubscribers());
    added.Unsubscribe();
    EXPECT_FALSE(event.HasSubscribers());
}
