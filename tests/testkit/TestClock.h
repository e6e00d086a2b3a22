#pragma once

// A millisecond clock that tests move by hand. Its static now() has the shape of the library's time
// sources (unsigned int (*)()), so it can stand in for getTimeUnix wherever a connection, the
// punch-through or another timer takes a replaceable source.

#include <atomic>

namespace Kestro::Testkit
{
    class TestClock
    {
    public:
        using Source = unsigned int (*)();

        // The reading, wrapping at 2^32 like getTimeUnix.
        static unsigned int now();
        static void set(unsigned int ms);
        static void advance(unsigned int ms);
        // Puts the clock ms before the 32-bit wrap, for wrap-around tests.
        static void setBeforeWrap(unsigned int ms);
        static Source source() { return &now; }
    };

    // Installs a source through a setter (for example setPunchTimeSource) for as long as it lives,
    // and restores the default (nullptr) afterwards.
    template <typename Setter> class ScopedTimeSource
    {
    public:
        explicit ScopedTimeSource(Setter setter, TestClock::Source source = TestClock::source()) : mSetter(setter)
        {
            mSetter(source);
        }
        ~ScopedTimeSource() { mSetter(nullptr); }
        ScopedTimeSource(ScopedTimeSource const&) = delete;
        ScopedTimeSource& operator=(ScopedTimeSource const&) = delete;

    private:
        Setter mSetter;
    };
} // namespace Kestro::Testkit
