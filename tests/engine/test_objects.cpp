// Objects: instance ids, creation and destruction notifications, reference counting.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

using namespace godot;
using namespace standin_test;

namespace
{
using ObjectsTest = StandIn;

// Ids grow with each new object, so a stored id cannot come to name a later object: once its own
// object is freed, the lookup gives null. The loop allocates and frees one Probe at a time, which
// invites the allocator to hand back the same memory, and the id must differ even then.
TEST_F(ObjectsTest, InstanceIdsAreNeverReused)
{
    Probe *first = memnew(Probe);
    const uint64_t first_id = first->get_instance_id();
    EXPECT_EQ(ObjectDB::get_instance(first_id), first);
    memdelete(first);
    EXPECT_EQ(ObjectDB::get_instance(first_id), nullptr);
    for (int i = 0; i < 100; ++i) {
        Probe *next = memnew(Probe);
        EXPECT_NE(next->get_instance_id(), first_id);
        EXPECT_GT(next->get_instance_id(), first_id);
        memdelete(next);
    }
    EXPECT_EQ(ObjectDB::get_instance(0), nullptr);
}

// The journal entries pair a class with a notification number. Creation sends 0 and deletion sends
// 1 without any explicit call here; 42 is sent by hand. Ordinary notifications reach Probe before
// ProbeChild, while 1 goes the other way, so derived code can clean up while its base is still
// intact.
TEST_F(ObjectsTest, NotificationsRunBaseFirstAndPredeleteDerivedFirst)
{
    ProbeChild *child = memnew(ProbeChild);
    child->notification(42);
    memdelete(child);
    EXPECT_EQ(journal(), (std::vector<std::string>{"probe:0", "child:0", "probe:42", "child:42", "child:1", "probe:1"}));
}

TEST_F(ObjectsTest, ClassIdentityAndCasts)
{
    ProbeChild *child = memnew(ProbeChild);
    Object *object = child;
    EXPECT_EQ(object->get_class(), "ProbeChild");
    EXPECT_TRUE(object->is_class("Probe"));
    EXPECT_TRUE(object->is_class("Object"));
    EXPECT_FALSE(object->is_class("Node"));
    EXPECT_EQ(Object::cast_to<Probe>(object), child);
    EXPECT_EQ(Object::cast_to<Node>(object), nullptr);
    EXPECT_EQ(Object::cast_to<Probe>(static_cast<Object *>(nullptr)), nullptr);
    memdelete(child);
}

// Creating an object whose class was never registered gives one error naming the class, yet memnew
// still returns an object that the test has to delete.
TEST_F(ObjectsTest, UnregisteredClassIsReported)
{
    class Stray : public Object
    {
        GDCLASS(Stray, Object)

    protected:
        static void _bind_methods() {}
    };
    Stray *stray = memnew(Stray);
    // ASSERT rather than EXPECT, because the next line indexes the first report.
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_NE(kestro_standin::errors()[0].error.find("Stray"), std::string::npos);
    memdelete(stray);
}

// Follows the count through each kind of holder: a makes 1, b makes 2, the Variant makes 3.
// Dropping a and b leaves the Variant alone, and back is then built from it.
TEST_F(ObjectsTest, LastReferenceFreesTheObject)
{
    // The counter is static and outlives a test, so it starts from zero here.
    Counted::destroyed = 0;
    uint64_t id = 0;
    {
        Ref<Counted> a;
        a.instantiate();
        id = a->get_instance_id();
        Ref<Counted> b = a;
        EXPECT_EQ(a->get_reference_count(), 2);
        Variant held = a;
        EXPECT_EQ(a->get_reference_count(), 3);
        a.unref();
        b = Ref<Counted>();
        EXPECT_NE(ObjectDB::get_instance(id), nullptr); // the variant still holds it
        Ref<Counted> back(held);
        EXPECT_TRUE(back.is_valid());
        EXPECT_EQ(back->get_instance_id(), id);
    }
    // The scope's end drops held and back, the last two holders. A destroyed count of exactly 1
    // also rules out a second destruction.
    EXPECT_EQ(ObjectDB::get_instance(id), nullptr);
    EXPECT_EQ(Counted::destroyed, 1);
    Ref<Counted> none;
    EXPECT_TRUE(none.is_null());
    EXPECT_FALSE(none.is_valid());
}

// A Variant holding a plain Object does not keep it alive. After the delete its type is still
// OBJECT, so a type check alone does not show that the object exists; the conversion to a pointer
// does, as it gives null.
TEST_F(ObjectsTest, VariantOfAFreedObjectReadsNull)
{
    Probe *probe = memnew(Probe);
    const Variant value = probe;
    EXPECT_EQ(static_cast<Object *>(value), probe);
    memdelete(probe);
    EXPECT_EQ(value.get_type(), Variant::OBJECT);
    EXPECT_EQ(static_cast<Object *>(value), nullptr);
    EXPECT_EQ(value.stringify(), "<Freed Object>");
    EXPECT_FALSE(value.booleanize());
}
// Script members are found by name through one lookup and keep their values while the script's
// list grows or is replaced; names the script does not declare reach the class.
TEST_F(ObjectsTest, ScriptMembersKeepTheirValuesByName)
{
    const auto member = [](const char *p_name) {
        Dictionary entry;
        entry["name"] = p_name;
        entry["type"] = static_cast<int64_t>(Variant::INT);
        entry["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE);
        return entry;
    };
    // Members are matched by name, not by position in the list. Values written under one list must
    // survive growth, reordering and removal of entries.
    Ref<Script> script;
    script.instantiate();
    TypedArray<Dictionary> members;
    members.push_back(member("a"));
    members.push_back(member("b"));
    script->_standin_set_script_property_list(members);
    Probe *probe = memnew(Probe);
    probe->set_script(script);
    probe->set("b", 2);
    // A declared member that was never set reads null, even when another member already has a
    // value.
    EXPECT_EQ(probe->get("a").get_type(), Variant::NIL);
    EXPECT_EQ(int64_t(probe->get("b")), 2);

    members.push_back(member("c")); // the shared list grows
    probe->set("c", 3);
    probe->set("a", 1);
    EXPECT_EQ(int64_t(probe->get("a")), 1);
    EXPECT_EQ(int64_t(probe->get("b")), 2);
    EXPECT_EQ(int64_t(probe->get("c")), 3);

    // The order goes from a, b, c to c, d, b. Values kept by position would now give c the 1 of a,
    // d the 2 of b and b the 3 of c, so each read below tells the two schemes apart.
    TypedArray<Dictionary> reordered;
    reordered.push_back(member("c"));
    reordered.push_back(member("d"));
    reordered.push_back(member("b"));
    script->_standin_set_script_property_list(reordered);
    EXPECT_EQ(int64_t(probe->get("c")), 3);
    EXPECT_EQ(int64_t(probe->get("b")), 2);
    EXPECT_EQ(probe->get("d").get_type(), Variant::NIL);
    probe->set("d", 4);
    EXPECT_EQ(int64_t(probe->get("d")), 4);
    EXPECT_EQ(int64_t(probe->get("c")), 3);
    EXPECT_EQ(int64_t(probe->get("b")), 2);
    probe->set("a", 9); // no longer a member: no class property takes it
    EXPECT_EQ(probe->get("a").get_type(), Variant::NIL);

    // Declared again, a member finds the value it had; one new in the list is unset.
    TypedArray<Dictionary> again;
    again.push_back(member("e"));
    again.push_back(member("a"));
    again.push_back(member("c"));
    script->_standin_set_script_property_list(again);
    // Still 1, not 9: the write made while a was undeclared did not touch the kept value.
    EXPECT_EQ(int64_t(probe->get("a")), 1);
    EXPECT_EQ(int64_t(probe->get("c")), 3);
    EXPECT_EQ(probe->get("e").get_type(), Variant::NIL);
    EXPECT_EQ(probe->get("b").get_type(), Variant::NIL);
    memdelete(probe);
}
} // namespace
