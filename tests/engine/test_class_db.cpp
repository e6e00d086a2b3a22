// The class registry: registration rules and order, and calls by name through the bindings.
#include "standin_fixture.hpp"

#include <godot_cpp/godot.hpp>

using namespace godot;
using namespace standin_test;

namespace
{
using ClassDbTest = StandIn;

// Neither this class nor its child is in register_test_classes, so the tests decide when, and in
// which order, they become known.
class Orphan : public Probe
{
    GDCLASS(Orphan, Probe)

protected:
    static void _bind_methods() {}
};
class OrphanChild : public Orphan
{
    GDCLASS(OrphanChild, Orphan)

protected:
    static void _bind_methods() {}
};

// Returns its own address for whatever name is asked, which is enough for an initialisation that
// needs each lookup to be non-null.
GDExtensionInterfaceFunctionPtr any_proc(const char *)
{
    return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&any_proc);
}

void register_orphans(ModuleInitializationLevel p_level)
{
    // The initializer can be called for other levels too; without this check the classes would be
    // registered again at each of them.
    if (p_level == MODULE_INITIALIZATION_LEVEL_SCENE) {
        ClassDB::register_class<Orphan>();
        // The argument marks the class as virtual, which the test reads back as is_virtual.
        ClassDB::register_class<OrphanChild>(true);
        ClassDB::register_class<Orphan>(); // refused: already there
    }
}

TEST_F(ClassDbTest, ParentFirstOnceAndDroppedWithItsLevel)
{
    ClassDB::register_class<OrphanChild>(); // parent not registered yet
    EXPECT_EQ(ClassDB::get_class_info("OrphanChild"), nullptr);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_NE(kestro_standin::errors()[0].message.find("parent 'Orphan' is not registered"), std::string::npos);

    // init fills the record with the initialize and deinitialize callbacks. The test then calls
    // them level by level, as the engine would.
    GDExtensionInitialization record{};
    GDExtensionBinding::InitObject init(&any_proc, nullptr, &record);
    init.register_initializer(&register_orphans);
    ASSERT_TRUE(init.init());
    record.initialize(record.userdata, GDEXTENSION_INITIALIZATION_SCENE);
    // One report from the early OrphanChild and one from the repeated Orphan; the refused
    // duplicate leaves the list at two classes.
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    const std::vector<StringName> order = ClassDB::get_extension_classes();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], StringName("Orphan"));
    EXPECT_EQ(order[1], StringName("OrphanChild"));
    EXPECT_EQ(ClassDB::get_class_info("Orphan")->level, GDEXTENSION_INITIALIZATION_SCENE);
    EXPECT_TRUE(ClassDB::get_class_info("OrphanChild")->is_virtual);
    EXPECT_TRUE(ClassDB::is_parent_class("OrphanChild", "Object"));
    memdelete(memnew(Orphan)); // registered: made without a report, twice
    memdelete(memnew(Orphan));
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    // Kept alive past the removal of its class, to show what is_class answers for an object whose
    // hierarchy is gone.
    OrphanChild *child = memnew(OrphanChild);
    EXPECT_TRUE(child->is_class("OrphanChild"));
    EXPECT_TRUE(child->is_class("Orphan"));
    EXPECT_TRUE(child->is_class("Object"));
    EXPECT_FALSE(child->is_class("Node"));
    // A mere beginning of a class name must not match.
    EXPECT_FALSE(child->is_class("Orpha"));

    record.deinitialize(record.userdata, GDEXTENSION_INITIALIZATION_EDITOR); // another level: kept
    EXPECT_EQ(ClassDB::get_extension_classes().size(), 2u);
    record.deinitialize(record.userdata, GDEXTENSION_INITIALIZATION_SCENE);
    EXPECT_TRUE(ClassDB::get_extension_classes().empty());
    // The object's class went with its level: its hierarchy is not found any more.
    EXPECT_FALSE(child->is_class("Orphan"));
    EXPECT_FALSE(ClassDB::is_parent_class("OrphanChild", "Object"));
    memdelete(child);
    EXPECT_EQ(ClassDB::get_class_info("Orphan"), nullptr);
    // Probe was registered as an engine class, so dropping the extension's level does not touch
    // it.
    EXPECT_NE(ClassDB::get_class_info("Probe"), nullptr);
    // Dropped with its level, the class is reported again when an instance is made.
    memdelete(memnew(Orphan));
    ASSERT_EQ(kestro_standin::errors().size(), 3u);
    EXPECT_EQ(kestro_standin::errors()[2].error, "Class 'Orphan' was created without being registered.");
}

