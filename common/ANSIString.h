/*
 * Declares a narrow string whose bytes and length are held by BaseCharString and can be filled
 * from char text, wide text or a JString. The base deletes its copy operations, so copying between
 * two of these strings needs the constructor and assignment declared here.
 */
#pragma once

#include "common/BaseCharString.h"

namespace Quarnel::Common
{
    // Code page 1252 (Windows Latin-1) text; one byte per character.
    class ANSIString : public BaseCharString
    {
    public:
        ANSIString();
        ANSIString(ANSIString const& other);
        ANSIString(char const* text);
        ANSIString(wchar_t const* text);
        ANSIString(JString const& text);
        ~ANSIString() override;

        ANSIString& operator=(ANSIString const& other);
        ANSIString& operator=(char const* text);
        ANSIString& operator=(wchar_t const* text);
        ANSIString& operator=(JString const& text);

        operator char const*() const override;
        operator JString() const override;
        JString JStringRepresentation() const override;
        unsigned int size() const override;
    };
} // namespace Quarnel::Common
