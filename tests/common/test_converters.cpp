#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Helpers/ANSIConverter.h"
#include "common/Helpers/ASCIIConverter.h"
#include "common/Helpers/UTF8Converter.h"
#include "common/Helpers/UTF8Sequence.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/JString.h"

using Quarnel::Common::JString;
using Quarnel::Common::Helpers::ANSIConverter;
using Quarnel::Common::Helpers::ASCIIConverter;
using Quarnel::Common::Helpers::UTF8Converter;
using Quarnel::Common::Helpers::UTF8Sequence;

namespace
{
    using Bytes = std::vector<unsigned char>;

    // Decodes bytes with a destination sized by the decoded length, and checks that the two agree.
    std::wstring decode(Bytes const& in)
    {
        char const* src = reinterpret_cast<char const*>(in.data());
        unsigned int const units = UTF8Sequence::decodedLength(src, in.size());
        std::vector<wchar_t> out(units + 1, L'\0');
        UTF8Converter::UTF82Unicode(src, static_cast<unsigned int>(in.size() + 1), out.data(), units + 1);
        return std::wstring(out.data(), units);
    }

    Bytes encode(std::wstring const& in)
    {
        unsigned int const n = static_cast<unsigned int>(in.size());
        unsigned int const size = UTF8Converter::SizeOfWStrAsUTF8(in.c_str(), n);
        std::vector<char> out(size + 1, 0);
        UTF8Converter::Unicode2UTF8(in.c_str(), n + 1, out.data(), size + 1);
        return Bytes(out.begin(), out.begin() + size);
    }
} // namespace

TEST(UTF8Converter, SizeOfWideText)
{
    // A character outside the basic plane: one unit with a 32-bit wchar_t, a surrogate pair
    // (two units) with a 16-bit one; four bytes either way.
    std::wstring const emoji = L"\U0001F600";
    EXPECT_EQ(emoji.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(emoji.c_str(), static_cast<unsigned int>(emoji.size())), 4u);
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(L"a\u00E9\u20AC", 3), 6u);
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(L"abc", 0), 0u);
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(L"abc", 2), 2u); // only the first length characters
    wchar_t const surrogate[] = {static_cast<wchar_t>(0xDC00), 0};
    EXPECT_EQ(UTF8Converter::SizeOfWStrAsUTF8(surrogate, 1), 3u); // measured as its U+FFFD
}

TEST(UTF8Converter, DestinationLimitsAndTerminator)
{
    // dstLen 3 leaves room for two bytes: 'a' fits, the two-byte character does not.
    char dst[4];
    std::memset(dst, 0x55, sizeof dst);
    UTF8Converter::Unicode2UTF8(L"a\u00E9\u20AC", 4, dst, 3);
    EXPECT_EQ(dst[0], 'a');
#if defined(_WIN32)
    EXPECT_EQ(dst[1], 0); // the system call's partial output behind the cut is cleared
#else
    EXPECT_EQ(dst[1], 0x55); // not reached: keeps the caller's contents
#endif
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(dst[3], 0x55);

    // srcLen 1 converts nothing.
    std::memset(dst, 0x55, sizeof dst);
    char* result = UTF8Converter::Unicode2UTF8(L"abc", 1, dst, 4);
    EXPECT_EQ(result, dst);
    EXPECT_EQ(dst[0], 0x55);
    EXPECT_EQ(dst[3], 0);

    // A zero inside the source is converted and the conversion goes on behind it.
    wchar_t const withZero[] = {L'a', 0, L'b', 0};
    std::memset(dst, 0x55, sizeof dst);
    UTF8Converter::Unicode2UTF8(withZero, 4, dst, 4);
    EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{'a', 0, 'b', 0}));

    wchar_t wdst[3] = {L'x', L'x', L'x'};
    UTF8Converter::UTF82Unicode("abc", 4, wdst, 3);
    EXPECT_EQ(std::wstring(wdst, 3), std::wstring(L"ab\0", 3));
}

