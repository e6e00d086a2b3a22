/*
 * Holds text as single-byte characters together with its length and converts it to and from
 * JString. The constructors that take text start empty and hand over to the matching assignment
 * operator, so the rules for null, length and conversion live in the assignments alone. Wide input
 * goes through a JString first. Each assignment sets mLength along with the buffer, and size() and
 * the way back to JString rely on the two agreeing.
 */
#include "common/ANSIString.h"

#include <climits>
#include <cstring>

#include "common/Helpers/ANSIConverter.h"

namespace Quarnel::Common
{
    ANSIString::ANSIString() = default;

    ANSIString::ANSIString(ANSIString const& other) : BaseCharString()
    {
        *this = other;
    }

    ANSIString::ANSIString(char const* text)
    {
        *this = text;
    }

    ANSIString::ANSIString(wchar_t const* text)
    {
        *this = text;
    }

    ANSIString::ANSIString(JString const& text)
    {
        *this = text;
    }

    ANSIString::~ANSIString() = default;

    ANSIString& ANSIString::operator=(ANSIString const& other)
    {
        // Self-assignment is skipped, so assignBytes never gets this object's own buffer as its
        // source here.
        if (this != &other)
        {
            assignBytes(other.mBuffer, other.mLength);
            mLength = other.mLength;
        }
        return *this;
    }

    ANSIString& ANSIString::operator=(char const* text)
    {
        std::size_t const n = text ? std::strlen(text) : 0;
        // A null text counts as empty. Longer texts are cut to UINT_MAX - 1, which leaves room to
        // add 1 for a terminator without wrapping to 0.
        unsigned int const length = n < UINT_MAX ? static_cast<unsigned int>(n) : UINT_MAX - 1;
        assignBytes(text, length);
        mLength = length;
        return *this;
    }

    ANSIString& ANSIString::operator=(wchar_t const* text)
    {
        return *this = JString(text);
    }

    ANSIString& ANSIString::operator=(JString const& text)
    {
        unsigned int const n = text.length();
        // The buffer must hold n characters and the terminator: for "abc" n is 3, and the
        // converter is given 4 for both source and target.
        char* data = resetBuffer(n);
        // Characters outside the code page become '?', so every character yields one byte.
        Helpers::ANSIConverter::Unicode2ANSI(text.cstr(), n + 1, data, n + 1);
        mLength = n;
        return *this;
    }

    ANSIString::operator char const*() const
    {
        // Points into this object's own buffer, so a caller must not keep it past the next
        // assignment or the object's end.
        return mBuffer;
    }

    ANSIString::operator JString() const
    {
        return JStringRepresentation();
    }

    JString ANSIString::JStringRepresentation() const
    {
        JString result;
        result.setFromANSICharacters(mBuffer, mLength);
        return result;
    }

    unsigned int ANSIString::size() const
    {
        return mLength;
    }
} // namespace Quarnel::Common
