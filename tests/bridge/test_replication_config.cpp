// KestroReplicationConfig: its scripting surface, the word layout, insertion and refusals with the
// engine's texts, the changed signal, and the stored form through the resource text.
#include "src/kestro_replication_config.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/resource_text.hpp>

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;

namespace
{
// Reaches the stored-form hooks directly, to see whether a name was taken.
class StoredConfig : public KestroReplicationConfig
{
public:
    using KestroReplicationConfig::_get;
    using KestroReplicationConfig::_set;
};

// Plain receiver for the changed signal. It derives from Object because a Callable made from a
// pointer and a method name needs a target with bound methods.
class ChangeCounter : public Object
{
    GDCLASS(ChangeCounter, Object)

public:
    // Counts from zero in a test, since SetUp makes a new counter; tests that start later in a
    // sequence compare against a saved value instead.
    int changes = 0;
    void on_changed() { ++changes; }

protected:
    // SetUp's Callable finds on_changed by its string name, so the name bound here and the one
    // given there must stay the same.
    static void _bind_methods() { ClassDB::bind_method(D_METHOD("on_changed"), &ChangeCounter::on_changed); }
};

// GoogleTest builds a new fixture object for a test, so the configuration list and the counter
// start empty. The error capture lives outside the fixture and has to be cleared by hand.
class ReplicationConfig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clearing comes first so that last_error and error_count speak of the running test alone.
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_engine_class<ChangeCounter>();
        // The Ref holds null until this call, so it has to come before connect.
        config.instantiate();
        counter = memnew(ChangeCounter);
        // Connected before a test body runs, so the first add_property of a test already counts as
        // change 1.
        config->connect("changed", Callable(counter, "on_changed"));
    }
    // The counter is a bare Object without a reference count, so it is freed by hand; the
    // configuration goes later, when its Ref is destroyed with the fixture.
    void TearDown() override { memdelete(counter); }
    // Joins the condition text and the optional message with " | ", the form the expected strings
    // below use. With nothing captured it gives an empty string, so back() is not called on an
    // empty list.
    std::string last_error() const
    {
        const auto &errors = kestro_standin::errors();
        return errors.empty() ? "" : errors.back().error + (errors.back().message.empty() ? "" : " | " + errors.back().message);
    }
    // Meant for differences: save it, make the calls, compare. That proves how many calls were
    // refused, where last_error shows just the latest.
    size_t error_count() const { return kestro_standin::errors().size(); }
    // Shorthand for giving an entry its type by hand, in place of a replicator that would resolve
    // it. It emits no changed signal, as the table in ChangedIsEmittedAsTheTableSays pins.
    void typed(int32_t p_index, int32_t p_type) { config->set_property_type(p_index, p_type); }

    // Declared before the Ref on purpose to be kept: members are destroyed in reverse order, so
    // the host outlives the configuration.
    kestro_standin::Host host;
    Ref<KestroReplicationConfig> config;
    ChangeCounter *counter = nullptr;
};

