// Text on the wire is UTF-8 on every build, whatever the width of wchar_t: one table of texts,
// given as code points (and lone surrogate units), with the bytes written by hand. Each text goes
// through the platform's converters and through both dialects' writers and readers, so the
// Linux (32-bit units) and Windows (16-bit units, surrogate pairs) builds are held to the same
// bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ANSIString.h"
#include "common/Deserializer.h"
#include "common/Helpers/ANSIConverter.h"
#include "common/Helpers/UTF8Converter.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/Serializer.h"
#include "common/UTF8String.h"
#include "common/ValueObject.h"

using namespace Quarnel::Common;
using namespace Quarnel::Common::Helpers;

namespace
{
    using Bytes = std::vector<unsigned char>;

    // Units of the text on this build: a code point above U+FFFF is one unit with 32-bit wchar_t and
    // a surrogate pair with 16-bit; values of 0xD800..0xDFFF stand for a lone surrogate unit.
    std::wstring units(std::vector<std::uint32_t> const& codePoints)
    {
        std::wstring text;
        for (std::uint32_t c : codePoints)
            if (c > 0xFFFF && sizeof(wchar_t) == 2)
            {
                text += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
                text += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
            else
                text += static_cast<wchar_t>(c);
        return text;
    }

    struct TextCase
    {
        char const* name;
        std::vector<std::uint32_t> text;
        Bytes utf8;
        // What the text reads back as (lone surrogates come back as U+FFFD); empty: the text itself.
        std::vector<std::uint32_t> readBack;
    };

    std::vector<TextCase> const& textCases()
    {
        static std::vector<TextCase> const cases = {
            {"ascii", {'a', 'b', 'c'}, {0x61, 0x62, 0x63}, {}},
            {"empty", {}, {}, {}},
            {"two and three bytes", {'a', 0xE9, 0x20AC}, {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {}},
            {"outside the basic plane", {0x1F600}, {0xF0, 0x9F, 0x98, 0x80}, {}},
            {"highest code point", {0x10FFFF, 'z'}, {0xF4, 0x8F, 0xBF, 0xBF, 0x7A}, {}},
            {"first above the plane", {0x10000}, {0xF0, 0x90, 0x80, 0x80}, {}},
            {"mixed", {'x', 0x1F47E, 0x4E2D, 'y'}, {0x78, 0xF0, 0x9F, 0x91, 0xBE, 0xE4, 0xB8, 0xAD, 0x79}, {}},
            {"lone high surrogate", {'a', 0xD800, 'b'}, {0x61, 0xEF, 0xBF, 0xBD, 0x62}, {'a', 0xFFFD, 'b'}},
            {"lone low surrogate at the end", {'a', 0xDFFF}, {0x61, 0xEF, 0xBF, 0xBD}, {'a', 0xFFFD}},
            {"pair the wrong way round", {0xDC00, 0xD83D}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}, {0xFFFD, 0xFFFD}},
            {"last of the plane and BOM", {0xFFFF, 0xFEFF}, {0xEF, 0xBF, 0xBF, 0xEF, 0xBB, 0xBF}, {}},
            {"high, high, low", {0xD800, 0x1F600}, {0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}, {0xFFFD, 0x1F600}},
            {"zero at the end", {'a', 0}, {0x61, 0x00}, {}},
        };
        return cases;
    }

    Bytes serialized(JString const& text, unsigned char protocol)
    {
        Serializer writer(protocol);
        EXPECT_TRUE(writer.push(ValueObject<JString>(text)));
        return Bytes(writer.getData(), writer.getData() + writer.getSize());
    }

    // The dialects' string framing around the UTF-8 bytes (lengths below 128 here).
    Bytes framed16(Bytes const& utf8)
    {
        Bytes out = {0x73, 0x00, static_cast<unsigned char>(utf8.size())};
        out.insert(out.end(), utf8.begin(), utf8.end());
        return out;
    }

    Bytes framed18(Bytes const& utf8)
    {
        Bytes out = {0x07, static_cast<unsigned char>(utf8.size())};
        out.insert(out.end(), utf8.begin(), utf8.end());
        return out;
    }

    std::wstring readString(Bytes const& bytes, unsigned char protocol)
    {
        Deserializer reader(bytes.data(), static_cast<unsigned int>(bytes.size()), protocol);
        Object value;
        EXPECT_TRUE(reader.pop(value));
        JString const text = ValueObject<JString>(value).getValueCopy();
        return std::wstring(text.cstr(), text.length());
    }
} // namespace

TEST(WireText, SameBytesOnEveryPlatform)
{
    for (TextCase const& c : textCases())
    {
        SCOPED_TRACE(c.name);
        std::wstring const wide = units(c.text);
        JString const text(wide.c_str(), static_cast<unsigned int>(wide.size()));
        ASSERT_EQ(text.length(), wide.size());
        std::wstring const back = c.readBack.empty() ? wide : units(c.readBack);

        // The platform's converters.
        UTF8String const narrow(text);
        EXPECT_EQ(Bytes(narrow.cstr(), narrow.cstr() + narrow.size()), c.utf8);
        EXPECT_EQ(UTF8String::size(text), c.utf8.size());
        // Its length is its count of characters, a pair or a replaced unit being one.
        EXPECT_EQ(narrow.length(), UTF8String::lenForSize(reinterpret_cast<char const*>(c.utf8.data()),
                                                          static_cast<unsigned int>(c.utf8.size())));
        JString const decoded = narrow.JStringRepresentation();
        EXPECT_EQ(std::wstring(decoded.cstr(), decoded.length()), back);

        // Both dialects, written and read.
        EXPECT_EQ(serialized(text, 0), framed16(c.utf8));
        EXPECT_EQ(serialized(text, 1), framed18(c.utf8));
        EXPECT_EQ(readString(framed16(c.utf8), 0), back);
        EXPECT_EQ(readString(framed18(c.utf8), 1), back);
    }
}

TEST(WireText, UnitsCountedPerWidth)
{
    // Four UTF-8 bytes of one character are one unit with 32-bit wchar_t and two with 16-bit.
    Bytes const emoji = {0x07, 0x04, 0xF0, 0x9F, 0x98, 0x80};
    EXPECT_EQ(readString(emoji, 1).size(), sizeof(wchar_t) == 2 ? 2u : 1u);
    JString const fromUtf8("\xF0\x9F\x98\x80" "a");
    EXPECT_EQ(fromUtf8.length(), sizeof(wchar_t) == 2 ? 3u : 2u);
}

// The code-page converters' contract, the same on every build: lengths count the terminator, the
// destination ends with a zero, and code page 1252 holds the euro sign at 0x80.
TEST(WireText, ConverterVectors)
{
    char narrow[4] = {1, 1, 1, 1};
    std::memset(narrow, 0, sizeof narrow);
    UTF8Converter::Unicode2UTF8(L"abc", 4, narrow, 4);
    EXPECT_EQ(Bytes(narrow, narrow + 4), (Bytes{'a', 'b', 'c', 0}));

    std::memset(narrow, 0, sizeof narrow);
    ANSIConverter::Unicode2ANSI(L"\u20AC", 2, narrow, 2);
    EXPECT_EQ(static_cast<unsigned char>(narrow[0]), 0x80);
    EXPECT_EQ(narrow[1], 0);

    wchar_t wide[3] = {0, 0, 0};
    ANSIConverter::ANSI2Unicode("\x80", 2, wide, 2);
    EXPECT_EQ(wide[0], static_cast<wchar_t>(0x20AC));
    EXPECT_EQ(wide[1], 0);

    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(L"a\u00E9\u20AC", 3), 6u);
    std::wstring const pair = units({0x1F600});
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(pair.c_str(), static_cast<unsigned int>(pair.size())), 4u);

    wchar_t e[2] = {0, 0};
    UTF8Converter::UTF82Unicode("\xC3\xA9", 3, e, 2);
    EXPECT_EQ(e[0], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(e[1], 0);

    wchar_t empty[2] = {L'x', L'x'};
    UTF8Converter::UTF82Unicode("", 1, empty, 2);
    EXPECT_EQ(empty[0], L'x'); // nothing converted: the caller's contents stay
    EXPECT_EQ(empty[1], 0);

    // Code page 1252 both ways over a table, with '?' for what it cannot hold (never a look-alike).
    struct AnsiCase
    {
        std::vector<std::uint32_t> text;
        Bytes bytes;
    } const ansi[] = {
        {{0xE9, 0x20AC, 0x2122}, {0xE9, 0x80, 0x99}},
        {{0x4E2D, 'a'}, {'?', 'a'}},
        {{0xFF02, 0xFF0F}, {'?', '?'}}, // full-width quote and slash
        {{0x0100}, {'?'}},
        {{0x1F600}, {'?'}},
    };
    for (auto const& c : ansi)
    {
        std::wstring const w = units(c.text);
        ANSIString const s(JString(w.c_str(), static_cast<unsigned int>(w.size())));
        Bytes const got(reinterpret_cast<unsigned char const*>(s.cstr()),
                        reinterpret_cast<unsigned char const*>(s.cstr()) + c.bytes.size());
        EXPECT_EQ(got, c.bytes);
    }
}
