/*
 * Checks that threads start detached, run their callback on another thread and report a failed
 * start, that thread ids tell threads apart, and that type names are cut to a short text. A
 * detached thread cannot be joined, so the callback reports through a structure owned by the test,
 * which blocks on a condition variable until the expected number has finished. The caller's id
 * must be stored there before a thread is created, because the callback compares its own with it.
 * A replaced starter function stays in force until it is set back to null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "common/Helpers/Thread.h"
#include "common/Helpers/TypeName.h"
#include "common/JString.h"
#include "common/ToString.h"

using namespace Quarnel::Common;
using Helpers::Thread;

namespace
{
    // The mutex guards finished and ranElsewhere once threads run. ranElsewhere starts as true and
    // callbacks only ever clear it, so a single one of 32 on the wrong thread is enough to fail
    // the test.
    struct Handoff
    {
        std::mutex mutex;
        std::condition_variable done;
        int finished = 0;
        Thread::ID caller;
        bool ranElsewhere = true;
    };

    void work(void* arg)
    {
        auto* handoff = static_cast<Handoff*>(arg);
        Thread::ID self = Thread::getLocalThreadID();
        std::lock_guard<std::mutex> lock(handoff->mutex);
        if (self == handoff->caller || self.isEmpty())
            handoff->ranElsewhere = false;
        // Raised under the mutex that waitFor holds while it checks the count, so a wake-up cannot
        // slip in between its check and its wait.
        ++handoff->finished;
        handoff->done.notify_all();
    }

    bool waitFor(Handoff& handoff, int count)
    {
        std::unique_lock<std::mutex> lock(handoff.mutex);
        // The condition is checked before the first wait, so threads that finished earlier are not
        // missed. It asks for the exact count, so pass the number of threads started. After 20
        // seconds the result is false instead of a hang.
        return handoff.done.wait_for(lock, std::chrono::seconds(20), [&] { return handoff.finished == count; });
    }
} // namespace

TEST(Threads, CreateRunsTheCallbackOnADetachedThread)
{
    Handoff handoff;
    handoff.caller = Thread::getLocalThreadID();
    ASSERT_TRUE(Thread::create(&work, &handoff));
    ASSERT_TRUE(waitFor(handoff, 1));
    EXPECT_TRUE(handoff.ranElsewhere);
}

TEST(Threads, ManyConcurrentThreads)
{
    Handoff handoff;
    handoff.caller = Thread::getLocalThreadID();
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(Thread::create(&work, &handoff));
    ASSERT_TRUE(waitFor(handoff, 32));
    EXPECT_TRUE(handoff.ranElsewhere);
    // Detached threads may still be leaving; give them a moment before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Threads, NullCallbackStartsNothing)
{
    EXPECT_FALSE(Thread::create(nullptr, nullptr));
}

namespace
{
#if defined(_WIN32)
    // The parameters mirror CreateThread, so it can take that function's place as the starter.
    void* refuseThread(void*, std::size_t, unsigned long (*)(void*), void*, unsigned long, unsigned long*)
    {
        return nullptr; // CreateThread's failure
    }
#else
    // Mirrors pthread_create, which returns an error number instead of setting errno. Any result
    // but 0 means that no thread was started.
    int refuseThread(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*)
    {
        return EAGAIN;
    }
#endif

    void mustNotRun(void* arg)
    {
        ++*static_cast<std::atomic<int>*>(arg);
    }
} // namespace

TEST(Threads, RefusedThreadReportsFailureAndNeverRuns)
{
    std::atomic<int> runs{0};
    Thread::setStarterForTests(&refuseThread);
    EXPECT_FALSE(Thread::create(&mustNotRun, &runs));
    // Null brings the real starter back. Without this, the creation further down and later tests
    // would be refused too.
    Thread::setStarterForTests(nullptr);
    // Gives a thread started by mistake time to show itself in runs before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), 0);

    Handoff handoff;
    ASSERT_TRUE(Thread::create(&work, &handoff));
    ASSERT_TRUE(waitFor(handoff, 1));
}

TEST(Threads, IdentityComparison)
{
    Thread::ID here = Thread::getLocalThreadID();
    EXPECT_TRUE(here == Thread::getLocalThreadID());
    EXPECT_FALSE(here.isEmpty());
    EXPECT_TRUE(Thread::ID().isEmpty());
    Thread::ID there;
    std::thread other([&] { there = Thread::getLocalThreadID(); });
    // The join makes the id written by the other thread visible here before it is compared.
    other.join();
    EXPECT_TRUE(here != there);
}

namespace Outer::Inner
{
    // Shares its short name with the library's Object. Cutting drops the namespaces, so only the
    // bare name shows in the expected texts.
    struct Object
    {
    };
    class Widget : public ToStringDefaultImplementation
    {
    };
    template <typename T> struct Box
    {
    };
    template <typename K, typename V> struct Pair
    {
    };
    enum class Mode
    {
        A
    };
} // namespace Outer::Inner

namespace
{
    // Copies by length, so a stray terminator inside the text would make the comparison fail
    // instead of hiding what follows.
    std::wstring cut(char const* name)
    {
        JString text = Helpers::TypeName::cut(name);
        return std::wstring(text.cstr(), text.length());
    }
} // namespace

TEST(TypeName, ShortNames)
{
    EXPECT_EQ(cut(typeid(JString).name()), L"JString");
    // The qualifiers fall away inside the angle brackets too, and unsigned char is shortened to
    // uchar.
    EXPECT_EQ(cut(typeid(Outer::Inner::Box<unsigned char>).name()), L"Box<uchar>");
    EXPECT_EQ(cut(typeid(Outer::Inner::Pair<JString, Outer::Inner::Object>).name()), L"Pair<JString,Object>");
    EXPECT_EQ(cut(typeid(Outer::Inner::Box<Outer::Inner::Box<int>>).name()), L"Box<Box<int>>");
    // A pointer is shown in the form of an array.
    EXPECT_EQ(cut(typeid(JString*).name()), L"JString[]");
    EXPECT_EQ(cut(typeid(Outer::Inner::Mode).name()), L"Mode");
    // Spaces are removed, and unsigned int has no short form like uchar, so the two words run
    // together.
    EXPECT_EQ(cut(typeid(unsigned int).name()), L"unsignedint");
    EXPECT_EQ(cut(""), L"");
    EXPECT_EQ(cut(nullptr), L"");
}

TEST(TypeName, TypeTextsOfToString)
{
    JString s(L"x");
    EXPECT_EQ(std::wstring(s.typeToString().cstr()), L"(JString)");
    Outer::Inner::Widget widget;
    EXPECT_EQ(std::wstring(widget.typeToString().cstr()), L"(Widget)");
    EXPECT_EQ(std::wstring(widget.toString().cstr()), L"{Widget}");
    EXPECT_EQ(std::wstring(widget.toString(true).cstr()), L"{Widget}");
    JString prefix(L">");
    // This overload appends to the text it is given, so the prefix stays in front.
    widget.toString(prefix);
    EXPECT_EQ(std::wstring(prefix.cstr()), L">{Widget}");
}

#if defined(_WIN32)
#include <windows.h>

// Windows thread ids are the numeric identifiers, compared by value; 0 is the empty one.
TEST(Threads, WindowsIdIsTheNumericThreadId)
{
    EXPECT_EQ(Thread::getLocalThreadID().getHandle(), GetCurrentThreadId());
    EXPECT_EQ(Thread::ID().getHandle(), 0u);
    EXPECT_TRUE(Thread::ID(GetCurrentThreadId()) == Thread::getLocalThreadID());
}
#endif
