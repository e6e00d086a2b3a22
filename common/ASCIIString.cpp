/*
 * Fills and decodes narrow strings on top of the buffer helpers in BaseCharString. The
 * constructors start from the base's empty buffer and hand over to the matching assignment, and
 * wide text takes a further step through JString. The assignments that store bytes set mLength
 * themselves, because the helpers replace only the buffer.
 */
#include "common/ASCIIString.h"

#include <climits>
#include <cstring>

#include "common/Helpers/ASCIIConverter.h"

namespace Quarnel::Common
{
    ASCIIString::ASCIIString() = default;

    // The base's copy constructor is deleted, so the base starts empty and the assignment copies
    // the bytes.
    ASCIIString::ASCIIString(ASCIIString const& other) : BaseCharString()
    {
        *this = other;
    }

    ASCIIString::ASCIIString(char const* text)
    {
        *this = text;
    }

    ASCIIString::ASCIIString(wchar_t const* text)
    {
        *this = text;
    }

    ASCIIString::ASCIIString(JString const& text)
    {
        *this = text;
    }

    ASCIIString::~ASCIIString() = default;

    ASCIIString& ASCIIString::operator=(ASCIIString const& other)
    {
        if (this != &other)
        {
            assignBytes(other.mBuffer, other.mLength);
            mLength = other.mLength;
        }
        return *this;
    }

    ASCIIString& ASCIIString::operator=(char const* text)
    {
        std::size_t const n = text ? std::strlen(text) : 0;
        // The cap keeps length + 1 within unsigned int. Null text counts as length 0 and gives an
        // empty string.
        unsigned int const length = n < UINT_MAX ? static_cast<unsigned int>(n) : UINT_MAX - 1;
        assignBytes(text, length);
        mLength = length;
        return *this;
    }

    ASCIIString& ASCIIString::operator=(wchar_t const* text)
    {
        return *this = JString(text);
    }

    ASCIIString& ASCIIString::operator=(JString const& text)
    {
        unsigned int const n = text.length();
        char* data = resetBuffer(n);

        // n + 1 is the whole buffer from resetBuffer: 4 bytes for three characters, the last for
        // the 0.
        Helpers::ASCIIConverter::Unicode2ASCII(text.cstr(), data, n + 1);
        mLength = n;
        return *this;
    }

    ASCIIString::operator char const*() const
    {
        return mBuffer;
    }

    ASCIIString::operator JString() const
    {
        return JStringRepresentation();
    }

    JString ASCIIString::JStringRepresentation() const
    {
        JString result;
        result.setFromASCIICharacters(mBuffer, mLength);
        return result;
    }

    unsigned int ASCIIString::size() const
    {
        return mLength;
    }
} // namespace Quarnel::Common
