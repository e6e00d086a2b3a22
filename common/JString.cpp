/*
 * Implements a mutable wide string over one heap buffer that it owns. Between calls the buffer has
 * room for mCapacity + 1 units and the unit at mLength is 0, so the C wide-string functions can
 * run on it. Plain text enters through assign() and append(), while narrow text is first measured
 * and then decoded straight into the buffer. The text may hold zero units of its own: some
 * operations stop at the first one, others use the full length, so check which rule a method
 * follows before changing it.
 */
#include "common/JString.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cwchar>
#include <utility>
#include <new>
#include <type_traits>

#include "common/Helpers/ANSIConverter.h"
#include "common/Helpers/ASCIIConverter.h"
#include "common/Helpers/UTF8Converter.h"
#include "common/Helpers/UTF8Sequence.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace
    {
        using MemoryManagement::allocateArray;
        using MemoryManagement::deallocateArray;

        // The default and copy constructors write no terminator themselves, so they rely on this
        // buffer arriving zero-filled.
        wchar_t* newBuffer(unsigned int capacity)
        {
            return allocateArray<wchar_t>(static_cast<std::size_t>(capacity) + 1);
        }

        // Overlap is allowed, which assign() needs when the source lies in the buffer it writes
        // to. The test on n lets src be null for an empty copy.
        void copyChars(wchar_t* dst, wchar_t const* src, std::size_t n)
        {
            if (n)
                std::wmemmove(dst, src, n);
        }

        bool sameChars(wchar_t const* a, wchar_t const* b, std::size_t n)
        {
            return n == 0 || std::wmemcmp(a, b, n) == 0;
        }

        // Folds A to Z only and ignores the locale: 0x41 becomes 0x61, while U+00C4 stays as it
        // is.
        wchar_t lowerAscii(wchar_t c)
        {
            return c >= 0x41 && c <= 0x5A ? static_cast<wchar_t>(c + 0x20) : c;
        }

        wchar_t upperAscii(wchar_t c)
        {
            return c >= 0x61 && c <= 0x7A ? static_cast<wchar_t>(c - 0x20) : c;
        }

        bool isTrimmed(wchar_t c)
        {
            return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
        }

        // Narrow characters are meant to be ASCII; a byte above 127 has no wide counterpart here.
        bool isAscii(char c)
        {
            return static_cast<unsigned char>(c) < 0x80;
        }

        // The step through unsigned char makes the byte 0xE9 widen to 0xE9 and not to a
        // sign-extended value where char is signed.
        wchar_t widen(char c)
        {
            return static_cast<wchar_t>(static_cast<unsigned char>(c));
        }

        // The cap of UINT_MAX - 1 keeps "length + 1" from wrapping and leaves 0xFFFFFFFF free as
        // the count that asks for measuring.
        unsigned int clampLength(std::size_t n)
        {
            return n < UINT_MAX ? static_cast<unsigned int>(n) : UINT_MAX - 1;
        }
    } // namespace

    // Construction

    JString::JString() : mBuffer(newBuffer(0)), mCapacity(0), mLength(0) {}

    JString::JString(unsigned int capacity) : mBuffer(newBuffer(capacity)), mCapacity(capacity), mLength(0) {}

    // A length of 0 means "up to the terminator", so this constructor cannot be asked for an empty
    // prefix of a longer text. Null text gives an empty string.
    JString::JString(wchar_t const* text, unsigned int length) : mBuffer(nullptr), mCapacity(0), mLength(0)
    {
        // One buffer of the text's own size, as assign into an empty string would give.
        unsigned int const n = !text ? 0 : length ? length : clampLength(std::wcslen(text));
        mBuffer = newBuffer(n);
        copyChars(mBuffer, text, n);
        mBuffer[n] = 0;
        mCapacity = n;
        mLength = n;
    }

    // Sets nothing but the terminator; the caller must fill all length units before the string is
    // read.
    JString::JString(Unfilled, unsigned int length)
        : mBuffer(MemoryManagement::allocateArrayStorage<wchar_t>(static_cast<std::size_t>(length) + 1)),
          mCapacity(length), mLength(length)
    {
        mBuffer[length] = 0;
    }

    JString::JString(char const* text) : JString()
    {
        *this = text;
    }

    JString::JString(JString const& other)
        : ToString(other), mBuffer(newBuffer(other.mLength)), mCapacity(other.mLength), mLength(other.mLength)
    {
        copyChars(mBuffer, other.mBuffer, mLength);
    }

    JString::JString(BaseCharString const& other) : mBuffer(nullptr), mCapacity(0), mLength(0)
    {
        // The decoded text's own buffer becomes ours: one allocation, no copy.
        JString text = other.JStringRepresentation();
        // The temporary gets our null buffer in exchange, so deallocateArray() has to accept null
        // when the temporary is destroyed.
        std::swap(mBuffer, text.mBuffer);
        std::swap(mCapacity, text.mCapacity);
        std::swap(mLength, text.mLength);
    }

    JString::~JString()
    {
        deallocateArray(mBuffer);
    }

    // Buffer management

    void JString::grow(unsigned int n, bool keepText)
    {
        // Capacity 0 counts as too small even for n = 0. Otherwise the buffer grows to exactly n,
        // with no headroom. With keepText false the old text may be gone afterwards, and mLength
        // is stale until the caller sets it.
        if (mCapacity != 0 && mCapacity >= n)
            return;
        if (keepText)
            mBuffer = MemoryManagement::reallocateArray(mBuffer, static_cast<std::size_t>(n) + 1);
        else
        {
            wchar_t* fresh = newBuffer(n);
            deallocateArray(mBuffer);
            mBuffer = fresh;
        }
        mCapacity = n;
    }

    // Replaces the text with n units of src, which may point into the current buffer and may be
    // null when n is 0. Capacity does not shrink: a buffer of 100 keeps its 100 when 3 units are
    // assigned.
    void JString::assign(wchar_t const* src, unsigned int n)
    {
        if (mCapacity == 0 || mCapacity < n)
        {
            // The source may live in the old buffer: copy before releasing it.
            wchar_t* fresh = newBuffer(n);
            copyChars(fresh, src, n);
            deallocateArray(mBuffer);
            mBuffer = fresh;
            mCapacity = n;
        }
        else
            copyChars(mBuffer, src, n);
        mBuffer[n] = 0;
        mLength = n;
    }

    // src must not lie in our own buffer, because growing may move that buffer before the copy;
    // operator+= and toString() work from a copy when source and target are the same string.
    void JString::append(wchar_t const* src, unsigned int n)
    {
        // Caps the joined length at UINT_MAX - 1. Without it total could wrap to a small number
        // and the copy would run past the end of the buffer.
        if (n > UINT_MAX - 1 - mLength)
            n = UINT_MAX - 1 - mLength;
        unsigned int const total = mLength + n;
        if (mCapacity < total)
            growForAppend(total);
        copyChars(mBuffer + mLength, src, n);
        mBuffer[total] = 0;
        mLength = total;
    }

    void JString::growForAppend(unsigned int total)
    {
        // At least double, so a text built by many appends (a text form, a log line) is copied a
        // bounded number of times per character instead of once per append.
        unsigned int const limit = UINT_MAX - 1;
        // Comparing with half the limit keeps the doubling from overflowing. Capacity 10 becomes
        // 20 for a total of 12 and 25 for a total of 25; capacity 0 doubles to 0, so total
        // decides.
        unsigned int doubled = mCapacity > limit / 2 ? limit : mCapacity * 2;
        unsigned int const capacity = total > doubled ? total : doubled;
        // Resized in place where the allocator can (a large block is remapped, not copied). The
        // units past the old end stay unset: nothing reads a unit past the terminator.
        std::size_t const count = static_cast<std::size_t>(capacity) + 1;
        // The allocation begins ARRAY_COUNT_SIZE bytes before mBuffer and holds the element count
        // there. The resize therefore needs the block's true start, and the count must be
        // rewritten to match the new size.
        void* block = reinterpret_cast<unsigned char*>(mBuffer) - MemoryManagement::ARRAY_COUNT_SIZE;
        void* grown = MemoryManagement::QL_REALLOC(block, count * sizeof(wchar_t) + MemoryManagement::ARRAY_COUNT_SIZE);
        if (!grown)
            throw std::bad_alloc();
        *static_cast<std::uint64_t*>(grown) = count;
        // The members change only after the null check, so they still describe the old block when
        // bad_alloc is thrown.
        mBuffer = reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(grown) + MemoryManagement::ARRAY_COUNT_SIZE);
        mCapacity = capacity;
    }

    // Index of the first zero unit, or mLength if there is none: the five units "ab", 0, "cd" give
    // 2.
    unsigned int JString::textEnd() const
    {
        wchar_t const* zero = std::wmemchr(mBuffer, 0, mLength);
        return zero ? static_cast<unsigned int>(zero - mBuffer) : mLength;
    }

    wchar_t const& JString::at(std::size_t index) const
    {
        // An index equal to mLength is valid here and reads the terminator; anything beyond it
        // refers to this constant zero.
        static wchar_t const zero = 0;
        return index <= mLength ? mBuffer[index] : zero;
    }

    wchar_t& JString::at(std::size_t index)
    {
        // Writes through an index past the text land in a scratch unit, never in the terminator.
        thread_local wchar_t scratch;
        if (index < mLength)
            return mBuffer[index];
        // Cleared on each use, so a fresh out-of-range access reads 0 whatever was written through
        // an earlier one. All such references within a thread share this one unit.
        scratch = 0;
        return scratch;
    }

    // Assignment

    JString& JString::operator=(JString const& other)
    {
        if (this != &other)
            assign(other.mBuffer, other.mLength);
        return *this;
    }

    JString& JString::operator=(BaseCharString const& other)
    {
        JString text = other.JStringRepresentation();
        if (mCapacity == 0 || mCapacity < text.mLength)
        {
            // A new buffer of exactly the text's size either way: take the decoded one.
            std::swap(mBuffer, text.mBuffer);
            std::swap(mCapacity, text.mCapacity);
            std::swap(mLength, text.mLength);
            return *this;
        }
        // Our buffer is large enough, so it keeps its capacity and only the units are copied.
        assign(text.mBuffer, text.mLength);
        return *this;
    }

    JString& JString::operator=(wchar_t const* text)
    {
        if (!text)
            assign(nullptr, 0);
        else
            assign(text, clampLength(std::wcslen(text)));
        return *this;
    }

    JString& JString::operator=(char const* text)
    {
        if (!text)
            assign(nullptr, 0);
        else
            setFromUTF8Characters(text, clampLength(std::strlen(text)));
        return *this;
    }

    // Formats into a stack buffer and falls back by type when swprintf fails or the text does not
    // fit: floating-point values are formatted again on the heap, an int keeps its low byte as a
    // character, and other types give an empty string. Decimal integers fit easily into 64 units,
    // so the int fallback serves "%c".
    template <typename V> JString& JString::assignFormatted(wchar_t const* format, V value)
    {
        wchar_t local[64];
        int n = std::swprintf(local, sizeof local / sizeof local[0], format, value);
        // mingw's C99 swprintf answers the full length, as snprintf does, when the text is cut.
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof local / sizeof local[0])
        {
            setFromUnicodeCharacters(local, static_cast<unsigned int>(n));
            return *this;
        }
        if constexpr (std::is_floating_point_v<V>)
        {
            // Six decimals of the largest long double take under 5000 characters.
            constexpr std::size_t big = 8192;
            wchar_t* heap = allocateArray<wchar_t>(big);
            // 1e300 ends up here: 301 digits, the decimal mark and six decimals make 308
            // characters.
            n = std::swprintf(heap, big, format, value);
            setFromUnicodeCharacters(heap, n >= 0 && static_cast<std::size_t>(n) < big ? static_cast<unsigned int>(n) : 0);
            deallocateArray(heap);
        }
        else if constexpr (std::is_same_v<V, int>)
        {
            // "%c" of a byte the locale cannot widen: keep it as its Latin-1 character.
            wchar_t const c = static_cast<wchar_t>(static_cast<unsigned char>(value));
            setFromUnicodeCharacters(&c, 1);
        }
        else
            assign(nullptr, 0);
        return *this;
    }

    JString& JString::operator=(char value)
    {
        return assignFormatted(L"%c", static_cast<int>(value));
    }
    // Unlike plain char, signed and unsigned char are written as numbers: the value 65 gives "65",
    // where char gives "A".
    JString& JString::operator=(signed char value)
    {
        return assignFormatted(L"%hhd", static_cast<int>(value));
    }
    JString& JString::operator=(unsigned char value)
    {
        return assignFormatted(L"%hhu", static_cast<unsigned int>(value));
    }
    JString& JString::operator=(wchar_t value)
    {
        return assignFormatted(L"%lc", static_cast<wint_t>(value));
    }
    JString& JString::operator=(short value)
    {
        return assignFormatted(L"%hd", static_cast<int>(value));
    }
    JString& JString::operator=(unsigned short value)
    {
        return assignFormatted(L"%hu", static_cast<unsigned int>(value));
    }
    JString& JString::operator=(int value)
    {
        return assignFormatted(L"%d", value);
    }
    JString& JString::operator=(unsigned int value)
    {
        return assignFormatted(L"%u", value);
    }
    JString& JString::operator=(long value)
    {
        return assignFormatted(L"%ld", value);
    }
    JString& JString::operator=(unsigned long value)
    {
        return assignFormatted(L"%lu", value);
    }
    JString& JString::operator=(long long value)
    {
        return assignFormatted(L"%lld", value);
    }
    JString& JString::operator=(unsigned long long value)
    {
        return assignFormatted(L"%llu", value);
    }
    // Six decimals are written, so 1.5f gives "1.500000"; the decimal mark follows the C locale in
    // force.
    JString& JString::operator=(float value)
    {
        return assignFormatted(L"%f", static_cast<double>(value));
    }
    JString& JString::operator=(double value)
    {
        return assignFormatted(L"%f", value);
    }
    JString& JString::operator=(long double value)
    {
        return assignFormatted(L"%Lf", value);
    }
    JString& JString::operator=(bool value)
    {
        return *this = value ? L"true" : L"false";
    }

    // Comparison

    bool JString::operator==(JString const& other) const
    {
        // The length test counts embedded zeros, but wcscmp stops at the first one, so units
        // behind it take no part in the comparison.
        return mLength == other.mLength && std::wcscmp(mBuffer, other.mBuffer) == 0;
    }

    // Null counts as the empty string. A text with an embedded zero matches no argument, since an
    // argument of the same length has no zero at that place.
    bool JString::operator==(wchar_t const* other) const
    {
        if (!other)
            other = L"";
        return std::wcslen(other) == mLength && std::wcscmp(mBuffer, other) == 0;
    }

    int JString::compareTo(JString const& other) const
    {
        return std::wcscmp(mBuffer, other.mBuffer);
    }

    int JString::compareTo(wchar_t const* other) const
    {
        return std::wcscmp(mBuffer, other ? other : L"");
    }

    bool JString::equalsIgnoreCase(JString const& other) const
    {
        if (equals(other))
            return true;
        wchar_t const* a = mBuffer;
        wchar_t const* b = other.mBuffer;
        // Lengths are not compared; the walk ends at the first zero on either side.
        for (; *a && *b; ++a, ++b)
            if (lowerAscii(*a) != lowerAscii(*b))
                return false;
        // True only if both texts ended together: "abc" against "ABCD" leaves 0 against 'D' and
        // gives false.
        return *a == *b;
    }

    // New strings

    JString JString::substring(unsigned int a, unsigned int b) const
    {
        // The bounds may come in either order: (5, 2) and (2, 5) both mean the units 2, 3 and 4. A
        // bound past the text gives an empty string and is not clamped.
        unsigned int const lo = a < b ? a : b;
        unsigned int const hi = a < b ? b : a;
        if (hi > mLength)
            return JString();
        // The result stops at the first zero inside the range, so it holds no embedded zeros.
        wchar_t const* zero = std::wmemchr(mBuffer + lo, 0, hi - lo);
        unsigned int const n = zero ? static_cast<unsigned int>(zero - (mBuffer + lo)) : hi - lo;
        JString result;
        result.assign(mBuffer + lo, n);
        return result;
    }

    // If a lies past the end, it becomes the upper bound after ordering, and the two-argument form
    // answers with an empty string.
    JString JString::substring(unsigned int a) const
    {
        return substring(a, mLength);
    }

    JString JString::deleteChars(unsigned int start, unsigned int count) const
    {
        // Written as a subtraction because start + count could wrap. A range not wholly inside the
        // text gives an empty string, not an unchanged copy; for "abcd", start 1 and count 2 give
        // "ad".
        if (start > mLength || count > mLength - start)
            return JString();
        JString result = substring(0, start);
        result += substring(start + count, mLength);
        return result;
    }

    JString JString::replace(wchar_t from, wchar_t to) const
    {
        JString result(*this);
        unsigned int const end = textEnd();
        // Only units before the first embedded zero are replaced; those behind it are copied as
        // they are.
        for (unsigned int i = 0; i < end; ++i)
            if (result.mBuffer[i] == from)
                result.mBuffer[i] = to;
        return result;
    }

    JString JString::replace(char from, char to) const
    {
        // A non-ASCII from matches nothing, so the copy comes back unchanged; to is widened
        // without such a test.
        if (!isAscii(from))
            return JString(*this);
        return replace(widen(from), widen(to));
    }

    JString JString::replace(JString const& what, JString const& with) const
    {
        // The pattern counts only up to its first zero, while the replacement is inserted with its
        // full length.
        unsigned int const whatLength = what.textEnd();
        // An empty pattern occurs everywhere; replacing it would never end.
        if (whatLength == 0)
            return JString(*this);
        unsigned int const end = textEnd();
        JString result;
        unsigned int pos = 0;
        // Each round copies the gap before the next match, then the replacement, and goes on
        // behind the match. Inserted text is therefore not searched again, and matches do not
        // overlap: replacing "aa" by "b" in "aaa" gives "ba".
        while (pos < end && end - pos >= whatLength)
        {
            unsigned int i = pos;
            for (; i + whatLength <= end; ++i)
                if (sameChars(mBuffer + i, what.mBuffer, whatLength))
                    break;
            if (i + whatLength > end)
                break;
            result.append(mBuffer + pos, i - pos);
            result.append(with.mBuffer, with.mLength);
            pos = i + whatLength;
        }
        // Copies up to mLength and not to end, so whatever lies behind an embedded zero is kept,
        // though it was not searched.
        result.append(mBuffer + pos, mLength - pos);
        return result;
    }

    JString JString::toLowerCase() const
    {
        JString result(*this);
        // Runs over the full length, so letters behind an embedded zero are folded too.
        for (unsigned int i = 0; i < result.mLength; ++i)
            result.mBuffer[i] = lowerAscii(result.mBuffer[i]);
        return result;
    }

    JString JString::toUpperCase() const
    {
        JString result(*this);
        for (unsigned int i = 0; i < result.mLength; ++i)
            result.mBuffer[i] = upperAscii(result.mBuffer[i]);
        return result;
    }

    JString JString::trim() const
    {
        unsigned int begin = 0;
        unsigned int end = mLength;
        // For text made of blanks alone, begin stops at end, the second loop has nothing to do and
        // the result is empty.
        while (begin < end && isTrimmed(mBuffer[begin]))
            ++begin;
        while (end > begin && isTrimmed(mBuffer[end - 1]))
            --end;
        JString result;
        result.assign(mBuffer + begin, end - begin);
        return result;
    }

    UTF8String JString::UTF8Representation() const
    {
        return UTF8String(*this);
    }

    ANSIString JString::ANSIRepresentation() const
    {
        return ANSIString(*this);
    }

    ASCIIString JString::ASCIIRepresentation() const
    {
        return ASCIIString(*this);
    }

    // Search. Like the C wide-string functions, the searches end at the first 0 element.

    int JString::indexOf(wchar_t c) const
    {
        return indexOf(c, 0u);
    }

    int JString::indexOf(wchar_t c, unsigned int from) const
    {
        if (from >= mLength)
            return -1;
        // The scan stops before the first zero, so searching for the character 0 gives -1.
        unsigned int const end = textEnd();
        for (unsigned int i = from; i < end; ++i)
            if (mBuffer[i] == c)
                return static_cast<int>(i);
        return -1;
    }

    int JString::indexOf(char c) const
    {
        return isAscii(c) ? indexOf(widen(c)) : -1;
    }

    int JString::indexOf(char c, unsigned int from) const
    {
        return isAscii(c) ? indexOf(widen(c), from) : -1;
    }

    int JString::indexOf(JString const& s) const
    {
        if (mLength == 0)
            return -1;
        return indexOf(s, 0u);
    }

    int JString::indexOf(JString const& s, unsigned int from) const
    {
        if (from >= mLength)
            return -1;
        unsigned int const needle = s.textEnd();
        // An empty needle matches at from itself, provided from lies inside the text.
        if (needle == 0)
            return static_cast<int>(from);
        unsigned int const end = textEnd();
        // The test i < end has to come first: when from lies behind an embedded zero, end - i
        // would wrap to a huge number.
        for (unsigned int i = from; i < end && end - i >= needle; ++i)
            if (sameChars(mBuffer + i, s.mBuffer, needle))
                return static_cast<int>(i);
        return -1;
    }

    int JString::lastIndexOf(wchar_t c) const
    {
        // The test on mLength keeps mLength - 1 from wrapping for an empty text.
        return mLength ? lastIndexOf(c, mLength - 1) : -1;
    }

    int JString::lastIndexOf(wchar_t c, unsigned int idx) const
    {
        if (idx >= mLength)
            return -1;
        unsigned int const end = textEnd();
        if (end == 0)
            return -1;
        // The test comes before the decrement, so the unsigned index can reach 0 and still end the
        // loop. An idx behind an embedded zero starts at the last unit before that zero.
        for (unsigned int i = idx < end ? idx + 1 : end; i-- > 0;)
            if (mBuffer[i] == c)
                return static_cast<int>(i);
        return -1;
    }

    int JString::lastIndexOf(char c) const
    {
        return isAscii(c) ? lastIndexOf(widen(c)) : -1;
    }

    int JString::lastIndexOf(char c, unsigned int idx) const
    {
        return isAscii(c) ? lastIndexOf(widen(c), idx) : -1;
    }

    int JString::lastIndexOf(JString const& s) const
    {
        if (s.mLength > mLength)
            return -1;
        // Starts at the last place where s can fit: in "abcabc", "bc" is tried first at 6 - 2 = 4.
        // An empty s gives -1, unlike in indexOf().
        return lastIndexOf(s, mLength - s.mLength);
    }

    int JString::lastIndexOf(JString const& s, unsigned int from) const
    {
        // The upper limit on from keeps every result within int. Matching uses the full lengths
        // here, so units behind an embedded zero are compared as well.
        if (s.mLength == 0 || from >= mLength || from >= 0x80000000u)
            return -1;
        for (unsigned int i = from + 1; i-- > 0;)
            if (s.mLength <= mLength - i && sameChars(mBuffer + i, s.mBuffer, s.mLength))
                return static_cast<int>(i);
        return -1;
    }

    bool JString::startsWith(JString const& s) const
    {
        return startsWith(s, 0);
    }

    bool JString::startsWith(JString const& s, unsigned int offset) const
    {
        // Added in 64 bits, because an offset near UINT_MAX would wrap in 32 bits and pass the
        // test with a pointer outside the buffer.
        return static_cast<unsigned long long>(offset) + s.mLength <= mLength &&
               sameChars(mBuffer + offset, s.mBuffer, s.mLength);
    }

    bool JString::endsWith(JString const& s) const
    {
        // The length test comes first, so the subtraction cannot wrap when s is the longer one.
        return s.mLength <= mLength && sameChars(mBuffer + (mLength - s.mLength), s.mBuffer, s.mLength);
    }

    // In place

    JString& JString::operator+=(JString const& s)
    {
        if (&s == this)
        {
            JString const copy(s);
            append(copy.mBuffer, copy.mLength);
        }
        else
            append(s.mBuffer, s.mLength);
        return *this;
    }

    // Keeps the text and grows to exactly n; it neither shrinks the buffer nor adds headroom as
    // append() does.
    void JString::ensureCapacity(unsigned int n)
    {
        grow(n, true);
    }

    void JString::setFromUnicodeCharacters(wchar_t const* chars, unsigned int count)
    {
        if (!chars)
        {
            assign(nullptr, 0);
            return;
        }
        // This count asks for measuring up to the terminator. Other counts are taken as given, so
        // embedded zeros are copied and chars needs no terminator.
        if (count == 0xFFFFFFFF)
            count = clampLength(std::wcslen(chars));
        assign(chars, count);
    }

    void JString::setFromUTF8Characters(char const* bytes, unsigned int size)
    {
        if (!bytes)
        {
            assign(nullptr, 0);
            return;
        }
        if (size == 0xFFFFFFFF)
            size = clampLength(std::strlen(bytes));
        // Counted as the decoder works, so ill-formed input keeps its place as U+FFFD.
        unsigned int const length = Helpers::UTF8Sequence::decodedLength(bytes, size);
        grow(length, false);
        // The converter leaves units it does not reach untouched, so they are cleared first and no
        // old text shows through.
        std::wmemset(mBuffer, 0, static_cast<std::size_t>(length) + 1);
        // Both counts include a terminator that the converter takes off again, so bytes itself
        // need not end in 0. The bytes E2 82 41 have length 2 and become U+FFFD and 'A'.
        Helpers::UTF8Converter::UTF82Unicode(bytes, size + 1, mBuffer, length + 1);
        mBuffer[length] = 0;
        mLength = length;
    }

    void JString::setFromANSICharacters(char const* bytes, unsigned int count)
    {
        if (!bytes)
        {
            assign(nullptr, 0);
            return;
        }
        if (count == 0xFFFFFFFF)
            count = clampLength(std::strlen(bytes));
        // Each byte becomes one wide unit, so the byte count is also the final length and no
        // measuring pass is needed.
        grow(count, false);
        std::wmemset(mBuffer, 0, static_cast<std::size_t>(count) + 1);
        Helpers::ANSIConverter::ANSI2Unicode(bytes, count + 1, mBuffer, count + 1);
        mBuffer[count] = 0;
        mLength = count;
    }

    void JString::setFromASCIICharacters(char const* bytes, unsigned int count)
    {
        if (!bytes)
        {
            assign(nullptr, 0);
            return;
        }
        if (count == 0xFFFFFFFF)
            count = clampLength(std::strlen(bytes));
        // Nothing is cleared on this path, so the converter must write every one of the count
        // units.
        grow(count, false);
        // Exactly count bytes: the source need not be terminated.
        Helpers::ASCIIConverter::ASCII2Unicode(bytes, mBuffer, count);
        mBuffer[count] = 0;
        mLength = count;
    }

    JString JString::fromUTF8Characters(char const* bytes, unsigned int size)
    {
        if (!bytes)
            size = 0;
        else if (size == 0xFFFFFFFF)
            size = clampLength(std::strlen(bytes));
        // Counted as the decoder works, so ill-formed input keeps its place as U+FFFD.
        unsigned int const length = Helpers::UTF8Sequence::decodedLength(bytes, size);
        JString result(Unfilled{}, length);
        if (length)
        {
            // The storage is still raw here, so units the converter might not reach have to be
            // zeroed. For length 0 the terminator set by the constructor is enough.
            std::wmemset(result.mBuffer, 0, length);
            Helpers::UTF8Converter::UTF82Unicode(bytes, size + 1, result.mBuffer, length + 1);
            result.mBuffer[length] = 0;
        }
        return result;
    }

    JString JString::fromASCIICharacters(char const* bytes, unsigned int count)
    {
        // One named result on every path, so it is built in the caller's place (no move exists).
        if (!bytes)
            count = 0;
        else if (count == 0xFFFFFFFF)
            count = clampLength(std::strlen(bytes));
        JString result(Unfilled{}, count);
        if (count)
            Helpers::ASCIIConverter::ASCII2Unicode(bytes, result.mBuffer, count);
        return result;
    }

    // Numbers and text form

    int JString::toInt() const
    {
        // strtol skips leading white space, stops at the first character that does not fit and
        // gives 0 if it finds no digits: "12px" gives 12.
        ASCIIString const ascii(*this);
        long const value = std::strtol(ascii.cstr(), nullptr, 10);
        // Matters where long is wider than int: "3000000000" gives INT_MAX. Where both have 32
        // bits, strtol itself stops at the limits.
        if (value > INT_MAX)
            return INT_MAX;
        if (value < INT_MIN)
            return INT_MIN;
        return static_cast<int>(value);
    }

    JString& JString::toString(JString& out, bool) const
    {
        // The target may move while it grows, so a string appended to itself is read from a copy:
        // "ab" becomes ab"ab".
        if (&out == this)
        {
            JString const copy(*this);
            return copy.toString(out);
        }
        // The 2 is for the quotes. Growing once up front spares the three appends from growing one
        // by one. The text goes in as it is, so quotes inside it are not escaped.
        unsigned int const needed = out.mLength + mLength + 2;
        if (out.mCapacity < needed)
            out.growForAppend(needed);
        wchar_t const quote = L'"';
        out.append(&quote, 1);
        out.append(mBuffer, mLength);
        out.append(&quote, 1);
        return out;
    }

    JString operator+(JString const& a, JString const& b)
    {
        // Reserves room for both texts at once, so the two appends normally need no further
        // allocation.
        JString result(a.length() + b.length());
        result += a;
        result += b;
        return result;
    }
} // namespace Quarnel::Common