TEST_F(ClassDbTest, CallsByNameFillDefaultsAndRefuseWrongCounts)
{
    Probe *probe = memnew(Probe);
    EXPECT_EQ(int64_t(probe->call("sum", 1, 2)), 3);
    EXPECT_EQ(int64_t(probe->call("sum", 1)), 11); // default of b
    Array arguments;
    arguments.push_back(4);
    // The text is converted to the parameter's integer type, so the call adds 4 and 5.
    arguments.push_back(String("5"));
    EXPECT_EQ(int64_t(probe->callv("sum", arguments)), 9);
    EXPECT_TRUE(kestro_standin::errors().empty());

    struct Case {
        Array arguments;
        const char *message;
    };
    Array none;
    Array three;
    three.push_back(1);
    three.push_back(2);
    three.push_back(3);
    // The expected number depends on the direction of the mistake: with too few arguments it is
    // the required minimum, 1, since b has a default; with too many it is the full 2.
    for (const Case &c : {Case{none, "'Probe::sum': Method expected 1 argument(s), but called with 0."},
                          Case{three, "'Probe::sum': Method expected 2 argument(s), but called with 3."}}) {
        kestro_standin::clear_capture();
        // A failed call returns nil rather than a partial result, and the reason is found in the
        // error report alone.
        EXPECT_EQ(probe->callv("sum", c.arguments).get_type(), Variant::NIL);
        ASSERT_EQ(kestro_standin::errors().size(), 1u);
        EXPECT_EQ(kestro_standin::errors()[0].error, "Method/function failed. Returning: Variant()");
        EXPECT_EQ(kestro_standin::errors()[0].message, std::string("Error calling method from 'callv': ") + c.message);
    }
    kestro_standin::clear_capture();
    EXPECT_EQ(probe->call("missing").get_type(), Variant::NIL);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_NE(kestro_standin::errors()[0].message.find("Method not found"), std::string::npos);
    memdelete(probe);
}

TEST_F(ClassDbTest, VarargStaticInheritedAndEngineMethods)
{
    ProbeChild *child = memnew(ProbeChild);
    EXPECT_EQ(int64_t(child->call("count")), 0);
    // Arguments of three different types pass, because a vararg method has no parameter types to
    // check them against.
    EXPECT_EQ(int64_t(child->call("count", 1, "two", 3.0)), 3);
    EXPECT_EQ(int64_t(child->call("twice", 21)), 42);
    EXPECT_EQ(int64_t(child->call("sum", 2, 3)), 5); // bound on the parent
    EXPECT_EQ(String(child->call("get_class")), "ProbeChild");
    EXPECT_EQ(uint64_t(child->call("get_instance_id")), child->get_instance_id());

    // The lookup starts at the child and climbs to Probe, where the method was bound.
    const MethodBind *sum = ClassDB::find_method("ProbeChild", "sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_TRUE(sum->is_const);
    EXPECT_EQ(sum->argument_names, (std::vector<StringName>{"a", "b"}));
    EXPECT_EQ(sum->argument_types, (std::vector<Variant::Type>{Variant::INT, Variant::INT}));
    // Just b has a default, so there is one stored value for two parameters.
    EXPECT_EQ(sum->default_arguments.size(), 1u);
    EXPECT_TRUE(ClassDB::find_method("Probe", "count")->is_vararg);
    EXPECT_TRUE(ClassDB::find_method("Probe", "twice")->is_static);
    memdelete(child);
}

TEST_F(ClassDbTest, PropertiesSignalsAndConstants)
{
    Probe *probe = memnew(Probe);
    // Assignment by name goes through set_level, so the public field shows whether the setter ran.
    probe->set("level", 7);
    EXPECT_EQ(probe->level, 7);
    EXPECT_EQ(int64_t(probe->get("level")), 7);
    EXPECT_EQ(probe->get("nothing").get_type(), Variant::NIL);

    const ClassDB::ClassInfo *info = ClassDB::get_class_info("Probe");
    ASSERT_EQ(info->properties.size(), 1u);
    EXPECT_EQ(info->properties[0].info.hint, uint32_t(PROPERTY_HINT_RANGE));
    EXPECT_EQ(info->properties[0].info.hint_string, "0,9");
    ASSERT_EQ(info->constants.size(), 2u);
    // Constants keep the order in which they were bound: index 1 is MODE_B, whose value is 5.
    EXPECT_EQ(info->constants[1].name, StringName("MODE_B"));
    EXPECT_EQ(info->constants[1].enum_name, StringName("Mode"));
    EXPECT_EQ(info->constants[1].value, 5);
    ASSERT_EQ(info->signals.size(), 1u);
    EXPECT_EQ(info->signals[0].arguments[0].name, StringName("value"));
    memdelete(probe);
}

TEST_F(ClassDbTest, InstantiateByName)
{
    // The result is typed as Object, so get_class is what proves that the child class was made.
    Object *object = ClassDB::instantiate("ProbeChild");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->get_class(), "ProbeChild");
    memdelete(object);
    // An unknown name gives null and one error report, not an exception.
    EXPECT_EQ(ClassDB::instantiate("Nope"), nullptr);
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
}
} // namespace
