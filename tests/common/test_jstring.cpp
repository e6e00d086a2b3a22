/*
 * Fixes the behaviour of JString, a wide string with a length, a capacity and a buffer that can be
 * read even when it is empty. The tests go from construction and assignment through access,
 * comparison, building, searching and in-place changes to number parsing, text forms and shared
 * reading. Some rules recur: copies take exactly the size they need while repeated appends grow
 * with room to spare, a source may lie in the string's own buffer, and positions out of range give
 * a neutral result.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"

using Quarnel::Common::JString;

namespace
{
    // Copies by length instead of stopping at the first 0, so characters behind an interior 0 or a
    // wrong length show up in comparisons.
    std::wstring text(JString const& s)
    {
        return std::wstring(s.cstr(), s.length());
    }
} // namespace

TEST(JStringConstruction, DefaultIsEmptyWithValidBuffer)
{
    JString s;
    EXPECT_EQ(s.length(), 0u);
    // Capacity does not count the terminator: it is 0 here although cstr()[0] can be read.
    EXPECT_EQ(s.capacity(), 0u);
    ASSERT_NE(s.cstr(), nullptr);
    EXPECT_EQ(s.cstr()[0], L'\0');
}

TEST(JStringConstruction, FromWideTextWithLength)
{
    JString s(L"abcdef", 3);
    EXPECT_EQ(text(s), L"abc");
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.capacity(), 3u);
    EXPECT_EQ(s.cstr()[3], L'\0');

    JString whole(L"abcdef");
    EXPECT_EQ(whole.length(), 6u);
    EXPECT_EQ(whole.capacity(), 6u);
}

TEST(JStringConstruction, NullTextsAreEmpty)
{
    // The casts select the wide or the narrow overload; a bare nullptr would fit both.
    EXPECT_EQ(JString(static_cast<wchar_t const*>(nullptr)).length(), 0u);
    EXPECT_EQ(JString(static_cast<char const*>(nullptr)).length(), 0u);
    JString s(L"abc");
    s = static_cast<char const*>(nullptr);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.cstr()[0], L'\0');
}

TEST(JStringConstruction, NarrowTextIsUtf8)
{
    // Sequences of one, two, three and four bytes, so ten bytes make four characters.
    JString s("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(text(s), std::wstring(L"a\u00E9\u20AC\U0001F600"));
    EXPECT_EQ(s.length(), sizeof(wchar_t) == 2 ? 5u : 4u); // the last one a surrogate pair with 16-bit units
}

TEST(JStringConstruction, CopyTakesExactCapacity)
{
    // A number in the constructor reserves capacity, whereas assigning a number writes its digits.
    JString big(50);
    big = L"abc";
    JString copy(big);
    EXPECT_EQ(text(copy), L"abc");
    // The copy is sized by the three characters in use, not by the 50 reserved.
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_NE(copy.cstr(), big.cstr());
}

TEST(JStringAssignment, CapacityFollowsExactGrowth)
{
    JString s(10);
    EXPECT_EQ(s.capacity(), 10u);
    s = L"abc";
    EXPECT_EQ(s.capacity(), 10u);
    s = L"abcdefghijklmnopqrst";
    // 20 characters do not fit into 10, so assignment grows to exactly 20 with no room to spare.
    EXPECT_EQ(s.capacity(), 20u);
    EXPECT_EQ(s.length(), 20u);

    JString t(L"abc");
    t = static_cast<wchar_t const*>(nullptr);
    EXPECT_EQ(t.length(), 0u);
    // Assigning null clears the text but keeps the buffer.
    EXPECT_EQ(t.capacity(), 3u);
    EXPECT_EQ(t.cstr()[0], L'\0');
}

TEST(JStringAssignment, SelfAndOverlappingSourcesAreSafe)
{
    JString s(L"abcdef");
    JString& alias = s;
    s = alias;
    EXPECT_EQ(text(s), L"abcdef");

    // Reads from index 2 while writing from index 0. The ranges overlap, so a memcpy would be
    // undefined here, and the old buffer must not be released before the read.
    s = s.cstr() + 2; // source inside the own buffer
    EXPECT_EQ(text(s), L"cdef");

    JString empty;
    empty = empty.cstr(); // capacity 0: the buffer is replaced while being read
    EXPECT_EQ(empty.length(), 0u);
}

TEST(JStringAssignment, NumberTexts)
{
    struct Case
    {
        JString value;
        wchar_t const* expected;
    };
    // Assigns the value with its own type, so the overload for just that type is chosen. That
    // matters for the one-byte types: char 'A' gives "A", but unsigned char 65 gives "65".
    auto make = [](auto v)
    {
        JString s;
        s = v;
        return s;
    };
    Case const cases[] = {
        {make('A'), L"A"},
        {make(static_cast<signed char>(-5)), L"-5"},
        {make(static_cast<unsigned char>(200)), L"200"},
        {make(static_cast<unsigned char>(65)), L"65"},
        {make(L'\u00E9'), L"\u00E9"},
        {make(static_cast<short>(SHRT_MIN)), L"-32768"},
        {make(static_cast<unsigned short>(USHRT_MAX)), L"65535"},
        {make(INT_MIN), L"-2147483648"},
        {make(UINT_MAX), L"4294967295"},
        {make(5000000000L), L"5000000000"},
        {make(18000000000UL), L"18000000000"},
        {make(LLONG_MIN), L"-9223372036854775808"},
        {make(ULLONG_MAX), L"18446744073709551615"},
        {make(1.5f), L"1.500000"},
        {make(0.1), L"0.100000"},
        {make(-2.25L), L"-2.250000"},
        {make(true), L"true"},
        {make(false), L"false"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(c.value), c.expected);
}

TEST(JStringAssignment, LargeFloatingTextsAreComplete)
{
    JString s;
    s = 1e300;
    // 301 integer digits, the point and six decimals.
    EXPECT_EQ(s.length(), 308u);
    // A text this long would be cut by a small fixed buffer, so the tests look at both the first
    // digit and the end.
    EXPECT_EQ(s[0], L'1');
    EXPECT_TRUE(s.endsWith(JString(L".000000")));

    s = LDBL_MAX;
    // Holds only where long double has a wider exponent than double. Where both are the same type,
    // the largest value has just 309 integer digits.
    EXPECT_GT(s.length(), 4900u);
    EXPECT_TRUE(s.endsWith(JString(L".000000")));
}

TEST(JStringAssignment, NonAsciiCharFallsBackToLatin1)
{
    // The C locale cannot widen 0xE9 for "%c"; the character is kept rather than dropped.
    JString s;
    // Where char is signed this value is negative, so it has to be widened as an unsigned byte to
    // become U+00E9.
    s = static_cast<char>(0xE9);
    EXPECT_EQ(text(s), L"\u00E9");
}

TEST(JStringAccess, IndexPastTheTextNeverLeavesTheBuffer)
{
    JString const s(L"ab");
    EXPECT_EQ(s[1], L'b');
    EXPECT_EQ(s[2], L'\0');
    // The const operator gives 0 for an index past the text, however large.
    EXPECT_EQ(s[1000000], L'\0');
    EXPECT_EQ(s.charAt(7), L'\0');

    JString m(L"ab");
    // The non-const operator has to return something writable even for a bad index, hence the
    // scratch character used below.
    m[0] = L'x';
    m[5] = L'y'; // lands in scratch, the string is unchanged
    EXPECT_EQ(text(m), L"xb");
    // The terminator sits at index 2 and must survive the stray write.
    EXPECT_EQ(m.cstr()[2], L'\0');
}

TEST(JStringComparison, EqualityOrderAndCase)
{
    JString const abc(L"abc");
    EXPECT_TRUE(abc == JString(L"abc"));
    EXPECT_TRUE(abc == L"abc");
    EXPECT_TRUE(L"abc" == abc);
    EXPECT_TRUE(abc != L"abd");
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE(abc.equals(L"abc"));
    // Only the sign is tested. With an equal beginning, the longer text is the greater one.
    EXPECT_LT(abc.compareTo(L"abd"), 0);
    EXPECT_GT(abc.compareTo(L"ab"), 0);
    EXPECT_EQ(abc.compareTo(L"abc"), 0);
    EXPECT_TRUE(abc < L"abd");
    EXPECT_TRUE(abc <= L"abc");
    EXPECT_TRUE(JString(L"b") > abc);
    EXPECT_TRUE(JString(L"b") >= JString(L"b"));

    EXPECT_TRUE(JString(L"HeLLo").equalsIgnoreCase(L"hello"));
    EXPECT_FALSE(JString(L"hello").equalsIgnoreCase(L"hell"));
    EXPECT_FALSE(JString(L"\u00E4").equalsIgnoreCase(L"\u00C4")); // ASCII letters only

    // Equal lengths are required, although wcscmp stops at the interior 0.
    JString withZero;
    wchar_t const raw[] = {L'a', L'\0', L'b'};
    withZero.setFromUnicodeCharacters(raw, 3);
    EXPECT_EQ(withZero.length(), 3u);
    EXPECT_FALSE(withZero == JString(L"a"));
}

TEST(JStringBuild, SubstringAndDeleteChars)
{
    JString const s(L"abcdef");
    // substring takes a begin and an end and accepts them in either order, so (4, 1) and (1, 4)
    // both give "bcd". An end past the length gives an empty text and is not clipped. deleteChars
    // takes a start and a count: (5, 2) would reach index 7 of 6 and gives an empty text, while
    // (6, 0) deletes nothing and is valid.
    struct Case
    {
        JString result;
        wchar_t const* expected;
    } const cases[] = {
        {s.substring(4, 1), L"bcd"},    {s.substring(1, 4), L"bcd"},
        {s.substring(2, 9), L""},       {s.substring(6), L""},
        {s.substring(0), L"abcdef"},    {s.substring(3, 3), L""},
        {s.deleteChars(1, 2), L"adef"}, {s.deleteChars(5, 2), L""},
        {s.deleteChars(0, 6), L""},     {s.deleteChars(6, 0), L"abcdef"},
        {s.deleteChars(7, 0), L""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(c.result), c.expected);
    // The calls above return new strings, so s itself is unchanged.
    EXPECT_EQ(text(s), L"abcdef");

    JString withZero;
    wchar_t const raw[] = {L'a', L'b', L'\0', L'c'};
    withZero.setFromUnicodeCharacters(raw, 4);
    EXPECT_EQ(text(withZero.substring(0, 4)), L"ab"); // ends early at the interior 0
}

TEST(JStringBuild, Replace)
{
    // Matches are taken from left to right and do not overlap: in "aaa" the pattern "aa" matches
    // at 0, the search goes on at 2, and the result is "ba". Replacing "ab" by itself has to end,
    // so inserted text is not searched again.
    struct Case
    {
        wchar_t const* input;
        wchar_t const* what;
        wchar_t const* with;
        wchar_t const* expected;
    } const cases[] = {
        {L"abcab", L"ab", L"x", L"xcx"}, {L"aaa", L"aa", L"b", L"ba"}, {L"abc", L"abcd", L"x", L"abc"},
        {L"abc", L"b", L"", L"ac"},      {L"", L"a", L"b", L""},       {L"abab", L"ab", L"ab", L"abab"},
        {L"abc", L"", L"x", L"abc"}, // an empty pattern leaves the text as it is
        {L"xyz", L"xyz", L"", L""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(JString(c.input).replace(JString(c.what), JString(c.with))), c.expected) << c.input;

    JString const s(L"banana");
    EXPECT_EQ(text(s.replace(L'a', L'o')), L"bonono");
    EXPECT_EQ(text(s.replace(L'a', L'a')), L"banana");
    EXPECT_EQ(text(s.replace('n', 'm')), L"bamama");
    // The narrow character does not occur in the text, so nothing changes.
    EXPECT_EQ(text(s.replace(static_cast<char>(0xE9), 'x')), L"banana");
}

TEST(JStringBuild, CaseAndTrim)
{
    // Only ASCII letters change case; the umlaut stays as it is.
    EXPECT_EQ(text(JString(L"\u00E4bc").toUpperCase()), L"\u00E4BC");
    EXPECT_EQ(text(JString(L"\u00C4BC-1").toLowerCase()), L"\u00C4bc-1");
    // Tab and newline count as white space, and the blank inside the text is kept.
    EXPECT_EQ(text(JString(L"  a b \t\n").trim()), L"a b");
    EXPECT_EQ(text(JString(L"   ").trim()), L"");
    EXPECT_EQ(text(JString(L"ab").trim()), L"ab");
}

TEST(JStringSearch, IndexOfAndLastIndexOf)
{
    JString const s(L"abcabc");
    // The second argument is where the search starts. indexOf walks up from it and lastIndexOf
    // walks down, so 'b' from 3 is found at 1. A start at or past the length gives -1 in both. An
    // empty pattern is found at the start index by indexOf, but it is not found by lastIndexOf,
    // nor inside an empty string.
    struct Case
    {
        int result;
        int expected;
    } const cases[] = {
        {s.indexOf(L'c', 3u), 5},
        {s.indexOf(L'x'), -1},
        {s.indexOf(L'a', 6u), -1},
        {s.indexOf(L'b'), 1},
        {s.indexOf('c'), 2},
        {s.indexOf(static_cast<char>(0xE9)), -1},
        {s.lastIndexOf(L'b', 3u), 1},
        {s.lastIndexOf(L'b', 6u), -1},
        {s.lastIndexOf(L'b'), 4},
        {s.lastIndexOf('a', 2u), 0},
        {s.lastIndexOf(JString(L"abc")), 3},
        {s.lastIndexOf(JString(L"abc"), 2u), 0},
        {s.lastIndexOf(JString(L"bc"), 5u), 4},
        {s.lastIndexOf(JString(L"abcabcd")), -1},
        {s.lastIndexOf(JString()), -1},
        {s.lastIndexOf(JString(L"a"), 0x80000000u), -1},
        {JString(L"abc").lastIndexOf(JString(L"abc")), 0},
        {s.indexOf(JString(L"ca")), 2},
        {s.indexOf(JString(L"abc"), 1u), 3},
        {s.indexOf(JString(L"abc"), 6u), -1},
        {s.indexOf(JString()), 0},
        {s.indexOf(JString(), 2u), 2},
        {JString().indexOf(JString()), -1},
        {JString().indexOf(L'a'), -1},
        {JString().lastIndexOf(L'a'), -1},
    };
    // The table holds finished results only, so the index is printed to tell which case failed.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].result, cases[i].expected) << "case " << i;
}

TEST(JStringSearch, StartsAndEndsWith)
{
    JString const abc(L"abc");
    EXPECT_TRUE(abc.startsWith(L"ab"));
    EXPECT_FALSE(abc.startsWith(L"abcd"));
    EXPECT_TRUE(abc.startsWith(L"bc", 1));
    EXPECT_FALSE(abc.startsWith(L"abcd", 1));
    // In 32-bit arithmetic this offset plus the length 1 wraps to 0, so a range check that simply
    // adds them would let it through.
    EXPECT_FALSE(abc.startsWith(L"a", 0xFFFFFFFF));
    EXPECT_TRUE(abc.endsWith(L"bc"));
    EXPECT_TRUE(abc.endsWith(JString()));
    EXPECT_FALSE(abc.endsWith(L"xabc"));
}

TEST(JStringInPlace, AppendAndEnsureCapacity)
{
    JString s(L"ab");
    // Appends the string to itself: growing from 2 to 4 characters may replace the buffer that is
    // still being read.
    s += s;
    EXPECT_EQ(text(s), L"abab");
    EXPECT_EQ(s.capacity(), 4u);
    s.concat(L"c");
    EXPECT_EQ(text(s), L"ababc");

    JString t(L"xy");
    t.ensureCapacity(10);
    EXPECT_EQ(t.capacity(), 10u);
    EXPECT_EQ(text(t), L"xy");
    wchar_t const* before = t.cstr();
    t += L"abc";
    EXPECT_EQ(t.cstr(), before); // fits: no reallocation
    // A request below the current capacity does nothing; the buffer does not shrink.
    t.ensureCapacity(3);
    EXPECT_EQ(t.capacity(), 10u);
}

TEST(JStringInPlace, SetFromCharacters)
{
    JString s;
    s.setFromUnicodeCharacters(L"hello", 3);
    EXPECT_EQ(text(s), L"hel");
    s.setFromUnicodeCharacters(L"hello");
    EXPECT_EQ(text(s), L"hello");

    // Exactly size bytes, with no terminator behind them: heap copies let ASan see any over-read.
    char const utf8[] = "a\xC3\xA9z";
    // Takes the four bytes of the text and leaves the literal's terminator out.
    auto exact = std::make_unique<char[]>(4);
    std::memcpy(exact.get(), utf8, 4);
    // The size counts bytes, not characters: three bytes give the two characters 'a' and U+00E9.
    s.setFromUTF8Characters(exact.get(), 3);
    EXPECT_EQ(text(s), L"a\u00E9");
    s.setFromASCIICharacters(exact.get(), 1);
    EXPECT_EQ(text(s), L"a");
    // Here each byte is one character, so the first half of the UTF-8 pair becomes U+00C3.
    s.setFromANSICharacters(exact.get(), 2);
    EXPECT_EQ(text(s), L"a\u00C3");

    s.setFromUTF8Characters("\xE2\x82\xAC");
    EXPECT_EQ(text(s), L"\u20AC");
    // Byte 0x80 becomes the euro sign as in Windows-1252; plain widening would give U+0080.
    s.setFromANSICharacters("\x80\xE9");
    EXPECT_EQ(text(s), L"\u20AC\u00E9");
    s.setFromASCIICharacters("\xE9");
    EXPECT_EQ(text(s), L"\u00E9"); // unsigned widening, not a negative wide value
}

TEST(JStringInPlace, IllFormedUtf8KeepsItsPlace)
{
    JString s;
    // The literal is split because B is a hex digit and would otherwise become part of the escape.
    // The lone continuation byte turns into one replacement character.
    s.setFromUTF8Characters("A\x80"
                            "B");
    EXPECT_EQ(text(s), L"A\uFFFDB");
    EXPECT_EQ(s.length(), 3u);

    // A shorter text into a larger buffer leaves no old characters inside the new length.
    JString reused(L"0123456789");
    // Two bytes of an unfinished three-byte sequence give a single replacement character, and the
    // length drops from 10 to 1.
    reused.setFromUTF8Characters("\xE2\x82");
    EXPECT_EQ(text(reused), L"\uFFFD");
}

TEST(JStringNumbers, ToInt)
{
    // Leading blanks and a sign are accepted, and reading stops at the first character that is not
    // an ASCII digit, so "  -42abc" gives -42. A text without leading digits gives 0, and a number
    // out of range ends at the nearest int limit.
    struct Case
    {
        wchar_t const* input;
        int expected;
    } const cases[] = {
        {L"  -42abc", -42},
        {L"abc", 0},
        {L"", 0},
        {L"+7", 7},
        {L"2147483647", INT_MAX},
        {L"-2147483648", INT_MIN},
        {L"99999999999", INT_MAX},
        {L"-99999999999", INT_MIN},
        {L"12\u00E9", 12},
        {L"\u0131", 0}, // its low byte is '1': it must not read as a digit
        {L"\u4E2D5", 0},
    };
    // The input is converted to UTF-8 because the test message is a narrow stream.
    for (auto const& c : cases)
        EXPECT_EQ(JString(c.input).toInt(), c.expected) << JString(c.input).UTF8Representation().cstr();
}

TEST(JStringText, ToStringQuotesAndTypeText)
{
    JString const ab(L"ab");
    JString out(L">");
    // Appends to the target instead of replacing it, so the ">" stays in front.
    ab.toString(out);
    EXPECT_EQ(text(out), L">\"ab\"");
    // The flag adds no type name here; a string inside an Object does get the prefix.
    EXPECT_EQ(text(ab.toString(true)), L"\"ab\"");
    EXPECT_EQ(text(ab.toString()).size(), 4u);

    JString self(L"x");
    // Source and target are the same string, so the text must be read in its original length
    // although the string grows meanwhile.
    self.toString(self);
    EXPECT_EQ(text(self), L"x\"x\"");

    EXPECT_EQ(text(ab.typeToString()), L"(JString)");
}

TEST(JStringText, ConcatenationOperators)
{
    JString const a(L"a");
    // A pointer variable and a literal, which is an array, are different argument types, so both
    // are tried on either side of the operator.
    wchar_t const* ptr = L"p";
    EXPECT_EQ(text(a + JString(L"b")), L"ab");
    EXPECT_EQ(text(a + L"lit"), L"alit");
    EXPECT_EQ(text(L"lit" + a), L"lita");
    EXPECT_EQ(text(ptr + a), L"pa");
    EXPECT_EQ(text(a + ptr), L"ap");
    EXPECT_EQ(text(a + -3), L"a-3");
    EXPECT_EQ(text(a + 7u), L"a7");
    // Numbers are converted as in assignment: unsigned char 65 gives digits, not the letter A.
    EXPECT_EQ(text(a + static_cast<unsigned char>(65)), L"a65");
    EXPECT_EQ(text(a + true), L"atrue");
    EXPECT_EQ(text(a + 1.5), L"a1.500000");
    EXPECT_EQ(text(a + "\xC3\xA9"), L"a\u00E9");
}

TEST(JStringThreads, ConstOperationsOnASharedStringOnlyRead)
{
    // Readers share one string without locking: no const operation may write into it.
    JString const shared(L"alpha beta gamma alpha beta gamma");
    std::vector<std::thread> threads;
    // One counter per thread, and the vector keeps its size while they run, so the threads need no
    // lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&shared, &failures, t]
            {
                for (int i = 0; i < 500; ++i)
                {
                    if (shared.substring(6, 10) != L"beta")
                        ++failures[t];
                    // The second "beta" starts at 23, behind the start index 20, so the search has
                    // to go back to 6.
                    if (shared.lastIndexOf(JString(L"beta"), 20u) != 6)
                        ++failures[t];
                    if (shared.lastIndexOf(L'a', 5u) != 4)
                        ++failures[t];
                    if (shared.indexOf(JString(L"gamma")) != 11)
                        ++failures[t];
                    // The text is pure ASCII, so each character is one byte in UTF-8.
                    if (shared.UTF8Representation().size() != shared.length())
                        ++failures[t];
                }
            });
    // All threads have to be joined before the counters are read and before the shared string goes
    // out of scope.
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(JStringInPlace, AppendsGrowGeometrically)
{
    // A text built by many small appends (a text form, a log line) is not copied on every append.
    JString s;
    std::wstring expected;
    int moves = 0;
    // A change of the buffer address is counted as a reallocation.
    wchar_t const* buffer = s.cstr();
    for (int i = 0; i < 20000; ++i)
    {
        wchar_t const unit = static_cast<wchar_t>(L'a' + i % 26);
        // The single character has no terminator behind it, so its length must be passed.
        s += JString(&unit, 1);
        expected += unit;
        if (s.cstr() != buffer)
        {
            ++moves;
            buffer = s.cstr();
        }
    }
    EXPECT_EQ(text(s), expected);
    EXPECT_EQ(s.length(), 20000u);
    EXPECT_GE(s.capacity(), s.length());
    // Growing to the exact size would reallocate on almost every one of the 20000 appends.
    // Doubling needs about 15 steps and a factor of 1.5 about 25, so 40 leaves room for other
    // growth factors.
    EXPECT_LE(moves, 40);
    EXPECT_EQ(s.cstr()[s.length()], L'\0');

    // Assignment and copies still take the exact size.
    JString copy(s);
    EXPECT_EQ(copy.capacity(), 20000u);
    JString quoted;
    s.toString(quoted);
    // The 20000 characters plus the two quotes, which the next lines find at the first and last
    // index.
    EXPECT_EQ(quoted.length(), 20002u);
    EXPECT_EQ(quoted[0], L'"');
    EXPECT_EQ(quoted[20001], L'"');
}
