// The big-endian dialect against byte vectors written by hand from its format tables: every
// vector is checked in both directions (the writer must produce it, the reader must give the
// value back), then the reader's refusals of malformed and hostile input.

#include <gtest/gtest.h>

#include <string>

#include "common/Deserializer.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/Serializer.h"
#include "common/UTF8String.h"
#include "test_protocol16_support.h"

using namespace P16Test;
using ValueTest::CapturedLog;
using ValueTest::w;

namespace
{
    // Registers the Blob custom types once before the first test of the suite. The vectors with
    // custom values depend on it, since the reader skips unregistered codes and returns null for
    // them.
    class Protocol16 : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerBlobs(); }
    };

    // One value and its expected bytes as hex text. A null bytes pointer marks a value the writer
    // must refuse; the reader test passes over such an entry.
    struct Vector
    {
        char const* name;
        Object value;
        char const* bytes;
    };

    // Letters as their bytes, for readability: 'i' is 69, 's' 73, 'y' 79, 'z' 7A, 'D' 44 ...
    std::vector<Vector> const& vectors()
    {
        // Built once, on the first call, and shared by the writer and the reader test, so both
        // directions are held to the same bytes.
        static std::vector<Vector> const table = []
        {
            std::vector<Vector> t;
            t.push_back({"null", Object(), "2A"});
            t.push_back({"byte", b(7), "62 07"});
            t.push_back({"bool true", o(true), "6F 01"});
            t.push_back({"bool false", o(false), "6F 00"});
            // Numbers are sent high byte first in two's complement, so -2 becomes FF FE.
            t.push_back({"short -2", k(-2), "6B FF FE"});
            t.push_back({"int 1", i32(1), "69 00 00 00 01"});
            t.push_back({"int min", i32(INT_MIN), "69 80 00 00 00"});
            t.push_back({"long", i64(0x0102030405060708LL), "6C 01 02 03 04 05 06 07 08"});
            t.push_back({"float 1", f32(1.0f), "66 3F 80 00 00"});
            t.push_back({"double 1", f64(1.0), "64 3F F0 00 00 00 00 00 00"});
            t.push_back({"empty string", s(L""), "73 00 00"});
            // The length counts UTF-8 bytes, not characters: 1 for the letter a, 2 for the
            // accented e and 3 for the euro sign make 6.
            t.push_back({"string ae-euro", s(L"a\u00e9\u20ac"), "73 00 06 61 C3 A9 E2 82 AC"});
            // A byte array has its own code and a four-byte length, unlike strings and general
            // arrays, whose counts take two bytes.
            t.push_back({"byte array", byteArray({1, 2, 3}), "78 00 00 00 03 01 02 03"});
            t.push_back({"empty byte array", byteArray({}), "78 00 00 00 00"});
            // After the code come the custom type number, a two-byte payload length and the
            // payload.
            t.push_back({"custom 5", custom<5>({0xAA, 0xBB}), "63 05 00 02 AA BB"});
            t.push_back({"custom 0", custom<0>({0x01}), "63 00 00 01 01"});
            // The general array form is 'y', a two-byte count, the element code once, and then the
            // elements without codes of their own.
            t.push_back({"int array", array<int>({1, 2}, 'i'), "79 00 02 69 00 00 00 01 00 00 00 02"});
            // The element code is written even with no elements, so the type survives the round
            // trip.
            t.push_back({"empty int array", array<int>({}, 'i'), "79 00 00 69"});
            t.push_back({"bool array", array<unsigned char>({1, 0, 1}, 'o'), "79 00 03 6F 01 00 01"});
            t.push_back({"short array", array<short>({-1, 2}, 'k'), "79 00 02 6B FF FF 00 02"});
            t.push_back({"long array", array<long long>({-1}, 'l'), "79 00 01 6C FF FF FF FF FF FF FF FF"});
            t.push_back({"float array", array<float>({-2.0f}, 'f'), "79 00 01 66 C0 00 00 00"});
            t.push_back({"double array", array<double>({0.5}, 'd'), "79 00 01 64 3F E0 00 00 00 00 00 00"});
            t.push_back(
                {"string array", array<JString>({JString(L"ab"), JString(L"")}, 's'), "79 00 02 73 00 02 61 62 00 00"});
            // The outer array names 'y' as its element code once. Each row then starts directly
            // with its count and element code: 00 03 6B followed by three shorts.
            t.push_back({"2x3 short array", array2<short>({{1, 2, 3}, {4, 5, 6}}, 'k'),
                         "79 00 02 79 00 03 6B 00 01 00 02 00 03 00 03 6B 00 04 00 05 00 06"});
            {
                // Three dimensions: 2 x 1 x 2 bytes.
                unsigned char r0[2] = {1, 2}, r1[2] = {3, 4};
                unsigned char const* m0[1] = {r0};
                unsigned char const* m1[1] = {r1};
                void const* top[2] = {m0, m1};
                int const sizes[3] = {2, 1, 2};
                // Each level of pointers adds one array header: 2 entries of type 'y', then 1
                // entry of type 'y', then 2 bytes.
                t.push_back({"3d byte array", Object(top, 'b', 0, 3, sizes, true),
                             "79 00 02 79 00 01 79 00 02 62 01 02 00 01 79 00 02 62 03 04"});
            }
            t.push_back(
                {"2d byte array", array2<unsigned char>({{9}, {8}}, 'b'), "79 00 02 79 00 01 62 09 00 01 62 08"});
            // Elements of an Object array each carry their own code, since they may differ in
            // type; a null element is the single byte 2A.
            t.push_back({"object array", objects({i32(7), Object()}), "7A 00 02 69 00 00 00 07 2A"});
            t.push_back({"empty object array", objects({}), "7A 00 00"});
            // The outer array gives 7A as its element code, so each row is just a count followed
            // by coded elements.
            t.push_back({"2d object array", array2<Object>({{i32(1), s(L"a")}, {Object(), b(2)}}, 'z'),
                         "79 00 02 7A 00 02 69 00 00 00 01 73 00 01 61 00 02 2A 62 02"});
            // The custom number 05 stands once, after the element code, while each payload keeps
            // its own two-byte length.
            t.push_back({"custom array", array<Blob<5>>({Blob<5>({1, 2, 3}), Blob<5>({4, 5, 6})}, 'c', 5),
                         "79 00 02 63 05 00 03 01 02 03 00 03 04 05 06"});
            t.push_back({"empty hashtable", hashtable({}), "68 00 00"});
            // Hashtable keys and values both carry codes, so one table can mix byte and string
            // keys.
            t.push_back({"hashtable", hashtable({{b(1), s(L"x")}, {s(L"k"), Object()}}),
                         "68 00 02 62 01 73 00 01 78 73 00 01 6B 2A"});
            {
                Hashtable h;
                h.putImplementation(i32(1), b(2));
                // Tables inside an array drop their own code 68 and begin with their entry count;
                // the second one is just 00 00.
                t.push_back({"hashtable array", array<Hashtable>({h, Hashtable()}, 'h'),
                             "79 00 02 68 00 01 69 00 00 00 01 62 02 00 00"});
            }
            // The types are stated once in the header, so the entry itself is bare: 00 01 61 for
            // the key and 00 00 00 01 for the value.
            t.push_back(
                {"dict s->i", dict({{'s', 'i', 0}}, 0, {{s(L"a"), i32(1)}}), "44 73 69 00 01 00 01 61 00 00 00 01"});
            // The open type 'z' is written as 00 in the header, and in exchange each key and value
            // brings its own code.
            t.push_back({"dict z->z", dict({{'z', 'z', 0}}, 0, {{b(1), s(L"v")}, {s(L"k"), i32(2)}}),
                         "44 00 00 00 02 62 01 73 00 01 76 73 00 01 6B 69 00 00 00 02"});
            // One 79 in front of the value type stands for one array dimension. The value then
            // starts with its count and element code: 00 01 69.
            t.push_back({"dict of int arrays", dict({{'b', 'i', 1}}, 0, {{b(1), array<int>({5}, 'i')}}),
                         "44 62 79 69 00 01 01 00 01 69 00 00 00 05"});
            // Byte arrays as dictionary values use the general array form with a two-byte count,
            // not the form with code 78.
            t.push_back({"dict of byte arrays", dict({{'b', 'b', 1}}, 0, {{b(1), byteArray({7, 8})}}),
                         "44 62 79 62 00 01 01 00 02 62 07 08"});
            // Two dimensions put two 79 bytes in the header. The value drops its own leading 79,
            // but its inner level is still announced: 00 01 79 00 01 69.
            t.push_back({"dict of 2d int arrays", dict({{'b', 'i', 2}}, 0, {{b(1), array2<int>({{1}}, 'i')}}),
                         "44 62 79 79 69 00 01 01 00 01 79 00 01 69 00 00 00 01"});
            // 7A in the header already means an array of Objects, so it replaces the pair of 79
            // and element code; for two dimensions only the outer level adds a 79.
            t.push_back({"dict of object arrays", dict({{'b', 'z', 1}}, 0, {{b(1), objects({b(3)})}}),
                         "44 62 7A 00 01 01 00 01 62 03"});
            t.push_back({"dict of 2d object arrays", dict({{'b', 'z', 2}}, 0, {{b(1), array2<Object>({{b(3)}}, 'z')}}),
                         "44 62 79 7A 00 01 01 00 01 7A 00 01 62 03"});
            // The dictionary declares custom type 9 but holds a value of custom type 5, so there
            // are no valid bytes for it and the writer must fail.
            t.push_back({"dict of custom 9", dict({{'i', 'c', 0}}, 9, {{i32(1), custom<5>({1})}}), nullptr});
            // The custom number 05 follows 63 in the header and is not repeated in the entry,
            // which has only the payload length and payload.
            t.push_back({"dict of custom 5", dict({{'i', 'c', 0}}, 5, {{i32(1), custom<5>({0xEE})}}),
                         "44 69 63 05 00 01 00 00 00 01 00 01 EE"});
            t.push_back({"dict of custom 0", dict({{'b', 'c', 0}}, 0, {{b(4), custom<0>({0x11, 0x22})}}),
                         "44 62 63 00 00 01 04 00 02 11 22"});
            t.push_back(
                {"dict of dicts",
                 dict({{'s', 'D', 0}, {'i', 'z', 0}}, 0, {{s(L"a"), dict({{'i', 'z', 0}}, 0, {{i32(1), b(2)}})}}),
                 "44 73 44 69 00 00 01 00 01 61 69 00 00 01 00 00 00 01 62 02"});
            {
                DictionaryBase d1 = dictionary({{'b', 'b', 0}}, 0, {{b(1), b(2)}});
                DictionaryBase d2 = dictionary({{'b', 'b', 0}}, 0, {});
                // The header 44 62 62 is shared by all dictionaries of the array; each one then
                // gives its count and entries. This is why their types have to agree.
                t.push_back(
                    {"dict array", array<DictionaryBase>({d1, d2}, 'D'), "79 00 02 44 62 62 00 01 01 02 00 00"});
                // With no element to take the types from, both type bytes are written as 00.
                t.push_back({"empty dict array", array<DictionaryBase>({}, 'D'), "79 00 00 44 00 00"});
            }
            return t;
        }();
        return table;
    }
} // namespace

