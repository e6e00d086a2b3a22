// The schema document of small fixture projects, against documents written out by hand; names,
// hashes, offsets that follow the runtime's word layout, and the warnings for names and collisions.
#include "src/editor/kestro_schema_document.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_property_codec.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/json.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

using namespace godot;
using namespace KestroSchema;

namespace
{
using FieldRow = std::tuple<std::string, std::string, int32_t>;

// Builds small scenes in memory, turns each into an ObjectInfo with build_object_info, and passes
// these to build_document, whose result is checked as a Dictionary or as text. Helpers make the
// scenes, scripts and configs; roots owns the scenes until TearDown.
class SchemaDocument : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        // Each test starts at level 2, where a default float reports 3 decimals, whatever level an
        // earlier test left behind. A test that changes the setting calls load_settings() again,
        // as done here.
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 2);
        KestroProjectSettings::load_settings();
    }
    void TearDown() override
    {
        for (Node *root : roots) {
            memdelete(root);
        }
    }
    // Makes a root of type T with one replicator child in the given mode, and hands the replicator
    // back through the reference. The root is recorded in roots and freed in TearDown, so callers
    // must not delete it; a test may build several scenes.
    template <typename T>
    T *scene(KestroReplicator *&r_replicator, KestroReplicator::ReplicationMode p_mode)
    {
        T *root = memnew(T);
        root->set_name("Root");
        r_replicator = memnew(KestroReplicator);
        r_replicator->set_root_replication_mode(p_mode);
        root->add_child(r_replicator);
        roots.push_back(root);
        return root;
    }
    // Declares variables with chosen types without any script source. The replicated paths such as
    // ":health" refer to these members, so a name here must match the one in the config.
    static Ref<Script> script_with(std::vector<std::pair<const char *, Variant::Type>> p_members)
    {
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        for (const auto &[name, type] : p_members) {
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(type);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            members.push_back(member);
        }
        script->_standin_set_script_property_list(members);
        return script;
    }
    // The config is assigned while empty and filled afterwards through the returned Ref. This
    // works because the Ref and the replicator hold the same object.
    static Ref<KestroReplicationConfig> configure(KestroReplicator *p_replicator)
    {
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        p_replicator->set_replication_config(config);
        return config;
    }
    // Flattens the fields to name, type and offset so that a whole layout compares in one step.
    // Decimals are left out and have their own test.
    static std::vector<FieldRow> rows(const ObjectInfo &p_info)
    {
        std::vector<FieldRow> out;
        for (const FieldInfo &f : p_info.fields) {
            out.emplace_back(f.name.utf8().get_data(), f.type.utf8().get_data(), f.offset);
        }
        return out;
    }
    // Comparing this text is strict: key order and indentation count as well as values. The
    // expected documents list the keys of each object alphabetically.
    static std::string text(const std::vector<ObjectInfo> &p_objects)
    {
        return document_text(build_document(p_objects)).utf8().get_data();
    }
    // Needs a whole line to be equal, including the leading tag and its spaces, but accepts it
    // anywhere in the captured output.
    static bool console_has(const std::string &p_line)
    {
        for (const std::string &line : kestro_standin::console()) {
            if (line == p_line) {
                return true;
            }
        }
        return false;
    }
    ObjectInfo enemy_ship()
    {
        KestroReplicator *replicator = nullptr;
        RigidBody3D *root = scene<RigidBody3D>(replicator, KestroReplicator::REPLICATION_AUTO);
        root->set_script(script_with({{"health", Variant::INT}}));
        replicator->set_sync_sleeping(true);
        configure(replicator)->add_property(NodePath(":health"));
        ObjectInfo info = build_object_info("res://ships/enemy_ship.tscn", root);
        // The runtime's count is one word larger than the document's, so this ship has 17 there
        // and 16 here. The check ties the schema to the runtime, and a change to one layout must
        // be made in the other.
        EXPECT_EQ(info.words, replicator->compute_word_count(root) - 1);
        return info;
    }
    // Has no replication config, so its fields come from the root alone: two words of position,
    // one of rotation and one of teleport time make 4.
    ObjectInfo crate_box()
    {
        KestroReplicator *replicator = nullptr;
        Node2D *root = scene<Node2D>(replicator, KestroReplicator::REPLICATION_AUTO);
        ObjectInfo info = build_object_info("res://levels/crate_box.tscn", root);
        EXPECT_EQ(info.words, replicator->compute_word_count(root) - 1);
        return info;
    }

    // Lives from before SetUp until after TearDown, so scenes are both built and freed while the
    // host exists.
    kestro_standin::Host host;
    std::vector<Node *> roots;
};