// Pins names, order, argument names and constant values as scripts see them, so a renamed argument
// fails here even when the C++ side still builds.
TEST_F(ReplicationConfig, ScriptingSurfaceFromTheClassRegistry)
{
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroReplicationConfig");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->parent_name, StringName("Resource"));
    // Compared index by index with the registration order. A newly bound method needs its row at
    // the matching place, not just anywhere in the list.
    const std::vector<std::pair<const char *, std::vector<const char *>>> methods = {
        {"add_property", {"path"}},
        {"add_array_property", {"path", "max_capacity"}},
        {"remove_property", {"index"}},
        {"clear_properties", {}},
        {"get_property_data", {"index"}},
        {"insert_full_property", {"index", "data"}},
        {"get_property_count", {}},
        {"get_property_path", {"index"}},
        {"get_property_max_array_capacity", {"index"}},
        {"get_property_element_type", {"index"}},
        {"get_property_element_class_name", {"index"}},
        {"set_property_path", {"index", "path"}},
        {"set_property_max_array_capacity", {"index", "capacity"}},
        {"set_property_element_type", {"index", "element_type"}},
        {"set_property_element_class_name", {"index", "class_name"}},
        {"get_total_word_count", {}},
        {"find_property_index", {"path"}},
        {"get_property_interface_tag", {"index"}},
        {"set_property_interface_tag", {"index", "tag"}},
        {"get_property_interpolate", {"index"}},
        {"set_property_interpolate", {"index", "value"}},
        {"get_property_compression", {"index"}},
        {"set_property_compression", {"index", "value"}},
    };
    // Has to stop the test on a mismatch, because the loop below indexes method_order with this
    // table's size.
    ASSERT_EQ(info->method_order.size(), methods.size());
    for (size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(info->method_order[i], StringName(methods[i].first)) << i;
        const MethodBind *bind = ClassDB::find_method("KestroReplicationConfig", methods[i].first);
        // ASSERT rather than EXPECT, as the next line dereferences the pointer.
        ASSERT_NE(bind, nullptr) << methods[i].first;
        ASSERT_EQ(bind->argument_names.size(), methods[i].second.size()) << methods[i].first;
        for (size_t a = 0; a < methods[i].second.size(); ++a) {
            EXPECT_EQ(bind->argument_names[a], StringName(methods[i].second[a])) << methods[i].first;
        }
    }
    // The lookups here are dereferenced unchecked. That holds because these names also stand in
    // the table above, whose loop has already asserted that they are found.
    for (const char *getter : {"get_property_data", "get_property_count", "get_property_path", "get_total_word_count",
                               "find_property_index", "get_property_interface_tag", "get_property_compression"}) {
        EXPECT_TRUE(ClassDB::find_method("KestroReplicationConfig", getter)->is_const) << getter;
    }
    // The values are written as numbers instead of C++ enumerators, so renumbering an enum is
    // caught rather than followed silently.
    const std::vector<std::tuple<const char *, const char *, int64_t>> constants = {
        {"INTERPOLATE_NONE", "Interpolate", 0},
        {"INTERPOLATE_LERP", "Interpolate", 1},
        {"INTERPOLATE_ANGLE", "Interpolate", 2},
        {"COMPRESSION_PROJECT_DEFAULT", "FloatCompression", 0},
        {"COMPRESSION_HIGH", "FloatCompression", 1},
        {"COMPRESSION_MEDIUM", "FloatCompression", 2},
        {"COMPRESSION_LOW", "FloatCompression", 3},
        {"COMPRESSION_UNCOMPRESSED", "FloatCompression", 4},
    };
    ASSERT_EQ(info->constants.size(), constants.size());
    for (size_t i = 0; i < constants.size(); ++i) {
        EXPECT_EQ(info->constants[i].name, StringName(std::get<0>(constants[i])));
        EXPECT_EQ(info->constants[i].enum_name, StringName(std::get<1>(constants[i])));
        EXPECT_EQ(info->constants[i].value, std::get<2>(constants[i]));
    }
    // The class registers no property of its own: the stored fields go through the _get and _set
    // hooks. Nor does it register a signal, since changed comes from Resource.
    EXPECT_TRUE(info->properties.empty());
    EXPECT_TRUE(info->signals.empty());
}

TEST_F(ReplicationConfig, ReplicableTypesAreTheMask)
{
    // Runs past both ends of the accepted numbers, so -1, 0 (NIL) and 39 and 40 must come out
    // false. The gaps matter too: 20 (COLOR), 24 (OBJECT) and 28 (ARRAY) are accepted singly,
    // while their neighbours are not.
    for (int32_t type = -1; type <= 40; ++type) {
        const bool expected = (type >= 1 && type <= 18) || type == 20 || type == 24 || type == 28 ||
                              (type >= 30 && type <= 33) || (type >= 35 && type <= 38);
        EXPECT_EQ(KestroReplicationConfig::is_type_replicable(type), expected) << type;
    }
}

