// Cross-check of the compact dialect with the independent Python reference codec
// (tests/reference/protocol18.py): seeded random values in both directions, and the reference
// itself against the hand-written vectors.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "common/UTF8String.h"
#include "test_protocol18_support.h"

using namespace P18Test;
using nlohmann::json;

namespace
{
    // The path goes into a shell command without quotes, so KESTRO_SOURCE_DIR has to be a path the
    // shell takes as one word.
    std::string const script = std::string(KESTRO_SOURCE_DIR) + "/tests/reference/protocol18.py";

    // Runs the reference with the given lines on stdin; returns its output lines.
    std::vector<std::string> runReference(std::string const& arguments, std::vector<std::string> const& input)
    {
        // mkstemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal. The unique name keeps test processes running at the same time
        // apart.
        char path[] = "/tmp/kestro-p18-XXXXXX";
        int fd = mkstemp(path);
        // An empty result is the only failure signal here; callers notice it because they check
        // the number of lines.
        if (fd < 0)
            return {};
        // Only the name is needed from here on; the stream below opens the file again by path.
        close(fd);
        {
            // The inner scope closes the stream, which flushes it, before the shell opens the same
            // file. Without it the script could read truncated input.
            std::ofstream file(path);
            for (auto const& line : input)
                file << line << '\n';
        }
        // popen with "r" gives a one-way pipe, so the input arrives through a redirected file.
        // Error output is merged into the result, so a Python traceback comes back as lines and
        // can be shown in the assertion message.
        std::string const command =
            std::string(KESTRO_PYTHON) + " " + script + " " + arguments + " < " + path + " 2>&1";
        std::vector<std::string> lines;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            std::string current;
            char buffer[4096];
            std::size_t n;
            // A chunk can end in the middle of a line, so everything is collected first and split
            // afterwards.
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                current.append(buffer, n);
            pclose(pipe);
            std::istringstream stream(current);
            std::string line;
            // getline drops the line end, and a final newline adds no empty entry, so the line
            // count equals the number of results printed.
            while (std::getline(stream, line))
                lines.push_back(line);
        }
        std::remove(path);
        return lines;
    }

    // The length is passed explicitly, so a zero byte within the text does not cut it short.
    std::string utf8(JString const& text)
    {
        UTF8String const u(text);
        return std::string(static_cast<char const*>(u), u.size());
    }

    // Counterpart of utf8; the length given is in bytes, not in characters.
    JString fromUtf8(std::string const& text)
    {
        JString j;
        j.setFromUTF8Characters(text.data(), static_cast<unsigned int>(text.size()));
        return j;
    }

    // The JSON tag of a type is its type code taken as one character. fromJson casts the first
    // character straight back to a type code, so the literal tags in elementJson must stay equal
    // to the TypeCode values.
    std::string letter(unsigned char type)
    {
        return std::string(1, static_cast<char>(type));
    }

    // ------------------------------------------------------------------ Object -> JSON

    json toJson(Object const& value);

    // Finds the element through CustomTypeBase::element, because a base pointer cannot be indexed:
    // the distance between elements is the size of the concrete class. The payload is written as
    // hex text, which customArray and fromJson turn back into bytes.
    json customJson(void const* block, unsigned int index, unsigned char code)
    {
        CustomTypeBase const* element = CustomTypeBase::element(block, index, code);
        // Every registered test code is a Blob; their payload layout does not depend on the code.
        auto const* blob = static_cast<Blob<5> const*>(static_cast<void const*>(element));
        return json{{"t", "c"}, {"c", code}, {"v", toHex(blob->bytes, blob->length)}};
    }

    // Entries become a list of [key, value] pairs and not a JSON object, since a key can be any
    // Object and JSON object keys are strings. Lists compare by position, so two tables match only
    // if their entries also come in the same order.
    json hashtableJson(Hashtable const& table)
    {
        json entries = json::array();
        for (unsigned int i = 0; i < table.getSize(); ++i)
            entries.push_back(json::array({toJson(table.getKeys()[i]), toJson(table[i])}));
        return json{{"t", "h"}, {"v", entries}};
    }

    // Writes a dictionary as its entries plus one [key type, value type, dimensions] triple per
    // nesting level. An int to dictionary of int to string gives two triples, with "D" as the
    // value type of the first.
    json dictionaryJson(DictionaryBase const& d)
    {
        json types = json::array();
        // No level count is available, so the walk goes on while the value type is another
        // dictionary. The level that ends the chain is still written, because the test comes after
        // the push.
        for (unsigned int l = 0;; ++l)
        {
            types.push_back(
                json::array({letter(d.getKeyTypes()[l]), letter(d.getValueTypes()[l]), d.getValueDimensions()[l]}));
            if (d.getValueTypes()[l] != TypeCode::DICTIONARY)
                break;
        }
        // The entries have the same form as in a hashtable; only the tag "h" is then overwritten
        // with "D".
        json out = hashtableJson(d.getHashtable());
        out["t"] = "D";
        out["types"] = types;
        out["c"] = d.getValueCustomType();
        return out;
    }

    // Writes element i of a contiguous block. toJson also uses it for a single value, which it
    // treats as a block of one with index 0.
    json elementJson(void const* block, unsigned char type, unsigned char code, unsigned int i)
    {
        switch (type)
        {
        case TypeCode::BOOLEAN:
            return json{{"t", "o"}, {"v", static_cast<unsigned char const*>(block)[i] != 0}};
        case TypeCode::BYTE:
            return json{{"t", "b"}, {"v", static_cast<unsigned char const*>(block)[i]}};
        case TypeCode::SHORT:
            return json{{"t", "k"}, {"v", static_cast<short const*>(block)[i]}};
        case TypeCode::INTEGER:
            return json{{"t", "i"}, {"v", static_cast<int const*>(block)[i]}};
        case TypeCode::LONG:
            return json{{"t", "l"}, {"v", static_cast<long long const*>(block)[i]}};
        // Floats travel as their bit pattern: 1.0f becomes 1065353216. That avoids decimal
        // rounding, tells -0 from 0, and lets NaN values be compared, which JSON numbers cannot
        // express.
        case TypeCode::FLOAT:
        {
            std::uint32_t bits;
            std::memcpy(&bits, static_cast<float const*>(block) + i, 4);
            return json{{"t", "f"}, {"v", bits}};
        }
        // Same as for float with 64 bits, kept unsigned so that a set sign bit does not turn the
        // number negative.
        case TypeCode::DOUBLE:
        {
            std::uint64_t bits;
            std::memcpy(&bits, static_cast<double const*>(block) + i, 8);
            return json{{"t", "d"}, {"v", bits}};
        }
        case TypeCode::STRING:
            return json{{"t", "s"}, {"v", utf8(static_cast<JString const*>(block)[i])}};
        case TypeCode::HASHTABLE:
            return hashtableJson(static_cast<Hashtable const*>(block)[i]);
        case TypeCode::DICTIONARY:
            return dictionaryJson(static_cast<DictionaryBase const*>(block)[i]);
        case TypeCode::OBJECT:
            return toJson(static_cast<Object const*>(block)[i]);
        case TypeCode::CUSTOM:
            return customJson(block, i, code);
        // No other branch writes this tag, so a type without a case shows up in the comparison
        // instead of being passed over.
        default:
            return json{{"t", "?"}};
        }
    }

    // Walks a multidimensional array recursively. Outer levels are blocks of pointers to the next
    // level, and only the last level holds elements. With sizes {2, 3}, level 0 follows two
    // pointers and level 1 writes three elements for each.
    json levelJson(Object const& value, void const* block, unsigned int level)
    {
        json items = json::array();
        // There is one size per level, not per sub-array, so all sub-arrays of a level have the
        // same length.
        int const n = value.getSizes()[level];
        for (int i = 0; i < n; ++i)
        {
            if (level + 1 < value.getDimensions())
                items.push_back(levelJson(value, static_cast<void* const*>(block)[i], level + 1));
            else
                items.push_back(elementJson(block, value.getType(), value.getCustomType(), static_cast<unsigned>(i)));
        }
        return items;
    }

    // Produces the form that fromJson reads. A single value has no "dims" key, and that absence is
    // how fromJson tells it from an array.
    json toJson(Object const& value)
    {
        if (value.getDimensions() == 0)
        {
            // Null is handled first because elementJson has no case for it and would write "?".
            if (value.getType() == TypeCode::EG_NULL)
                return json{{"t", "*"}};
            return elementJson(value.getData(), value.getType(), value.getCustomType(), 0);
        }
        json out{{"t", letter(value.getType())}, {"dims", value.getDimensions()}};
        // An array of null type has no elements that elementJson could write, so its list stays
        // empty.
        out["v"] = value.getType() == TypeCode::EG_NULL ? json::array() : levelJson(value, value.getData(), 0);
        if (value.getType() == TypeCode::CUSTOM)
            out["c"] = value.getCustomType();
        return out;
    }

    // ------------------------------------------------------------------ JSON -> Object

    Object fromJson(json const& j);

    // The elements must lie next to each other as the concrete class, so the code has to be known
    // at compile time; customArrayOf picks the instance.
    template <unsigned char N> Object customArray(json const& items)
    {
        std::vector<Blob<N>> blobs;
        for (auto const& e : items)
            blobs.emplace_back(hex(e["v"].get<std::string>()));
        // data() of an empty vector may or may not be null, so null is passed explicitly together
        // with size 0.
        return Object(blobs.empty() ? nullptr : blobs.data(), TypeCode::CUSTOM, N, static_cast<int>(blobs.size()),
                      true);
    }

    // Maps a code known at run time to a template instance. The cases have to stay in step with
    // registerBlobs.
    Object customValue(unsigned char code, Bytes const& payload)
    {
        switch (code)
        {
        case 0:
            return custom<0>(payload);
        case 5:
            return custom<5>(payload);
        case 7:
            return custom<7>(payload);
        case 99:
            return custom<99>(payload);
        case 100:
            return custom<100>(payload);
        // Stands for code 150, but a code missing from the list would also be built as 150 and
        // then differ from the reference.
        default:
            return custom<150>(payload);
        }
    }

    // Must list the same codes as customValue, or single values and arrays of one code would be
    // built as different classes.
    Object customArrayOf(unsigned char code, json const& items)
    {
        switch (code)
        {
        case 0:
            return customArray<0>(items);
        case 5:
            return customArray<5>(items);
        case 7:
            return customArray<7>(items);
        case 99:
            return customArray<99>(items);
        case 100:
            return customArray<100>(items);
        default:
            return customArray<150>(items);
        }
    }

    // Puts the pairs in list order. The byte comparison in the random test depends on the writer
    // meeting them in that same order.
    void fillTable(Hashtable& table, json const& entries)
    {
        for (auto const& e : entries)
            table.putImplementation(fromJson(e[0]), fromJson(e[1]));
    }

    // Inverse of dictionaryJson: rebuilds the type levels first, since the dictionary needs them
    // at construction, and then adds the entries.
    DictionaryBase dictionaryFrom(json const& j)
    {
        std::vector<Level> levels;
        for (auto const& l : j["types"])
            levels.push_back({static_cast<unsigned char>(l[0].get<std::string>()[0]),
                              static_cast<unsigned char>(l[1].get<std::string>()[0]), l[2].get<unsigned int>()});
        DictionaryBase d = dictionary(levels, j.value("c", 0), {});
        // getHashtable gives const access only. The cast allows entries whose types are known only
        // at run time, and it is valid because the dictionary itself is not const.
        fillTable(const_cast<Hashtable&>(d.getHashtable()), j["v"]);
        return d;
    }

    // Each item is a tagged object as written by elementJson, and its "v" is converted to T.
    // Floats and doubles are copied back from their bit patterns, and the unsigned char branch
    // accepts both JSON booleans and numbers.
    template <typename T> Object primitiveArray(json const& items, unsigned char type)
    {
        std::vector<T> values;
        for (auto const& e : items)
        {
            if constexpr (std::is_same_v<T, float>)
            {
                std::uint32_t bits = e["v"].get<std::uint32_t>();
                float f;
                std::memcpy(&f, &bits, 4);
                values.push_back(f);
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                std::uint64_t bits = e["v"].get<std::uint64_t>();
                double d;
                std::memcpy(&d, &bits, 8);
                values.push_back(d);
            }
            else if constexpr (std::is_same_v<T, unsigned char>)
                values.push_back(
                    static_cast<unsigned char>(e["v"].is_boolean() ? e["v"].get<bool>() : e["v"].get<int>()));
            else
                values.push_back(e["v"].get<T>());
        }
        return Object(values.empty() ? nullptr : values.data(), type, 0, static_cast<int>(values.size()), true);
    }

    // Covers element types that are classes; make turns one JSON item into one T.
    template <typename T, typename F> Object objectArray(json const& items, unsigned char type, F make)
    {
        std::vector<T> values;
        for (auto const& e : items)
            values.push_back(make(e));
        return Object(values.empty() ? nullptr : values.data(), type, 0, static_cast<int>(values.size()), true);
    }

    // Builds a one-dimensional array. The C++ element type chosen for each type code must be the
    // one elementJson casts to, because the Object gets only an address and the code.
    Object innermost(json const& items, unsigned char type, unsigned char code)
    {
        switch (type)
        {
        // Booleans share the byte path because std::vector<bool> packs its values into bits and
        // has no data() to pass on.
        case TypeCode::BOOLEAN:
        case TypeCode::BYTE:
            return primitiveArray<unsigned char>(items, type);
        case TypeCode::SHORT:
            return primitiveArray<short>(items, type);
        case TypeCode::INTEGER:
            return primitiveArray<int>(items, type);
        case TypeCode::LONG:
            return primitiveArray<long long>(items, type);
        case TypeCode::FLOAT:
            return primitiveArray<float>(items, type);
        case TypeCode::DOUBLE:
            return primitiveArray<double>(items, type);
        case TypeCode::STRING:
            return objectArray<JString>(items, type, [](json const& e) { return fromUtf8(e["v"].get<std::string>()); });
        case TypeCode::OBJECT:
            return objectArray<Object>(items, type, [](json const& e) { return fromJson(e); });
        case TypeCode::HASHTABLE:
            return objectArray<Hashtable>(items, type,
                                          [](json const& e)
                                          {
                                              Hashtable h;
                                              fillTable(h, e["v"]);
                                              return h;
                                          });
        case TypeCode::DICTIONARY:
            return objectArray<DictionaryBase>(items, type, [](json const& e) { return dictionaryFrom(e); });
        case TypeCode::CUSTOM:
            return customArrayOf(code, items);
        // Gives the same default Object that fromJson uses for a null value.
        default:
            return Object();
        }
    }

    // Builds an array from the inside out. For two rows of three ints, dims is 2: each row becomes
    // a one-dimensional Object through innermost, and the result gets two row pointers and the
    // sizes {2, 3}.
    Object arrayLevel(json const& items, unsigned char type, unsigned char code, unsigned int dims)
    {
        if (dims == 1)
            return innermost(items, type, code);
        // These Objects own the rows while their data pointers are in use, so they have to live
        // until the final Object has been constructed.
        std::vector<Object> subs;
        for (auto const& sub : items)
            subs.push_back(arrayLevel(sub, type, code, dims - 1));
        std::vector<int> sizes = {static_cast<int>(subs.size())};
        // Pointers are collected only after subs has stopped growing, since a reallocation could
        // move or copy the Objects and leave earlier pointers stale.
        std::vector<void const*> pointers;
        for (auto const& sub : subs)
            pointers.push_back(sub.getData());
        // The inner sizes come from the first sub-array, so the others must have the same shape.
        // With no sub-array to ask, the rest are zero: an empty three-dimensional array gets {0,
        // 0, 0}. Either way there are exactly dims sizes.
        if (!subs.empty())
            for (unsigned int d = 0; d < dims - 1; ++d)
                sizes.push_back(subs[0].getSizes()[d]);
        else
            sizes.resize(dims, 0);
        return Object(pointers.empty() ? nullptr : pointers.data(), type, code, dims, sizes.data(), true);
    }

    // Inverse of toJson. Together they let the random test check reading and writing separately
    // against the same JSON.
    Object fromJson(json const& j)
    {
        std::string const t = j["t"].get<std::string>();
        unsigned char const type = static_cast<unsigned char>(t[0]);
        unsigned int const dims = j.value("dims", 0u);
        // "c" is present only for custom arrays; the other types fall back to code 0.
        if (dims >= 1)
            return arrayLevel(j["v"], type, static_cast<unsigned char>(j.value("c", 0)), dims);
        // A null value has no "v", and operator[] on a const json must not be used with a missing
        // key. Binding to j itself keeps the reference valid; the null case does not read it.
        json const& v = j.contains("v") ? j["v"] : j;
        switch (type)
        {
        case TypeCode::EG_NULL:
            return Object();
        case TypeCode::BOOLEAN:
            return o(v.get<bool>());
        case TypeCode::BYTE:
            return b(v.get<unsigned char>());
        case TypeCode::SHORT:
            return k(v.get<short>());
        case TypeCode::INTEGER:
            return i32(v.get<int>());
        case TypeCode::LONG:
            return i64(v.get<long long>());
        case TypeCode::FLOAT:
        {
            std::uint32_t bits = v.get<std::uint32_t>();
            float f;
            std::memcpy(&f, &bits, 4);
            return f32(f);
        }
        case TypeCode::DOUBLE:
        {
            std::uint64_t bits = v.get<std::uint64_t>();
            double d;
            std::memcpy(&d, &bits, 8);
            return f64(d);
        }
        case TypeCode::STRING:
            return str(fromUtf8(v.get<std::string>()));
        case TypeCode::CUSTOM:
            // The code is read without a default here: a single custom value has to carry its "c".
            return customValue(j["c"].get<unsigned char>(), hex(v.get<std::string>()));
        case TypeCode::HASHTABLE:
        {
            Hashtable h;
            fillTable(h, v);
            return Object(&h, TypeCode::HASHTABLE, 0, true);
        }
        case TypeCode::DICTIONARY:
        {
            // Takes the whole node and not just v, because the type levels and the custom code sit
            // beside the entries.
            DictionaryBase d = dictionaryFrom(j);
            return Object(&d, TypeCode::DICTIONARY, 0, true);
        }
        default:
            return Object();
        }
    }

    class Protocol18Reference : public ::testing::Test
    {
    protected:
        // Runs once before the first test, so the custom codes are registered before any value
        // that uses them is read or written.
        static void SetUpTestSuite() { registerBlobs(); }
    };
} // namespace

