#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "session/Error.h"
#include "session/Task.h"

using namespace SorvicCore::Common;
using SorvicCore::Matchmaking::RegionError;

namespace
{
    using Result = std::variant<std::vector<std::string>, Error<RegionError>>;

    // Counts the objects alive in operation frames, so a leaked or twice-destroyed frame shows.
    struct FrameProbe
    {
        static inline int alive = 0;
        static inline int destroyed = 0;
        FrameProbe() { ++alive; }
        FrameProbe(FrameProbe const&) { ++alive; }
        ~FrameProbe()
        {
            --alive;
            ++destroyed;
        }
    };

    // A client with one single-flight operation, following the operation protocol.
    struct Client
    {
        PendingSlot<Result> slot;
        std::vector<std::string> log;
        bool startSucceeds = true;
        bool answerInsideCall = false;

        bool start()
        {
            log.push_back("start");
            if (answerInsideCall)
                answer({"inside"});
            return startSucceeds;
        }

        // What a listener callback does.
        void answer(std::vector<std::string> value)
        {
            log.push_back("answer");
            slot.Complete(Result(std::move(value)));
        }

        Task<Result> Query(std::string tag)
        {
            FrameProbe probe;
            if (slot.IsBusy())
                co_return Error<RegionError>{RegionError::OperationInProgress, u8"Region query already in progress"};
            slot.active = true;
            slot.result.reset();
            if (!start())
            {
                slot.Reset();
                co_return Error<RegionError>{static_cast<RegionError>(60), u8"Failed to request regions"};
            }
            if (auto early = slot.Take())
            {
                log.push_back("early " + tag);
                co_return std::move(*early);
            }
            Result value = co_await slot.Wait();
            // The parameter lives in the frame across the suspension.
            log.push_back("resumed " + tag);
            co_return value;
        }

        Task<Result> Throwing()
        {
            FrameProbe probe;
            slot.active = true;
            Result value = co_await slot.Wait();
            (void)value;
            throw std::runtime_error("handler failed");
        }
    };

    std::vector<std::string> values(Task<Result>& task)
    {
        Result r = task.GetResult();
        if (auto* v = std::get_if<std::vector<std::string>>(&r))
            return *v;
        return {"error " + std::to_string(static_cast<int>(std::get<1>(r).Code))};
    }

    class TaskTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FrameProbe::alive = 0;
            FrameProbe::destroyed = 0;
        }
        void TearDown() override { EXPECT_EQ(FrameProbe::alive, 0) << "a frame was leaked"; }
    };
}

TEST_F(TaskTest, CompletesOnlyWhenAnsweredAndLeavesTheSlotEmpty)
{
    Client client;
    auto task = client.Query("a");
    EXPECT_FALSE(task.IsReady());
    EXPECT_THROW((void)task.GetResult(), std::bad_variant_access);
    EXPECT_TRUE(client.slot.IsBusy());
    client.answer({"eu", "us"});
    ASSERT_TRUE(task.IsReady());
    EXPECT_EQ(values(task), (std::vector<std::string>{"eu", "us"}));
    EXPECT_FALSE(client.slot.IsBusy());
    EXPECT_FALSE(client.slot.result.has_value());
    EXPECT_EQ(client.log, (std::vector<std::string>{"start", "answer", "resumed a"}));
}

TEST_F(TaskTest, GuardsAndFailedStartsFinishAtOnce)
{
    Client client;
    auto first = client.Query("a");
    auto second = client.Query("b"); // single flight
    ASSERT_TRUE(second.IsReady());
    EXPECT_EQ(values(second), (std::vector<std::string>{"error 59"}));
    client.answer({"x"});
    EXPECT_EQ(values(first), (std::vector<std::string>{"x"}));

    client.startSucceeds = false;
    auto failed = client.Query("c");
    ASSERT_TRUE(failed.IsReady());
    EXPECT_EQ(values(failed), (std::vector<std::string>{"error 60"}));
    EXPECT_FALSE(client.slot.IsBusy());

    // A callback while nothing waits only has its other effects.
    EXPECT_FALSE(client.slot.Complete(Result(std::vector<std::string>{"late"})));
    EXPECT_FALSE(client.slot.result.has_value());
}

TEST_F(TaskTest, AnswerInsideTheCallFinishesWithinIt)
{
    Client client;
    client.answerInsideCall = true;
    auto task = client.Query("a");
    ASSERT_TRUE(task.IsReady());
    EXPECT_EQ(values(task), (std::vector<std::string>{"inside"}));
    EXPECT_FALSE(client.slot.IsBusy());
    EXPECT_FALSE(client.slot.result.has_value());
    EXPECT_EQ(client.log.back(), "early a");
}

TEST_F(TaskTest, DetachedTaskStillCompletesAndFreesItsFrame)
{
    Client client;
    {
        auto task = client.Query("gone");
        EXPECT_EQ(FrameProbe::alive, 1);
    }
    EXPECT_EQ(FrameProbe::alive, 1); // still waiting
    client.answer({"y"});
    EXPECT_EQ(client.log.back(), "resumed gone");
    EXPECT_EQ(FrameProbe::alive, 0);
    EXPECT_EQ(FrameProbe::destroyed, 1);
    EXPECT_FALSE(client.slot.IsBusy());
}