// A refused index reports an error, returns a neutral value and leaves the list alone. The message
// quotes the checked expression, so renaming p_index or properties in the implementation changes
// these texts.
TEST_F(ReplicationConfig, IndexErrorsNameTheEnginesExpressions)
{
    EXPECT_EQ(config->get_property_count(), 0);
    EXPECT_EQ(config->get_total_word_count(), 0);
    EXPECT_TRUE(config->get_property_data(0).is_empty());
    EXPECT_EQ(last_error(), "Index p_index = 0 is out of bounds ((int)properties.size() = 0).");
    config->add_property(NodePath(":a"));
    // Taken after the add, so the difference covers just the seven refused calls that follow: four
    // getters, one removal and two setters.
    const size_t before = error_count();
    EXPECT_EQ(config->get_property_max_array_capacity(-1), 0);
    EXPECT_EQ(config->get_property_path(1), NodePath());
    EXPECT_EQ(config->get_property_interface_tag(5), String());
    // The refusal comes back as a null pointer here, so a caller has to check before it reads an
    // entry's fields.
    EXPECT_EQ(config->get_property_config(1), nullptr);
    config->remove_property(3);
    config->set_property_interpolate(1, 2);
    config->set_property_type(1, 3);
    EXPECT_EQ(error_count(), before + 7);
    // Belongs to the last of the seven calls, set_property_type(1, 3): with one entry, index 1 is
    // the first one out of range.
    EXPECT_EQ(last_error(), "Index p_index = 1 is out of bounds ((int)properties.size() = 1).");
    EXPECT_EQ(config->get_property_count(), 1);
    EXPECT_EQ(counter->changes, 1); // only the add
}

TEST_F(ReplicationConfig, CapacityChecksWithTheirMessages)
{
    // Covers both sides of the range 1 to 256. Zero is refused here although the setter further
    // down takes it.
    for (int32_t capacity : {0, 257, -1}) {
        config->add_array_property(NodePath(":a"), capacity);
        EXPECT_EQ(last_error(), "Condition \"p_max_capacity <= 0 || p_max_capacity > 256\" is true. | Array max_capacity "
                                "must be between 1 and 256.");
    }
    EXPECT_EQ(config->get_property_count(), 0);
    // Refused additions must stay silent; otherwise listeners would react to a list that did not
    // change.
    EXPECT_EQ(counter->changes, 0);
    config->add_array_property(NodePath(":a"), 1);
    config->add_array_property(NodePath(":b"), 256);
    EXPECT_EQ(config->get_property_max_array_capacity(1), 256);

    const size_t before = error_count();
    // The setter's range starts at 0, one lower than that of add_array_property, so both ends pass
    // without an error.
    config->set_property_max_array_capacity(0, 0);
    config->set_property_max_array_capacity(0, 256);
    EXPECT_EQ(error_count(), before);
    for (int32_t capacity : {257, -1}) {
        config->set_property_max_array_capacity(0, capacity);
        EXPECT_EQ(last_error(),
                  "Condition \"p_capacity < 0 || p_capacity > 256\" is true. | Array max_capacity must be between 0 and 256.");
    }
    // A refused capacity is dropped, not clamped: the 256 set before the two refusals still
    // stands.
    EXPECT_EQ(config->get_property_max_array_capacity(0), 256);
    // Both arguments are wrong, and the error names the index, which fixes the order of the two
    // checks as index first.
    config->set_property_max_array_capacity(5, 300);
    EXPECT_EQ(last_error(), "Index p_index = 5 is out of bounds ((int)properties.size() = 2).");
}

