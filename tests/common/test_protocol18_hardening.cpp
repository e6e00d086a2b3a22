// The compact reader takes bytes from servers and other players, and the writer must never
// produce what the reader would misread: malformed input, limits and the writer/reader
// agreements that the format leaves open.

#include <gtest/gtest.h>

#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/Helpers/Serialization/Protocol18Codes.h"
#include "common/MemoryManagement/Allocate.h"
#include "test_protocol18_support.h"

using namespace P18Test;
using ValueTest::CapturedLog;

namespace
{
    // Feeds the compact reader damaged, oversized and deeply nested input, and the writer values
    // that could not be read back. Failures are judged by three things together: the result of pop
    // or encode, the place where the reader stops and the lines caught by CapturedLog. Other tests
    // bound the cost of reading, by allocation size, nesting depth and the work of filling tables,
    // and the last group fixes round trips for dictionary and empty-array forms. Small builders
    // make the nested values and raw bytes that these tests share.
    class Protocol18Hardening : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerBlobs(); }
    };

    Object objects(std::vector<Object> const& elements)
    {
        return Object(elements.data(), TypeCode::OBJECT, 0, static_cast<int>(elements.size()), true);
    }

    Object byteArray(Bytes const& v)
    {
        return Object(v.data(), static_cast<int>(v.size()), true);
    }

    // n Object arrays inside each other around one null.
    Object nested(unsigned int n)
    {
        // Starts from a null Object and wraps it once per round, so n = 0 gives the bare null.
        Object inner;
        for (unsigned int i = 0; i < n; ++i)
            inner = objects({inner});
        return inner;
    }

    // The byte form of nested(n): 17 01 for each array of one element, then 08 for the null. For n
    // = 2 that is 17 01 17 01 08, so the size is 2n + 1.
    Bytes nestedBytes(unsigned int n)
    {
        Bytes out;
        for (unsigned int i = 0; i < n; ++i)
        {
            out.push_back(0x17);
            out.push_back(0x01);
        }
        out.push_back(0x08);
        return out;
    }
} // namespace

// A failure inside a value moves the reader to the end of its data, because the start of the next
// value can no longer be found. The size named in the log line is that of the whole input, not of
// the part that is left.
TEST_F(Protocol18Hardening, MalformedInputFailsWithOneLineAndMovesToTheEnd)
{
    struct Case
    {
        char const* name;
        char const* bytes;
        wchar_t const* line;
    };
    // Counts are varints, so FF FF FF FF 0F is 2^32 - 1. For the bool array such a count is
    // delicate: adding 7 in 32 bits to round up to whole bytes would wrap to 6 and ask for no
    // bytes at all.
    std::vector<Case> const table = {
        {"string past the end", "07 05 61 62", L"the data ends inside a value (4 bytes)"},
        {"lone zero", "00", L"the data ends inside a value (1 bytes)"},
        {"unsupported code inside an array", "17 02 01 0B 01", L"unsupported type code 1"},
        {"unsupported key in a hashtable", "15 01 41 08", L"unsupported type code 65"},
        {"unsupported value in a dictionary", "14 00 00 01 03 01 E5", L"unsupported type code 229"},
        {"unsupported code in a dictionary header", "14 01 00 00", L"unsupported type code 1"},
        {"array prefix as a key code", "14 40 00 00", L"unsupported type code 64"},
        {"byte array count beyond the data", "43 05 01 02", L"the data ends inside a value (4 bytes)"},
        {"huge byte array count", "43 FF FF FF FF 0F", L"the data ends inside a value (6 bytes)"},
        {"huge object array count", "17 FF FF FF FF 07 08", L"the data ends inside a value (7 bytes)"},
        {"huge bool array count", "42 FF FF FF FF 0F 00", L"the data ends inside a value (7 bytes)"},
        {"string array count beyond the data", "47 05 00 00", L"the data ends inside a value (4 bytes)"},
        {"hashtable count beyond the data", "15 02 08 08", L"the data ends inside a value (4 bytes)"},
        {"dictionary array count beyond the data", "54 00 00 05 00", L"the data ends inside a value (5 bytes)"},
        {"custom array count beyond the data", "53 03 05 00", L"the data ends inside a value (4 bytes)"},
        {"custom payload past the end", "85 05 AA", L"the data ends inside a value (3 bytes)"},
        {"custom payload over 32767", "85 80 80 02 AA", L"custom payloads of 32768 bytes exceed the limit of 32767"},
        {"custom payload length wraps 16 bits", "85 85 80 04 AA BB CC DD EE",
         L"custom payloads of 65541 bytes exceed the limit of 32767"},
        {"arrays of different lengths", "40 02 43 01 01 43 02 01 02",
         L"the elements of an array of arrays differ in type or shape or are no arrays"},
        {"arrays of different types", "40 02 43 01 01 49 01 02",
         L"the elements of an array of arrays differ in type or shape or are no arrays"},
        {"array of arrays holding a scalar", "40 02 43 01 01 0B 01",
         L"the elements of an array of arrays differ in type or shape or are no arrays"},
        {"arrays of different custom types", "40 02 53 01 05 00 53 01 07 00",
         L"the elements of an array of arrays differ in type or shape or are no arrays"},
    };
    for (auto const& c : table)
    {
        CapturedLog log;
        Decoded d = decode(hex(c.bytes));
        // The target must still be a plain null. Its dimensions are asked for as well, since an
        // array can have the null type too.
        EXPECT_FALSE(d.ok) << c.name;
        // Nothing of the failed value reaches the empty target.
        EXPECT_TRUE(d.value == Object()) << c.name;
        EXPECT_EQ(d.value.getDimensions(), 0u) << c.name;
        EXPECT_EQ(d.position, d.size) << c.name;
        // Asserted rather than expected, because the message below indexes the first line and
        // there must be one.
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.count(c.line), 1) << c.name << ": " << std::string(log.lines[0].begin(), log.lines[0].end());
    }
}

