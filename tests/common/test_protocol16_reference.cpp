// The big-endian dialect against the independent Python reference codec, with seeded random
// values in both directions: the reference writes, the C++ writer must give the same bytes and
// the C++ reader the same value; the C++ writer's bytes must read back in the reference.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "common/UTF8String.h"
#include "test_protocol16_support.h"

using namespace P16Test;
using json = nlohmann::json;

namespace
{
    // Drives the Python script from C++ and compares the two codecs through a JSON form of each
    // value. The script's gen command prints one line per value, hex then a tab then JSON.
    // fromJson builds an Object from that JSON, encode16 and decode16 turn Objects into bytes and
    // back, and toJson renders an Object again so that two values can be compared as JSON. The
    // decode command reads hex lines from standard input and answers each with a JSON line or one
    // starting with ERROR.
    std::string const script = std::string(KESTRO_SOURCE_DIR) + "/tests/reference/protocol16.py";

    // Returns everything the command prints to standard output, or an empty string if the pipe
    // cannot be opened. The exit status is not passed on, so callers notice a failed script by the
    // number of lines they get back.
    std::string run(std::string const& command)
    {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return out;
        char buffer[65536];
        std::size_t n;
        // Appending by count keeps zero bytes and partial blocks intact; the loop ends when fread
        // delivers nothing more.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }

    // Counts only text that ends in a newline: "a\nb" gives just "a", while an empty line between
    // two newlines is kept as an empty string. The line counts checked in the tests rest on this.
    std::vector<std::string> lines(std::string const& text)
    {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n')
            {
                out.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }

    // ------------------------------------------------------------ JSON -> Object

    Object fromJson(json const& j);

    JString fromUtf8(std::string const& text)
    {
        JString s;
        s.setFromUTF8Characters(text.data(), static_cast<unsigned int>(text.size()));
        return s;
    }

    // The code is a template argument of custom, so a run-time value has to be mapped case by
    // case. A new custom code in the reference's output needs its own case here, otherwise the
    // test records a failure and gets an empty Object.
    Object customFromJson(int code, std::string const& payloadHex)
    {
        Bytes const p = hex(payloadHex);
        switch (code)
        {
        case 0:
            return custom<0>(p);
        case 5:
            return custom<5>(p);
        case 99:
            return custom<99>(p);
        case 100:
            return custom<100>(p);
        case 150:
            return custom<150>(p);
        default:
            ADD_FAILURE() << "no test custom type " << code;
            return Object();
        }
    }

    // Each entry of "types" is a triple of key type, value type and value dimensions, outermost
    // dictionary first. For example [["s","D",0],["i","z",0]] describes string keys whose values
    // are dictionaries with 'i' keys and 'z' values. "c" may be absent and then counts as 0.
    DictionaryBase dictFromJson(json const& j)
    {
        std::vector<Level> levels;
        for (auto const& l : j["types"])
            levels.push_back({static_cast<unsigned char>(l[0].get<std::string>()[0]),
                              static_cast<unsigned char>(l[1].get<std::string>()[0]), l[2].get<unsigned int>()});
        std::vector<std::pair<Object, Object>> entries;
        for (auto const& e : j["v"])
            entries.emplace_back(fromJson(e[0]), fromJson(e[1]));
        return dictionary(levels, static_cast<unsigned char>(j.value("c", 0)), entries);
    }

    // Contiguous elements of one type, alive until the array Object has copied them.
    struct Storage
    {
        // There is one inner vector per innermost row, so a 2 by 3 array adds two entries of three
        // elements. Rows handed out earlier stay valid as more are added, because growing the
        // outer vector moves the inner ones without moving their buffers.
        std::vector<std::vector<unsigned char>> primitives;
        std::vector<std::vector<JString>> strings;
        std::vector<std::vector<Hashtable>> tables;
        std::vector<std::vector<DictionaryBase>> dictionaries;
        std::vector<std::vector<Object>> objects;
        std::vector<std::pair<void*, unsigned char>> customs;
        std::vector<std::vector<void const*>> pointers;
        // The vectors release themselves, but custom blocks are raw memory from allocObject and
        // need their code again to be freed, which is why it is stored beside the pointer.
        ~Storage()
        {
            for (auto const& [block, code] : customs)
                CustomTypeBase::freeObject(block, code);
        }
    };

    // Builds the memory layout that the Object constructor takes for an array and returns its
    // start. Levels above the last become tables of pointers, the last level becomes contiguous
    // elements. With dims 2 and rows [1,2,3] and [4,5,6], level 0 returns a table of two pointers,
    // each to three elements. The result is owned by st and dies with it.
    void const* levelFromJson(json const& items, char t, unsigned char code, unsigned int dims, unsigned int level,
                              Storage& st)
    {
        if (level + 1 < dims)
        {
            std::vector<void const*> subs;
            for (auto const& sub : items)
                subs.push_back(levelFromJson(sub, t, code, dims, level + 1, st));
            // Moving the outer vector keeps every inner buffer where it is.
            st.pointers.push_back(std::move(subs));
            return st.pointers.back().data();
        }
        std::size_t const n = items.size();
        switch (t)
        {
        case 's':
            st.strings.emplace_back();
            for (auto const& e : items)
                st.strings.back().push_back(fromUtf8(e["v"].get<std::string>()));
            return st.strings.back().data();
        case 'h':
            st.tables.emplace_back();
            for (auto const& e : items)
                st.tables.back().push_back(*static_cast<Hashtable const*>(fromJson(e).getData()));
            return st.tables.back().data();
        case 'D':
            st.dictionaries.emplace_back();
            for (auto const& e : items)
                st.dictionaries.back().push_back(dictFromJson(e));
            return st.dictionaries.back().data();
        case 'z':
            st.objects.emplace_back();
            for (auto const& e : items)
                st.objects.back().push_back(fromJson(e));
            return st.objects.back().data();
        case 'c':
        {
            // An empty row gets a null block, which is not recorded for freeing; the copy loop
            // then does not run.
            void* block = n ? CustomTypeBase::allocObject(static_cast<unsigned int>(n), code) : nullptr;
            if (block)
                st.customs.emplace_back(block, code);
            for (std::size_t i = 0; i < n; ++i)
            {
                Object element = customFromJson(code, items[i]["v"].get<std::string>());
                // The element is a temporary that ends with this iteration, so its content is
                // duplicated into slot i of the block.
                CustomTypeBase::duplicate(element.getData(), CustomTypeBase::element(block, i, code), code);
            }
            return block;
        }
        default:
        {
            unsigned int const width = TypeCode::primitiveSize(static_cast<unsigned char>(t));
            // The extra byte means that even a row of no elements has a buffer, and so a non-null
            // address to put in the pointer table.
            st.primitives.emplace_back(n * width + 1);
            unsigned char* out = st.primitives.back().data();
            for (std::size_t i = 0; i < n; ++i)
            {
                Object element = fromJson(items[i]);
                std::memcpy(out + i * width, element.getData(), width);
            }
            return out;
        }
        }
    }

    // Inverse of toJson. "t" and "v" are read with the const subscript, which requires the key to
    // exist, while "dims" and "c" go through value() and may be missing. A '*' without dimensions
    // is the null value and has no "v" to read.
    Object fromJson(json const& j)
    {
        std::string const type = j["t"];
        char const t = type[0];
        unsigned int const dims = j.value("dims", 0u);
        if (t == '*' && dims == 0)
            return Object();
        if (dims)
        {
            std::vector<int> sizes;
            json const* items = &j["v"];
            // Takes the size of each dimension from the first element of the level above, which
            // presumes a rectangular array. [[1,2,3],[4,5,6]] gives 2 and 3. At an empty level the
            // walk stays where it is, so the remaining sizes are 0 as well: [] with dims 2 gives 0
            // and 0.
            for (unsigned int d = 0; d < dims; ++d)
            {
                sizes.push_back(static_cast<int>(items->size()));
                items = items->empty() ? items : &(*items)[0];
            }
            Storage st;
            unsigned char const code = static_cast<unsigned char>(j.value("c", 0));
            void const* data = levelFromJson(j["v"], t, code, dims, 0, st);
            // An array whose first dimension is empty is passed as null instead of the address of
            // an empty table or of the spare byte.
            if (sizes[0] == 0)
                data = nullptr;
            return Object(data, static_cast<unsigned char>(t), code, dims, sizes.data(), true);
        }
        switch (t)
        {
        case 'b':
            return P18Test::b(j["v"].get<unsigned char>());
        case 'o':
            return o(j["v"].get<bool>());
        case 'k':
            return k(j["v"].get<short>());
        case 'i':
            return i32(j["v"].get<int>());
        case 'l':
            return i64(j["v"].get<long long>());
        case 'f':
        {
            // Floating-point values travel as the integer of their bit pattern, so 1.0f arrives as
            // 1065353216. No decimal rounding takes place, and NaN payloads and negative zero can
            // be compared exactly.
            unsigned int bits = j["v"].get<unsigned int>();
            float f;
            std::memcpy(&f, &bits, 4);
            return f32(f);
        }
        case 'd':
        {
            unsigned long long bits = j["v"].get<unsigned long long>();
            double d;
            std::memcpy(&d, &bits, 8);
            return f64(d);
        }
        case 's':
            return str(fromUtf8(j["v"].get<std::string>()));
        case 'c':
            return customFromJson(j["c"].get<int>(), j["v"].get<std::string>());
        case 'h':
        {
            std::vector<std::pair<Object, Object>> entries;
            for (auto const& e : j["v"])
                entries.emplace_back(fromJson(e[0]), fromJson(e[1]));
            return hashtable(entries);
        }
        case 'D':
        {
            DictionaryBase d = dictFromJson(j);
            return Object(&d, TypeCode::DICTIONARY, 0, true);
        }
        default:
            ADD_FAILURE() << "unknown type " << type;
            return Object();
        }
    }

    // ------------------------------------------------------------ Object -> JSON

    json toJson(Object const& value);

    std::string utf8(JString const& s)
    {
        UTF8String const u(s);
        return std::string(u.cstr(), u.size());
    }

    // Serializes twice: the first call with a null target only yields the length, the second fills
    // a buffer of that length. A length of zero or below gives an empty "v".
    json customJson(void const* object, unsigned char code)
    {
        short const n = CustomTypeBase::serialize(object, nullptr, code);
        Bytes payload(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0)
            CustomTypeBase::serialize(object, payload.data(), code);
        return {{"t", "c"}, {"c", code}, {"v", toHex(payload)}};
    }

    json dictJson(DictionaryBase const& d)
    {
        json types = json::array();
        unsigned char const* keys = d.getKeyTypes();
        // The type lists carry no length; the chain ends at the first level whose value type is
        // not a dictionary. A dictionary of dictionaries therefore yields two triples, a flat one
        // yields one.
        for (unsigned int l = 0;; ++l)
        {
            types.push_back({std::string(1, static_cast<char>(keys[l])),
                             std::string(1, static_cast<char>(d.getValueTypes()[l])), d.getValueDimensions()[l]});
            if (d.getValueTypes()[l] != TypeCode::DICTIONARY)
                break;
        }
        json entries = json::array();
        Hashtable const& table = d.getHashtable();
        // Both parts are JSON objects, so the braces make a two-element array and not a key with
        // its value. Arrays compare in order, so the table's entry order has to match the
        // reference's for the values to be equal.
        for (unsigned int i = 0; i < table.getSize(); ++i)
            entries.push_back({toJson(table.getKeys()[i]), toJson(table[i])});
        return {{"t", "D"}, {"types", types}, {"c", d.getValueCustomType()}, {"v", entries}};
    }

    // Renders element i of a contiguous block; toJson uses the same path for a single value with
    // index 0. Numbers are copied out with memcpy because the block is only seen as bytes, and 'f'
    // and 'd' are reported as bit patterns to match what fromJson accepts.
    json elementJson(void const* block, unsigned char t, unsigned char code, std::size_t i)
    {
        std::string const type(1, static_cast<char>(t));
        unsigned char const* bytes = static_cast<unsigned char const*>(block);
        switch (t)
        {
        case 'b':
            return {{"t", type}, {"v", bytes[i]}};
        case 'o':
            return {{"t", type}, {"v", bytes[i] != 0}};
        case 'k':
        {
            short v;
            std::memcpy(&v, bytes + 2 * i, 2);
            return {{"t", type}, {"v", v}};
        }
        case 'i':
        {
            int v;
            std::memcpy(&v, bytes + 4 * i, 4);
            return {{"t", type}, {"v", v}};
        }
        case 'f':
        {
            unsigned int v;
            std::memcpy(&v, bytes + 4 * i, 4);
            return {{"t", type}, {"v", v}};
        }
        case 'l':
        {
            long long v;
            std::memcpy(&v, bytes + 8 * i, 8);
            return {{"t", type}, {"v", v}};
        }
        case 'd':
        {
            unsigned long long v;
            std::memcpy(&v, bytes + 8 * i, 8);
            return {{"t", type}, {"v", v}};
        }
        case 's':
            return {{"t", type}, {"v", utf8(static_cast<JString const*>(block)[i])}};
        case 'h':
        {
            Hashtable const& h = static_cast<Hashtable const*>(block)[i];
            json entries = json::array();
            for (unsigned int e = 0; e < h.getSize(); ++e)
                entries.push_back({toJson(h.getKeys()[e]), toJson(h[e])});
            return {{"t", "h"}, {"v", entries}};
        }
        case 'D':
            return dictJson(static_cast<DictionaryBase const*>(block)[i]);
        case 'z':
            return toJson(static_cast<Object const*>(block)[i]);
        case 'c':
            // The size of a custom element is not known here, so the address of element i is left
            // to CustomTypeBase.
            return customJson(CustomTypeBase::element(block, static_cast<unsigned int>(i), code), code);
        default:
            return {{"t", "?"}};
        }
    }

    // Mirrors levelFromJson: above the last dimension the block is read as a table of pointers, at
    // the last one as elements. The size comes from the level alone, so all rows at one depth have
    // equal length. With a size of 0 the block is never touched, which allows it to be null.
    json levelJson(void const* block, Object const& value, unsigned int level)
    {
        json out = json::array();
        int const n = value.getSizes()[level];
        for (int i = 0; i < n; ++i)
        {
            if (level + 1 < value.getDimensions())
                out.push_back(levelJson(static_cast<void const* const*>(block)[i], value, level + 1));
            else
                out.push_back(elementJson(block, value.getType(), value.getCustomType(), static_cast<std::size_t>(i)));
        }
        return out;
    }

    json toJson(Object const& value)
    {
        unsigned char const t = value.getType();
        if (value.getDimensions())
        {
            json out = {{"t", std::string(1, static_cast<char>(t))},
                        {"dims", value.getDimensions()},
                        {"v", levelJson(value.getData(), value, 0)}};
            // The custom code is added only for custom arrays. Equality of JSON objects includes
            // the set of keys, so an extra "c" on other arrays would make equal values differ from
            // the reference.
            if (t == 'c')
                out["c"] = value.getCustomType();
            return out;
        }
        if (t == '*')
            return {{"t", "*"}};
        return elementJson(value.getData(), t, value.getCustomType(), 0);
    }

    class Protocol16Reference : public ::testing::Test
    {
    protected:
        // Runs once before the first test of the fixture, ahead of any custom value being built.
        static void SetUpTestSuite() { registerBlobs(); }
    };
} // namespace

// Fixed seeds make a failure repeatable. For each seed the generated lines are checked in C++
// first, while the C++ bytes are collected in a file that the script then decodes in a single run.
TEST_F(Protocol16Reference, RandomValuesAgreeBothWays)
{
    for (int seed : {1, 2, 3})
    {
        SCOPED_TRACE(seed);
        std::vector<std::string> const generated =
            lines(run(std::string(KESTRO_PYTHON) + " " + script + " gen " + std::to_string(seed) + " 150"));
        // Also catches a script that did not start or stopped early, since run reports neither.
        ASSERT_EQ(generated.size(), 150u);
        // Seed and process id keep the files of test processes running side by side apart.
        std::string const file = std::string(KESTRO_BINARY_DIR) + "/protocol16_cpp_" + std::to_string(seed) + "_" +
                                 std::to_string(::getpid()) + ".hex";
        std::vector<json> expected;
        {
            // The enclosing block closes the stream, and so flushes it, before the script opens
            // the file.
            std::ofstream out(file);
            for (auto const& line : generated)
            {
                std::size_t const tab = line.find('\t');
                ASSERT_NE(tab, std::string::npos);
                std::string const referenceHex = line.substr(0, tab);
                json const value = json::parse(line.substr(tab + 1));
                expected.push_back(value);
                SCOPED_TRACE(line);

                // C++ writes what the reference writes.
                bool ok = false;
                Bytes const mine = encode16(fromJson(value), true, &ok);
                EXPECT_TRUE(ok);
                EXPECT_EQ(toHex(mine), referenceHex);
                out << toHex(mine) << "\n";

                // C++ reads what the reference writes.
                Decoded const d = decode16(hex(referenceHex));
                ASSERT_TRUE(d.ok);
                // A successful read is not enough: the reader must also have consumed the whole
                // input, so leftover bytes fail the test.
                EXPECT_EQ(d.position, d.size);
                EXPECT_EQ(toJson(d.value), value);
            }
        }
        // The reference reads what C++ writes.
        std::vector<std::string> const decoded =
            lines(run(std::string(KESTRO_PYTHON) + " " + script + " decode < " + file));
        // Removed before the checks below, so a mismatch in the decoded lines does not leave the
        // file behind.
        std::remove(file.c_str());
        ASSERT_EQ(decoded.size(), expected.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
        {
            SCOPED_TRACE(decoded[i]);
            // rfind with position 0 can only match at the start, which makes this a prefix test.
            // It has to stop the test before json::parse, which throws on text that is not JSON.
            ASSERT_NE(decoded[i].rfind("ERROR", 0), 0u);
            // The script prints a list of the values found on each line, so one encoded value
            // comes back as a list of one.
            EXPECT_EQ(json::parse(decoded[i]), json::array({expected[i]}));
        }
    }
}

// No reference JSON exists for these values, so the expectation is toJson of the Object that was
// encoded. Among them are a dictionary nested in another, a two-dimensional array as a dictionary
// value, an array with no elements and a null inside a grid.
TEST_F(Protocol16Reference, HandVectorsReadInTheReference)
{
    // A few containers the random values do not produce, written by C++ and read by the reference.
    std::vector<Object> const values = {
        dict({{'s', 'D', 0}, {'i', 'z', 0}}, 0, {{s(L"a"), dict({{'i', 'z', 0}}, 0, {{i32(1), b(2)}})}}),
        dict({{'b', 'c', 0}}, 0, {{b(4), custom<0>({0x11, 0x22})}}),
        dict({{'b', 'z', 2}}, 0, {{b(1), array2<Object>({{b(3)}}, 'z')}}),
        array<DictionaryBase>({}, 'D'),
        array2<Object>({{i32(1), s(L"a")}, {Object(), b(2)}}, 'z'),
    };
    std::string input;
    for (auto const& v : values)
        input += toHex(encode16(v)) + "\n";
    std::string const file = std::string(KESTRO_BINARY_DIR) + "/protocol16_hand_" + std::to_string(::getpid()) + ".hex";
    {
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // when the script reads it.
        std::ofstream(file) << input;
    }
    std::vector<std::string> const decoded =
        lines(run(std::string(KESTRO_PYTHON) + " " + script + " decode < " + file));
    std::remove(file.c_str());
    // Results are matched to values by position, which needs exactly one output line per input
    // line.
    ASSERT_EQ(decoded.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        SCOPED_TRACE(decoded[i]);
        ASSERT_NE(decoded[i].rfind("ERROR", 0), 0u);
        EXPECT_EQ(json::parse(decoded[i]), json::array({toJson(values[i])}));
    }
}