// All four lists are written even when there is nothing to put in them.
const char *const EMPTY_PROJECT = R"({
    "interfaces": [],
    "objects": [],
    "prefabs": [],
    "structs": []
})";

// Four vec3 fields of three words each start at 0, 3, 6 and 9. The two int64 fields take two words
// each, at 12 and 14, which makes 16 words. The interface repeats the first four fields without
// offsets, and the prefab's name is the object's name with "Obj" added.
const char *const ENEMY_SHIP = R"({
    "interfaces": [
        {
            "fields": [
                {
                    "name": "position",
                    "type": "vec3<float32>"
                },
                {
                    "name": "rotation",
                    "type": "vec3<float32>"
                },
                {
                    "name": "linearVelocity",
                    "type": "vec3<float32>"
                },
                {
                    "name": "angularVelocity",
                    "type": "vec3<float32>"
                }
            ],
            "name": "rigidbody3d"
        }
    ],
    "objects": [
        {
            "fields": [
                {
                    "name": "position",
                    "offset": 0,
                    "type": "vec3<float32>"
                },
                {
                    "name": "rotation",
                    "offset": 3,
                    "type": "vec3<float32>"
                },
                {
                    "name": "linearVelocity",
                    "offset": 6,
                    "type": "vec3<float32>"
                },
                {
                    "name": "angularVelocity",
                    "offset": 9,
                    "type": "vec3<float32>"
                },
                {
                    "name": "_sleepState",
                    "offset": 12,
                    "type": "int64"
                },
                {
                    "name": "health",
                    "offset": 14,
                    "type": "int64"
                }
            ],
            "hash": "9MY6WgAAAAA=",
            "name": "EnemyShip",
            "words": 16
        }
    ],
    "prefabs": [
        {
            "hash": "nqR1WgAAAAA=",
            "name": "EnemyShipObj",
            "objects": [
                {
                    "data": "",
                    "type": "EnemyShip"
                }
            ]
        }
    ],
    "structs": []
})";

// Position takes two words, so rotation starts at 2 and the teleport time at 3. Rotation carries
// "decimals" and the other two float fields do not, as the document is made with uncompressed
// project floats. The interface entry leaves out both offsets and decimals.
const char *const CRATE_BOX = R"({
    "interfaces": [
        {
            "fields": [
                {
                    "name": "position",
                    "type": "vec2<float32>"
                },
                {
                    "name": "rotation",
                    "type": "float32"
                }
            ],
            "name": "transform2d"
        }
    ],
    "objects": [
        {
            "fields": [
                {
                    "name": "position",
                    "offset": 0,
                    "type": "vec2<float32>"
                },
                {
                    "decimals": 3,
                    "name": "rotation",
                    "offset": 2,
                    "type": "float32"
                },
                {
                    "name": "_teleportTime",
                    "offset": 3,
                    "type": "float32"
                }
            ],
            "hash": "/jQBMwAAAAA=",
            "name": "CrateBox",
            "words": 4
        }
    ],
    "prefabs": [
        {
            "hash": "lFZOMwAAAAA=",
            "name": "CrateBoxObj",
            "objects": [
                {
                    "data": "",
                    "type": "CrateBox"
                }
            ]
        }
    ],
    "structs": []
})";

