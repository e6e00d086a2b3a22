// The Variant's own lifetime: the engine's 24 bytes, and copies, moves and assignments across every
// kind of value it holds (inline, a shared box, a text, a held reference).
#include "standin_fixture.hpp"

#include <godot_cpp/variant/variant.hpp>

#include <utility>
#include <vector>

using namespace godot;

namespace
{
static_assert(sizeof(Variant) == 24, "the engine's Variant is a type and a 16-byte value");
static_assert(alignof(Variant) == 8);

using VariantLifetimeTest = standin_test::StandIn;

// One value of each way a Variant keeps what it holds.
std::vector<Variant> one_of_each_kind()
{
    Array array;
    array.push_back(1);
    array.push_back("two");
    Dictionary dictionary;
    dictionary["k"] = PackedInt32Array{4, 5};
    return {
        Variant(),
        Variant(true),
        Variant(int64_t(-7)),
        Variant(0.5),
        Variant("text"),
        Variant(String()),
        Variant(StringName("name")),
        Variant(NodePath("A/B:c")),
        Variant(array),
        Variant(dictionary),
        Variant(PackedByteArray{1, 2, 3}),
        Variant(PackedByteArray()),
        Variant(PackedStringArray{"x"}),
        Variant(Vector3(1, 2, 3)),
        Variant(Color(1, 0, 0)),
        Variant(Rect2i(1, 2, 3, 4)),
        Variant(Vector4i(-1, 2, -3, 4)),
        Variant(Plane(0, 1, 0, 2)),
        Variant(RID::_standin_from_id(42)),
        Variant(::godot::AABB(Vector3(1, 2, 3), Vector3(4, 5, 6))),
        Variant(Transform3D(Basis(), Vector3(7, 8, 9))),
    };
}

TEST_F(VariantLifetimeTest, CopiesMovesAndAssignmentsKeepEveryKind)
{
    const std::vector<Variant> values = one_of_each_kind();
    for (const Variant &value : values) {
        const std::string text = value.stringify().utf8().get_data();
        const Variant copy(value);
        EXPECT_TRUE(copy == value) << text;
        EXPECT_EQ(copy.hash(), value.hash()) << text;

        Variant moved_from(copy);
        const Variant moved(std::move(moved_from));
        EXPECT_TRUE(moved == value) << text;
        EXPECT_EQ(moved_from.get_type(), Variant::NIL) << text; // as the engine leaves it

        // Assigned over each other kind, by copy and by move: the old value goes, the new one stays.
        for (const Variant &other : values) {
            Variant target(other);
            target = value;
            EXPECT_TRUE(target == value) << text;
            Variant source(value);
            Variant into(other);
            into = std::move(source);
            EXPECT_TRUE(into == value) << text;
            EXPECT_EQ(source.get_type(), Variant::NIL) << text;
        }

        Variant self(value);
        const Variant &alias = self;
        self = alias;
        EXPECT_TRUE(self == value) << text;
        Variant &same = self; // a move onto itself keeps the value
        self = std::move(same);
        EXPECT_EQ(self.get_type(), value.get_type()) << text;
        EXPECT_EQ(self.stringify(), value.stringify()) << text;
    }
}

TEST_F(VariantLifetimeTest, ValuesThatFitTheVariantRoundTrip)
{
    EXPECT_EQ(Rect2i(Variant(Rect2i(1, 2, 3, 4))), Rect2i(1, 2, 3, 4));
    EXPECT_EQ(Vector4i(Variant(Vector4i(-1, 2, -3, 4))), Vector4i(-1, 2, -3, 4));
    EXPECT_EQ(Plane(Variant(Plane(0, 1, 0, 2))), Plane(0, 1, 0, 2));
    EXPECT_EQ(RID(Variant(RID::_standin_from_id(42))).get_id(), 42);
    EXPECT_EQ(Variant(Rect2i(1, 2, 3, 4)).get_type(), Variant::RECT2I);
    EXPECT_EQ(Variant(Vector4i()).get_type(), Variant::VECTOR4I);
    EXPECT_EQ(Variant(Plane()).get_type(), Variant::PLANE);
    EXPECT_EQ(Variant(RID()).get_type(), Variant::RID);
    EXPECT_FALSE(Variant(Rect2i()).booleanize());
    EXPECT_FALSE(Variant(RID()).booleanize());
    EXPECT_TRUE(Variant(Plane(0, 1, 0, 2)).booleanize());
    EXPECT_FALSE(Variant(Rect2i(1, 2, 3, 4)) == Variant(Rect2i(1, 2, 3, 5)));
    EXPECT_EQ(Rect2i(Variant(5)), Rect2i()); // another type gives the zero value
}

TEST_F(VariantLifetimeTest, SharedContentsStaySharedAndPackedArraysCopyOnWrite)
{
    Array array;
    const Variant held(array);
    Array(held).push_back(3); // the same contents, as in the engine
    EXPECT_EQ(array.size(), 1);

    PackedByteArray bytes{1, 2};
    const Variant kept(bytes);
    bytes.set(0, 9); // the Variant keeps what it was given
    EXPECT_EQ(PackedByteArray(kept)[0], 1);
    EXPECT_EQ(bytes[0], 9);

    String text("abc");
    const Variant named(text);
    text += "d";
    EXPECT_EQ(String(named), "abc");
}

TEST_F(VariantLifetimeTest, AHeldRefCountedKeepsOneReferencePerVariant)
{
    Ref<standin_test::Counted> object;
    object.instantiate();
    const ObjectIDValue id = object->get_instance_id();
    {
        Variant first(object);
        EXPECT_EQ(object->get_reference_count(), 2);
        Variant second(first);
        EXPECT_EQ(object->get_reference_count(), 3);
        Variant third(std::move(second)); // a move takes the reference over
        EXPECT_EQ(object->get_reference_count(), 3);
        EXPECT_EQ(static_cast<Object *>(third), object.ptr());
        third = Variant(1); // assigning over releases it
        EXPECT_EQ(object->get_reference_count(), 2);
        Variant &same = first;
        first = std::move(same);
        EXPECT_EQ(object->get_reference_count(), 2);
    }
    EXPECT_EQ(object->get_reference_count(), 1);
    Variant last(object);
    object.unref();
    EXPECT_NE(ObjectDB::get_instance(id), nullptr); // the Variant still holds it
    last = Variant();
    EXPECT_EQ(ObjectDB::get_instance(id), nullptr);
}
} // namespace
