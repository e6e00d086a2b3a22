/*
 * Declares a narrow string that accepts char, wide or JString text and gives it back as raw bytes
 * or decoded into a JString. The converting constructors are not explicit, so such text also
 * converts implicitly where an ASCIIString is expected.
 */
#pragma once

#include "common/BaseCharString.h"

namespace Quarnel::Common
{
    // 7-bit text for numbers and identifiers; one byte per character.
    class ASCIIString : public BaseCharString
    {
    public:
        ASCIIString();
        ASCIIString(ASCIIString const& other);
        ASCIIString(char const* text);
        ASCIIString(wchar_t const* text);
        ASCIIString(JString const& text);
        ~ASCIIString() override;

        ASCIIString& operator=(ASCIIString const& other);
        ASCIIString& operator=(char const* text);
        ASCIIString& operator=(wchar_t const* text);
        ASCIIString& operator=(JString const& text);

        operator char const*() const override;
        operator JString() const override;
        JString JStringRepresentation() const override;
        unsigned int size() const override;
    };
} // namespace Quarnel::Common