TEST_F(Protocol18Hardening, FailedPopLeavesTheTargetAlone)
{
    // The first element, 0B 01, reads well and the second is a string of nine bytes with only one
    // present. The failure therefore comes after part of the array exists, and none of it may
    // reach out.
    Bytes const data = hex("17 02 0B 01 07 09 61");
    Helpers::DeserializerImplementationProtocol18 reader(data.data(), static_cast<unsigned int>(data.size()));
    Object out = i32(42);
    CapturedLog log;
    EXPECT_FALSE(reader.pop(out));
    EXPECT_TRUE(out == i32(42));
    // The first failure moved the reader to the end. A pop there returns false without logging,
    // which is why the count stays at one.
    EXPECT_FALSE(reader.pop(out));
    EXPECT_EQ(log.lines.size(), 1u);
}

// Differs from a bad code inside a value: at the top level nothing has been started, so the reader
// stops just behind the unknown code and can go on with the next one.
TEST_F(Protocol18Hardening, UnknownTopLevelCodeStopsRightBehindIt)
{
    for (char const* bytes : {"E5 0B 01", "41 0B 01", "01 0B 01", "00 00 FF 0B 01"})
    {
        Bytes const data = hex(bytes);
        Helpers::DeserializerImplementationProtocol18 reader(data.data(), static_cast<unsigned int>(data.size()));
        Object out;
        CapturedLog log;
        EXPECT_FALSE(reader.pop(out)) << bytes;
        // Each input ends with the two bytes 0B 01, so size - 2 is the place right after the
        // unknown code. The following pop must then read the int 1.
        EXPECT_EQ(reader.getReadPosition(), data.size() - 2) << bytes;
        EXPECT_EQ(log.lines.size(), 1u) << bytes;
        EXPECT_TRUE(reader.pop(out)) << bytes;
        EXPECT_TRUE(out == i32(1)) << bytes;
    }
}

TEST_F(Protocol18Hardening, PopReplacesAHeldValueOnlyOnSuccess)
{
    // Targets that already hold a value, an array or a null array: a failure leaves each as it
    // was, a success replaces it (the old value is released, which ASan checks).
    Bytes const good = hex("43 02 01 02");
    Bytes const bad = hex("43 05 01 02");
    // An empty array of null type, which has one dimension. It tells a target that holds an array
    // apart from one that holds a plain null.
    Object const nullArray(nullptr, TypeCode::EG_NULL, 0, 0, true);
    for (Object const& held : {i32(7), byteArray({9, 9, 9}), str(L"text"), nullArray})
    {
        for (Bytes const* bytes : {&bad, &good})
        {
            CapturedLog log;
            unsigned char const* data = bytes->data();
            Helpers::DeserializerImplementationProtocol18 reader(data, static_cast<unsigned int>(bytes->size()));
            // A fresh copy for each input, so the good bytes meet the held value itself and not
            // what the bad run left behind.
            Object out(held);
            bool const ok = reader.pop(out);
            // The loop runs over pointers, so comparing addresses tells which of the two inputs is
            // being read.
            EXPECT_EQ(ok, bytes == &good);
            EXPECT_TRUE(out == (ok ? byteArray({1, 2}) : held));
            EXPECT_EQ(out.getDimensions(), ok ? 1u : held.getDimensions());
        }
    }
}