TEST(UTF8Converter, IllFormedInputBecomesReplacementCharacters)
{
    // One U+FFFD per maximal ill-formed subpart (Unicode's recommended practice).
    struct Case
    {
        Bytes input;
        std::wstring expected;
    } const cases[] = {
        {{0x41, 0x80, 0x42}, L"A\uFFFDB"},
        {{0xC0, 0x80}, L"\uFFFD\uFFFD"},                         // overlong lead
        {{0xE0, 0x80, 0x80}, L"\uFFFD\uFFFD\uFFFD"},             // overlong three-byte form
        {{0xED, 0xA0, 0x80}, L"\uFFFD\uFFFD\uFFFD"},             // encoded surrogate
        {{0xF4, 0x90, 0x80, 0x80}, L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {{0xF5, 0x41}, L"\uFFFDA"},
        {{0xFF}, L"\uFFFD"},
        {{0xE2, 0x82, 0x41}, L"\uFFFDA"}, // cut short in the middle
        {{0x61, 0xE2, 0x82}, L"a\uFFFD"}, // cut short at the end
        {{0xF0, 0x9F, 0x98}, L"\uFFFD"},
        {{0xE2, 0x82, 0xAC, 0xC3}, L"\u20AC\uFFFD"},
        {{0xEF, 0xBB, 0xBF, 0x61}, L"\uFEFFa"}, // a BOM is kept
        {{0x61, 0x00, 0x62}, std::wstring(L"a\0b", 3)},
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode(c.input), c.expected);
}

TEST(UTF8Converter, DecodeStopsWhenTheDestinationIsFull)
{
    wchar_t dst[3] = {L'x', L'x', L'x'};
    UTF8Converter::UTF82Unicode("\x80\x80\x80\x80", 5, dst, 3);
    EXPECT_EQ(dst[0], 0xFFFD);
    EXPECT_EQ(dst[1], 0xFFFD);
    EXPECT_EQ(dst[2], 0);
}

TEST(UTF8Converter, RandomBytesDecodeToTheCountedLengthAndValidTextRoundTrips)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
    for (int round = 0; round < 3000; ++round)
    {
        Bytes in(len(rng));
        for (auto& b : in)
            b = static_cast<unsigned char>(round % 3 == 0 ? byte(rng) : 0x80 + byte(rng) % 0x80);
        unsigned int const units = UTF8Sequence::decodedLength(reinterpret_cast<char const*>(in.data()), in.size());
        std::vector<wchar_t> out(units + 2, static_cast<wchar_t>(0x7777));
        UTF8Converter::UTF82Unicode(reinterpret_cast<char const*>(in.data()), static_cast<unsigned int>(in.size() + 1),
                                    out.data(), units + 1);
        for (unsigned int i = 0; i < units; ++i)
            ASSERT_NE(out[i], static_cast<wchar_t>(0x7777)) << "unit " << i << " not written in round " << round;
        ASSERT_EQ(out[units], 0);
        ASSERT_EQ(out[units + 1], static_cast<wchar_t>(0x7777));
        std::wstring const decoded(out.data(), units);
        // Re-encoding the decoded text gives the input back exactly when the input was well formed.
        bool const wellFormed = UTF8Sequence::validPrefix(in.data(), in.size()) == in.size();
        if (wellFormed)
            ASSERT_EQ(encode(decoded), in);
        else
            ASSERT_NE(decoded.find(L'\uFFFD'), std::wstring::npos);
    }
}

TEST(ANSIConverter, CodePage1252BothWays)
{
    char dst[4] = {1, 1, 1, 1};
    ANSIConverter::Unicode2ANSI(L"\u00E9\u20AC", 3, dst, 3);
    EXPECT_EQ(Bytes(dst, dst + 3), (Bytes{0xE9, 0x80, 0x00}));

    wchar_t w[2] = {L'x', L'x'};
    ANSIConverter::ANSI2Unicode("\x80", 2, w, 2);
    EXPECT_EQ(w[0], 0x20AC);
    EXPECT_EQ(w[1], 0);

    // A character outside the code page becomes '?' and the text goes on.
    char han[4] = {0, 0, 0, 0};
    ANSIConverter::Unicode2ANSI(L"a\u4E2Db", 4, han, 4);
    EXPECT_EQ(Bytes(han, han + 4), (Bytes{'a', '?', 'b', 0}));
}

TEST(ANSIConverter, UpperHalfTable)
{
    // Code page 1252, bytes 0x80-0x9F; the five undefined bytes map to the C1 control of equal value.
    unsigned int const expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    char all[128];
    for (int i = 0; i < 128; ++i)
        all[i] = static_cast<char>(0x80 + i);
    wchar_t w[129];
    ANSIConverter::ANSI2Unicode(all, 129, w, 129);
    for (int i = 0; i < 128; ++i)
    {
        unsigned int const want = i < 32 ? expected[i] : 0x80u + static_cast<unsigned int>(i);
        EXPECT_EQ(static_cast<unsigned int>(w[i]), want) << "byte 0x" << std::hex << 0x80 + i;
    }
    char back[129];
    ANSIConverter::Unicode2ANSI(w, 129, back, 129);
    EXPECT_EQ(std::memcmp(back, all, 128), 0);
    EXPECT_EQ(back[128], 0);
}