TEST_F(ReplicationConfig, WordLayoutOfEntries)
{
    config->add_property(NodePath(":hp"));
    config->add_property(NodePath(":position"));
    config->add_property(NodePath(":tint"));
    // add_property knows a path but no type, and an entry without a type takes no words. The types
    // are therefore set by hand before the layout is computed.
    typed(0, Variant::INT);
    typed(1, Variant::VECTOR3);
    typed(2, Variant::COLOR);
    EXPECT_EQ(config->get_total_word_count(), 0); // nothing laid out yet
    config->_update_word_layout();
    // Reads the entries afresh at each call, so the same lambda shows the layout before and after
    // the removal.
    const auto layout = [&]() {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (int32_t i = 0; i < config->get_property_count(); ++i) {
            out.emplace_back(config->get_property_config(i)->word_offset, config->get_property_config(i)->word_count);
        }
        return out;
    };
    // Offsets are the running sum of the counts: INT takes 2 words at 0, VECTOR3 takes 3 at 2,
    // COLOR takes 4 at 5, and 5 + 4 gives the total of 9.
    EXPECT_EQ(layout(), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 3}, {5, 4}}));
    EXPECT_EQ(config->get_total_word_count(), 9);
    // Removal lays the entries out again without an explicit _update_word_layout: both remaining
    // offsets move down by INT's 2 words, and the total drops from 9 to 7.
    config->remove_property(0);
    EXPECT_EQ(layout(), (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {3, 4}}));
    EXPECT_EQ(config->get_total_word_count(), 7);

    // One rule with the slots: a single value keeps its words whatever capacity it carries.
    config->set_property_max_array_capacity(0, 5);
    // The VECTOR3 stays at 3 words with capacity 5; multiplying by the capacity would have given
    // at least 15.
    EXPECT_EQ(config->get_property_config(0)->word_count, 3);
    // For arrays the expected count is capacity times element words plus one: 4 * 2 + 1 = 9 for
    // PACKED_VECTOR2_ARRAY, 3 * 2 + 1 = 7 for an ARRAY of VECTOR2. With capacity 0 or a NIL
    // element the extra word goes as well, giving 0. TRANSFORM3D ignores its capacity of 2 and
    // keeps 12.
    struct Case {
        int32_t type, capacity, element_type, words;
    } const cases[] = {
        {Variant::PACKED_VECTOR2_ARRAY, 4, 0, 9}, {Variant::PACKED_VECTOR2_ARRAY, 0, 0, 0},
        {Variant::ARRAY, 3, Variant::VECTOR2, 7}, {Variant::ARRAY, 0, Variant::VECTOR2, 0},
        {Variant::ARRAY, 3, Variant::NIL, 0},     {Variant::NIL, 0, 0, 0},
        {Variant::STRING, 0, 0, 2},               {Variant::NODE_PATH, 0, 0, 0},
        {Variant::OBJECT, 0, 0, 4},               {Variant::TRANSFORM3D, 2, 0, 12},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KestroReplicationConfig::compute_entry_word_count(c.type, c.capacity, c.element_type, ""), c.words)
            << c.type << "/" << c.capacity;
    }
}

