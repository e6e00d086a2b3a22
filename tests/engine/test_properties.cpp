// Node paths, node lookup by path, and the property system: lists with categories and groups,
// dynamic properties through _get_property_list/_set/_get, validation, revert values, indexed access.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <atomic>
#include <thread>
#include <vector>

using namespace godot;

namespace
{
// A node that has both kinds of property: level, hidden_level and bag are bound with setters and
// getters, while extra exists only through the _get_property_list, _set and _get hooks. The tests
// read its public fields directly to see what a set by name really changed.
class Dynamic : public Node
{
    GDCLASS(Dynamic, Node)

public:
    // Also steers validation: while it is 0, hidden_level is listed with storage usage only.
    int64_t level = 0;
    int64_t hidden_level = 0;
    // Dictionaries share their contents when copied, so get_bag hands out the same entries, not a
    // separate set.
    Dictionary bag;
    int64_t extra = 0;
    void set_level(int64_t p_level) { level = p_level; }
    int64_t get_level() const { return level; }
    void set_hidden_level(int64_t p_level) { hidden_level = p_level; }
    int64_t get_hidden_level() const { return hidden_level; }
    void set_bag(const Dictionary &p_bag) { bag = p_bag; }
    Dictionary get_bag() const { return bag; }

protected:
    // The accessors are bound before ADD_PROPERTY refers to them by name. The order of the ADD_
    // lines is the order of the property list, which the list test compares entry by entry, so
    // moving a line here changes what that test sees.
    static void _bind_methods()
    {
        ClassDB::bind_method(D_METHOD("set_level", "level"), &Dynamic::set_level);
        ClassDB::bind_method(D_METHOD("get_level"), &Dynamic::get_level);
        ClassDB::bind_method(D_METHOD("set_hidden_level", "level"), &Dynamic::set_hidden_level);
        ClassDB::bind_method(D_METHOD("get_hidden_level"), &Dynamic::get_hidden_level);
        ClassDB::bind_method(D_METHOD("set_bag", "bag"), &Dynamic::set_bag);
        ClassDB::bind_method(D_METHOD("get_bag"), &Dynamic::get_bag);
        ADD_PROPERTY(PropertyInfo(Variant::INT, "level"), "set_level", "get_level");
        // The group becomes a list entry of its own, between level and hidden_level, with the
        // prefix as its hint string.
        ADD_GROUP("Deep", "deep_");
        ADD_PROPERTY(PropertyInfo(Variant::INT, "hidden_level"), "set_hidden_level", "get_hidden_level");
        ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "bag"), "set_bag", "get_bag");
    }
    // True means the name was taken here. False leaves it unhandled, which is what makes a set of
    // an unknown name end without effect.
    bool _set(const StringName &p_name, const Variant &p_value)
    {
        if (p_name == StringName("extra")) {
            extra = p_value;
            return true;
        }
        return false;
    }
    // Has to accept the same name as _set; r_value is written only when the result is true.
    bool _get(const StringName &p_name, Variant &r_value) const
    {
        if (p_name == StringName("extra")) {
            r_value = extra;
            return true;
        }
        return false;
    }
    // Appends to the list the engine is building, so extra comes after the bound properties of
    // this class. Storage and internal usage without the editor flag keeps it out of the inspector
    // while it is still saved.
    void _get_property_list(List<PropertyInfo> *p_list) const
    {
        p_list->push_back(PropertyInfo(Variant::INT, "extra", PROPERTY_HINT_NONE, "",
                                       PROPERTY_USAGE_STORAGE | PROPERTY_USAGE_INTERNAL));
    }
    // Gets one property at a time and may edit its description. The result depends on the object's
    // state, so the same property can be listed differently before and after level changes.
    void _validate_property(PropertyInfo &p_property) const
    {
        if (p_property.name == StringName("hidden_level") && level == 0) {
            p_property.usage = PROPERTY_USAGE_STORAGE;
        }
    }
    bool _property_can_revert(const StringName &p_name) const { return p_name == StringName("level"); }
    // Gives 7 although a new object starts with level 0, so a test can tell the revert value from
    // the initial one. It answers for the same name as _property_can_revert.
    bool _property_get_revert(const StringName &p_name, Variant &r_value) const
    {
        if (p_name == StringName("level")) {
            r_value = 7;
            return true;
        }
        return false;
    }
};