// With the project's floats uncompressed, only the 2D rotation (always 3 decimals) says how its
// float words are quantised.
TEST_F(SchemaDocument, FixtureProjectsMatchHandWrittenDocuments)
{
    // Level 3 must be loaded before the objects are built. Under SetUp's level 2 a default float
    // has 3 decimals, which these texts do not list.
    ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3);
    KestroProjectSettings::load_settings();
    EXPECT_EQ(text({}), EMPTY_PROJECT);
    EXPECT_EQ(text({enemy_ship()}), ENEMY_SHIP);
    EXPECT_EQ(text({crate_box()}), CRATE_BOX);
}

TEST_F(SchemaDocument, DocumentTextParses)
{
    const std::string path = std::string(KESTRO_BINARY_DIR) + "/schema_document_parse.g.json";
    {
        // The inner block closes the stream, so the text is fully written before Python opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << text({enemy_ship(), crate_box()});
    }
    // Checks the text with a JSON reader that is independent of the code that wrote it. The code
    // sits in double quotes for the shell, so its own strings use single quotes, and the file path
    // arrives as sys.argv[1]. Objects and prefabs must keep the order they were passed in.
    const std::string command = std::string(KESTRO_PYTHON) +
                                " -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                                "assert sorted(d)==['interfaces','objects','prefabs','structs']; "
                                "assert [o['words'] for o in d['objects']]==[16,4]; "
                                "assert [p['name'] for p in d['prefabs']]==['EnemyShipObj','CrateBoxObj']\" " +
                                path;
    // A parse error or a failed assert makes Python exit with a non-zero status, so this one check
    // covers the whole script.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::remove(path.c_str());
}

TEST_F(SchemaDocument, Names)
{
    // Underscores disappear and the letter after them becomes a capital, also at the start, so
    // "_hp" gives "Hp". Two in a row act as one, and a hyphen stays. Object names capitalise the
    // first letter too.
    const std::vector<std::tuple<const char *, const char *, const char *>> cases = {
        // text, camel case, object name of "res://x/<text>.tscn"
        {"linear_velocity", "linearVelocity", "LinearVelocity"},
        {"_hp", "Hp", "Hp"},
        {"a__b", "aB", "AB"},
        {"enemy_ship", "enemyShip", "EnemyShip"},
        {"boss-2", "boss-2", "Boss-2"},
    };
    for (const auto &[source, camel, object] : cases) {
        EXPECT_EQ(to_camel_case(source), String(camel)) << source;
        EXPECT_EQ(object_name_for_path(String("res://x/") + source + ".tscn"), String(object)) << source;
    }
    // The last extension alone is cut off, and the dot in the folder name does not matter. What is
    // left can still contain a dot, which is_identifier rejects below.
    EXPECT_EQ(object_name_for_path("res://a.b/level.part.scn"), String("Level.part"));
    EXPECT_TRUE(is_identifier("EnemyShip_2"));
    // One case per reason: empty, hyphen, leading digit, space, semicolon and dot.
    for (const char *bad : {"", "Boss-2", "2Fast", "a b", "x;y", "Level.part"}) {
        EXPECT_FALSE(is_identifier(bad)) << bad;
    }
}

TEST_F(SchemaDocument, HashesAreLittleEndianBase64OfEightBytes)
{
    // Eight bytes always encode to twelve characters, the last one being padding.
    EXPECT_EQ(hash_to_base64(0), String("AAAAAAAAAAA="));
    // The lowest byte goes first: 01 02 03 04, followed by four zero bytes.
    EXPECT_EQ(hash_to_base64(0x04030201u), String("AQIDBAAAAAA="));
    EXPECT_EQ(hash_to_base64(0xFFFFFFFFu), String("/////wAAAAA="));
    // A value that needs all 64 bits shows that the upper half is encoded too and not cut off.
    EXPECT_EQ(hash_to_base64(0x0102030405060708ull), String("CAcGBQQDAgE="));
}