TEST_F(ReplicationConfig, InsertionAndDuplicates)
{
    // add_property accepts a path that is already listed, and find_property_index then returns the
    // first match. insert_full_property is stricter and refuses the duplicate, as shown below.
    config->add_property(NodePath(":a"));
    config->add_property(NodePath(":a"));
    EXPECT_EQ(config->get_property_count(), 2);
    EXPECT_EQ(config->find_property_index(NodePath(":a")), 0);
    EXPECT_EQ(config->find_property_index(NodePath(":b")), -1);
    // Leaves a single :a, so that the insertions below start from a list of one.
    config->remove_property(1);

    Dictionary data;
    data["path"] = NodePath("Arm:rotation");
    data["type"] = Variant::FLOAT;
    data["max_array_capacity"] = 0;
    data["interface_tag"] = "aim";
    data["interpolate"] = KestroReplicationConfig::INTERPOLATE_ANGLE;
    data["compression"] = COMPRESSION_HIGH;
    const int changes = counter->changes;
    config->insert_full_property(1, data); // at the count: appends
    EXPECT_EQ(counter->changes, changes + 1);
    ASSERT_EQ(config->get_property_count(), 2);
    EXPECT_EQ(config->get_property_path(1), NodePath("Arm:rotation"));
    // Offset 0 although the entry is second: the :a before it has no type and so takes no words.
    // Insertion has laid the list out by itself.
    EXPECT_EQ(config->get_property_config(1)->word_offset, 0);
    EXPECT_EQ(config->get_total_word_count(), 1); // laid out: the FLOAT's word
    // With two entries, 2 would still be a valid place to append; 3 is the first index refused.
    config->insert_full_property(3, Dictionary());
    EXPECT_EQ(last_error(), "Condition \"p_index < 0 || p_index > (int)properties.size()\" is true.");
    // Index 0 is fine, but the path is already held by entry 1, so the duplicate check refuses it.
    config->insert_full_property(0, data);
    EXPECT_EQ(last_error(), "Condition \"find_property_index(path) >= 0\" is true.");
    EXPECT_EQ(config->get_property_count(), 2);
    // Neither refusal has emitted changed; the one extra change is the successful insertion.
    EXPECT_EQ(counter->changes, changes + 1);

    // The dock's undo: what get_property_data gives, inserted back.
    const Dictionary copy = config->get_property_data(1);
    // A Dictionary keeps its insertion order, so this pins the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (int64_t i = 0; i < copy.keys().size(); ++i) {
        keys.push_back(String(copy.keys()[i]).utf8().get_data());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "type", "max_array_capacity", "interface_tag", "interpolate",
                                              "compression", "element_type", "element_class_name"}));
    // The removal must come first, because inserting a path that is still in the list is refused.
    config->remove_property(1);
    config->insert_full_property(0, copy);
    // Comparing works at a different index because the dictionary carries no word offset, which
    // depends on the place in the list.
    EXPECT_EQ(config->get_property_data(0), copy);
    // Missing keys take their defaults; an oversized capacity is clamped with an error.
    Dictionary sparse;
    sparse["path"] = NodePath(":c");
    // 1 << 30 is 1073741824, far over the limit. Insertion brings it down to 256 and goes on,
    // where set_property_max_array_capacity would refuse the call.
    sparse["max_array_capacity"] = int64_t(1) << 30;
    config->insert_full_property(0, sparse);
    EXPECT_EQ(config->get_property_max_array_capacity(0), 256);
    EXPECT_EQ(config->get_property_interface_tag(0), String());
    EXPECT_EQ(last_error(), "Array max_capacity 1073741824 is outside 0 to 256; it is clamped.");
}

TEST_F(ReplicationConfig, ChangedIsEmittedAsTheTableSays)
{
    config->add_property(NodePath(":a"));
    config->add_array_property(NodePath(":b"), 2);
    EXPECT_EQ(counter->changes, 2);
    // One step: a label for the failure text, the call, and how many changed signals it must emit.
    struct Step {
        const char *what;
        std::function<void()> call;
        int emitted;
    };
    // The steps share one configuration and run in this order, so the removal and the clearing
    // come last. Interpolation 7 matches none of the constants, yet it is accepted and emits.
    // Type, layout and stored-form writes are silent.
    const std::vector<Step> steps = {
        {"set_property_path", [&] { config->set_property_path(0, NodePath(":z")); }, 1},
        {"set_property_interface_tag", [&] { config->set_property_interface_tag(0, "t"); }, 1},
        {"set_property_interpolate", [&] { config->set_property_interpolate(0, 7); }, 1},
        {"set_property_compression", [&] { config->set_property_compression(0, COMPRESSION_LOW); }, 1},
        {"set_property_max_array_capacity", [&] { config->set_property_max_array_capacity(1, 3); }, 1},
        {"set_property_element_type", [&] { config->set_property_element_type(1, Variant::INT); }, 1},
        {"set_property_element_class_name", [&] { config->set_property_element_class_name(1, "X"); }, 1},
        {"set_property_type", [&] { config->set_property_type(1, Variant::ARRAY); }, 0},
        {"_update_word_layout", [&] { config->_update_word_layout(); }, 0},
        {"set of the stored form", [&] { config->set("properties/0/interface_tag", "q"); }, 0},
        {"refused call", [&] { config->set_property_path(9, NodePath()); }, 0},
        {"remove_property", [&] { config->remove_property(0); }, 1},
        {"clear_properties", [&] { config->clear_properties(); }, 1},
    };
    for (const Step &step : steps) {
        // Measured per step, so one wrong emission fails under its own label without shifting the
        // later expectations.
        const int before = counter->changes;
        step.call();
        EXPECT_EQ(counter->changes - before, step.emitted) << step.what;
    }
    EXPECT_EQ(config->get_total_word_count(), 0);
    EXPECT_EQ(config->get_property_interpolate(0), 0); // refused: the list is empty
}

