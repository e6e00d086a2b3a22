/*
 * Checks when shared, unique and reference-counted objects are freed, and that it happens once.
 * Destructors and a counting deleter add to two counters common to the tests, so a Thing freed
 * through that deleter raises both by one, while a Listener raises only the destructor count. The
 * fixture zeroes the counters before each of its tests, which lets them compare with absolute
 * numbers. One test repeats the releases from many threads, where the last owner can be any of
 * them. The buffer test at the end needs no counters and follows addresses instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Helpers/Data.h"
#include "common/Helpers/Retainable.h"
#include "common/Helpers/SharedPointer.h"
#include "common/Helpers/UniquePointer.h"
#include "common/MemoryManagement/Allocate.h"

using namespace Quarnel::Common;
using namespace Quarnel::Common::Helpers;
using namespace Quarnel::Common::MemoryManagement;

namespace
{
    // Atomic because in the stress test the last release, and with it the deleter and destructor,
    // may run on any thread.
    std::atomic<int> deletions{0};
    std::atomic<int> destructions{0};

    struct Thing
    {
        explicit Thing(int v = 0) : value(v) {}
        virtual ~Thing() { ++destructions; }
        int value;
    };

    // The smart pointer leaves the freeing to its deleter, so this has to deallocate as well as
    // count. The destructor that runs on the way raises the other counter.
    void countingDeleter(Thing* p)
    {
        ++deletions;
        deallocate(p);
    }

    class SmartPointers : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            deletions = 0;
            destructions = 0;
        }
    };
} // namespace

TEST_F(SmartPointers, SharedDeleterRunsOnceOnLastRelease)
{
    {
        SharedPointer<Thing> a(allocate<Thing>(5), &countingDeleter);
        EXPECT_EQ(a.getRefCount(), 1u);
        {
            SharedPointer<Thing> b(a);
            SharedPointer<Thing> c;
            // c was empty, so the assignment gives nothing up and only adds an owner: a, b and c
            // make 3.
            c = b;
            EXPECT_EQ(a.getRefCount(), 3u);
            EXPECT_EQ(c->value, 5);
            EXPECT_EQ((*b).value, 5);
            EXPECT_EQ(c.get(), a.get());
        }
        // Leaving the block dropped b and c, from 3 owners to 1, which must not reach the deleter.
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(a.getRefCount(), 1u);
    }
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(destructions, 1);
}

TEST_F(SmartPointers, SharedAssignmentAndReset)
{
    SharedPointer<Thing> a(allocate<Thing>(1), &countingDeleter);
    SharedPointer<Thing> same(a);
    a = same; // same object: nothing changes
    SharedPointer<Thing>& alias = a;
    // Assigning a to itself through a reference. The count stays at 2, for a and same.
    a = alias;
    EXPECT_EQ(a.getRefCount(), 2u);

    SharedPointer<Thing> other(allocate<Thing>(2), &countingDeleter);
    // same leaves the first object, whose count falls from 2 to 1, and joins the second, whose
    // count rises from 1 to 2.
    same = other;
    EXPECT_EQ(a.getRefCount(), 1u);
    EXPECT_EQ(other.getRefCount(), 2u);

    Thing* held = a.get();
    // Treating the held pointer as a new object would delete it and leave a pointing at freed
    // memory.
    a.reset(held, &countingDeleter); // the object already held: nothing
    EXPECT_EQ(deletions, 0);
    // a was the first object's last owner, since same moved on to other, so this reset runs the
    // deleter.
    a.reset(allocate<Thing>(3), &countingDeleter);
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(a->value, 3);
    EXPECT_EQ(a.getRefCount(), 1u);

    a.reset(); // null object: no count
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(a.getRefCount(), 0u);
    SharedPointer<Thing> empty;
    SharedPointer<Thing> copyOfEmpty(empty);
    EXPECT_EQ(copyOfEmpty.getRefCount(), 0u);

    // A move hands the reference over without counting it: the owners were other and same, now
    // they are moved and same.
    SharedPointer<Thing> moved(std::move(other));
    EXPECT_EQ(other.get(), nullptr);
    EXPECT_EQ(moved.getRefCount(), 2u);
    // Both sides hold the same object. same drops one of the two references and takes over the
    // other, so 1 remains and the object lives on.
    same = std::move(moved);
    EXPECT_EQ(same.getRefCount(), 1u);
    EXPECT_EQ(same->value, 2);
}

TEST_F(SmartPointers, SharedArrayUsesCountPrefixedArrays)
{
    SharedPointer<unsigned char[]> bytes(allocateArray<unsigned char>(4));
    bytes[3] = 9;
    unsigned char* raw = bytes;
    EXPECT_EQ(raw[3], 9);
    EXPECT_EQ(getArrayCount(bytes.get()), 4u);
    SharedPointer<unsigned char[]> copy = bytes;
    // copy still owns the first array, so its element 3 stays readable although bytes now holds an
    // array of only two.
    bytes.reset(allocateArray<unsigned char>(2));
    EXPECT_EQ(copy[3], 9);
}

TEST_F(SmartPointers, UniquePointerOwnsOne)
{
    {
        UniquePointer<Thing> u(allocate<Thing>(1), &countingDeleter);
        EXPECT_EQ(u->value, 1);
        u.reset(u.get()); // same object: kept
        EXPECT_EQ(deletions, 0);
        // No deleter is passed, so the pointer keeps countingDeleter for the new object. The final
        // count of 2 relies on that, and on the moves from u to v to w carrying the deleter along.
        u.reset(allocate<Thing>(2));
        EXPECT_EQ(deletions, 1);
        UniquePointer<Thing> v(std::move(u));
        EXPECT_EQ(u.get(), nullptr);
        EXPECT_EQ(v->value, 2);
        UniquePointer<Thing> w;
        w = std::move(v);
        EXPECT_EQ(w->value, 2);
    }
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(destructions, 2);

    UniquePointer<int[]> ints(allocateArray<int>(3));
    ints[2] = 4;
    EXPECT_EQ(ints.get()[2], 4);
    UniquePointer<Thing> none;
    none.reset();
}

namespace
{
    struct Listener
    {
        virtual ~Listener() { ++destructions; }
        virtual int id() const { return 7; }
    };
    // Its virtual table pointer and pad come first in Peer and push the Retainable part away from
    // the start. The last release must therefore free the address of the whole Peer, not its own.
    struct Base2
    {
        virtual ~Base2() = default;
        long pad = 0;
    };
    // The retainable part sits at a non-zero offset inside the allocated object.
    struct Peer : Base2, Retainable<Listener>
    {
    };
} // namespace

TEST_F(SmartPointers, RetainableFreesOnLastRelease)
{
    auto* peer = allocate<Peer>();
    Retainable<Listener>& listener = *peer;
    EXPECT_EQ(listener.getRefCount(), 1u);
    EXPECT_EQ(&listener.retain(), &listener);
    // A const reference can be retained too. With the count of 1 from the allocation, the two
    // retains make 3.
    static_cast<Retainable<Listener> const&>(listener).retain();
    EXPECT_EQ(listener.getRefCount(), 3u);
    listener.release();
    listener.release();
    EXPECT_EQ(destructions, 0);
    EXPECT_EQ(listener.id(), 7);
    // The count is 1 already and stays 1, so the single release below is the last one and frees
    // the object.
    listener.resetRefCount();
    EXPECT_EQ(listener.getRefCount(), 1u);
    listener.release();
    EXPECT_EQ(destructions, 1);
}

TEST_F(SmartPointers, RetainableCountsPastAByte)
{
    auto* r = allocate<Retainable<Listener>>();
    // 300 retains on top of the initial 1 make 301. A counter of one byte would have wrapped to
    // 45.
    for (int i = 0; i < 300; ++i)
        r->retain();
    EXPECT_EQ(r->getRefCount(), 301u);
    for (int i = 0; i < 300; ++i)
        r->release();
    EXPECT_EQ(destructions, 0);
    r->release();
    EXPECT_EQ(destructions, 1);
}

// Copies and retains released on many threads still delete exactly once.
TEST_F(SmartPointers, SmartPointerStressAcrossThreads)
{
    for (int round = 0; round < 50; ++round)
    {
        SharedPointer<Thing> shared(allocate<Thing>(round), &countingDeleter);
        auto* retained = allocate<Retainable<Listener>>();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
        {
            // Taken here, before the thread exists, so that the creator's own release below cannot
            // free the object before the thread gets to use it.
            retained->retain();
            threads.emplace_back(
                [copy = shared, retained]() mutable
                {
                    for (int i = 0; i < 100; ++i)
                    {
                        SharedPointer<Thing> local(copy);
                        retained->retain();
                        retained->release();
                    }
                    copy.reset();
                    retained->release();
                });
        }
        // The creator gives up its references while the threads may still be running, so the last
        // release can fall on any of them.
        shared.reset();
        retained->release();
        // The counters are final only after every thread of the round has ended.
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(deletions, round + 1);
        // Each round destroys one Thing and one Listener, but only the Thing passes through
        // countingDeleter. After the first round that is 2 destructions and 1 deletion.
        ASSERT_EQ(destructions, 2 * (round + 1));
    }
}

TEST(DataBuffer, MoveResetAndClear)
{
    unsigned char* buffer = allocateArray<unsigned char>(3);
    buffer[0] = 1;
    Data a(buffer, 3);
    EXPECT_EQ(a.getSize(), 3);
    Data b(std::move(a));
    EXPECT_EQ(a.getSize(), 0);
    EXPECT_EQ(a.getBuffer(), nullptr);
    EXPECT_EQ(b.getBuffer(), buffer);

    Data c(allocateArray<unsigned char>(5), 5);
    c = std::move(b); // frees c's own buffer first
    EXPECT_EQ(c.getBuffer(), buffer);
    EXPECT_EQ(b.getSize(), 0);

    unsigned char* taken = c.getBuffer();
    // reset forgets the buffer without freeing it. The pointer has to be fetched before, and
    // whoever took it must free it.
    c.reset();
    EXPECT_EQ(c.getBuffer(), nullptr);
    EXPECT_EQ(taken[0], 1); // not freed: now ours
    deallocateArray(taken);

    Data d(allocateArray<unsigned char>(2), 2);
    d.clear();
    EXPECT_EQ(d.getSize(), 0);
    Data empty;
    EXPECT_EQ(empty.getBuffer(), nullptr);
}