// Checks the reference alone, without the C++ reader or writer: each vector is decoded to JSON and
// encoded again, and must give the same hex text. This gives the random test a reference that has
// been checked against something else.
TEST_F(Protocol18Reference, ReferenceAgreesWithTheHandWrittenVectors)
{
    // The order matters, because one entry is replaced by its index further down.
    std::vector<std::string> const vectors = {"1e",
                                              "0bff",
                                              "0d0001",
                                              "0dffff",
                                              "0980800809",
                                              "0c01",
                                              "0eff ff",
                                              "09ffff07",
                                              "09ffffffff0f",
                                              "1f",
                                              "112c01",
                                              "1001",
                                              "22",
                                              "0307",
                                              "1c",
                                              "1b",
                                              "1d",
                                              "04feff",
                                              "20",
                                              "0600000000 0000f03f",
                                              "08",
                                              "0703616263",
                                              "0700",
                                              "8502aabb",
                                              "e302aabb",
                                              "13640 2aabb",
                                              "13960 2aabb",
                                              "42090d01",
                                              "4200",
                                              "49020201",
                                              "43020102",
                                              "40024302010243020304",
                                              "17020b0108",
                                              "1501030 11c",
                                              "140307010101 61",
                                              "14000001030 10b02",
                                              "1403140709010107090101780a",
                                              "1403430101010 9",
                                              "14038701010 1aa",
                                              "14031378 01 01 01 aa",
                                              "54030702010101610 0",
                                              "54000000"};
    // Spaces only group digits for the reader. They are removed because the encoder output is
    // compared as plain text.
    std::vector<std::string> cleaned;
    for (auto const& v : vectors)
    {
        std::string c;
        for (char ch : v)
            if (ch != ' ')
                c += ch;
        cleaned.push_back(c);
    }
    // "0980800809" holds two values: int 65536 and the bare byte 09 as an unsupported code.
    cleaned[4] = "09808008";
    std::vector<std::string> const decoded = runReference("decode", cleaned);
    // Must stop the test on a mismatch, since the loops below index both lists together. A script
    // error also ends here, as its message rarely has the expected number of lines.
    ASSERT_EQ(decoded.size(), cleaned.size());
    std::vector<std::string> values;
    for (std::size_t i = 0; i < decoded.size(); ++i)
    {
        // With exceptions turned off, unreadable output gives a discarded value, which is not an
        // array, so the assertion below can print the raw line.
        json const list = json::parse(decoded[i], nullptr, false);
        // The reference lists all values it found in a line; exactly one means that nothing was
        // left over to be read as a second value.
        ASSERT_TRUE(list.is_array() && list.size() == 1) << cleaned[i] << " -> " << decoded[i];
        // "encode" takes a bare value per line, so the value is taken out of its list.
        values.push_back(list[0].dump());
    }
    std::vector<std::string> const encoded = runReference("encode", values);
    ASSERT_EQ(encoded.size(), cleaned.size());
    for (std::size_t i = 0; i < encoded.size(); ++i)
        EXPECT_EQ(encoded[i], cleaned[i]) << values[i];
}

