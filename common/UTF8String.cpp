/*
 * Keeps a text as UTF-8 with two counts, bytes in mSize and characters in the inherited mLength.
 * The constructors start from size 0 and delegate to the assignment operators, which fill the
 * inherited buffer first and then set both counts to match it. Wide text goes through JString and
 * the converter, while narrow text is taken as bytes and counted by the static walkers, which look
 * at lead bytes and do not validate what follows them.
 */
#include "common/UTF8String.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/Helpers/UTF8Converter.h"

namespace Quarnel::Common
{
    UTF8String::UTF8String() : mSize(0) {}

    UTF8String::UTF8String(UTF8String const& other) : BaseCharString(), mSize(0)
    {
        *this = other;
    }

    UTF8String::UTF8String(char const* text) : mSize(0)
    {
        *this = text;
    }

    UTF8String::UTF8String(wchar_t const* text) : mSize(0)
    {
        *this = text;
    }

    UTF8String::UTF8String(JString const& text) : mSize(0)
    {
        *this = text;
    }

    UTF8String::~UTF8String() = default;

    UTF8String& UTF8String::operator=(UTF8String const& other)
    {
        if (this != &other)
        {
            assignBytes(other.mBuffer, other.mSize);
            mSize = other.mSize;
            mLength = other.mLength;
        }
        return *this;
    }

    UTF8String& UTF8String::operator=(char const* text)
    {
        std::size_t const n = text ? std::strlen(text) : 0;
        // Null counts as length 0. A length that does not fit is cut to UINT_MAX - 1, so size + 1
        // cannot wrap to 0.
        unsigned int const size = n < UINT_MAX ? static_cast<unsigned int>(n) : UINT_MAX - 1;
        assignBytes(text, size);
        mSize = size;
        mLength = lenForSize(mBuffer, size);
        return *this;
    }

    UTF8String& UTF8String::operator=(wchar_t const* text)
    {
        return *this = JString(text);
    }

    namespace
    {
        // Low surrogates right after a high one: the pairs of a 16-bit text (none with 32 bits).
        unsigned int surrogatePairs(wchar_t const* units, unsigned int n)
        {
            if constexpr (sizeof(wchar_t) != 2)
                return 0;
            unsigned int pairs = 0;
            // Starts at 1 because each unit is tested with the one before it: D83D DE00 adds one
            // pair, a lone DE00 adds none.
            for (unsigned int i = 1; i < n; ++i)
                pairs += ((units[i] & 0xFC00) == 0xDC00) & ((units[i - 1] & 0xFC00) == 0xD800);
            return pairs;
        }
    } // namespace

    UTF8String& UTF8String::operator=(JString const& text)
    {
        unsigned int const n = text.length();
        unsigned int const size = Helpers::UTF8Converter::SizeOfWStrAsUTF8(text.cstr(), n);
        char* data = resetBuffer(size);
        // The extra unit and byte carry the terminator: "aé" has n = 2 and size = 3, so 3 units go
        // into 4 bytes.
        Helpers::UTF8Converter::Unicode2UTF8(text.cstr(), n + 1, data, size + 1);
        mSize = size;
        // Every unit, or surrogate pair, became exactly one character (U+FFFD for what is none),
        // so the count comes from the wide text in one branch-free pass instead of a walk of the
        // bytes; a conversion that stopped short is counted from what it wrote.
        mLength = n - surrogatePairs(text.cstr(), n);
        if (size && data[size - 1] == 0)
            mLength = lenForSize(data, size);
        return *this;
    }

    UTF8String::operator char const*() const
    {
        return mBuffer;
    }

    UTF8String::operator JString() const
    {
        return JStringRepresentation();
    }

    JString UTF8String::JStringRepresentation() const
    {
        return JString::fromUTF8Characters(mBuffer, mSize);
    }

    unsigned int UTF8String::size() const
    {
        return mSize;
    }

    // Gives the sequence length a lead byte announces: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3
    // and 0xF0 gives 4. Continuation bytes, 0x80 to 0xBF, give 0, which the walkers take as the
    // signal to stop.
    unsigned int UTF8String::bytesPerChar(char c)
    {
        // Where char is signed, bytes from 0x80 up are negative and would pass the first test as
        // ASCII without this cast.
        auto const b = static_cast<unsigned char>(c);
        if (b < 0x80)
            return 1;
        if (b < 0xC0)
            return 0;
        if (b < 0xE0)
            return 2;
        if (b < 0xF0)
            return 3;
        return 4;
    }

    // A stray continuation byte is counted once and ends the walk, so 'a' 0x80 'b' gives 2;
    // countOfWideCharsForSize stops before counting it and gives 1.
    unsigned int UTF8String::lenForSize(char const* bytes, unsigned int size)
    {
        if (!bytes)
            return 0;
        unsigned int count = 0;
        unsigned int pos = 0;
        while (pos < size)
        {
            // ASCII runs eight bytes a step: each byte is one character.
            while (size - pos >= 8)
            {
                std::uint64_t word;
                // Copied because bytes + pos need not be aligned for a 64-bit read.
                std::memcpy(&word, bytes + pos, sizeof word);
                // Tests the top bit of all eight bytes at once, whatever the byte order.
                if (word & 0x8080808080808080ull)
                    break;
                count += 8;
                pos += 8;
            }
            // The run above may have used up the input: 16 ASCII bytes leave pos at 16, where no
            // byte may be read.
            if (pos >= size)
                break;
            unsigned int const n = bytesPerChar(bytes[pos]);
            ++count;
            if (n == 0)
                break;
            // Clamped to the end, so a lead byte 0xE2 at position 4 of 5 moves pos to 5, not 7,
            // and size - pos cannot wrap.
            pos += n < size - pos ? n : size - pos;
        }
        return count;
    }

    unsigned int UTF8String::countOfWideCharsForSize(char const* bytes, unsigned int size)
    {
        if (!bytes)
            return 0;
        unsigned int count = 0;
        unsigned int pos = 0;
        while (pos < size)
        {
            unsigned int const n = bytesPerChar(bytes[pos]);
            if (n == 0)
                break;
            ++count;
            pos += n < size - pos ? n : size - pos;
        }
        return count;
    }

    // Finds how many bytes the first len characters take: for "aéb" and len 2 the result is 3. A
    // len beyond the text gives the size of the whole text.
    unsigned int UTF8String::sizeForLen(char const* bytes, unsigned int len)
    {
        if (!bytes)
            return 0;
        // No size is given: the terminator bounds the walk, also inside a sequence cut off by it.
        unsigned int pos = 0;
        for (unsigned int i = 0; i < len && bytes[pos] != 0; ++i)
        {
            unsigned int const n = bytesPerChar(bytes[pos]);
            if (n == 0)
                break;
            unsigned int k = 1;
            while (k < n && bytes[pos + k] != 0)
                ++k;
            pos += k;
            // The terminator cut this sequence short; its bytes are included in the result, and
            // the walk must not step over the terminator.
            if (k < n)
                break;
        }
        return pos;
    }

    unsigned int UTF8String::size(JString const& s)
    {
        return Helpers::UTF8Converter::SizeOfWStrAsUTF8(s.cstr(), s.length());
    }
} // namespace Quarnel::Common