// A 2D root without root replication: arrays, an object reference as its object id's struct,
// a property on another node, tag interfaces and the structs they bring in.
TEST_F(SchemaDocument, ArraysReferencesNodesAndTagInterfaces)
{
    KestroReplicator *replicator = nullptr;
    Node2D *root = scene<Node2D>(replicator, KestroReplicator::REPLICATION_NONE);
    root->set_script(script_with({{"colors", Variant::PACKED_COLOR_ARRAY},
                                  {"target", Variant::OBJECT},
                                  {"_hp", Variant::INT},
                                  {"spot", Variant::RECT2I},
                                  {"path", Variant::NODE_PATH}}));
    Node2D *arm = memnew(Node2D);
    arm->set_name("Arm");
    root->add_child(arm);
    RigidBody2D *body = memnew(RigidBody2D);
    body->set_name("Body");
    arm->add_child(body);
    Ref<KestroReplicationConfig> config = configure(replicator);
    config->add_array_property(NodePath(":colors"), 8);
    config->add_property(NodePath(":target"));
    config->add_property(NodePath(":_hp"));
    // Index 2 is the third entry, ":_hp". The tag is split at commas and the blank piece is
    // dropped, which leaves Combat and Health.
    config->set_property_interface_tag(2, "Combat, ,Health");
    // A NodePath property yields no field and takes no words, yet it still occupies config index
    // 3. That is why the next entry is tagged with index 4.
    config->add_property(NodePath(":path"));
    config->add_property(NodePath("Arm/Body:linear_velocity"));
    // Spaces around a tag are trimmed, so this is the same Combat as the one on ":_hp".
    config->set_property_interface_tag(4, " Combat ,transform2d");
    config->add_property(NodePath(":spot"));
    // A path without a property part adds no field, and unlike the missing node below it has no
    // warning expected here.
    config->add_property(NodePath("Arm"));
    config->add_property(NodePath("Missing:position"));

    ObjectInfo info = build_object_info("res://mixed_bag.tscn", root);
    // Each offset is the sum of the sizes before it: 33 words of colors, 4 for the reference, 2
    // for the int64 and 2 for the vec2 put spot at 41, and its 4 words end at 45. A property on
    // another node gets that node's own name in front, Body without Arm, in camel case.
    const std::vector<FieldRow> expected = {
        {"colors", "[8]godot_color", 0},   // 1 + 8 x 4 words
        {"target", "kestro_object_id", 33},
        {"Hp", "int64", 37},
        {"bodyLinearVelocity", "vec2<float32>", 39},
        {"spot", "godot_rect2i", 41},
    };
    EXPECT_EQ(rows(info), expected);
    EXPECT_EQ(info.words, 45);
    // Root replication is off, so there is no built-in interface and the first configured field
    // starts at offset 0.
    EXPECT_TRUE(info.interface_name.is_empty());
    EXPECT_TRUE(console_has("[Kestro Godot]   WARNING: Could not determine type for Missing:position on MixedBag"));

    // The ship is added for its built-in interface; it brings in no struct of its own.
    const Dictionary document = build_document({info, enemy_ship()});
    const Array structs = document["structs"];
    // One struct for each of colors, target and spot, in field order. For an array it is the
    // element's struct, without the "[8]". The assert protects the indexing that follows.
    ASSERT_EQ(structs.size(), 3);
    EXPECT_EQ(String(Dictionary(structs[0])["name"]), String("godot_color"));
    EXPECT_EQ(int64_t(Dictionary(structs[0])["words"]), 4);
    EXPECT_EQ(String(Dictionary(structs[2])["name"]), String("godot_rect2i"));
    // The reference's words: origin, map sequence, then the 64-bit counter.
    const Dictionary id = structs[1];
    EXPECT_EQ(String(id["name"]), String("kestro_object_id"));
    EXPECT_EQ(int64_t(id["words"]), 4);
    std::vector<FieldRow> id_fields;
    const Array id_list = id["fields"];
    for (int64_t i = 0; i < id_list.size(); ++i) {
        const Dictionary f = id_list[i];
        id_fields.emplace_back(String(f["name"]).utf8().get_data(), String(f["type"]).utf8().get_data(), int64_t(f["offset"]));
    }
    EXPECT_EQ(id_fields, (std::vector<FieldRow>{{"origin", "int32", 0}, {"map", "int32", 1}, {"counter", "int64", 2}}));
    const Array interfaces = document["interfaces"];
    std::vector<std::pair<std::string, int64_t>> listed;
    for (int64_t i = 0; i < interfaces.size(); ++i) {
        const Dictionary entry = interfaces[i];
        listed.emplace_back(String(entry["name"]).utf8().get_data(), Array(entry["fields"]).size());
    }
    // The built-in one first; a tag spelling a built-in's name is a second, separate entry.
    const std::vector<std::pair<std::string, int64_t>> expected_interfaces = {
        {"rigidbody3d", 4}, {"Combat", 2}, {"Health", 1}, {"transform2d", 1}};
    EXPECT_EQ(listed, expected_interfaces);
}