TEST_F(ReplicationConfig, StoredFormRoundTripsThroughResourceText)
{
    // The two entries differ in kind: a single value with a nested path and an array with a
    // capacity. The quotes, the newline and the non-ASCII letter below test the escaping of the
    // text form.
    config->add_property(NodePath("Arm:transform:origin"));
    config->add_array_property(NodePath(":points"), 8);
    config->set_property_interface_tag(0, "say \"hi\"\n");
    config->set_property_interpolate(0, KestroReplicationConfig::INTERPOLATE_LERP);
    config->set_property_compression(1, COMPRESSION_UNCOMPRESSED);
    config->set_property_element_type(1, Variant::OBJECT);
    config->set_property_element_class_name(1, String::utf8("Ünit"));
    // Sets a type so that the comparison below can show that it does not survive saving.
    config->set_property_type(0, Variant::VECTOR3);

    // property_count comes before the entries, so a loader can size the list before it reaches the
    // first path.
    const String text = kestro_standin::save_resource_text(*config);
    EXPECT_EQ(text.begins_with("[resource]\nproperty_count = 2\nproperties/0/path = NodePath(\"Arm:transform:origin\")\n"),
              true)
        << text.utf8().get_data();
    Ref<KestroReplicationConfig> loaded;
    loaded.instantiate();
    EXPECT_EQ(kestro_standin::load_resource_text(*loaded, text), OK);
    ASSERT_EQ(loaded->get_property_count(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        // The type is the one field replaced; the other keys must match the original exactly.
        Dictionary expected = config->get_property_data(i);
        expected["type"] = 0; // never stored: unresolved until a replicator binds
        EXPECT_EQ(loaded->get_property_data(i), expected) << i;
    }
    // Saving the loaded copy must give identical text, so loading and saving again leaves a file
    // unchanged.
    EXPECT_EQ(kestro_standin::save_resource_text(*loaded), text);
}

TEST_F(ReplicationConfig, StoredNamesGrowTheListAndRefuseWhatNoFileShouldHold)
{
    Ref<StoredConfig> stored;
    stored.instantiate();
    stored->add_property(NodePath(":a"));
    Variant value;
    // Writing to index 3 of a one-entry list grows it to 3 + 1 = 4; entries 1 and 2 appear without
    // having been written.
    EXPECT_TRUE(stored->_set("properties/3/path", NodePath(":d")));
    EXPECT_EQ(stored->get_property_count(), 4);
    EXPECT_EQ(stored->get_property_path(3), NodePath(":d"));
    EXPECT_FALSE(stored->_set("properties/5/type", 3)); // grows, then the field is refused
    EXPECT_EQ(stored->get_property_count(), 6);
    // mode and spawn are taken as names although get_property_data has no such keys, so a file
    // that carries them is not refused for it.
    EXPECT_TRUE(stored->_set("properties/1/mode", 1));
    EXPECT_TRUE(stored->_set("properties/1/spawn", 1));
    // The type is closed to the stored form in both directions: reading it fails here just as
    // writing it did above.
    EXPECT_FALSE(stored->_get("properties/1/type", value));
    // Index 6 is one past the end. Reading, unlike writing, does not grow the list.
    EXPECT_FALSE(stored->_get("properties/6/path", value));
    EXPECT_TRUE(stored->_get("property_count", value));
    EXPECT_EQ(int64_t(value), 6);

    // A longer path is kept against a shorter one.
    stored->set_property_path(0, NodePath("Arm:transform:origin"));
    // True says that the name was taken, not that the value was used: the old path stays. Length
    // is not counted in characters, since Leg:a:b is shorter as text and still replaces the path;
    // both have a node and two subnames.
    EXPECT_TRUE(stored->_set("properties/0/path", NodePath(":position")));
    EXPECT_EQ(stored->get_property_path(0), NodePath("Arm:transform:origin"));
    EXPECT_TRUE(stored->_set("properties/0/path", NodePath("Leg:a:b")));
    EXPECT_EQ(stored->get_property_path(0), NodePath("Leg:a:b"));

    // Indices and counts no file should hold never reach the allocator.
    struct Refusal {
        // The 20-digit index does not fit in 64 bits and must be refused rather than wrap round.
        // 4096 is the first index refused, although it is allowed as a count, because indices end
        // at 4095.
        const char *name;
        Variant value;
        const char *error;
    } const refusals[] = {
        {"properties/2000000000/path", NodePath(":x"), "has an index outside 0 to 4095"},
        {"properties/99999999999999999999/path", NodePath(":x"), "has an index outside 0 to 4095"},
        {"properties/-1/path", NodePath(":x"), "has an index outside 0 to 4095"},
        {"properties/4096/path", NodePath(":x"), "has an index outside 0 to 4095"},
        {"property_count", -1, "Stored property_count -1 is outside 0 to 4096"},
        {"property_count", 5000, "Stored property_count 5000 is outside 0 to 4096"},
    };
    // The count is checked after each refusal, since an index that was refused only after growing
    // the list would otherwise pass unnoticed.
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(stored->_set(r.name, r.value)) << r.name;
        EXPECT_NE(last_error().find(r.error), std::string::npos) << last_error();
        EXPECT_EQ(stored->get_property_count(), 6);
    }
    // Malformed names: a letter or nothing as index, a missing field, a part too many, and an
    // unrelated name. They return false and must not grow the list either.
    for (const char *name : {"properties/x/path", "properties//path", "properties/1", "properties/1/path/x", "other"}) {
        EXPECT_FALSE(stored->_set(name, 1)) << name;
    }
    EXPECT_EQ(stored->get_property_count(), 6);
    // The stored form clamps at both ends and still returns true: 1 << 28 becomes 256 and -4
    // becomes 0. The scripting setter refuses such values and keeps the old one.
    EXPECT_TRUE(stored->_set("properties/1/max_array_capacity", int64_t(1) << 28));
    EXPECT_EQ(stored->get_property_max_array_capacity(1), 256);
    EXPECT_TRUE(stored->_set("properties/1/max_array_capacity", -4));
    EXPECT_EQ(stored->get_property_max_array_capacity(1), 0);
    // A smaller count shrinks the list, here from six entries to two.
    EXPECT_TRUE(stored->_set("property_count", 2));
    EXPECT_EQ(stored->get_property_count(), 2);
    // The highest index allowed: it grows the list from 2 to 4095 + 1 = 4096 entries, the same
    // limit property_count has.
    EXPECT_TRUE(stored->_set("properties/4095/interface_tag", "last"));
    EXPECT_EQ(stored->get_property_count(), 4096);

    // A file with such lines loads what it can and reports the rest.
    Ref<KestroReplicationConfig> loaded;
    loaded.instantiate();
    // The count line is refused, so the path line is what grows the list to one entry; 70000 is
    // then clamped to 256. The result is an error, yet the good lines have taken effect.
    EXPECT_EQ(kestro_standin::load_resource_text(*loaded, "[resource]\nproperty_count = 999999999\n"
                                                             "properties/0/path = NodePath(\":a\")\n"
                                                             "properties/0/max_array_capacity = 70000\n"
                                                             "garbage line\n"),
              ERR_PARSE_ERROR);
    EXPECT_EQ(loaded->get_property_count(), 1);
    EXPECT_EQ(loaded->get_property_max_array_capacity(0), 256);
}
} // namespace