// Awaiting chains: the awaiting coroutine resumes inside the callback, after the slot is
// updated, and gets the result; a temporary Task in the co_await lives until then, destroyed once.
TEST_F(TaskTest, AwaitingCoroutineResumesInsideTheCallback)
{
    Client client;
    std::vector<std::string> seen;
    auto outer = [&](std::string prefix) -> Task<std::optional<Error<RegionError>>> {
        FrameProbe probe;
        Result first = co_await client.Query(prefix + "1");
        seen.push_back(prefix + std::get<0>(first).front());
        EXPECT_FALSE(client.slot.IsBusy());
        Task<Result> second = client.Query(prefix + "2");
        Result r = co_await second;
        seen.push_back(prefix + std::get<0>(r).front());
        co_return std::nullopt;
    };
    auto task = outer(std::string(40, 'p')); // long enough to live on the heap
    EXPECT_EQ(FrameProbe::alive, 2);
    client.answer({"A"});
    EXPECT_FALSE(task.IsReady());
    EXPECT_EQ(FrameProbe::alive, 2); // the first operation's frame gone, the second's alive
    EXPECT_EQ(FrameProbe::destroyed, 1);
    client.answer({"B"});
    ASSERT_TRUE(task.IsReady());
    EXPECT_FALSE(task.GetResult().has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(40, 'p') + "A", std::string(40, 'p') + "B"}));
    EXPECT_EQ(FrameProbe::alive, 0); // the body's locals end with it
    EXPECT_EQ(FrameProbe::destroyed, 3);
    task = {};
    EXPECT_EQ(FrameProbe::destroyed, 3);
}

TEST_F(TaskTest, ExceptionIsCapturedAndRethrown)
{
    Client client;
    auto task = client.Throwing();
    client.answer({"z"}); // the throw stays in the frame, not in the callback
    ASSERT_TRUE(task.IsReady());
    EXPECT_THROW((void)task.GetResult(), std::runtime_error);
    EXPECT_FALSE(client.slot.IsBusy());

    Task<Result> empty;
    EXPECT_FALSE(empty.IsReady());
    EXPECT_THROW((void)empty.GetResult(), std::bad_variant_access);
}

// A client destroyed with operations pending resumes nothing and leaks no frame, whether the
// Task is still held, already dropped, or awaited by another coroutine.
TEST_F(TaskTest, FramesOfADestroyedClientAreFreedNotResumed)
{
    std::vector<std::string> seen;
    Task<Result> held;
    Task<std::optional<Error<RegionError>>> outerHeld;
    {
        Client a;
        held = a.Query("held");
    }
    EXPECT_FALSE(held.IsReady());
    EXPECT_EQ(FrameProbe::alive, 1);
    held = {};
    EXPECT_EQ(FrameProbe::alive, 0);

    {
        Client b;
        (void)b.Query("dropped");
        EXPECT_EQ(FrameProbe::alive, 1);
    }
    EXPECT_EQ(FrameProbe::alive, 0);

    auto outer = [&](Client& c) -> Task<std::optional<Error<RegionError>>> {
        FrameProbe probe;
        Result r = co_await c.Query("inner");
        seen.push_back(r.index() == 0 ? "never" : "refused");
        co_return std::nullopt;
    };
    {
        Client c;
        outerHeld = outer(c);
        (void)outer(c).IsReady(); // second query refused at once: finished, freed with its Task
        {
            Client d;
            (void)outer(d); // awaiting chain whose outer Task is dropped first
            EXPECT_EQ(FrameProbe::alive, 4);
        }
        EXPECT_EQ(FrameProbe::alive, 2);
    }
    EXPECT_FALSE(outerHeld.IsReady());
    outerHeld = {};
    EXPECT_EQ(FrameProbe::alive, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"refused"}));
}

// A caller that polls tells an operation of a destroyed client from a slow one: the operation and
// every Task awaiting it say they are abandoned, also one that starts awaiting only afterwards.
TEST_F(TaskTest, AbandonedOperationsSayItToThoseWhoPoll)
{
    Task<Result> slow;
    Task<Result> held;
    Task<std::optional<Error<RegionError>>> chained;
    Task<std::optional<Error<RegionError>>> late;
    std::vector<std::string> seen;
    auto outer = [&](Task<Result>& inner) -> Task<std::optional<Error<RegionError>>> {
        FrameProbe probe;
        Result r = co_await inner;
        seen.push_back(r.index() == 0 ? "resumed" : "error");
        co_return std::nullopt;
    };

    Client live;
    slow = live.Query("slow");
    Task<Result> chainedInner;
    {
        Client gone;
        held = gone.Query("held");
        EXPECT_FALSE(held.IsAbandoned()) << "slow, not abandoned, while its client lives";
        Client other;
        chainedInner = other.Query("inner");
        chained = outer(chainedInner);
    }
    EXPECT_FALSE(slow.IsAbandoned());
    EXPECT_FALSE(slow.IsReady());
    for (auto const* task : {&held, &chainedInner})
    {
        EXPECT_TRUE(task->IsAbandoned());
        EXPECT_FALSE(task->IsReady());
        EXPECT_THROW((void)const_cast<Task<Result>*>(task)->GetResult(), std::bad_variant_access);
    }
    EXPECT_TRUE(chained.IsAbandoned());
    EXPECT_FALSE(chained.IsReady());

    // Awaiting an abandoned operation afterwards: held, and dropped at once (freed, not leaked).
    late = outer(held);
    EXPECT_TRUE(late.IsAbandoned());
    (void)outer(held);
    EXPECT_EQ(FrameProbe::alive, 5) << "slow, held, inner, its chain and the late waiter; the dropped one is freed";

    live.answer({"eu"});
    ASSERT_TRUE(slow.IsReady());
    EXPECT_FALSE(slow.IsAbandoned());
    EXPECT_TRUE(seen.empty()) << "nothing of a destroyed client is resumed";
    EXPECT_FALSE(Task<Result>().IsAbandoned());

    held = {};
    chained = {};
    chainedInner = {};
    late = {};
}