TEST(ANSIConverter, LimitsAndEmptyInput)
{
    char dst[3] = {'x', 'x', 'x'};
    ANSIConverter::Unicode2ANSI(L"abc", 4, dst, 2);
    EXPECT_EQ(Bytes(dst, dst + 3), (Bytes{'a', 0, 'x'}));

    wchar_t w[2] = {L'x', L'x'};
    ANSIConverter::ANSI2Unicode("abc", 1, w, 2);
    EXPECT_EQ(w[0], L'x');
    EXPECT_EQ(w[1], 0);
}

TEST(ASCIIConverter, PerUnitCopy)
{
    wchar_t const src[] = {L'a', 0xE9, 0x20AC, static_cast<wchar_t>(-1), 0};
    char dst[5];
    ASCIIConverter::Unicode2ASCII(src, dst, 5);
    EXPECT_EQ(Bytes(dst, dst + 5), (Bytes{'a', 0xE9, '?', '?', 0}));

    wchar_t w[3];
    ASCIIConverter::ASCII2Unicode("a\xE9", w, 3);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0);
}

TEST(ConverterThreads, ConversionsRunConcurrently)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&failures, t]
            {
                for (int i = 0; i < 200; ++i)
                {
                    JString const s(L"caf\u00E9 \u20AC \U0001F600");
                    if (s.UTF8Representation().JStringRepresentation() != s)
                        ++failures[t];
                    if (s.ANSIRepresentation().size() != s.length())
                        ++failures[t];
                }
            });
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(ASCIIConverter, EveryLengthAndPositionOfTheWideSteps)
{
    // The stepped paths (eight units at a time, the last step overlapping) against the plain rule,
    // for every length around the step and a non-ASCII unit or byte at every position.
    namespace Utf8Wire = Quarnel::Common::Helpers::Utf8Wire;
    for (unsigned int length = 0; length <= 40; ++length)
        for (unsigned int odd = 0; odd <= length; ++odd)
        {
            SCOPED_TRACE(testing::Message() << "length " << length << ", other unit at " << odd);
            std::vector<unsigned char> bytes(length + 1, 0);
            std::vector<wchar_t> wide(length + 1, 0);
            for (unsigned int i = 0; i < length; ++i)
            {
                bytes[i] = static_cast<unsigned char>(i == odd ? 0xE9 : 'a' + i % 26);
                wide[i] = static_cast<wchar_t>(i == odd ? 0x100 + i : 'a' + i % 26);
            }
            bool const ascii = odd == length;

            std::vector<wchar_t> widened(length + 2, L'#');
            ASCIIConverter::ASCII2Unicode(reinterpret_cast<char const*>(bytes.data()), widened.data(), length);
            for (unsigned int i = 0; i < length; ++i)
                ASSERT_EQ(widened[i], static_cast<wchar_t>(bytes[i])) << i;
            EXPECT_EQ(widened[length], L'#');

            JString const made = JString::fromASCIICharacters(reinterpret_cast<char const*>(bytes.data()), length);
            JString set;
            set.setFromASCIICharacters(reinterpret_cast<char const*>(bytes.data()), length);
            EXPECT_TRUE(made == set);
            EXPECT_EQ(made.length(), length);
            EXPECT_EQ(made.capacity(), length);
            EXPECT_EQ(made.cstr()[length], 0);

            EXPECT_EQ(Utf8Wire::isAscii(bytes.data(), length), ascii);
            JString const text(wide.data(), length);
            std::vector<unsigned char> out(length + 1, '#');
            EXPECT_EQ(Utf8Wire::copyAscii(text, out.data()), ascii);
            for (unsigned int i = 0; i < length; ++i)
                ASSERT_EQ(out[i], static_cast<unsigned char>(wide[i])) << i;
            EXPECT_EQ(out[length], '#');

            // A new string from UTF-8 is the one decode gives, with the same exact capacity.
            alignas(JString) unsigned char place[sizeof(JString)];
            Utf8Wire::decodeNew(bytes.data(), length, reinterpret_cast<JString*>(place));
            JString& decodedNew = *reinterpret_cast<JString*>(place);
            JString decoded;
            Utf8Wire::decode(bytes.data(), length, decoded);
            EXPECT_TRUE(decodedNew == decoded);
            if (ascii)
            {
                EXPECT_EQ(decodedNew.capacity(), length);
            }
            decodedNew.~JString();
        }
    EXPECT_TRUE(JString::fromASCIICharacters(nullptr, 5) == JString());
    EXPECT_TRUE(JString::fromASCIICharacters("abc") == JString(L"abc"));
}