TEST_F(Protocol16, WriterProducesEveryVector)
{
    for (auto const& v : vectors())
    {
        SCOPED_TRACE(v.name);
        // Starts as false, so a successful encoding must set it.
        bool ok = false;
        Bytes const out = encode16(v.value, true, &ok);
        if (!v.bytes)
        {
            EXPECT_FALSE(ok);
            continue;
        }
        EXPECT_TRUE(ok);
        // Converting the expected text to bytes and back removes its spaces and brings both sides
        // to the same letter case.
        EXPECT_EQ(toHex(out), toHex(hex(v.bytes)));
        // The size estimate covers every byte written.
        Helpers::SerializerImplementationProtocol16 writer;
        // The estimate may be too large but not too small.
        EXPECT_GE(writer.getObjectSize(v.value, true), out.size());
    }
}

TEST_F(Protocol16, ReaderGivesEveryVectorBack)
{
    for (auto const& v : vectors())
    {
        if (!v.bytes)
            continue;
        SCOPED_TRACE(v.name);
        Decoded const d = decode16(hex(v.bytes));
        ASSERT_TRUE(d.ok);
        // Reading the right value is not enough: the position must also stand at the end, or the
        // next value in a stream would start at the wrong byte.
        EXPECT_EQ(d.position, d.size);
        EXPECT_TRUE(d.value == v.value) << w(d.value.toString(true)) << " vs " << w(v.value.toString(true));
        EXPECT_EQ(d.value.getDimensions(), v.value.getDimensions());
        if (v.value.getType() == TypeCode::DICTIONARY && v.value.getDimensions() == 0)
        {
            // Checks the declared key and value types separately from the contents. An empty
            // dictionary has no entries from which a wrong declaration could show.
            EXPECT_TRUE(sameTypes(dictOf(d.value), dictOf(v.value)));
        }
    }
}

