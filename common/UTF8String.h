/*
 * Declares a string that holds UTF-8 bytes and converts to and from wide text, with static walkers
 * that also work on raw bytes. The byte size lives here while the buffer and the length are
 * inherited, so code that changes the text must keep all three in step.
 */
#pragma once

#include "common/BaseCharString.h"

namespace Quarnel::Common
{
    // UTF-8 text. The length counts characters by their lead bytes, the size counts bytes.
    class UTF8String : public BaseCharString
    {
    public:
        UTF8String();
        UTF8String(UTF8String const& other);
        UTF8String(char const* text);
        UTF8String(wchar_t const* text);
        UTF8String(JString const& text);
        ~UTF8String() override;

        UTF8String& operator=(UTF8String const& other);
        UTF8String& operator=(char const* text);
        UTF8String& operator=(wchar_t const* text);
        UTF8String& operator=(JString const& text);

        operator char const*() const override;
        operator JString() const override;
        JString JStringRepresentation() const override;
        unsigned int size() const override;

        // Byte walks over UTF-8 lead bytes.
        static unsigned int bytesPerChar(char c);
        static unsigned int lenForSize(char const* bytes, unsigned int size);
        static unsigned int countOfWideCharsForSize(char const* bytes, unsigned int size);
        // Takes no byte size, so bytes must be null or end with a zero byte.
        static unsigned int sizeForLen(char const* bytes, unsigned int len);
        static unsigned int size(JString const& s);

    private:
        // Bytes without the terminator: "é" has size 2 and length 1.
        unsigned int mSize;
    };
} // namespace Quarnel::Common