TEST_F(Protocol18Hardening, NestingLimitIsTheSameForWriterAndReader)
{
    using Helpers::Protocol18::MAX_NESTING;
    // The deepest value read sits MAX_NESTING containers down.
    Decoded deepest = decode(nestedBytes(MAX_NESTING));
    EXPECT_TRUE(deepest.ok);
    EXPECT_EQ(toHex(encode(nested(MAX_NESTING))), toHex(nestedBytes(MAX_NESTING)));
    EXPECT_TRUE(deepest.value == nested(MAX_NESTING));

    CapturedLog log;
    Decoded tooDeep = decode(nestedBytes(MAX_NESTING + 1));
    EXPECT_FALSE(tooDeep.ok);
    EXPECT_EQ(log.count(L"values nested deeper than 64 levels are not supported"), 1);
    // Set to true before each call, so the false that follows must come from the encoder.
    bool ok = true;
    encode(nested(MAX_NESTING + 1), true, &ok);
    EXPECT_FALSE(ok);
    ok = true;
    encode(nested(300), true, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(Protocol18Hardening, DeepInputCannotExhaustTheStack)
{
    // Far beyond the limit: refused without recursing through every level.
    Bytes deep;
    // 15 01 08 opens a hashtable of one entry with a null key, and the next three bytes are its
    // value. This nests through values, 100000 tables deep.
    for (int i = 0; i < 100000; ++i)
    {
        deep.push_back(0x15);
        deep.push_back(0x01);
        deep.push_back(0x08);
    }
    EXPECT_FALSE(decode(deep).ok);

    // Zeros in front of a code are skipped and do not count as nesting, so 200000 of them still
    // lead to the int 0 behind them.
    Bytes zeros(200000, 0x00);
    zeros.push_back(0x1E);
    Decoded d = decode(zeros);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.value == i32(0));

    // Here the nesting sits in the type header alone: each 03 14 declares byte keys and another
    // dictionary as value. The header needs a bound of its own, since no count or entry is
    // reached.
    Bytes header = hex("14");
    for (int i = 0; i < 1000; ++i)
    {
        header.push_back(0x03);
        header.push_back(0x14);
    }
    EXPECT_FALSE(decode(header).ok);
}

namespace
{
    // Counts the bytes handed out by the pooled front while installed.
    class CountingAllocator : public MemoryManagement::AllocatorInterface
    {
    public:
        // The next allocator is held by reference and must outlive this one.
        explicit CountingAllocator(MemoryManagement::AllocatorInterface& next) : mNext(next) {}
        void setMaxAllocSize(std::size_t size) override { mNext.setMaxAllocSize(size); }
        void* alloc(std::size_t size) override
        {
            total += size;
            if (size > largest)
                largest = size;
            // Memory comes from the next allocator and goes back to it, so a block taken while
            // this one is installed can still be released after it is gone.
            return mNext.alloc(size);
        }
        void dealloc(void* p) override { mNext.dealloc(p); }
        void* resize(void* p, std::size_t size) override
        {
            total += size;
            return mNext.resize(p, size);
        }
        std::size_t total = 0;
        std::size_t largest = 0;

    private:
        MemoryManagement::AllocatorInterface& mNext;
    };
} // namespace

TEST_F(Protocol18Hardening, AllocationStaysInProportionToTheInput)
{
    // One long string and many empty ones: each element is sized to its own text.
    Bytes data = hex("47");
    unsigned int const count = 2001;
    // The count is put together by hand as a varint: 2001 is 15 * 128 + 81, which gives D1 0F. The
    // bytes E8 07 after it are the length 1000 of the first string.
    data.push_back(static_cast<unsigned char>(0x80 | (count & 0x7F)));
    data.push_back(static_cast<unsigned char>(count >> 7));
    data.push_back(0xE8);
    data.push_back(0x07);
    data.insert(data.end(), 1000, 'a');
    data.insert(data.end(), count - 1, 0x00);

    Decoded d = decode(data);
    ASSERT_TRUE(d.ok);
    JString const* strings = static_cast<JString const*>(d.value.getData());
    EXPECT_EQ(strings[0].length(), 1000u);
    // Sizing each string by the longest one would cost about 2000 * 1000 characters for some 3000
    // bytes of input, so an empty neighbour must stay small.
    EXPECT_LT(strings[1].capacity(), 8u);
}

TEST_F(Protocol18Hardening, CountsAreCheckedBeforeAllocating)
{
    // The allocator in place before is kept for two uses: the counter passes its requests on to
    // it, and it is installed again at the end.
    MemoryManagement::AllocatorInterface& previous = MemoryManagement::setAllocatorToDefault();
    CountingAllocator counter(previous);
    MemoryManagement::setAllocator(counter);
    // Each input claims 2^28 - 1 elements or more in a few bytes; FF FF FF 7F is four groups of
    // seven set bits. Room for that many may only be asked for once the data can hold them.
    for (char const* bytes : {"43 FF FF FF FF 07", "49 FF FF FF 7F 01", "47 FF FF FF 7F", "55 FF FF FF 7F",
                              "53 FF FF FF 7F 05", "54 00 00 FF FF FF 7F", "40 FF FF FF 7F 08", "42 FF FF FF 7F"})
    {
        CapturedLog log;
        // Reset for each input, so the bound of 4096 applies to one decode and not to the largest
        // block of those before.
        counter.largest = 0;
        // Expected rather than asserted: an assert would leave the test before the allocator is
        // put back, and the counter is a local object.
        EXPECT_FALSE(decode(hex(bytes)).ok) << bytes;
        EXPECT_LT(counter.largest, 4096u) << bytes;
    }
    // Must run before counter goes out of scope, or later allocations would go through a destroyed
    // object.
    MemoryManagement::setAllocator(previous);
}

TEST_F(Protocol18Hardening, BoolsAreNormalised)
{
    // A bool byte other than 0 and 1 is true in both directions.
    unsigned char const raw[3] = {7, 0, 1};
    Object array(raw, TypeCode::BOOLEAN, 0, 3, true);
    // Elements 0 and 2 are true, so the packed byte is 1 + 4 = 05. Without normalising, the 7
    // would spill into the bits of its neighbours.
    EXPECT_EQ(toHex(encode(array)), "420305");
    unsigned char const seven = 7;
    Object single(&seven, TypeCode::BOOLEAN, 0, true);
    EXPECT_EQ(toHex(encode(single)), "1c");
    EXPECT_EQ(toHex(encode(single, false)), "01");
}

// Pairs of a typed dictionary are written without codes, so a wrong type would be misread, not
// noticed. The int 2 written bare is 04; under a header that promises strings it would be taken
// for the length of a text. Refusing to write is the only point where this shows.
TEST_F(Protocol18Hardening, WriterRefusesWhatCannotBeReadBack)
{
    struct Case
    {
        char const* name;
        Object value;
        wchar_t const* line;
    };
    std::vector<Case> table;
    table.push_back({"typed dictionary with a value of another type", dict({{'b', 's', 0}}, 0, {{b(1), i32(2)}}),
                     L"a dictionary value does not match the dictionary's types."});
    table.push_back({"typed dictionary with a null value", dict({{'b', 's', 0}}, 0, {{b(1), Object()}}),
                     L"a dictionary value does not match the dictionary's types."});
    table.push_back({"typed dictionary with a key of another type", dict({{'b', 'z', 0}}, 0, {{i32(1), b(2)}}),
                     L"a dictionary key does not match the dictionary's types."});
    table.push_back({"custom values of another custom type", dict({{'b', 'c', 0}}, 7, {{b(1), custom<5>({1})}}),
                     L"a dictionary value does not match the dictionary's types."});
    table.push_back({"array values of other dimensions", dict({{'b', 'b', 2}}, 0, {{b(1), byteArray({1})}}),
                     L"a dictionary value does not match the dictionary's types."});
    {
        // A dictionary array writes its key and value codes once for all elements, so the second
        // dictionary has no place to say that its values are ints.
        DictionaryBase d[2] = {dictionary({{'b', 's', 0}}, 0, {}), dictionary({{'b', 'i', 0}}, 0, {})};
        table.push_back({"dictionary array with differing types", Object(d, TypeCode::DICTIONARY, 0, 2, true),
                         L"the dictionaries of an array must share their key and value types."});
    }
    {
        std::wstring longText(32768, L'a');
        table.push_back({"string over 32767 bytes", str(JString(longText.c_str())),
                         L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: "
                         L"32768"});
    }
    for (auto const& c : table)
    {
        CapturedLog log;
        bool ok = true;
        encode(c.value, true, &ok);
        EXPECT_FALSE(ok) << c.name;
        // At least one, not exactly one: containers around the refused value may log as well.
        EXPECT_GE(log.count(c.line), 1) << c.name;
    }
}

TEST_F(Protocol18Hardening, TooLongStringKeepsItsCodeByte)
{
    std::wstring text(32768, L'a');
    Helpers::SerializerImplementationProtocol18 writer;
    CapturedLog log;
    EXPECT_FALSE(writer.push(str(JString(text.c_str())), true));
    // The text is taken back or never written, but the code byte stays. A caller that goes on
    // after a failed push must expect this one byte in the data.
    ASSERT_EQ(writer.getDataOffset(), 1);
    EXPECT_EQ(writer.getData()[0], 0x07);
    std::wstring fits(32767, L'a');
    // 32767 is the largest length allowed and needs a three-byte varint, as two bytes reach only
    // 16383. Code, length and text add up to 32771 bytes.
    EXPECT_EQ(encode(str(JString(fits.c_str()))).size(), 1u + 3u + 32767u);
}

TEST_F(Protocol18Hardening, TextUnderTheLimitInUnitsButOverItInUtf8)
{
    // 20000 units of two UTF-8 bytes each: refused with the code byte left and zeros behind it.
    std::wstring text(20000, L'\u00e9');
    // 20000 characters pass a check on the character count, so the refusal has to come from the
    // encoded size, 40000.
    Helpers::SerializerImplementationProtocol18 writer;
    CapturedLog log;
    EXPECT_FALSE(writer.push(str(JString(text.c_str())), true));
    EXPECT_GE(log.count(L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: "
                        L"40000"),
              1);
    ASSERT_EQ(writer.getDataOffset(), 1);
    // Looks through the whole buffer behind the offset, because a text encoded in place and then
    // refused would leave its bytes there.
    for (int i = 1; i < writer.getCapacity(); ++i)
        ASSERT_EQ(writer.getData()[i], 0) << i;
    // ASCII and other text side by side, bare and typed.
    EXPECT_EQ(toHex(encode(str(JString(L"caf\u00e9")))), "0705636166c3a9");
    EXPECT_EQ(toHex(encode(str(JString(L"cafe")), false)), "0463616665");
    // 127 letters and one two-byte character are 128 units but 129 bytes. The length is 81 01,
    // that is 1 + 128 = 129, so it is counted in bytes.
    std::wstring const longer = std::wstring(127, L'a') + L"\u00e9";
    Bytes const out = encode(str(JString(longer.c_str())));
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 3)), "078101");
    EXPECT_TRUE(decode(out).value == str(JString(longer.c_str())));
}