// For each seed the reference generates 300 values as hex and JSON. Our reader is checked on its
// hex, our writer on its JSON, and at the end the reference reads what we wrote.
TEST_F(Protocol18Reference, RandomValuesAgreeInBothDirections)
{
    for (int seed : {1, 2, 3})
    {
        std::vector<std::string> const generated = runReference("gen " + std::to_string(seed) + " 300", {});
        // On failure the first line is printed, which usually holds the script's error text.
        ASSERT_EQ(generated.size(), 300u) << (generated.empty() ? std::string() : generated[0]);
        std::vector<std::string> ours;
        std::vector<json> expected;
        for (auto const& line : generated)
        {
            // Each line is the hex form, a tab and the JSON form. The first tab is the separator,
            // since hex digits contain none.
            std::size_t const tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            std::string const referenceHex = line.substr(0, tab);
            json const value = json::parse(line.substr(tab + 1));
            expected.push_back(value);

            // Reference writes, we read.
            Decoded d = decode(hex(referenceHex));
            ASSERT_TRUE(d.ok) << line;
            // A reader that stopped early could still return an equal value, so the position must
            // also have reached the end.
            EXPECT_EQ(d.position, d.size) << line;
            EXPECT_EQ(toJson(d.value), value) << line;

            // We write the same value: the same bytes, within the size we estimated.
            Object const built = fromJson(value);
            // A new writer for each value makes its data offset the length of this value alone.
            Helpers::SerializerImplementationProtocol18 writer;
            // The size is asked for before writing. An estimate above the real length is accepted,
            // one below it is not.
            unsigned int const estimate = writer.getObjectSize(built, true) + 1;
            ASSERT_TRUE(writer.push(built, true)) << line;
            EXPECT_LE(static_cast<unsigned int>(writer.getDataOffset()), estimate) << line;
            std::string const ourHex = toHex(writer.getData(), static_cast<std::size_t>(writer.getDataOffset()));
            // A difference is recorded without stopping, so the final step still shows whether the
            // reference can read our bytes as the same value.
            EXPECT_EQ(ourHex, referenceHex) << line;
            ours.push_back(ourHex);
        }
        // We write, the reference reads.
        std::vector<std::string> const decoded = runReference("decode", ours);
        // All values of a seed go through one run of the script, and line i of the output belongs
        // to expected[i].
        ASSERT_EQ(decoded.size(), ours.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            EXPECT_EQ(json::parse(decoded[i], nullptr, false), json::array({expected[i]})) << ours[i];
    }
}
