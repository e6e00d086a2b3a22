// Test classes of the stand-in's own suites, registered as the engine registers script classes.
#pragma once

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace standin_test
{
// Every notification and call, in order, as "name:what".
inline std::vector<std::string> &journal()
{
    // A local static in an inline function is one object for the whole program, so all test
    // sources that include this header write to the same list.
    static std::vector<std::string> lines;
    return lines;
}

class Probe : public godot::Object
{
    GDCLASS(Probe, godot::Object)

public:
    std::string tag = "probe";
    int64_t sum(int64_t p_a, int64_t p_b) const { return p_a + p_b; }
    void note(const godot::String &p_text) { journal().push_back(tag + ":" + p_text.utf8().get_data()); }
    void set_level(int64_t p_level) { level = p_level; }
    int64_t get_level() const { return level; }
    // Ignores the values and returns how many there were, so a test can see that a vararg call
    // passes each of them on.
    godot::Variant count(const godot::Variant **, GDExtensionInt p_argcount, GDExtensionCallError &)
    {
        return p_argcount;
    }
    static int64_t twice(int64_t p_value) { return p_value * 2; }
    enum Mode { MODE_A = 0, MODE_B = 5 };
    int64_t level = 0;

protected:
    static void _bind_methods();
    // Uses a fixed prefix rather than tag. ProbeChild writes "child:" for the same notification,
    // so the journal shows in which order the two levels are reached.
    void _notification(int p_what) { journal().push_back("probe:" + std::to_string(p_what)); }
};

class ProbeChild : public Probe
{
    GDCLASS(ProbeChild, Probe)

protected:
    static void _bind_methods() {}
    void _notification(int p_what) { journal().push_back("child:" + std::to_string(p_what)); }
};

class Counted : public godot::RefCounted
{
    GDCLASS(Counted, godot::RefCounted)

public:
    ~Counted() override { ++destroyed; }
    // Counts across tests and is not reset by the fixture, so compare it with an earlier reading
    // or reset it first.
    static inline int destroyed = 0;

protected:
    static void _bind_methods() {}
};

class TreeProbe : public godot::Node
{
    GDCLASS(TreeProbe, godot::Node)

public:
    std::string tag;
    godot::Node *adopt_on_ready = nullptr;
    godot::Node *adopt_target = nullptr;
    void _process(double p_delta) override { journal().push_back(tag + ":process:" + std::to_string(p_delta)); }
    void _physics_process(double) override { journal().push_back(tag + ":physics"); }
    // Handlers of the tree's "node_renamed" and "tree_changed".
    void note_renamed(godot::Node *p_node) { journal().push_back(tag + ":renamed:" + std::string(godot::String(p_node->get_name()).utf8().get_data())); }
    void note_tree_changed() { journal().push_back(tag + ":tree_changed"); }
    void _ready() override
    {
        journal().push_back(tag + ":ready");
        // Adds a node to the tree while the ready pass is still going on. Both pointers must be
        // set, otherwise nothing is adopted.
        if (adopt_on_ready && adopt_target) {
            adopt_target->add_child(adopt_on_ready);
        }
    }

protected:
    static void _bind_methods() {}
    void _notification(int p_what)
    {
        if (p_what == NOTIFICATION_ENTER_TREE || p_what == NOTIFICATION_EXIT_TREE) {
            journal().push_back(tag + (p_what == NOTIFICATION_ENTER_TREE ? ":enter" : ":exit"));
        }
    }
};

// Probe has to come before ProbeChild, because a class whose parent is not registered is refused.
inline void register_test_classes()
{
    godot::ClassDB::register_engine_class<Probe>();
    godot::ClassDB::register_engine_class<ProbeChild>();
    godot::ClassDB::register_engine_class<Counted>();
    godot::ClassDB::register_engine_class<TreeProbe>();
}

class StandIn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Captured errors and the journal are shared state; emptying both lets a test count from
        // zero.
        kestro_standin::clear_capture();
        journal().clear();
        register_test_classes();
    }
    kestro_standin::Host host;
};
} // namespace standin_test

// Needed before the bindings below can treat Mode as a Variant type, and written at global scope
// because the macro opens its own namespace.
VARIANT_ENUM_CAST(standin_test::Probe::Mode);

inline void standin_test::Probe::_bind_methods()
{
    using namespace godot;
    // Defaults fill parameters from the right, so 10 belongs to b and sum(1) gives 11.
    ClassDB::bind_method(D_METHOD("sum", "a", "b"), &Probe::sum, DEFVAL(10));
    ClassDB::bind_method(D_METHOD("note", "text"), &Probe::note);
    ClassDB::bind_method(D_METHOD("set_level", "level"), &Probe::set_level);
    ClassDB::bind_method(D_METHOD("get_level"), &Probe::get_level);
    ClassDB::bind_static_method("Probe", D_METHOD("twice", "value"), &Probe::twice);
    ClassDB::bind_vararg_method(METHOD_FLAGS_DEFAULT, "count", &Probe::count, MethodInfo("count"));
    // The setter and getter are looked up by name, so they must be bound before the property is
    // added.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "level", PROPERTY_HINT_RANGE, "0,9"), "set_level", "get_level");
    ADD_SIGNAL(MethodInfo("pinged", PropertyInfo(Variant::INT, "value")));
    BIND_ENUM_CONSTANT(MODE_A);
    BIND_ENUM_CONSTANT(MODE_B);
}