TEST_F(Protocol18Hardening, CustomPayloadSizeReportedWrongFails)
{
    Blob<5> blob({1, 2});
    // Has to be set before the Object is made, since that takes its own copy of the blob.
    blob.forcedSize = -1;
    Object value(&blob, TypeCode::CUSTOM, 5, true);
    // The copy in the Object keeps the forced size.
    CapturedLog log;
    bool ok = true;
    encode(value, true, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count(L"custom type 5 reports a negative payload size: -1"), 1);
}

// Checks both directions for forms that are easy to get wrong by analogy, because keys and values
// are treated differently in a dictionary header.
TEST_F(Protocol18Hardening, SettledFormsRoundTrip)
{
    struct Case
    {
        char const* name;
        Object value;
        char const* bytes;
    };
    std::vector<Case> table;
    {
        // Object values of two dimensions: the header carries the prefix, each value its codes.
        Object const row[1] = {b(1)};
        Object const* rows[1] = {row};
        int const sizes[2] = {1, 1};
        Object twoD(rows, TypeCode::OBJECT, 0, 2, sizes, true);
        table.push_back({"object values of two dimensions", dict({{'b', 'z', 2}}, 0, {{b(1), twoD}}),
                         "14 03 40 17 01 01 40 01 17 01 03 01"});
    }
    // For keys the header holds 13 with no type byte, unlike 13 96 for values. Each key starts
    // with its own type instead: 96 01 AA is type 150 with one byte and 05 00 is type 5 with none,
    // so one dictionary can mix them.
    table.push_back({"custom keys carry their custom type",
                     dict({{'c', 's', 0}}, 0, {{custom<150>({0xAA}), s(L"a")}, {custom<5>({}), s(L"")}}),
                     "14 13 07 02 96 01 AA 01 61 05 00 00"});
    // A dictionary used as key is a lone 14 in the header, and its types 03 03 travel with the key
    // itself. As a value it would be described in the header too.
    table.push_back({"dictionary keys carry their header",
                     dict({{'D', 'b', 0}}, 0, {{dict({{'b', 'b', 0}}, 0, {{b(1), b(2)}}), b(3)}}),
                     "14 14 03 01 03 03 01 01 02 03"});
    table.push_back({"dictionary without type information is keyed and valued by Objects",
                     []
                     {
                         DictionaryBase d;
                         // Puts the entry straight into the table behind the dictionary, so no key
                         // or value types are ever set. The writer then uses 00 for both and each
                         // part carries its code.
                         const_cast<Hashtable&>(d.getHashtable()).putImplementation(b(1), i32(2));
                         return Object(&d, TypeCode::DICTIONARY, 0, true);
                     }(),
                     "14 00 00 01 03 01 0B 02"});
    for (auto const& c : table)
    {
        bool ok = false;
        EXPECT_EQ(toHex(encode(c.value, true, &ok)), toHex(hex(c.bytes))) << c.name;
        EXPECT_TRUE(ok) << c.name;
        Decoded d = decode(hex(c.bytes));
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.position, d.size) << c.name;
        EXPECT_TRUE(d.value == c.value) << c.name;
    }
}

