#pragma once

#include <concepts>
#include <cstddef>

#include "common/ToString.h"

namespace Quarnel::Common
{
    class BaseCharString;
    class UTF8String;
    class ANSIString;
    class ASCIIString;

    // Wide-character string with value semantics. The buffer is a count-prefixed pooled array of
    // capacity + 1 elements and is never null; element [length] is always 0. Assignment and
    // ensureCapacity grow to the exact size asked; appends grow geometrically and keep the room.
    class JString : public ToString
    {
    public:
        JString();
        explicit JString(unsigned int capacity);
        JString(wchar_t const* text, unsigned int length = 0);
        JString(char const* text);
        JString(JString const& other);
        JString(BaseCharString const& other);
        ~JString() override;

        JString& operator=(JString const& other);
        JString& operator=(BaseCharString const& other);
        JString& operator=(wchar_t const* text);
        JString& operator=(char const* text);
        JString& operator=(char value);
        JString& operator=(signed char value);
        JString& operator=(unsigned char value);
        JString& operator=(wchar_t value);
        JString& operator=(short value);
        JString& operator=(unsigned short value);
        JString& operator=(int value);
        JString& operator=(unsigned int value);
        JString& operator=(long value);
        JString& operator=(unsigned long value);
        JString& operator=(long long value);
        JString& operator=(unsigned long long value);
        JString& operator=(float value);
        JString& operator=(double value);
        JString& operator=(long double value);
        JString& operator=(bool value);

        wchar_t const* cstr() const { return mBuffer; }
        operator wchar_t const*() const { return mBuffer; }
        unsigned int length() const { return mLength; }
        unsigned int capacity() const { return mCapacity; }

        // Templates so that any integer index beats the built-in subscript through the pointer
        // conversion. An index past the terminator yields a zero character instead of touching memory
        // outside the buffer.
        template <std::integral I> wchar_t const& operator[](I index) const
        {
            return at(static_cast<std::size_t>(index));
        }
        template <std::integral I> wchar_t& operator[](I index) { return at(static_cast<std::size_t>(index)); }
        wchar_t charAt(unsigned int index) const { return at(index); }

        bool operator==(JString const& other) const;
        bool operator==(wchar_t const* other) const;
        bool operator!=(JString const& other) const { return !(*this == other); }
        bool operator!=(wchar_t const* other) const { return !(*this == other); }
        bool operator<(JString const& other) const { return compareTo(other) < 0; }
        bool operator>(JString const& other) const { return compareTo(other) > 0; }
        bool operator<=(JString const& other) const { return compareTo(other) <= 0; }
        bool operator>=(JString const& other) const { return compareTo(other) >= 0; }
        bool operator<(wchar_t const* other) const { return compareTo(other) < 0; }
        bool operator>(wchar_t const* other) const { return compareTo(other) > 0; }
        bool operator<=(wchar_t const* other) const { return compareTo(other) <= 0; }
        bool operator>=(wchar_t const* other) const { return compareTo(other) >= 0; }
        bool equals(JString const& other) const { return *this == other; }
        bool equalsIgnoreCase(JString const& other) const;
        int compareTo(JString const& other) const;
        int compareTo(wchar_t const* other) const;

        JString substring(unsigned int a, unsigned int b) const;
        JString substring(unsigned int a) const;
        JString deleteChars(unsigned int start, unsigned int count) const;
        JString replace(wchar_t from, wchar_t to) const;
        JString replace(char from, char to) const;
        JString replace(JString const& what, JString const& with) const;
        JString toLowerCase() const;
        JString toUpperCase() const;
        JString trim() const;
        UTF8String UTF8Representation() const;
        ANSIString ANSIRepresentation() const;
        ASCIIString ASCIIRepresentation() const;

        int indexOf(wchar_t c) const;
        int indexOf(wchar_t c, unsigned int from) const;
        int indexOf(char c) const;
        int indexOf(char c, unsigned int from) const;
        int indexOf(JString const& s) const;
        int indexOf(JString const& s, unsigned int from) const;
        int lastIndexOf(wchar_t c) const;
        int lastIndexOf(wchar_t c, unsigned int idx) const;
        int lastIndexOf(char c) const;
        int lastIndexOf(char c, unsigned int idx) const;
        int lastIndexOf(JString const& s) const;
        int lastIndexOf(JString const& s, unsigned int from) const;
        bool startsWith(JString const& s) const;
        bool startsWith(JString const& s, unsigned int offset) const;
        bool endsWith(JString const& s) const;

        JString& operator+=(JString const& s);
        JString& concat(JString const& s) { return *this += s; }
        void ensureCapacity(unsigned int n);
        void setFromUnicodeCharacters(wchar_t const* chars, unsigned int count = 0xFFFFFFFF);
        void setFromUTF8Characters(char const* bytes, unsigned int size = 0xFFFFFFFF);
        void setFromANSICharacters(char const* bytes, unsigned int count = 0xFFFFFFFF);
        void setFromASCIICharacters(char const* bytes, unsigned int count = 0xFFFFFFFF);
        // The string setFromASCIICharacters(bytes, count) gives, built in one buffer of exactly
        // count characters.
        static JString fromASCIICharacters(char const* bytes, unsigned int count = 0xFFFFFFFF);
        // The string setFromUTF8Characters(bytes, size) gives, built in one buffer of its length.
        static JString fromUTF8Characters(char const* bytes, unsigned int size = 0xFFFFFFFF);

        int toInt() const;

        using ToString::toString;
        JString& toString(JString& out, bool withTypes = false) const override;

    private:
        struct Unfilled
        {
        };
        // Room for length characters, only the terminator written: the caller writes the rest.
        JString(Unfilled, unsigned int length);

        wchar_t const& at(std::size_t index) const;
        wchar_t& at(std::size_t index);
        // Makes room for n characters by the exact growth rule; keepText keeps the old characters.
        void grow(unsigned int n, bool keepText);
        // Replaces the text with n characters from src (src may point into this buffer).
        void assign(wchar_t const* src, unsigned int n);
        // Appends n characters from src, which must not point into this buffer.
        void append(wchar_t const* src, unsigned int n);
        // Makes room for total characters by at least doubling the capacity, keeping the text.
        void growForAppend(unsigned int total);
        template <typename V> JString& assignFormatted(wchar_t const* format, V value);
        // Index of the first 0 element, or length: the end seen by the C wide-string functions.
        unsigned int textEnd() const;

        wchar_t* mBuffer;
        unsigned int mCapacity;
        unsigned int mLength;
    };

    JString operator+(JString const& a, JString const& b);

    template <typename T>
    concept JStringAssignable = !std::same_as<T, JString> && requires(JString & s, T const& t)
    {
        s = t;
    };

    // The other operand becomes a JString through its assignment (numbers by their printf text).
    template <typename T>
    requires JStringAssignable<T> JString operator+(JString const& a, T const& b)
    {
        JString other;
        other = b;
        return a + other;
    }

    template <typename T>
    requires JStringAssignable<T> JString operator+(T const& a, JString const& b)
    {
        JString other;
        other = a;
        return other + b;
    }
} // namespace Quarnel::Common

// The narrow string classes complete the conversion operations above.
#include "common/UTF8String.h"
#include "common/ANSIString.h"
#include "common/ASCIIString.h"
