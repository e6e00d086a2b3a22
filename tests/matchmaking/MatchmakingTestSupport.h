/*
 * Conversions for the matchmaking tests: library strings and value classes become std::wstring,
 * and lists of wide literals become the JVector the library uses for strings.
 */
#pragma once

#include <string>

#include "common/Containers/JVector.h"
#include "common/JString.h"
#include "common/ToString.h"

namespace Kestro::MatchmakingTest
{
    inline std::wstring text(Quarnel::Common::JString const& s)
    {
        // The explicit length keeps any null character inside the string from cutting the copy
        // short.
        return std::wstring(s.cstr(), s.length());
    }

    // The text form a value class appends, starting from an empty string.
    inline std::wstring textOf(Quarnel::Common::ToString const& value, bool withTypes = false)
    {
        Quarnel::Common::JString out;
        value.toString(out, withTypes);
        return text(out);
    }

    inline Quarnel::Common::JVector<Quarnel::Common::JString> strings(std::initializer_list<wchar_t const*> items)
    {
        Quarnel::Common::JVector<Quarnel::Common::JString> v;
        for (wchar_t const* s : items)
            v.addElement(Quarnel::Common::JString(s));
        return v;
    }
} // namespace Kestro::MatchmakingTest