TEST_F(Protocol18Hardening, NullValueArraysInADictionaryHeaderKeepTheirDimensions)
{
    // Null has no array code, so each dimension is a 0x40 prefix of its own.
    for (auto const& [bytes, dimensions] : std::vector<std::pair<char const*, unsigned int>>{
             {"14 07 08 00", 0u}, {"14 07 40 08 00", 1u}, {"14 07 40 40 08 00", 2u}, {"14 07 40 40 40 08 00", 3u}})
    {
        // In these inputs 07 is the key code and the final 00 the entry count, so what lies
        // between is the value type alone: 40 40 08 is null with two dimensions.
        Decoded d = decode(hex(bytes));
        ASSERT_TRUE(d.ok) << bytes;
        ASSERT_EQ(d.value.getType(), TypeCode::DICTIONARY) << bytes;
        auto const* dict = static_cast<DictionaryBase const*>(d.value.getData());
        ASSERT_NE(dict->getValueTypes(), nullptr) << bytes;
        EXPECT_EQ(dict->getValueTypes()[0], TypeCode::EG_NULL) << bytes;
        EXPECT_EQ(dict->getValueDimensions()[0], dimensions) << bytes;
        bool ok = false;
        Helpers::SerializerImplementationProtocol18 writer;
        // The size must match exactly here, so each prefix has to be counted: three dimensions
        // make seven bytes in all. This writer only measures; encode produces the bytes.
        EXPECT_EQ(writer.getObjectSize(d.value, true), hex(bytes).size()) << bytes;
        EXPECT_EQ(toHex(encode(d.value, true, &ok)), toHex(hex(bytes))) << bytes;
        EXPECT_TRUE(ok) << bytes;
    }
}

