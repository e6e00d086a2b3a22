/*
 * Checks how wide JString text turns into three narrow encodings, UTF-8, code page 1252 and one
 * byte per unit, and how it comes back. Text enters through constructors or assignment and returns
 * through JStringRepresentation or a JString built from the narrow string. Throughout, size()
 * counts bytes and length() counts characters, which differ only for UTF-8 here. The small helpers
 * compare contents by stored length, so embedded zeros and invalid units are not lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ANSIString.h"
#include "common/ASCIIString.h"
#include "common/JString.h"
#include "common/UTF8String.h"

using Quarnel::Common::ANSIString;
using Quarnel::Common::ASCIIString;
using Quarnel::Common::BaseCharString;
using Quarnel::Common::JString;
using Quarnel::Common::UTF8String;

namespace
{
    // Reads size() bytes and does not stop at a zero, so interior zeros take part in the
    // comparison. Unsigned values keep bytes from 0x80 up from turning negative.
    std::vector<unsigned char> bytes(BaseCharString const& s)
    {
        auto const* p = reinterpret_cast<unsigned char const*>(s.cstr());
        return std::vector<unsigned char>(p, p + s.size());
    }

    std::wstring text(JString const& s)
    {
        return std::wstring(s.cstr(), s.length());
    }

    // Passes an explicit count, so zeros and units that are not valid characters get into the
    // string as they are.
    JString wide(std::initializer_list<wchar_t> units)
    {
        JString s;
        s.setFromUnicodeCharacters(units.begin(), static_cast<unsigned int>(units.size()));
        return s;
    }
} // namespace

TEST(UTF8String, EncodesWideTextAndDecodesItBack)
{
    UTF8String const s(JString(L"a\u00E9\u20AC"));
    // One, two and three bytes for the three characters make 6.
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    // The terminator follows the six bytes and is not part of size().
    EXPECT_EQ(s.cstr()[6], '\0');
    EXPECT_EQ(text(s.JStringRepresentation()), L"a\u00E9\u20AC");
    EXPECT_EQ(text(JString(s)), L"a\u00E9\u20AC");
    JString viaOperator = static_cast<JString>(s);
    EXPECT_EQ(text(viaOperator), L"a\u00E9\u20AC");
}

TEST(UTF8String, RoundTripTable)
{
    // The inputs sit on both sides of each change in length: U+007F and U+0080 for one to two
    // bytes, U+07FF and U+0800 for two to three, U+FFFF as the last of three, and U+10FFFF as the
    // highest value of all.
    struct Case
    {
        wchar_t const* input;
        std::vector<unsigned char> utf8;
    } const cases[] = {
        {L"", {}},
        {L"A", {0x41}},
        {L"\u007F\u0080", {0x7F, 0xC2, 0x80}},
        {L"\u07FF\u0800", {0xDF, 0xBF, 0xE0, 0xA0, 0x80}},
        {L"\uFFFF", {0xEF, 0xBF, 0xBF}},
        {L"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
        {L"\U0010FFFF", {0xF4, 0x8F, 0xBF, 0xBF}},
        {L"\uFEFFx", {0xEF, 0xBB, 0xBF, 0x78}}, // a leading BOM is text like any other
    };
    for (auto const& c : cases)
    {
        UTF8String const s(c.input);
        EXPECT_EQ(bytes(s), c.utf8);
        EXPECT_EQ(s.size(), c.utf8.size());
        // The static size() has to predict the same byte count from the wide text as the encoding
        // produced.
        EXPECT_EQ(UTF8String::size(JString(c.input)), c.utf8.size());
        EXPECT_EQ(text(s.JStringRepresentation()), c.input);
    }
}

TEST(UTF8String, InvalidWideCharactersBecomeReplacementCharacters)
{
    // Lone surrogates, negative values and values above U+10FFFF would otherwise end the text early.
    // With 16-bit units only surrogates can be invalid: a lone high one, a lone low one, and a low
    // one before a high one (a pair the wrong way round).
    JString const bad = sizeof(wchar_t) == 2
                            ? wide({L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDFFF), L'c',
                                    static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD83D)})
                            : wide({L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(-23), L'c',
                                    static_cast<wchar_t>(0x110000), L'd'});
    if (sizeof(wchar_t) == 2)
    {
        UTF8String const s(bad);
        // Each of the four invalid units becomes U+FFFD, which takes the three bytes EF BF BD: 3
        // letters + 4 * 3 = 15 bytes, still 7 characters.
        EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0x61, 0xEF, 0xBF, 0xBD, 0x62, 0xEF, 0xBF, 0xBD, 0x63, 0xEF,
                                                        0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
        EXPECT_EQ(s.length(), 7u);
        EXPECT_EQ(UTF8String::size(bad), 15u);
        return;
    }
    UTF8String const s(bad);
    // Here four letters are valid and three values are not: 4 + 3 * 3 = 13 bytes.
    EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0x61, 0xEF, 0xBF, 0xBD, 0x62, 0xEF, 0xBF, 0xBD, 0x63, 0xEF, 0xBF,
                                                    0xBD, 0x64}));
    EXPECT_EQ(s.length(), 7u);
    EXPECT_EQ(UTF8String::size(bad), 13u);
}

TEST(UTF8String, InteriorZeroIsKept)
{
    UTF8String const s(wide({L'a', L'\0', L'b'}));
    EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0x61, 0x00, 0x62}));
    JString const back = s.JStringRepresentation();
    EXPECT_EQ(back.length(), 3u);
    EXPECT_EQ(back[2], L'b');
}

TEST(UTF8String, StoresAssignedBytesUnchanged)
{
    UTF8String s;
    // The literal is split because a hex escape takes every hex digit that follows, and B would be
    // read as part of it.
    s = "A\x80"
        "B";
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.length(), 2u); // the stray 0x80 counts once and ends the count
    EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0x41, 0x80, 0x42}));
    // Unlike length(), this count stops before the stray byte and leaves it out.
    EXPECT_EQ(UTF8String::countOfWideCharsForSize(s.cstr(), 3), 1u);
    // Decoding keeps the bad byte's place instead of dropping the rest.
    EXPECT_EQ(text(s.JStringRepresentation()), L"A\uFFFDB");
}

TEST(UTF8String, AssignmentsAndCopies)
{
    UTF8String s("abc");
    char const* own = s.cstr();
    // The source is the string's own buffer, so the old bytes must not be given up before they
    // have been copied.
    s = own; // its own data pointer
    EXPECT_STREQ(s.cstr(), "abc");
    EXPECT_EQ(s.size(), 3u);

    UTF8String& alias = s;
    s = alias;
    EXPECT_STREQ(s.cstr(), "abc");

    UTF8String copy(s);
    EXPECT_STREQ(copy.cstr(), "abc");
    // A copy has its own buffer; otherwise the assignment below would also change s.
    EXPECT_NE(copy.cstr(), s.cstr());
    copy = L"\u00E9";
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.length(), 1u);

    // A null pointer counts as empty text, and cstr() still returns a terminated string.
    s = static_cast<char const*>(nullptr);
    EXPECT_STREQ(s.cstr(), "");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.length(), 0u);

    UTF8String const empty(JString{});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_STREQ(empty.cstr(), "");
    EXPECT_STREQ(static_cast<char const*>(empty), "");
}

TEST(UTF8String, ToStringAppendsWithoutQuotes)
{
    UTF8String const s("ab");
    JString out(L"[");
    // The text is added behind what `out` already holds, while the overload without an argument
    // returns a new string.
    s.toString(out);
    EXPECT_EQ(text(out), L"[ab");
    EXPECT_EQ(text(s.toString()), L"ab");
}

TEST(UTF8String, LeadByteWalks)
{
    // The count follows from the byte's range alone. Continuation bytes 0x80 to 0xBF start no
    // character and give 0; 0xFF gives 4 although UTF-8 never uses it.
    struct Lead
    {
        unsigned char byte;
        unsigned int count;
    } const leads[] = {{0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2},
                       {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xFF, 4}};
    for (auto const& l : leads)
        EXPECT_EQ(UTF8String::bytesPerChar(static_cast<char>(l.byte)), l.count) << int(l.byte);

    // The characters start at offsets 0, 1 and 3, which the expected counts below build on.
    char const aee[] = "a\xC3\xA9\xE2\x82\xAC";
    EXPECT_EQ(UTF8String::lenForSize(aee, 6), 3u);
    EXPECT_EQ(UTF8String::lenForSize(aee, 0), 0u);
    EXPECT_EQ(UTF8String::lenForSize(aee, 2), 2u); // a lead byte claiming more than remains counts once
    EXPECT_EQ(UTF8String::countOfWideCharsForSize(aee, 6), 3u);
    // Four bytes cover 'a', the two-byte character and only the lead of the last one; that cut-off
    // lead counts as one.
    EXPECT_EQ(UTF8String::countOfWideCharsForSize(aee, 4), 3u);
    EXPECT_EQ(UTF8String::sizeForLen(aee, 2), 3u);
    EXPECT_EQ(UTF8String::sizeForLen(aee, 3), 6u);
    EXPECT_EQ(UTF8String::sizeForLen(aee, 10), 6u);   // the terminator ends the walk
    EXPECT_EQ(UTF8String::sizeForLen("\xF0", 2), 1u); // a lead cut off by the terminator
    // The stray continuation byte ends the walk, so only 'a' is measured.
    EXPECT_EQ(UTF8String::sizeForLen("a\x80", 3), 1u);
}

TEST(ANSIString, CodePage1252)
{
    ANSIString const s(JString(L"\u00E9\u20AC"));
    // The euro sign has the single byte 0x80 in this code page, far from its Unicode value.
    EXPECT_EQ(bytes(s), (std::vector<unsigned char>{0xE9, 0x80}));
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(text(s.JStringRepresentation()), L"\u00E9\u20AC");

    // A character outside the code page keeps its place as '?' and the rest of the text follows.
    ANSIString const han(L"a\u4E2Db");
    EXPECT_EQ(bytes(han), (std::vector<unsigned char>{'a', '?', 'b'}));
    EXPECT_EQ(han.length(), 3u);

    ANSIString raw("\x80\x9F\xFF");
    EXPECT_EQ(raw.length(), 3u);
    // Bytes 0x80 to 0x9F need the code page's table: 0x9F becomes U+0178, whereas 0xFF keeps its
    // value.
    EXPECT_EQ(text(raw.JStringRepresentation()), L"\u20AC\u0178\u00FF");

    ANSIString copy(raw);
    EXPECT_EQ(bytes(copy), bytes(raw));
    // Assigning from its own data pointer must keep the text, as with UTF8String.
    copy = copy.cstr();
    EXPECT_EQ(bytes(copy), bytes(raw));
    copy = static_cast<char const*>(nullptr);
    EXPECT_EQ(copy.length(), 0u);
}

TEST(ASCIIString, PerUnitCopy)
{
    ASCIIString const e(L"\u00E9");
    EXPECT_EQ(bytes(e), std::vector<unsigned char>{0xE9});
    // Unsigned widening: 0xE9 comes back as U+00E9, not as the invalid value -23.
    EXPECT_EQ(text(e.JStringRepresentation()), L"\u00E9");

    ASCIIString const mixed(L"id-42\u20AC");
    // The euro sign does not fit in one byte and becomes a single '?', so the length stays 6.
    EXPECT_STREQ(mixed.cstr(), "id-42?");
    EXPECT_EQ(mixed.length(), 6u);

    ASCIIString copy(mixed);
    EXPECT_STREQ(copy.cstr(), "id-42?");
    copy = "xyz";
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(text(JString(copy)), L"xyz");
}

TEST(NarrowStrings, JStringRepresentationsAndAssignment)
{
    JString const s(L"x\u00E9");
    // The accented letter takes two bytes in UTF-8 and one in the other two encodings, hence 3
    // against 2.
    EXPECT_EQ(s.UTF8Representation().size(), 3u);
    EXPECT_EQ(s.ANSIRepresentation().size(), 2u);
    EXPECT_EQ(s.ASCIIRepresentation().size(), 2u);

    JString target(L"old");
    BaseCharString const& narrow = s.UTF8Representation();
    // The source is known only as the base type here, yet its bytes must be decoded as UTF-8; read
    // one by one they would give three characters.
    target = narrow;
    EXPECT_EQ(text(target), L"x\u00E9");
    JString fromAnsi(s.ANSIRepresentation());
    EXPECT_EQ(text(fromAnsi), L"x\u00E9");
}