// Inherits every hook; adds its own validation only.
class DynamicChild : public Dynamic
{
    GDCLASS(DynamicChild, Dynamic)

protected:
    static void _bind_methods() {}
    // Edits only the hint of level. The rule for hidden_level stays in the base hook, which must
    // still run for a DynamicChild.
    void _validate_property(PropertyInfo &p_property) const
    {
        if (p_property.name == StringName("level")) {
            p_property.hint_string = "child";
        }
    }
};

class Properties : public standin_test::StandIn
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, then the parent class before the child, as registering a
        // class needs its parent to be known.
        StandIn::SetUp();
        ClassDB::register_engine_class<Dynamic>();
        ClassDB::register_engine_class<DynamicChild>();
    }
};

// Keeps list order and includes category and group entries, since they are entries with a name
// too.
std::vector<std::string> names_of(const TypedArray<Dictionary> &p_list)
{
    std::vector<std::string> names;
    for (int64_t i = 0; i < p_list.size(); ++i) {
        names.push_back(String(Dictionary(p_list[i])["name"]).utf8().get_data());
    }
    return names;
}

// Returns the first entry of that name, or an empty Dictionary when there is none. Categories,
// groups and properties share one list and are told apart by their usage, not here.
Dictionary entry_named(const TypedArray<Dictionary> &p_list, const char *p_name)
{
    for (int64_t i = 0; i < p_list.size(); ++i) {
        const Dictionary entry = p_list[i];
        if (String(entry["name"]) == String(p_name)) {
            return entry;
        }
    }
    return Dictionary();
}