// Unlike an empty array of arrays, this keeps its type, because 54 names the dictionary before any
// element is needed.
TEST_F(Protocol18Hardening, EmptyDictionaryArrayRoundTrips)
{
    Object empty(static_cast<DictionaryBase const*>(nullptr), TypeCode::DICTIONARY, 0, 0, true);
    Bytes const bytes = encode(empty);
    EXPECT_EQ(toHex(bytes), "54000000");
    Decoded d = decode(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.getType(), TypeCode::DICTIONARY);
    EXPECT_EQ(d.value.getDimensions(), 1u);
    EXPECT_EQ(d.value.getSizes()[0], 0);
}

TEST_F(Protocol18Hardening, EmptyOuterLevelLosesTheElementType)
{
    // Without an element nothing names the type: such an array reads back as null-typed.
    int const sizes[2] = {0, 3};
    Object value(static_cast<void const*>(nullptr), TypeCode::FLOAT, 0, 2, sizes, true);
    EXPECT_EQ(toHex(encode(value)), "4000");
    unsigned char const* none[1] = {nullptr};
    // The single row has no elements, so its pointer may be null. The writer gives 40 01 for the
    // outer level and 40 00 for the empty one and never gets to the last size, so three dimensions
    // come back as two.
    int const nestedSizes[3] = {1, 0, 2};
    Object three(none, TypeCode::BYTE, 0, 3, nestedSizes, true);
    Bytes const bytes = encode(three);
    EXPECT_EQ(toHex(bytes), "40014000");
    Decoded d = decode(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(d.value.getDimensions(), 2u);
}

namespace
{
    // Sends seven bits at a time from the low end, with bit 7 set while more follow; the cast
    // drops the higher bits. 300 gives AC 02. This is the plain form without zigzag, as counts and
    // lengths use it.
    void appendVarint(Bytes& out, unsigned int v)
    {
        while (v >= 0x80)
        {
            out.push_back(static_cast<unsigned char>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<unsigned char>(v));
    }

    // A hashtable of n int keys, each with a string value of the given length.
    Bytes table(unsigned int n, unsigned int valueLength)
    {
        Bytes out = {0x15};
        appendVarint(out, n);
        for (unsigned int i = 0; i < n; ++i)
        {
            out.push_back(0x09);
            // Doubling is the zigzag form of a number that is not negative, so the key reads back
            // as i and no two keys are equal.
            appendVarint(out, i * 2);
            out.push_back(0x07);
            appendVarint(out, valueLength);
            out.insert(out.end(), valueLength, 'v');
        }
        return out;
    }
} // namespace

TEST_F(Protocol18Hardening, TablesAreBoundedByTheirRealFillingWork)
{
    // Hashed keys fill in one step each: tables far larger than a room list read, several in
    // one reader.
    CapturedLog log;
    Decoded huge = decode(table(100000, 0));
    ASSERT_TRUE(huge.ok);
    EXPECT_EQ(static_cast<Hashtable const*>(huge.value.getData())->getSize(), 100000u);
    Bytes many;
    for (int i = 0; i < 40; ++i)
    {
        Bytes t = table(2000, 20);
        many.insert(many.end(), t.begin(), t.end());
    }
    {
        Helpers::DeserializerImplementationProtocol18 reader(many.data(), static_cast<unsigned int>(many.size()));
        Object value;
        int read = 0;
        // Ends at the first failed pop, which is either the end of the data or a refused table.
        // The count of 40 afterwards rules out the second.
        while (reader.pop(value))
            ++read;
        EXPECT_EQ(read, 40);
    }

    // Keys without a hash (byte arrays) are compared with every key before them: the budget of
    // 2^22 comparisons holds for the whole reader.
    auto arrayKeys = [](unsigned int n)
    {
        Bytes out = {0x15};
        appendVarint(out, n);
        for (unsigned int i = 0; i < n; ++i)
            out.insert(out.end(), {0x43, 2, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0x08});
        return out;
    };
    // The two sizes sit on either side of 2^22 = 4194304 when n keys cost n(n + 1) / 2 steps: 2895
    // keys come to 4191960 and 2896 to 4194856.
    EXPECT_TRUE(decode(arrayKeys(2895)).ok);
    Bytes const over = arrayKeys(2896);
    EXPECT_FALSE(decode(over).ok);
    std::wstring const line =
        L"the tables of the value are too large to read (" + std::to_wstring(over.size()) + L" bytes)";
    // The line names the whole input: one code byte, two for the count and 2896 * 5 for the
    // entries, 14483 bytes.
    EXPECT_EQ(log.count(line.c_str()), 1);
    Bytes two = arrayKeys(2100);
    Bytes second = arrayKeys(2100);
    two.insert(two.end(), second.begin(), second.end());
    Helpers::DeserializerImplementationProtocol18 reader(two.data(), static_cast<unsigned int>(two.size()));
    Object value;
    // 2100 keys cost about 2.2 million steps, well within the budget for one table. The second
    // table takes the sum to about 4.4 million, so it fails only because the reader carries its
    // count from one pop to the next.
    EXPECT_TRUE(reader.pop(value));
    EXPECT_FALSE(reader.pop(value));
}