// "decimals" says at how many decimals a field's float words are quantised: the entry's compression,
// or the project's level for compression 0; nothing for raw floats and fields without floats.
TEST_F(SchemaDocument, FloatWordsCarryTheirDecimals)
{
    // element matters for plain arrays and is NIL in the other rows; decimals 0 means that the key
    // must be missing from the document.
    struct Case {
        int project_setting;
        Variant::Type type;
        FloatCompression compression;
        Variant::Type element;
        int decimals;
    };
    // The entry's own compression wins over the project: HIGH gives 1 decimal, MEDIUM 2 and LOW 3,
    // even at project level 3. With the project default, level 0 gives 1 decimal, level 2 gives 3
    // and level 3 none; level 7 is expected to act like level 2. In a plain array the element type
    // decides, so PLANE has decimals and INT has none.
    const std::vector<Case> cases = {
        {2, Variant::FLOAT, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 3},
        {0, Variant::FLOAT, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 1},
        {3, Variant::FLOAT, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 0},
        {7, Variant::FLOAT, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 3},
        {2, Variant::FLOAT, COMPRESSION_HIGH, Variant::NIL, 1},
        {2, Variant::VECTOR3, COMPRESSION_MEDIUM, Variant::NIL, 2},
        {3, Variant::COLOR, COMPRESSION_LOW, Variant::NIL, 3},
        {2, Variant::TRANSFORM3D, COMPRESSION_UNCOMPRESSED, Variant::NIL, 0},
        {2, Variant::QUATERNION, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 3}, // smallest-three
        {3, Variant::QUATERNION, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 0}, // four raw floats
        {2, Variant::INT, COMPRESSION_HIGH, Variant::NIL, 0},
        {2, Variant::VECTOR2I, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 0},
        {2, Variant::PACKED_VECTOR2_ARRAY, COMPRESSION_HIGH, Variant::NIL, 1},
        {2, Variant::PACKED_FLOAT64_ARRAY, COMPRESSION_HIGH, Variant::NIL, 0},
        {2, Variant::PACKED_INT32_ARRAY, COMPRESSION_PROJECT_DEFAULT, Variant::NIL, 0},
        {2, Variant::ARRAY, COMPRESSION_MEDIUM, Variant::PLANE, 2},
        {2, Variant::ARRAY, COMPRESSION_MEDIUM, Variant::INT, 0},
    };
    for (const Case &c : cases) {
        // Adds the row's values to a failure message, since all rows share the same checks.
        SCOPED_TRACE(std::to_string(c.project_setting) + " type " + std::to_string(c.type) + " compression " +
                     std::to_string(c.compression));
        // The level is loaded before the object is built, because it decides the result for
        // entries with the project default.
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", c.project_setting);
        KestroProjectSettings::load_settings();
        KestroReplicator *replicator = nullptr;
        Node2D *root = scene<Node2D>(replicator, KestroReplicator::REPLICATION_NONE);
        root->set_script(script_with({{"value", c.type}}));
        Ref<KestroReplicationConfig> config = configure(replicator);
        // Array types are added with a capacity, here 2, and get their element type separately;
        // other types use the plain call.
        if (c.type == Variant::ARRAY || KestroPropertyCodec::is_packed_array_type(c.type)) {
            config->add_array_property(NodePath(":value"), 2);
            config->set_property_element_type(0, c.element);
        } else {
            config->add_property(NodePath(":value"));
        }
        config->set_property_compression(0, c.compression);
        const ObjectInfo info = build_object_info("res://sample.tscn", root);
        // Root replication is off, so "value" must be the single field; the assert also guards
        // fields[0] below.
        ASSERT_EQ(info.fields.size(), 1u);
        EXPECT_EQ(info.fields[0].decimals, c.decimals);
        const Dictionary document = build_document({info});
        const Dictionary entry = Array(Dictionary(Array(document["objects"])[0])["fields"])[0];
        // A count of zero is expressed by leaving the key out, not by writing 0.
        EXPECT_EQ(entry.has("decimals"), c.decimals > 0);
        if (c.decimals > 0) {
            EXPECT_EQ(int64_t(entry["decimals"]), c.decimals);
        }
    }
}

