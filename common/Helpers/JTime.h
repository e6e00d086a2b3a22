/*
 * Declares a clock value that mixes with plain int: the constructor and operator int convert
 * implicitly in both directions. The free operators cover the mixed pairs explicitly, so that such
 * expressions keep wrapping arithmetic and the wrap-aware order.
 */
#pragma once

#include "common/Base.h"
#include "common/Helpers/TimeUnix.h"

namespace Quarnel::Common
{
    // A 32-bit millisecond clock value. Arithmetic wraps; ordering is wrap-aware: a time less
    // than one day (86400000 ms) ahead of another, modulo 2^32, counts as later.
    class JTime : public Base
    {
    public:
        // Unsigned because it is compared with an unsigned distance.
        static constexpr unsigned int WINDOW = 86400000u;

        JTime(int time = 0) : mTime(time) {}
        JTime(JTime const& other) = default;
        ~JTime() override = default;

        JTime& operator=(int time);
        JTime& operator=(JTime const& other);
        JTime& operator+=(JTime const& other);
        JTime& operator+=(int time);
        JTime& operator-=(JTime const& other);
        JTime& operator-=(int time);
        // Yields the raw reading; comparing two converted ints is a plain signed comparison
        // without the window.
        operator int() const { return mTime; }

        // Equality is exact and ignores the window, unlike the ordering operators below.
        bool operator==(JTime const& other) const { return mTime == other.mTime; }
        bool operator!=(JTime const& other) const { return mTime != other.mTime; }
        bool operator<(JTime const& other) const;
        bool operator>(JTime const& other) const;
        bool operator<=(JTime const& other) const;
        bool operator>=(JTime const& other) const;
        // True when the two times are at least a day apart in both directions.
        bool overflowed(JTime const& other) const;

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

    private:
        int mTime;
    };

    // These move a plain int clock with wrapping; the built-in += on the converted value could
    // overflow a signed int.
    int& operator+=(int& lhs, JTime const& rhs);
    int& operator-=(int& lhs, JTime const& rhs);
    JTime operator+(JTime const& lhs, JTime const& rhs);
    JTime operator+(JTime const& lhs, int rhs);
    JTime operator+(int lhs, JTime const& rhs);
    JTime operator-(JTime const& lhs, JTime const& rhs);
    JTime operator-(JTime const& lhs, int rhs);
    JTime operator-(int lhs, JTime const& rhs);

    bool operator==(JTime const& lhs, int rhs);
    bool operator!=(JTime const& lhs, int rhs);
    bool operator<(JTime const& lhs, int rhs);
    bool operator>(JTime const& lhs, int rhs);
    bool operator<=(JTime const& lhs, int rhs);
    bool operator>=(JTime const& lhs, int rhs);
    bool operator==(int lhs, JTime const& rhs);
    bool operator!=(int lhs, JTime const& rhs);
    // Without the overloads with int on the left, the JTime would convert to int and the built-in
    // signed order would apply.
    bool operator<(int lhs, JTime const& rhs);
    bool operator>(int lhs, JTime const& rhs);
    bool operator<=(int lhs, JTime const& rhs);
    bool operator>=(int lhs, JTime const& rhs);
} // namespace Quarnel::Common