TEST(NodePathParse, NamesSubnamesAndText)
{
    // One row gives the text, the parts expected from it and the text expected back. The last
    // differs from the first only where empty parts are dropped: a//b::c has names a and b and
    // subname c, and reads back as a/b:c.
    struct Case {
        const char *text;
        bool absolute;
        std::vector<const char *> names;
        std::vector<const char *> subnames;
        const char *round_trip;
    } const cases[] = {
        {"", false, {}, {}, ""},
        {"..", false, {".."}, {}, ".."},
        {".", false, {"."}, {}, "."},
        {":position", false, {}, {"position"}, ":position"},
        {"Arm:transform:origin", false, {"Arm"}, {"transform", "origin"}, "Arm:transform:origin"},
        {"../Body/Arm:rotation", false, {"..", "Body", "Arm"}, {"rotation"}, "../Body/Arm:rotation"},
        {"/root/Level", true, {"root", "Level"}, {}, "/root/Level"},
        {"a//b::c", false, {"a", "b"}, {"c"}, "a/b:c"},
        // Past the parts a path keeps in place, names and subnames continue in order.
        {"/a/b/c/d:e:f", true, {"a", "b", "c", "d"}, {"e", "f"}, "/a/b/c/d:e:f"},
        {"a/b/c/d/e/f:g:h", false, {"a", "b", "c", "d", "e", "f"}, {"g", "h"}, "a/b/c/d/e/f:g:h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const NodePath path(c.text);
        EXPECT_EQ(path.is_absolute(), c.absolute);
        // ASSERT stops the test on a wrong count, so the loop below does not ask for a name the
        // path lacks. The subnames are handled the same way.
        ASSERT_EQ(path.get_name_count(), static_cast<int64_t>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(path.get_name(static_cast<int64_t>(i)), StringName(c.names[i]));
        }
        ASSERT_EQ(path.get_subname_count(), static_cast<int64_t>(c.subnames.size()));
        for (size_t i = 0; i < c.subnames.size(); ++i) {
            EXPECT_EQ(path.get_subname(static_cast<int64_t>(i)), StringName(c.subnames[i]));
        }
        EXPECT_EQ(String(path), String(c.round_trip));
        // Empty means no names and no subnames, so "." is not empty, and neither is a path with
        // only a subname such as :position.
        EXPECT_EQ(path.is_empty(), c.names.empty() && c.subnames.empty());
    }
    EXPECT_EQ(NodePath("Arm:transform:origin").get_concatenated_subnames(), StringName("transform:origin"));
    EXPECT_EQ(NodePath("Arm:a"), NodePath(String("Arm:a")));
    EXPECT_NE(NodePath("Arm:a"), NodePath("Arm:b"));
    // The leading slash is part of a path's identity, not just of its text.
    EXPECT_NE(NodePath("/a"), NodePath("a"));
    EXPECT_EQ(NodePath("a/b/c/d/e:f"), NodePath(String("a/b/c/d/e:f")));
    EXPECT_NE(NodePath("a/b/c/d/e:f"), NodePath("a/b/c/d/x:f"));
    // Both paths have the same five parts in the same order; only the split between names and
    // subnames differs, and equality has to see it.
    EXPECT_NE(NodePath("a/b/c/d:e"), NodePath("a/b/c/d/e"));
    EXPECT_EQ(NodePath("a/b/c/d/e/f:g").get_concatenated_names(), StringName("a/b/c/d/e/f"));
    // Copies share what was parsed; giving a copy another path leaves the original as it was.
    const NodePath original("Arm/Hand:position");
    NodePath copy = original;
    EXPECT_EQ(copy, original);
    copy = NodePath("Leg");
    EXPECT_EQ(String(original), String("Arm/Hand:position"));
    EXPECT_EQ(String(copy), String("Leg"));
    EXPECT_EQ(NodePath(), NodePath(""));
    EXPECT_TRUE(NodePath().is_empty());
    EXPECT_EQ(NodePath().get_name_count(), 0);
}

// The same three nodes, Level, Body and Arm, are looked up first as a loose branch and then inside
// a scene tree, where absolute paths begin to work.
TEST_F(Properties, NodesByPathInAndOutOfTheTree)
{
    Node *root = memnew(Node);
    root->set_name("Level");
    Node *body = memnew(Node);
    body->set_name("Body");
    Node *arm = memnew(Node);
    arm->set_name("Arm");
    root->add_child(body);
    body->add_child(arm);

    // Outside the tree relative paths resolve; absolute ones do not.
    EXPECT_EQ(arm->get_node_or_null(NodePath("..")), body);
    EXPECT_EQ(arm->get_node_or_null(NodePath("../..")), root);
    // The subname is ignored when looking for a node. For the same reason :position, which has no
    // names at all, resolves to the node it is asked on.
    EXPECT_EQ(root->get_node_or_null(NodePath("Body/Arm:position")), arm);
    EXPECT_EQ(root->get_node_or_null(NodePath(".")), root);
    EXPECT_EQ(root->get_node_or_null(NodePath(":position")), root);
    EXPECT_EQ(root->get_node_or_null(NodePath("Missing")), nullptr);
    // Climbing past the topmost node gives null.
    EXPECT_EQ(root->get_node_or_null(NodePath("../..")), nullptr);
    EXPECT_EQ(arm->get_node_or_null(NodePath("/root/Level")), nullptr);
    EXPECT_EQ(String(root->get_path_to(arm)), String("Body/Arm"));
    // Arm lies two levels below Level, so the way back is two parent steps. From a node to itself
    // the path is "." rather than an empty one.
    EXPECT_EQ(String(arm->get_path_to(root)), String("../.."));
    EXPECT_EQ(String(root->get_path_to(root)), String("."));

    SceneTree *tree = memnew(SceneTree);
    tree->initialize();
    tree->get_root()->add_child(root);
    // The tree's own root window supplies the first name, so Level sits below /root.
    EXPECT_EQ(String(arm->get_path()), String("/root/Level/Body/Arm"));
    EXPECT_EQ(arm->get_node_or_null(NodePath("/root/Level")), root);
    EXPECT_EQ(body->get_node_or_null(arm->get_path()), arm);
    // Body and Arm are children and are freed along with Level.
    memdelete(root);
    memdelete(tree);
}

// Goes through one Dynamic in order: the list it gives, validation before and after a change of
// level, access by name, revert values and the change counter.
TEST_F(Properties, ListsCategoriesGroupsOwnEntriesAndValidation)
{
    Dynamic *node = memnew(Dynamic);
    const TypedArray<Dictionary> list = node->get_property_list();
    const std::vector<std::string> names = names_of(list);
    // Base classes first, each behind its category; the class's own list after its bound ones.
    const std::vector<std::string> tail = {"Dynamic", "level", "Deep", "hidden_level", "bag", "extra"};
    ASSERT_GE(names.size(), tail.size());
    // Only the last six entries are compared, so the check does not depend on how many properties
    // Object and Node list. The size is cast to a signed type before it is subtracted from the
    // iterator.
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(tail.size()), names.end()), tail);
    EXPECT_EQ(names.front(), "Object");
    EXPECT_EQ(int64_t(entry_named(list, "Dynamic")["usage"]), PROPERTY_USAGE_CATEGORY);
    EXPECT_EQ(int64_t(entry_named(list, "Deep")["usage"]), PROPERTY_USAGE_GROUP);
    EXPECT_EQ(String(entry_named(list, "Deep")["hint_string"]), String("deep_"));
    EXPECT_EQ(int64_t(entry_named(list, "extra")["usage"]), PROPERTY_USAGE_STORAGE | PROPERTY_USAGE_INTERNAL);
    // Validation sees the object's state.
    EXPECT_EQ(int64_t(entry_named(list, "hidden_level")["usage"]), PROPERTY_USAGE_STORAGE);
    node->set("level", 3);
    // The list is fetched again because the first one was built while level was 0. With level at 3
    // the validation hook leaves hidden_level alone, and it has the default usage it was bound
    // with.
    EXPECT_EQ(int64_t(entry_named(node->get_property_list(), "hidden_level")["usage"]), PROPERTY_USAGE_DEFAULT);

    // The class's own names go through _set/_get; others through the bound setters; unknown ones do nothing.
    node->set("extra", 11);
    EXPECT_EQ(node->extra, 11);
    EXPECT_EQ(int64_t(node->get("extra")), 11);
    EXPECT_EQ(int64_t(node->get("level")), 3);
    node->set("nothing", 5);
    EXPECT_EQ(node->get("nothing").get_type(), Variant::NIL);

    EXPECT_TRUE(node->property_can_revert("level"));
    EXPECT_FALSE(node->property_can_revert("extra"));
    // The revert value is 7 while the current one is 3; asking for it does not change the
    // property.
    EXPECT_EQ(int64_t(node->property_get_revert("level")), 7);
    EXPECT_EQ(node->property_get_revert("extra").get_type(), Variant::NIL);

    node->notify_property_list_changed();
    EXPECT_EQ(node->_standin_property_list_changes(), 1);
    memdelete(node);
}