TEST_F(SchemaDocument, RootsThatAreNeither2DNor3DGetTheirRealWords)
{
    KestroReplicator *replicator = nullptr;
    Node *root = scene<Node>(replicator, KestroReplicator::REPLICATION_AUTO);
    const ObjectInfo info = build_object_info("res://plain_node.tscn", root);
    EXPECT_TRUE(info.interface_name.is_empty());
    // No fixed number is given: whatever the runtime counts for a plain Node, less one word, is
    // what the schema must report.
    EXPECT_EQ(info.words, replicator->compute_word_count(root) - 1);
}

TEST_F(SchemaDocument, DuplicatesAndBadNamesAreReported)
{
    ObjectInfo first = crate_box();
    ObjectInfo second = first;
    second.scene_path = "res://other/crate_box.tscn";
    // The hash is made again from the new path, so this copy collides by name but not by hash.
    second.hash = second.scene_path.hash();
    ObjectInfo clash = first;
    // The new name rules out a name collision, while the hash copied from first stays and causes
    // the other warning.
    clash.name = "Clash";
    clash.scene_path = "res://clash.tscn";
    const Dictionary document = build_document({first, second, clash});
    // Collisions are reported but nothing is dropped: all three objects and their prefabs stay in
    // the document. Each warning names the later object first and the earlier one as the conflict.
    EXPECT_EQ(Array(document["objects"]).size(), 3);
    EXPECT_EQ(Array(document["prefabs"]).size(), 3);
    EXPECT_TRUE(console_has("[Kestro Godot] WARNING: Duplicate object name 'CrateBox' from res://other/crate_box.tscn "
                            "(conflicts with res://levels/crate_box.tscn)"));
    EXPECT_TRUE(console_has("[Kestro Godot] WARNING: Duplicate object hash of res://clash.tscn (conflicts with "
                            "res://levels/crate_box.tscn)"));

    KestroReplicator *replicator = nullptr;
    Node2D *root = scene<Node2D>(replicator, KestroReplicator::REPLICATION_AUTO);
    // Zero words is how a rejected scene comes back. "boss-2" becomes "Boss-2", and its hyphen
    // keeps it from being an identifier.
    EXPECT_EQ(build_object_info("res://boss-2.tscn", root).words, 0);
    EXPECT_TRUE(console_has("[Kestro Godot]   WARNING: Object name 'Boss-2' of res://boss-2.tscn is not an identifier; left out"));
}
} // namespace
