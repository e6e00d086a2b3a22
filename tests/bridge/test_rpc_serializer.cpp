// RPC arguments against payloads written by hand from the format's tables: each direction checked
// on its own, the cuts, the nesting limit, object references and payloads no writer makes.
#include "src/kestro_object_registry.h"
#include "src/kestro_rpc_serializer.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/rect2.hpp>
#include <godot_cpp/variant/vector2i.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector4.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace godot;

namespace
{
using Bytes = std::vector<uint8_t>;

// Bytes are split at any whitespace, so payloads can be grouped freely, and an empty text gives no
// bytes. A token that is not hexadecimal makes stoul throw, which fails the test.
Bytes hex(const std::string &p_text)
{
    Bytes out;
    std::istringstream in(p_text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

Bytes bytes_of(const PackedByteArray &p_bytes) { return Bytes(p_bytes.ptr(), p_bytes.ptr() + p_bytes.size()); }

// An Array given as a value stays one element, so args({args({true})}) is a list holding an array
// and not a flattened list.
Array args(std::initializer_list<Variant> p_values)
{
    Array out;
    for (const Variant &value : p_values) {
        out.push_back(value);
    }
    return out;
}

// Each report becomes "W" or "E", the function and its text, so a test also pins which side,
// writer or reader, gave the warning. The capture is cleared, so a report is seen once.
std::vector<std::string> warnings()
{
    std::vector<std::string> out;
    for (const auto &report : kestro_standin::errors()) {
        out.push_back(std::string(report.warning ? "W " : "E ") + report.function + ": " + report.error);
    }
    kestro_standin::clear_capture();
    return out;
}

class RpcSerializer : public ::testing::Test
{
protected:
    void SetUp() override { kestro_standin::clear_capture(); }
    void TearDown() override
    {
        // These nodes never get a parent, so nothing else would free them. This runs before the
        // members are destroyed, while the host still exists.
        for (Node *node : nodes) {
            memdelete(node);
        }
    }
    Node *node()
    {
        nodes.push_back(memnew(Node));
        return nodes.back();
    }
    // Reads with the fixture's registry. A test that needs to read without one has to call
    // deserialize() itself.
    Array read(const Bytes &p_bytes, bool *r_malformed = nullptr)
    {
        return KestroRpcSerializer::deserialize(p_bytes.data(), p_bytes.size(), &registry, r_malformed);
    }

    kestro_standin::Host host;
    KestroObjectRegistry registry;
    std::vector<Node *> nodes;
};

TEST_F(RpcSerializer, WritesTheFormatsTables)
{
    Node *plain = node();
    Node *networked = node();
    // The three parts appear in the payload as two four-byte numbers and one of eight bytes, each
    // with its low byte first: 02 00 00 00, 05 00 00 00, then 07 and seven zeros.
    registry.add(networked->get_instance_id(), KestroCore::ObjectId{2, 5, 7});
    Ref<Resource> resource;
    resource.instantiate();

    // A payload opens with the argument count, and each argument is a type byte followed by its
    // value. In "true 5 2.5", 03 is the count, 01 01 is true, 02 starts the int with its eight
    // bytes, and 03 starts the float with its eight.
    const struct {
        const char *what;
        Array args;
        const char *payload;
    } cases[] = {
        {"no arguments", Array(), "00"},
        {"true 5 2.5", args({true, int64_t(5), 2.5}), "03 01 01 02 05 00 00 00 00 00 00 00 03 00 00 00 00 00 00 04 40"},
        {"abc", args({String("abc")}), "01 04 03 00 61 62 63"},
        {"empty string", args({String()}), "01 04 00 00"},
        {"utf-8 text", args({String::utf8("\xC3\xA9")}), "01 04 02 00 C3 A9"},
        {"Vector3", args({Vector3(1, 2, 3)}), "01 09 00 00 80 3F 00 00 00 40 00 00 40 40"},
        {"Vector2i", args({Vector2i(-1, 258)}), "01 06 FF FF FF FF 02 01 00 00"},
        {"Vector4", args({Vector4(0, 1, 0, -2)}), "01 0C 00 00 00 00 00 00 80 3F 00 00 00 00 00 00 00 C0"},
        {"Color", args({Color(1, 0, 0, 1)}), "01 14 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 80 3F"},
        {"Quaternion", args({Quaternion(0, 0, 0, 1)}), "01 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3F"},
        {"negative int", args({int64_t(-2)}), "01 02 FE FF FF FF FF FF FF FF"},
        {"bytes", args({PackedByteArray{7, 8}}), "01 1D 02 00 00 00 07 08"},
        {"dictionary in key order", args({[] {
             Dictionary d;
             // Inserted before the int key and written before it: the entries go out in insertion
             // order, not sorted.
             d["k"] = int64_t(1);
             d[int64_t(2)] = false;
             return d;
         }()}),
         "01 1B 02 00 04 01 00 6B 02 01 00 00 00 00 00 00 00 02 02 00 00 00 00 00 00 00 01 00"},
        {"array with nil", args({args({Variant(), true})}), "01 1C 02 00 00 01 01"},
        {"unregistered node", args({plain}), "01 18 00"},
        {"resource", args({resource}), "01 18 00"},
        {"registered node", args({networked}), "01 18 01 02 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bytes_of(KestroRpcSerializer::serialize(c.args, &registry)), hex(c.payload)) << c.what;
    }
    // A node without an identifier and a resource are written as null references silently; unlike
    // types with no wire form, they cause no warning.
    EXPECT_TRUE(warnings().empty());
    // Without a registry no node can be named.
    EXPECT_EQ(bytes_of(KestroRpcSerializer::serialize(args({networked}), nullptr)), hex("01 18 00"));
}

TEST_F(RpcSerializer, ReadsTheFormatsTables)
{
    Node *networked = node();
    registry.add(networked->get_instance_id(), KestroCore::ObjectId{2, 5, 7});

    EXPECT_EQ(read(hex("03 01 01 02 05 00 00 00 00 00 00 00 03 00 00 00 00 00 00 04 40")), args({true, int64_t(5), 2.5}));
    EXPECT_EQ(read(hex("01 04 03 00 61 62 63")), args({String("abc")}));
    EXPECT_EQ(read(hex("01 09 00 00 80 3F 00 00 00 40 00 00 40 40")), args({Vector3(1, 2, 3)}));
    EXPECT_EQ(read(hex("01 01 7F")), args({true})) << "any non-zero byte is true";
    EXPECT_EQ(read(hex("01 1D 02 00 00 00 07 08")), args({PackedByteArray{7, 8}}));
    const Array node_args = read(hex("01 18 01 02 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00"));
    ASSERT_EQ(node_args.size(), 1);
    // Compared by pointer: the reader must return the registered node itself.
    EXPECT_EQ(static_cast<Object *>(node_args[0]), networked);
    // Later equal keys overwrite earlier ones.
    const Array dict = read(hex("01 1B 02 00 04 01 00 6B 02 01 00 00 00 00 00 00 00 04 01 00 6B 02 02 00 00 00 00 00 00 00"));
    ASSERT_EQ(dict.size(), 1);
    EXPECT_EQ(Dictionary(dict[0]).size(), 1);
    EXPECT_EQ(int64_t(Dictionary(dict[0])["k"]), 2);
    // An identifier the registry does not hold, a cleared marker, and no registry all read as null.
    EXPECT_EQ(read(hex("01 18 01 03 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00")), args({Variant()}));
    EXPECT_EQ(read(hex("01 18 00")), args({Variant()}));
    // Kept in a variable because deserialize() takes a pointer and a size that must come from the
    // same living buffer.
    const Bytes ref = hex("01 18 01 02 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00");
    EXPECT_EQ(KestroRpcSerializer::deserialize(ref.data(), ref.size(), nullptr), args({Variant()}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(RpcSerializer, ShortPayloadsKeepWhatTheyHold)
{
    // A short payload is not an error. An argument whose type byte is present is kept with its
    // missing bytes as zero, false, empty or null, while arguments without a type byte are left
    // out. Thus Vector3 without its last four bytes reads as (1, 2, 0), and a count of 3 with two
    // arguments gives two.
    const struct {
        const char *what;
        const char *payload;
        Array expected;
    } cases[] = {
        {"no bytes", "", Array()},
        {"count only", "00", Array()},
        {"count 0 with bytes", "00 01 01", Array()},
        {"one byte", "01", Array()},
        {"Vector3 less its last four bytes", "01 09 00 00 80 3F 00 00 00 40", args({Vector3(1, 2, 0)})},
        {"announces 3, holds 2", "03 01 01 02 05 00 00 00 00 00 00 00", args({true, int64_t(5)})},
        {"bool without its byte", "02 02 01 00 00 00 00 00 00 00 01", args({int64_t(1), false})},
        {"string longer than the bytes", "01 04 05 00 61 62", args({String("ab")})},
        {"string length cut", "01 04 05", args({String()})},
        {"bytes longer than the bytes", "01 1D 09 00 00 00 07", args({PackedByteArray{7}})},
        {"object identifier cut", "01 18 01 02 00 00", args({Variant()})},
        {"array count larger than its elements", "01 1C 05 00 01 01", args({args({true})})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read(hex(c.payload)), c.expected) << c.what;
    }
    // A null pointer gives no arguments even when the size claims four bytes.
    EXPECT_EQ(KestroRpcSerializer::deserialize(nullptr, 4, &registry), Array());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(RpcSerializer, TypesWithoutAWireFormArriveAsNullWithAWarningAtBothEnds)
{
    // The writer puts out the type byte 07 with no value after it, and the int follows directly.
    // The reader has to agree that nothing follows, or the second argument would be read from the
    // wrong place.
    EXPECT_EQ(bytes_of(KestroRpcSerializer::serialize(args({Rect2(1, 2, 3, 4), int64_t(1)}), &registry)),
              hex("02 07 02 01 00 00 00 00 00 00 00"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"W _write_variant: [Kestro Godot] KestroRpcSerializer: Unsupported type 7 in RPC "
                                                   "argument - will deserialize as NIL"});
    EXPECT_EQ(read(hex("02 07 02 01 00 00 00 00 00 00 00")), args({Variant(), int64_t(1)}));
    EXPECT_EQ(warnings(), std::vector<std::string>{"W _read_variant: [Kestro Godot] KestroRpcSerializer: Unsupported type 7 in RPC "
                                                   "deserialization, returning NIL"});
}

TEST_F(RpcSerializer, ContainersAtTheNestingLimitAreEmptyAndWhatFollowsStaysInPlace)
{
    // Fatal on purpose: the payloads and the loops below are laid out for a limit of 4 and would
    // prove nothing at another.
    ASSERT_EQ(KestroRpcSerializer::_get_max_nesting_depth(), 4);
    // Arrays at depths 0 to 4; the innermost holds 7, which the limit drops.
    Array innermost = args({int64_t(7)});
    Array nested = innermost;
    for (int i = 0; i < 4; ++i) {
        nested = args({nested});
    }
    // The argument list itself is not a level. Four arrays of one element, 1C 01 00 each, are
    // followed by the one at depth 4, written as 1C 00 00 without its 7; then comes the int 9.
    EXPECT_EQ(bytes_of(KestroRpcSerializer::serialize(args({nested, int64_t(9)}), &registry)),
              hex("02 1C 01 00 1C 01 00 1C 01 00 1C 01 00 1C 00 00 02 09 00 00 00 00 00 00 00"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"W _write_variant: [Kestro Godot] KestroRpcSerializer: Array nesting depth 4 exceeds "
                                                   "max 4, writing empty array"});

    Array empty_inner;
    Array expected = empty_inner;
    for (int i = 0; i < 4; ++i) {
        expected = args({expected});
    }
    // The array at depth 4 is already empty in this payload and still causes the warning, so it is
    // the depth that counts and not the contents.
    EXPECT_EQ(read(hex("02 1C 01 00 1C 01 00 1C 01 00 1C 01 00 1C 00 00 02 09 00 00 00 00 00 00 00")), args({expected, int64_t(9)}));
    EXPECT_EQ(warnings(), std::vector<std::string>{"W _read_variant: [Kestro Godot] KestroRpcSerializer: Array nesting depth 4 exceeds "
                                                   "max 4, returning empty array"});

    // A peer with a deeper limit sends contents at depth 4: they are stepped over, so the int after
    // the nest is still the second argument, not a run of made-up ones.
    const Array skipped = read(hex("02 1C 01 00 1C 01 00 1C 01 00 1C 01 00 "
                                   "1B 02 00 04 01 00 61 1C 01 00 02 05 00 00 00 00 00 00 00 18 01 00 00 00 00 00 00 00 00 00 00 00 00 "
                                   "00 00 00 00 1D 01 00 00 00 FF "
                                   "02 09 00 00 00 00 00 00 00"));
    // Four arrays in all, at depths 0 to 3, put the dictionary at depth 4: arrays and dictionaries
    // count towards the same limit.
    Dictionary empty_dict;
    Array expected_dict = args({empty_dict});
    for (int i = 0; i < 3; ++i) {
        expected_dict = args({expected_dict});
    }
    // Stepping over the contents needs the length of each kind of value inside: here a string, an
    // array with an int, an object reference and bytes. One wrong length would lose the 9. The
    // inner array adds no warning of its own.
    EXPECT_EQ(skipped, args({expected_dict, int64_t(9)}));
    EXPECT_EQ(warnings(), std::vector<std::string>{"W _read_variant: [Kestro Godot] KestroRpcSerializer: Dictionary nesting depth 4 "
                                                   "exceeds max 4, returning empty dictionary"});
}

TEST_F(RpcSerializer, PayloadsNoWriterMakesAreRefusedWhole)
{
    std::string bomb = "01 1C 01 00 1C 01 00 1C 01 00 1C 01 00";
    // The four arrays above use up the normal depth. These go two beyond MAX_SKIPPED_NESTING, so
    // the bound on stepping over contents must end the read and not the end of the bytes, which
    // alone would be just a short payload.
    for (int i = 0; i < KestroRpcSerializer::MAX_SKIPPED_NESTING + 2; ++i) {
        bomb += " 1C 01 00";
    }
    const struct {
        const char *what;
        std::string payload;
    } cases[] = {
        {"type number past the engine's types", "02 02 01 00 00 00 00 00 00 00 FF"},
        {"unknown type inside an array", "01 1C 02 00 01 01 27"},
        {"refused container nested past any bound", bomb},
    };
    for (const auto &c : cases) {
        // Starts as false here and as true for the good payload below, so the reader must both set
        // and clear the flag.
        bool malformed = false;
        // Refused whole: the first row holds a readable int before the unknown type, and even that
        // is not returned.
        EXPECT_EQ(read(hex(c.payload), &malformed), Array()) << c.what;
        EXPECT_TRUE(malformed) << c.what;
    }
    bool malformed = true;
    EXPECT_EQ(read(hex("01 01 01"), &malformed), args({true}));
    EXPECT_FALSE(malformed);
    // Drops whatever the refused payloads reported, as this test checks the result and the flag
    // but not the texts.
    kestro_standin::clear_capture();
}

TEST_F(RpcSerializer, CutsAndCapsKeepCharactersWhole)
{
    // 65,534 ASCII bytes and a two-byte character: the cap falls inside the character, which is left out.
    std::string text(65534, 'a');
    // The text is now 65,536 bytes, one more than a two-byte length can hold. Cutting at 65,535
    // would keep C3 without A9, so the cut moves back to 65,534.
    text += "\xC3\xA9";
    const Bytes payload = bytes_of(KestroRpcSerializer::serialize(args({String::utf8(text.c_str())}), &registry));
    // One byte for the count, one for the type, two for the length, then the text. The length
    // bytes FE FF are 65,534 with the low byte first.
    ASSERT_EQ(payload.size(), 1u + 1 + 2 + 65534);
    EXPECT_EQ(payload[2], 0xFE);
    EXPECT_EQ(payload[3], 0xFF);
    EXPECT_EQ(read(payload), args({String(std::string(65534, 'a').c_str())}));

    // Past 255 arguments the rest is dropped.
    Array many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(Variant());
    }
    const Bytes capped = bytes_of(KestroRpcSerializer::serialize(many, &registry));
    // One count byte and 255 nil arguments of a single type byte each; the other 45 of the 300 are
    // not written.
    EXPECT_EQ(capped.size(), 256u);
    EXPECT_EQ(capped[0], 255);
    EXPECT_EQ(read(capped).size(), 255);

    // The text is one ASCII byte and a three-byte character. A limit of 3 falls inside the
    // character and leaves 1 byte; a limit of 4 keeps all of it. Between two ASCII bytes, as in
    // the last line, the cut stays where the limit is.
    EXPECT_EQ(KestroRpcSerializer::_utf8_prefix("a\xE2\x82\xAC", 4, 3), 1u);
    EXPECT_EQ(KestroRpcSerializer::_utf8_prefix("a\xE2\x82\xAC", 4, 4), 4u);
    EXPECT_EQ(KestroRpcSerializer::_utf8_prefix("ab", 2, 1), 1u);
}
} // namespace