// DynamicChild does not define the list, set, get or revert hooks, so it inherits them. They must
// be run once per object, not once per class in the chain, or extra would be listed twice.
TEST_F(Properties, DerivedClassesKeepInheritedHooksOnce)
{
    DynamicChild *node = memnew(DynamicChild);
    const TypedArray<Dictionary> list = node->get_property_list();
    const std::vector<std::string> names = names_of(list);
    EXPECT_EQ(std::count(names.begin(), names.end(), "extra"), 1);
    // The child adds no properties, so its category is the last entry, and extra stays behind the
    // category of Dynamic.
    EXPECT_EQ(names.back(), "DynamicChild");
    EXPECT_EQ(String(entry_named(list, "level")["hint_string"]), String("child"));
    EXPECT_EQ(int64_t(entry_named(list, "hidden_level")["usage"]), PROPERTY_USAGE_STORAGE); // base rule still runs
    node->set("extra", 4);
    EXPECT_EQ(int64_t(node->get("extra")), 4);
    EXPECT_TRUE(node->property_can_revert("level"));
    memdelete(node);
}

// The first subname is a property and each later one is a key into the value reached so far:
// :bag:inner:hp reads bag, then its inner, then hp.
TEST_F(Properties, IndexedAccessWalksIntoValues)
{
    Dynamic *node = memnew(Dynamic);
    Dictionary bag;
    Dictionary inner;
    inner["hp"] = 5;
    bag["inner"] = inner;
    node->set_bag(bag);
    EXPECT_EQ(int64_t(node->get_indexed(NodePath(":bag:inner:hp"))), 5);
    EXPECT_EQ(int64_t(node->get_indexed(NodePath(":level"))), 0);
    // A missing key on the way ends the walk with null, and so does a path with no subnames.
    EXPECT_EQ(node->get_indexed(NodePath(":bag:missing:hp")).get_type(), Variant::NIL);
    EXPECT_EQ(node->get_indexed(NodePath("")).get_type(), Variant::NIL);
    // A write walks the same way. The check reads the result back through get_bag and both
    // dictionaries, so the change has to be visible from the property itself.
    node->set_indexed(NodePath(":bag:inner:hp"), 9);
    EXPECT_EQ(int64_t(Dictionary(Dictionary(node->get_bag())["inner"])["hp"]), 9);
    node->set_indexed(NodePath(":level"), 2);
    EXPECT_EQ(node->level, 2);
    memdelete(node);
}
} // namespace

