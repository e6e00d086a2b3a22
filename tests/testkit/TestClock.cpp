#include "tests/testkit/TestClock.h"

namespace Kestro::Testkit
{
    namespace
    {
        // Starts well away from 0 so that "now - timeout" never wraps by accident.
        std::atomic<unsigned int> gNow{1000000u};
    } // namespace

    unsigned int TestClock::now()
    {
        return gNow.load(std::memory_order_acquire);
    }

    void TestClock::set(unsigned int ms)
    {
        gNow.store(ms, std::memory_order_release);
    }

    void TestClock::advance(unsigned int ms)
    {
        gNow.fetch_add(ms, std::memory_order_acq_rel);
    }

    void TestClock::setBeforeWrap(unsigned int ms)
    {
        set(0u - ms);
    }
} // namespace Kestro::Testkit