TEST_F(Protocol16, UntypedForms)
{
    EXPECT_EQ(toHex(encode16(i32(1), false)), "00000001");
    // Without the type, both the code 63 and the custom number are left out; only the length and
    // payload remain.
    EXPECT_EQ(toHex(encode16(custom<5>({0xAA, 0xBB}), false)), "0002aabb");
    // Null is the single byte '*' either way.
    EXPECT_EQ(toHex(encode16(Object(), false)), "2a");
    Helpers::SerializerImplementationProtocol16 writer;
    EXPECT_EQ(writer.getObjectSize(Object(), false), 1u);
    // One code byte plus four bytes for the int.
    EXPECT_EQ(writer.getObjectSize(i32(1), true), 5u);
    // 15 is 1 for 'y', 2 for the count, 1 for 'c', 1 for the custom number, and 2 + 3 for each of
    // the two elements.
    EXPECT_EQ(writer.getObjectSize(array<Blob<5>>({Blob<5>({1, 2, 3}), Blob<5>({4, 5, 6})}, 'c', 5), true), 15u);
}

TEST_F(Protocol16, StringLimit)
{
    CapturedLog log;
    std::wstring text(32767, L'a');
    bool ok = false;
    Bytes const out = encode16(s(text.c_str()), true, &ok);
    EXPECT_TRUE(ok);
    // 32767 letters plus one code byte and two length bytes give 32770.
    EXPECT_EQ(out.size(), 32770u);
    // One more letter makes 32768, the first length that no longer fits a signed 16-bit number.
    text += L'b';
    encode16(s(text.c_str()), true, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count(L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: "
                        L"32768"),
              1);
    // Under the limit in units, over it in UTF-8 bytes.
    encode16(s(std::wstring(20000, L'\u00e9').c_str()), true, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(toHex(encode16(s(L"caf\u00e9"))), "730005636166c3a9");
    // 300 characters: the length is 01 2C.
    Bytes const s300 = encode16(s(std::wstring(300, L'x').c_str()));
    EXPECT_EQ(toHex(Bytes(s300.begin(), s300.begin() + 3)), "73012c");
}

TEST_F(Protocol16, WriterRefusesWhatItCannotCarry)
{
    CapturedLog log;
    struct Case
    {
        char const* name;
        Object value;
    };
    // Declared outside the case list because the list takes its address; the copying flag then
    // gives the Object its own Blob.
    Blob<5> oversized({1});
    oversized.forcedSize = -1; // a payload over 32767 bytes reports a negative short
    // Each entry breaks one rule. The dictionaries with a bad key or value type are empty, so the
    // declaration alone must be enough for a refusal.
    std::vector<Case> const cases = {
        {"count over 32767", array<int>(std::vector<int>(32768, 1), 'i')},
        {"custom payload over 32767", Object(&oversized, TypeCode::CUSTOM, 5, true)},
        {"custom key type", dict({{'c', 'i', 0}}, 0, {})},
        {"null value type", dict({{'i', '*', 0}}, 0, {})},
        {"key of another type", dict({{'s', 'i', 0}}, 0, {{i32(1), i32(2)}})},
        {"value of another type", dict({{'i', 's', 0}}, 0, {{i32(1), i32(2)}})},
        {"value of another custom type", dict({{'i', 'c', 0}}, 7, {{i32(1), custom<5>({1})}})},
        {"value of other dimensions", dict({{'i', 'i', 1}}, 0, {{i32(1), array2<int>({{1}}, 'i')}})},
        {"dict array of mixed types",
         array<DictionaryBase>({dictionary({{'b', 'b', 0}}, 0, {}), dictionary({{'b', 'i', 0}}, 0, {})}, 'D')},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set to true before each call, so a false afterwards can only come from the encoder.
        bool ok = true;
        encode16(c.value, true, &ok);
        EXPECT_FALSE(ok);
    }
}

TEST_F(Protocol16, ReaderSpecialForms)
{
    // Zero codes are skipped.
    Decoded d = decode16(hex("00 00 62 07"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.value == b(7));
    // An empty outer level does not carry the element type.
    d = decode16(hex("79 00 00 79"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(d.value.getDimensions(), 1u);
    EXPECT_EQ(d.value.getSizes()[0], 0);
    // A bool byte other than 0 or 1 reads as true.
    d = decode16(hex("79 00 02 6F 07 00"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.value == array<unsigned char>({1, 0}, 'o'));
    d = decode16(hex("6F 05"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.value == o(true));
    // A repeated key takes the later value, a null key is dropped, as when putting them in order.
    d = decode16(hex("68 00 03 62 01 62 0A 2A 62 0C 62 01 62 0B"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.value == hashtable({{b(1), b(11)}}));
    // The raw-array push form of the frame reads back as a byte array.
    d = decode16(hex("79 00 02 62 01 02"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.value == byteArray({1, 2}));
}

TEST_F(Protocol16, UnregisteredCustomIsSkipped)
{
    CapturedLog log;
    // C8 is the custom number 200, which has no registration. Its payload is two bytes long, and a
    // separate byte value 7 follows.
    Bytes const bytes = hex("63 C8 00 02 AA BB 62 07");
    // The heap block is exactly as long as the input, so a memory checker can notice a read past
    // the end. The inner scope ends the reader before the block is freed.
    unsigned char* copy = new unsigned char[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    {
        Helpers::DeserializerImplementationProtocol16 reader(copy, static_cast<int>(bytes.size()));
        // Starts with a value so that the skipped custom has to overwrite it with null. The pop
        // still succeeds, and the next pop must land on the code of the following value.
        Object out = i32(1);
        ASSERT_TRUE(reader.pop(out));
        EXPECT_EQ(out.getType(), TypeCode::EG_NULL);
        ASSERT_TRUE(reader.pop(out));
        EXPECT_TRUE(out == b(7));
    }
    delete[] copy;
    EXPECT_EQ(log.count(L"Custom type 200 is not registered!"), 1);
    // A whole custom array of an unregistered type: payloads stepped over, null.
    Decoded const d = decode16(hex("79 00 02 63 C8 00 01 AA 00 00"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.position, d.size);
    EXPECT_EQ(d.value.getType(), TypeCode::EG_NULL);
}

TEST_F(Protocol16, CustomPayloadLengthIsHonoured)
{
    // Blob keeps 48 bytes at most; the reader still steps over all 60.
    std::string text = "63 05 00 3C";
    for (int i = 0; i < 60; ++i)
        text += " 11";
    text += " 62 09";
    Bytes const bytes = hex(text);
    unsigned char* copy = new unsigned char[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    {
        Helpers::DeserializerImplementationProtocol16 reader(copy, static_cast<int>(bytes.size()));
        Object out;
        ASSERT_TRUE(reader.pop(out));
        // The custom type is told the full wire length of 60, although it stores fewer bytes.
        EXPECT_EQ(static_cast<Blob<5> const*>(out.getData())->received, 60);
        ASSERT_TRUE(reader.pop(out));
        EXPECT_TRUE(out == b(9));
    }
    delete[] copy;
}

TEST_F(Protocol16, MalformedInputFailsWithOneErrorLine)
{
    // One malformed input, and the text its error line ends with. A null message leaves the text
    // open, but the count of one line is still checked.
    struct Case
    {
        char const* name;
        std::string bytes;
        wchar_t const* message; // the end of the one error line, or null for any text
    };
    // 200 one-element Object arrays, each inside the previous one. The bytes are well formed, so
    // only the depth limit of 64 can refuse them. The hashtable version nests through the value of
    // key 1.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "7A 00 01 ";
    deep += "2A";
    std::string deepTable;
    for (int i = 0; i < 200; ++i)
        deepTable += "68 00 01 62 01 ";
    deepTable += "2A";
    // Counts are tested both as negative numbers and as claims larger than the input: 32767 ints
    // would need 131068 bytes where only 4 follow. Shape cases give a second row that disagrees
    // with the first.
    std::vector<Case> const cases = {
        {"unknown code", "01", L"unsupported type code 1"},
        {"lone zero", "00", nullptr},
        {"truncated int", "69 00 00", nullptr},
        {"negative string length", "73 FF FF", L"negative count or length -1."},
        {"string past the end", "73 00 05 61", nullptr},
        {"negative byte array", "78 FF FF FF FF", L"negative count or length -1."},
        {"byte array past the end", "78 7F FF FF FF 00", nullptr},
        {"negative custom length", "63 05 80 00", nullptr},
        {"negative array count", "79 FF FF 69", L"negative count or length -1."},
        {"count beyond the data", "79 7F FF 69 00 00 00 01", nullptr},
        {"string count beyond the data", "79 7F FF 73 00 00", nullptr},
        {"element code a", "79 00 01 61 00", L"unsupported type"},
        {"element code x is refused", "79 00 01 78 00 00 00 01 05", L"unsupported type"},
        {"sub-arrays of other lengths", "79 00 02 79 00 01 69 00 00 00 01 00 02 69 00 00 00 01 00 00 00 02",
         L"the sub-arrays of an array differ in type or shape."},
        {"sub-arrays of other types", "79 00 02 79 00 01 69 00 00 00 01 00 01 73 00 01 61",
         L"the sub-arrays of an array differ in type or shape."},
        {"object rows of other lengths", "79 00 02 7A 00 01 2A 00 02 2A 2A",
         L"the sub-arrays of an array differ in type or shape."},
        {"negative object array", "7A 80 00", L"negative count or length -32768."},
        {"negative hashtable", "68 FF FE", nullptr},
        {"negative dictionary", "44 62 62 FF FF", nullptr},
        {"bad element inside a hashtable", "68 00 01 62 01 01", L"unsupported type code 1"},
        {"bad dictionary key type", "44 01 62 00 00", nullptr},
        {"custom dictionary key", "44 63 62 00 00", nullptr},
        {"null dictionary value type", "44 62 2A 00 00", nullptr},
        {"zero value byte after y", "44 62 79 00 00 00", nullptr},
        {"dictionary value of another type", "44 62 79 69 00 01 01 00 01 73 00 00",
         L"a value does not have the dictionary's value type."},
        {"truncated header", "44 62", nullptr},
        {"nesting too deep", deep, L"values nested deeper than 64 levels are not supported."},
        {"tables nested too deep", deepTable, L"values nested deeper than 64 levels are not supported."},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the line count belongs to that input alone.
        CapturedLog log;
        Decoded const d = decode16(hex(c.bytes));
        EXPECT_FALSE(d.ok);
        // Even after a failure the position must not lie beyond the input.
        EXPECT_LE(d.position, d.size);
        // A failure deep inside nested values must be logged once, not again at each level on the
        // way out.
        EXPECT_EQ(log.lines.size(), 1u);
        if (c.message && !log.lines.empty())
        {
            EXPECT_EQ(log.count(c.message), 1) << log.lines[0];
        }
    }
}

TEST_F(Protocol16, FailedPopLeavesTheTargetAlone)
{
    // An Object array of two elements: the int 1 is read correctly, then the code 01 fails. The
    // half-built array must not reach the target.
    Bytes const bytes = hex("7A 00 02 69 00 00 00 01 01");
    unsigned char* copy = new unsigned char[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    {
        CapturedLog log;
        Helpers::DeserializerImplementationProtocol16 reader(copy, static_cast<int>(bytes.size()));
        Object out = s(L"kept");
        EXPECT_FALSE(reader.pop(out));
        EXPECT_TRUE(out == s(L"kept"));
    }
    delete[] copy;
}

TEST_F(Protocol16, ReaderPrimitives)
{
    // Two bytes for a short and one byte left over, which is too little for a second short.
    unsigned char const data[] = {0xFF, 0xFE, 0x07};
    Helpers::DeserializerImplementationProtocol16 reader(data, 3);
    EXPECT_EQ(reader.readShort(), -2);
    // A short that does not fit gives 0 and consumes nothing, so the position stays at 2 and the
    // last byte can still be read.
    EXPECT_EQ(reader.readShort(), 0);
    EXPECT_EQ(reader.getReadPosition(), 2u);
    Object out;
    EXPECT_TRUE(reader.popByte(out));
    EXPECT_TRUE(out == b(7));
    EXPECT_FALSE(reader.popByte(out));
    // At the end of the data readByte also gives 0, which looks like a real zero byte; popByte
    // reports the end through its return value.
    EXPECT_EQ(reader.readByte(), 0);
    EXPECT_FALSE(reader.pop(out));
    // A negative size reads as no data.
    Helpers::DeserializerImplementationProtocol16 none(data, -5);
    EXPECT_FALSE(none.pop(out));
    EXPECT_EQ(none.readByte(), 0);
}

TEST_F(Protocol16, DictionaryPartsByThemselves)
{
    // The first four bytes are a complete header: string keys, dictionary values, and for the
    // inner dictionary int keys with open values. The reader must stop there, whatever follows.
    Bytes const bytes = hex("73 44 69 00 63 07 00 01 00 01 61 00 00");
    Helpers::DeserializerImplementationProtocol16 reader(bytes.data(), static_cast<int>(bytes.size()));
    // Filled by readDictionaryTypes with newly allocated arrays that the caller has to release.
    unsigned char* keys = nullptr;
    unsigned char* values = nullptr;
    unsigned int* dims = nullptr;
    unsigned char custom = 0;
    ASSERT_TRUE(reader.readDictionaryTypes(&keys, &values, &dims, &custom));
    // Two entries, one for each nesting level: index 0 describes the outer dictionary and index 1
    // the dictionaries it holds as values.
    ASSERT_EQ(MemoryManagement::getArrayCount(keys), 2u);
    EXPECT_EQ(keys[0], 's');
    EXPECT_EQ(values[0], 'D');
    EXPECT_EQ(keys[1], 'i');
    // The 00 in the header comes back as 'z', the open type.
    EXPECT_EQ(values[1], 'z');
    EXPECT_EQ(dims[1], 0u);
    EXPECT_EQ(custom, 0);
    EXPECT_EQ(reader.getReadPosition(), 4u);
    // The rest: another header, then a body with one entry whose value is an empty dictionary.
    Bytes const body = hex("00 01 00 01 61 69 00 00 00");
    Helpers::DeserializerImplementationProtocol16 bodyReader(body.data(), static_cast<int>(body.size()));
    // Takes the types from the header read above, so a header and its body can come from different
    // readers.
    DictionaryBase* d = bodyReader.popDictionaryBody(keys, values, dims, custom);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getSize(), 1u);
    EXPECT_EQ(bodyReader.getReadPosition(), static_cast<unsigned int>(body.size()));
    // The body call returns a dictionary owned by the caller and leaves the three type arrays in
    // the caller's hands, so all four are released here.
    MemoryManagement::deallocate(d);
    MemoryManagement::deallocateArray(keys);
    MemoryManagement::deallocateArray(values);
    MemoryManagement::deallocateArray(dims);
}

TEST_F(Protocol16, WireTextMatchesTheConverter)
{
    // The codecs' own UTF-8 encoder gives the platform converter's bytes, replacements included.
    std::vector<std::wstring> texts = {L"", L"abc", L"a\u00e9\u20ac\U0001F600", std::wstring(1, L'\0') + L"x"};
    std::wstring odd;
    // Holds the first and last surrogate, two values beyond Unicode's upper end, and the edges
    // where the encoded length changes: 7FF to 800 goes from 2 to 3 bytes, FFFF to 10000 from 3 to
    // 4.
    for (wchar_t c : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000),
                      static_cast<wchar_t>(-1), static_cast<wchar_t>(0x7FF), static_cast<wchar_t>(0x800),
                      static_cast<wchar_t>(0xFFFF), static_cast<wchar_t>(0x10000), static_cast<wchar_t>(0x10FFFF)})
        odd += c;
    texts.push_back(odd);
    std::wstring all;
    // Steps through the range below 3000 hex, which covers encodings of one, two and three bytes.
    for (unsigned int c = 1; c < 0x3000; c += 7)
        all += static_cast<wchar_t>(c);
    texts.push_back(all);
    for (auto const& t : texts)
    {
        // The length is passed explicitly because one text starts with a zero character, where a
        // terminated string would end.
        JString const j(t.c_str(), static_cast<unsigned int>(t.size()));
        UTF8String const reference(j);
        // The buffer is sized from size() before encoding, so size() and encode() must agree
        // exactly; a smaller size would let encode() write past the end.
        Bytes mine(Helpers::Utf8Wire::size(j));
        ASSERT_EQ(mine.size(), reference.size());
        EXPECT_EQ(Helpers::Utf8Wire::encode(j, mine.data()), mine.size());
        EXPECT_EQ(toHex(mine), toHex(reinterpret_cast<unsigned char const*>(reference.cstr()), reference.size()));
    }
}

TEST_F(Protocol16, TablesAreBoundedByTheirRealFillingWork)
{
    // Hashed keys fill in one step each: a table at the wire's count limit reads.
    CapturedLog log;
    // 7F FF is 32767, the largest count a signed 16-bit field can hold. Each entry is a short key
    // with its two bytes and a null value, four bytes in all.
    Bytes big = hex("68 7F FF");
    for (int i = 0; i < 32767; ++i)
    {
        big.push_back('k');
        big.push_back(static_cast<unsigned char>(i >> 8));
        big.push_back(static_cast<unsigned char>(i));
        big.push_back('*');
    }
    Decoded d = decode16(big);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(static_cast<Hashtable const*>(d.value.getData())->getSize(), 32767u);

    // Keys without a hash are compared with every key before them: 2896 of them cost more than
    // one value may (n (n + 1) / 2 > 2^22), 2895 do not.
    auto arrayKeys = [](int n)
    {
        // Table code and count, high byte first. Each entry then has a byte array of length 2
        // holding its index, which keeps the keys distinct, and a null value.
        Bytes t = {'h', static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        for (int i = 0; i < n; ++i)
            t.insert(t.end(),
                     {'x', 0, 0, 0, 2, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), '*'});
        return t;
    };
    EXPECT_TRUE(decode16(arrayKeys(2895)).ok);
    EXPECT_FALSE(decode16(arrayKeys(2896)).ok);
    EXPECT_EQ(log.count(L"tables of 2896 entries exceed what one value may hold."), 1);

    // The budget holds for one value: an Object array of two such tables, each alone fine.
    Bytes two = hex("7A 00 02");
    for (int t = 0; t < 2; ++t)
    {
        Bytes one = arrayKeys(2100);
        two.insert(two.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(decode16(arrayKeys(2100)).ok);
    EXPECT_FALSE(decode16(two).ok);
    EXPECT_EQ(log.count(L"tables of 2100 entries exceed what one value may hold."), 1);

    // The writer refuses what the reader would, and writes what it reads.
    auto keysOf = [](int n, bool hashed)
    {
        std::vector<Object> pairs;
        for (int i = 0; i < n; ++i)
        {
            Bytes key = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
            pairs.push_back(hashed ? k(static_cast<short>(i)) : byteArray(key));
            pairs.push_back(b(0));
        }
        Hashtable h;
        // The vector alternates key and value, so it holds 2n Objects while the count passed is
        // the number of pairs.
        h.takePairs(pairs.data(), static_cast<unsigned int>(n));
        return h;
    };
    bool ok = false;
    Hashtable refused = keysOf(2896, false);
    // Refused by the filling cost, not by the count: 2896 is far below 32767, and the hashed table
    // with 32767 entries is accepted.
    encode16(Object(&refused, TypeCode::HASHTABLE, 0, true), true, &ok);
    EXPECT_FALSE(ok);
    Hashtable taken = keysOf(32767, true);
    Bytes written = encode16(Object(&taken, TypeCode::HASHTABLE, 0, true), true, &ok);
    ASSERT_TRUE(ok);
    Decoded back = decode16(written);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(static_cast<Hashtable const*>(back.value.getData())->getSize(), 32767u);
    // Writing the decoded table again must give the same bytes, so the entry order has to survive
    // the round trip.
    EXPECT_EQ(encode16(back.value), written);
}

TEST_F(Protocol16, FacadesSelectTheDialectByProtocolByte)
{
    // Every protocol byte but 1 is this dialect. A direct message's byte array pushed through the
    // facade takes the raw-array form ('y', count, 'b') and reads back as one byte array.
    unsigned char const payload[3] = {5, 6, 7};
    for (unsigned char protocol : {0, 2, 7})
    {
        SCOPED_TRACE(static_cast<int>(protocol));
        Serializer writer(protocol);
        EXPECT_EQ(writer.getSize(), 0);
        EXPECT_EQ(writer.getData(), nullptr);
        // Pushes raw bytes without building an Object, which selects the general array form
        // instead of code 78.
        ASSERT_TRUE(writer.push(payload, 3));
        ASSERT_TRUE(writer.push(i32(9)));
        // The two pushes stand one after the other: 79 00 03 62 05 06 07, then 69 00 00 00 09.
        EXPECT_EQ(toHex(writer.getData(), static_cast<std::size_t>(writer.getSize())), "7900036205060769"
                                                                                       "00000009");
        Deserializer reader(writer.getData(), static_cast<unsigned int>(writer.getSize()), protocol);
        Object out;
        ASSERT_TRUE(reader.pop(out));
        EXPECT_TRUE(out == byteArray({5, 6, 7}));
        ASSERT_TRUE(reader.pop(out));
        EXPECT_TRUE(out == i32(9));
        // Both values have been consumed, so a further pop reports failure.
        EXPECT_FALSE(reader.pop(out));
    }
    // With no data the value stays null.
    Deserializer empty(nullptr, 0, 0);
    Object out;
    EXPECT_FALSE(empty.pop(out));
    EXPECT_EQ(out.getType(), TypeCode::EG_NULL);
}

TEST_F(Protocol16, WireTextDecodesAsTheConverter)
{
    // Valid text, every kind of ill-formed subpart, embedded zeros, and a long run past the
    // decoder's stack buffer.
    std::vector<Bytes> inputs = {
        {},
        {'a', 0, 'b'},
        hex("61 C3 A9 E2 82 AC F0 9F 98 80"),
        hex("80 BF C0 AF C1 BF E0 80 AF ED A0 80 F4 90 80 80 F5 FF"),
        hex("E2 82 F0 9F 98 C3"),
    };
    Bytes longer;
    // Each round adds 5 bytes: a euro sign, a letter and a lone lead byte C3. The next round
    // starts with E2, which cannot continue C3, so valid and broken text alternate over all 1500
    // bytes.
    for (int i = 0; i < 300; ++i)
        longer.insert(longer.end(), {0xE2, 0x82, 0xAC, static_cast<unsigned char>('a' + i % 26), 0xC3});
    inputs.push_back(longer);
    for (auto const& in : inputs)
    {
        JString reference;
        // The JString conversion serves as the reference; the codec's own decoder must give the
        // same characters, replacements for broken sequences included.
        reference.setFromUTF8Characters(reinterpret_cast<char const*>(in.data()), static_cast<unsigned int>(in.size()));
        JString mine;
        Helpers::Utf8Wire::decode(in.data(), static_cast<unsigned int>(in.size()), mine);
        EXPECT_EQ(w(mine), w(reference)) << toHex(in);
    }
}