namespace
{
// The engine's 32-bit text hash (5381, then x 33 + code point) is the wire identity of scenes and
// sub-objects, so it runs over code points, never over UTF-8 bytes.
TEST(StringHash, GoldenValuesOverCodePoints)
{
    // For é the code point 233 gives 5381 x 33 + 233 = 177806. Hashing its two UTF-8 bytes, 195
    // and 169, would give 5866513, so this row catches a hash that runs over bytes. Longer texts
    // wrap at 32 bits.
    struct Case {
        const char *utf8;
        uint32_t hash;
    } const cases[] = {
        {"", 5381u},
        {".", 177619u},
        {"Arm", 193451653u},
        {"res://player.tscn", 1232024826u},
        {"res://\xc3\xa9.tscn", 2626804022u},
        {"\xc3\xa9", 177806u},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(String::utf8(c.utf8).hash(), c.hash) << c.utf8;
        // String and StringName must agree, so that either can be used to compute or compare an
        // identity.
        EXPECT_EQ(StringName(String::utf8(c.utf8)).hash(), c.hash) << c.utf8;
    }
    EXPECT_EQ(String(NodePath("Arm")).hash(), 193451653u);
}

// A path's hash is kept after the first call; copies carry it, and one path shared by threads
// may be hashed on all of them at once (the thread sanitizer sees a race if the kept hash is not
// one atomic word).
TEST(NodePathHash, KeptHashIsSharedByCopiesAndThreads)
{
    const NodePath path("Arm/Hand:position");
    // Computed from the text, not through path.hash(), so the first call on the path itself
    // happens inside the threads, where several may try to fill in the kept hash together.
    const uint32_t expected = String(path).hash();
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < 4; ++i) {
        // The path and the counter are captured by reference, so every thread has to be joined
        // before this function returns. Failures are only counted here and checked once the
        // threads are done.
        threads.emplace_back([&path, expected, &mismatches] {
            for (int n = 0; n < 1000; ++n) {
                // Copies share the parts: taken and dropped on every thread at once.
                const NodePath copy = path;
                if (path.hash() != expected || copy.hash() != expected || copy != path) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    NodePath copy = path;
    EXPECT_EQ(copy.hash(), expected);
    NodePath moved = std::move(copy);
    EXPECT_EQ(moved.hash(), expected);
    // Assigning another path must replace the kept hash as well, or moved would still answer with
    // the hash of Arm/Hand:position.
    moved = NodePath("Other");
    EXPECT_EQ(moved.hash(), String(NodePath("Other")).hash());
    EXPECT_EQ(moved, NodePath("Other"));
}
} // namespace
