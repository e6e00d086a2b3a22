/*
 * Implements wrapping arithmetic and window-based ordering for millisecond clock values. Sums and
 * differences go through timeAdd and timeDiff; the ordering operators compare the unsigned
 * distance between two values with WINDOW. The overloads taking an int wrap it in a JTime and
 * defer to the member operators, so both forms give the same verdict.
 */
#include "common/Helpers/JTime.h"

#include <cstdint>

#include "common/Helpers/ClockMath.h"
#include "common/JString.h"

namespace Quarnel::Common
{
    namespace
    {
        using Helpers::timeAdd;
        using Helpers::timeDiff;

        // a - b as a 32-bit unsigned distance.
        std::uint32_t distance(int a, int b)
        {
            // A value behind b gives a huge distance instead of a negative one: 5 against 10 is
            // 4294967291.
            return static_cast<std::uint32_t>(timeDiff(a, b));
        }
    } // namespace

    JTime& JTime::operator=(int time)
    {
        mTime = time;
        return *this;
    }

    JTime& JTime::operator=(JTime const& other)
    {
        mTime = other.mTime;
        return *this;
    }

    JTime& JTime::operator+=(JTime const& other)
    {
        mTime = timeAdd(mTime, other.mTime);
        return *this;
    }

    JTime& JTime::operator+=(int time)
    {
        mTime = timeAdd(mTime, time);
        return *this;
    }

    JTime& JTime::operator-=(JTime const& other)
    {
        mTime = timeDiff(mTime, other.mTime);
        return *this;
    }

    JTime& JTime::operator-=(int time)
    {
        mTime = timeDiff(mTime, time);
        return *this;
    }

    bool JTime::operator<(JTime const& other) const
    {
        // Anything not equal and not less than a day ahead counts as earlier: 100 against 200
        // gives 4294967196, well above WINDOW. Two times a day or more apart both ways are each
        // less than the other, so this is no sorting order for arbitrary values.
        return distance(mTime, other.mTime) >= WINDOW;
    }

    bool JTime::operator>(JTime const& other) const
    {
        std::uint32_t d = distance(mTime, other.mTime);
        // Zero is left out so that equal times are not later. Across the wrap of the sign, 5
        // against -5 gives 10 and is later.
        return d > 0 && d < WINDOW;
    }

    bool JTime::operator<=(JTime const& other) const
    {
        std::uint32_t d = distance(mTime, other.mTime);
        return d == 0 || d >= WINDOW;
    }

    bool JTime::operator>=(JTime const& other) const
    {
        return distance(mTime, other.mTime) < WINDOW;
    }

    bool JTime::overflowed(JTime const& other) const
    {
        // Unequal times have distances that add up to 2^32, so both can reach WINDOW: 0 and
        // 100000000 give 4194967296 and 100000000.
        return distance(mTime, other.mTime) >= WINDOW && distance(other.mTime, mTime) >= WINDOW;
    }

    JString& JTime::toString(JString& retStr, bool) const
    {
        JString text;
        text = mTime;
        // Adds to what retStr already holds; the flag changes nothing here.
        return retStr += text;
    }

    int& operator+=(int& lhs, JTime const& rhs)
    {
        lhs = timeAdd(lhs, static_cast<int>(rhs));
        return lhs;
    }

    int& operator-=(int& lhs, JTime const& rhs)
    {
        lhs = timeDiff(lhs, static_cast<int>(rhs));
        return lhs;
    }

    JTime operator+(JTime const& lhs, JTime const& rhs)
    {
        return JTime(timeAdd(lhs, rhs));
    }

    JTime operator+(JTime const& lhs, int rhs)
    {
        return JTime(timeAdd(lhs, rhs));
    }

    JTime operator+(int lhs, JTime const& rhs)
    {
        return JTime(timeAdd(lhs, rhs));
    }

    JTime operator-(JTime const& lhs, JTime const& rhs)
    {
        return JTime(timeDiff(lhs, rhs));
    }

    JTime operator-(JTime const& lhs, int rhs)
    {
        return JTime(timeDiff(lhs, rhs));
    }

    JTime operator-(int lhs, JTime const& rhs)
    {
        return JTime(timeDiff(lhs, rhs));
    }

    bool operator==(JTime const& lhs, int rhs)
    {
        // Wrapping rhs selects the member operator; a bare lhs == rhs would pick this same
        // overload and recurse.
        return lhs == JTime(rhs);
    }
    bool operator!=(JTime const& lhs, int rhs)
    {
        return lhs != JTime(rhs);
    }
    bool operator<(JTime const& lhs, int rhs)
    {
        return lhs < JTime(rhs);
    }
    bool operator>(JTime const& lhs, int rhs)
    {
        return lhs > JTime(rhs);
    }
    bool operator<=(JTime const& lhs, int rhs)
    {
        return lhs <= JTime(rhs);
    }
    bool operator>=(JTime const& lhs, int rhs)
    {
        return lhs >= JTime(rhs);
    }
    bool operator==(int lhs, JTime const& rhs)
    {
        return JTime(lhs) == rhs;
    }
    bool operator!=(int lhs, JTime const& rhs)
    {
        return JTime(lhs) != rhs;
    }
    bool operator<(int lhs, JTime const& rhs)
    {
        return JTime(lhs) < rhs;
    }
    bool operator>(int lhs, JTime const& rhs)
    {
        return JTime(lhs) > rhs;
    }
    bool operator<=(int lhs, JTime const& rhs)
    {
        return JTime(lhs) <= rhs;
    }
    bool operator>=(int lhs, JTime const& rhs)
    {
        return JTime(lhs) >= rhs;
    }
} // namespace Quarnel::Common
