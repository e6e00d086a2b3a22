// The schema document read by a tool outside the engine: two fixture scenes (a 3D rigid body with
// one property of every schema type, a 2D marker) exported by the exporter and spawned by the
// singleton's player in an in-process room with the plug-in; the words the other player received
// are decoded by the Python reference reader from the document alone and compared with the nodes'
// values.
#include "src/editor/kestro_schema_exporter.h"
#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/kestro_state_sync.h"
#include "src/register_types.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"
#include "tests/bridgesim/core_frames.h"
#include "tests/bridgesim/core_room.h"

#include <kestro_standin/folders.hpp>
#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/packed_color_array.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_float64_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>
#include <godot_cpp/variant/packed_int64_array.hpp>
#include <godot_cpp/variant/packed_vector2_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/packed_vector4_array.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace godot;
namespace fs = std::filesystem;

// Puts a ready-made client into the singleton without a connection of its own, and takes it out
// again. core_frames::leave receives this type as a template argument and calls leave_room by that
// name, so the name and the returned ownership are part of its contract.
struct KestroTestAccess {
    static void enter_room(::Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        p_kestro.kestro_running = true;
        p_kestro.singleplayer = false;
        // Comes last, when the client is in place and the flags say that a room is running.
        p_kestro._install_network_view(true); // authority and object times from this room
    }
    static std::unique_ptr<KestroCore::Client> leave_room(::Kestro &p_kestro)
    {
        p_kestro.kestro_running = false;
        // The view goes while the singleton still holds the client; ownership leaves in the next
        // statement, and the caller decides when the client dies.
        p_kestro._install_network_view(false);
        return std::move(p_kestro.client);
    }
    // The frame driver's writing step: every replicator with authority writes its words.
    static void write_words(::Kestro &p_kestro) { p_kestro._sync_replicators_outbound(); }
};

namespace
{
// JSON text of plain values (numbers with every digit, so doubles cross exactly).
std::string json_of(const Variant &p_value)
{
    // Containers call back into this function for their items, so a nested array or struct needs
    // no code of its own.
    switch (p_value.get_type()) {
    case Variant::NIL: return "null";
    case Variant::BOOL: return bool(p_value) ? "true" : "false";
    case Variant::INT: return std::to_string(int64_t(p_value));
    case Variant::FLOAT: {
        char buffer[40];
        // Seventeen significant digits are enough to read the same double back. The longest such
        // text, with sign, point and a three-digit exponent, has 24 characters, so 40 bytes hold
        // it.
        std::snprintf(buffer, sizeof(buffer), "%.17g", double(p_value));
        return buffer;
    }
    case Variant::STRING: {
        std::string out = "\"";
        // Works on UTF-8 bytes. The bytes of a multi-byte character are all above 0x7F, so they
        // can't be mistaken for a quote or a backslash and pass through unchanged. The label Crate
        // "one" gets a backslash before both quotes.
        for (const char c : std::string(String(p_value).utf8().get_data())) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }
    case Variant::ARRAY: {
        const Array items = p_value;
        std::string out = "[";
        for (int64_t i = 0; i < items.size(); ++i) {
            out += (i ? ", " : "") + json_of(items[i]);
        }
        return out + "]";
    }
    case Variant::DICTIONARY: {
        const Dictionary entries = p_value;
        const Array keys = entries.keys();
        std::string out = "{";
        for (int64_t i = 0; i < keys.size(); ++i) {
            // Keys go through String because a JSON name has to be a string; the value is still
            // looked up with the original key.
            out += (i ? ", " : "") + json_of(String(keys[i])) + ": " + json_of(entries[keys[i]]);
        }
        return out + "}";
    }
    // Marks the test as failed but goes on, and the null keeps the text parseable so that the
    // comparison can still run.
    default: ADD_FAILURE() << "no JSON form for type " << p_value.get_type(); return "null";
    }
}

// The reader's forms of engine values: vectors and quaternions as lists, structs by field name.
Array list(std::initializer_list<double> p_items)
{
    Array out;
    for (double v : p_items) {
        out.push_back(v);
    }
    return out;
}
// Unlike list, keeps the items as Variants: integers stay 64-bit integers instead of passing
// through double, and nested arrays or dictionaries can be items.
Array arr(std::initializer_list<Variant> p_items)
{
    Array out;
    for (const Variant &v : p_items) {
        out.push_back(v);
    }
    return out;
}
Array v2(const Vector2 &p) { return list({p.x, p.y}); }
Array v3(const Vector3 &p) { return list({p.x, p.y, p.z}); }
Array v4(const Vector4 &p) { return list({p.x, p.y, p.z, p.w}); }
Array quat(const Quaternion &p) { return list({p.x, p.y, p.z, p.w}); }
// Builds a struct as the reader reports it, keyed by the schema's field names. A name given twice
// would keep its last value.
Dictionary fields(std::initializer_list<std::pair<const char *, Variant>> p_fields)
{
    Dictionary out;
    for (const auto &[name, value] : p_fields) {
        out[name] = value;
    }
    return out;
}
// A colour is a struct with named fields here, whereas Vector4, which also has four floats, is a
// plain list.
Dictionary color(const Color &p) { return fields({{"r", p.r}, {"g", p.g}, {"b", p.b}, {"a", p.a}}); }

// One variable of a fixture script. The name is a borrowed pointer, so it has to outlive the
// Member; the callers pass string literals.
struct Member {
    const char *name;
    Variant::Type type;
};

// Holds the host, the room and the two players for one test. A test sets node values, lets until
// run frame until arrived holds, then turns the other player's copies into JSON with dump_of and
// gives them to compare. The singleton's side only writes and the other core only receives, so
// what is decoded has crossed the room.
class SchemaReference : public ::testing::Test
{
protected:
    // The order matters: folder and settings come before the extension is loaded, the singleton is
    // looked up once the host has started, and the scripts and scenes are placed before the
    // spawner loads them. A failed assertion ends SetUp early, so TearDown has to cope with a null
    // singleton and a null room.
    void SetUp() override
    {
        char pattern[] = "/tmp/kestro_schema_reference_XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and is copied to base afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        fs::create_directories(base + "/project");
        fs::create_directories(base + "/user");
        // "Medium (2 decimals)": the project's level 2, apart from the 2D rotation's fixed 3. Read at start-up.
        host.project_settings().set_setting("kestro/serialization/float_compression", 1);
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro_standin::set_project_folders(base + "/project", base + "/user");
        kestro = ::Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);

        waypoint = script_with({{"hp", Variant::INT}, {"pos", Variant::VECTOR2}, {"name", Variant::STRING}});
        ResourceLoader::get_singleton()->_standin_place("res://waypoint.gd", waypoint);
        Dictionary entry;
        entry["class"] = "Waypoint";
        entry["path"] = "res://waypoint.gd";
        TypedArray<Dictionary> classes;
        classes.push_back(entry);
        // Links the class name Waypoint to the script placed above; the body's waypoints array
        // refers to its elements by that name.
        ProjectSettings::get_singleton()->_standin_set_global_class_list(classes);
        place("fixture_body.tscn", &SchemaReference::make_body);
        place("fixture_marker.tscn", &SchemaReference::make_marker);

        // Player 1 is both the singleton's player and the master, so the bare core is player 2. At
        // 30 sends a second and 60 frames a second a value may need more than one frame to cross,
        // hence the waiting with until.
        room = std::make_unique<CoreRoom>(R"({"ClientSendRate":30,"RoomSendRate":30})", 1, 1);
        // Borrowed from the room, so it dangles once TearDown has reset the room.
        other = &room->other();
        KestroTestAccess::enter_room(*kestro, room->take_mine());
        spawner = memnew(KestroSpawner);
        // The tree owns the spawner from here on; the fixture's pointer is only for calling it.
        host.tree()->get_root()->add_child(spawner);
        spawner->add_spawnable_scene(scene("fixture_body.tscn"));
        spawner->add_spawnable_scene(scene("fixture_marker.tscn"));
    }
    // Players and host are taken down first, while the scripts they use are still placed. The
    // class list and the placed resources belong to engine singletons, not to this fixture, so
    // they are emptied by hand.
    void TearDown() override
    {
        core_frames::leave<KestroTestAccess>(host, kestro, room);
        ProjectSettings::get_singleton()->_standin_set_global_class_list(TypedArray<Dictionary>());
        ResourceLoader::get_singleton()->_standin_clear();
        // With an error code, remove_all reports a failed deletion there instead of throwing out
        // of TearDown.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Makes a script whose property list is given rather than parsed, so the fixtures need no
    // script source. The list keeps the order of p_members.
    static Ref<Script> script_with(std::vector<Member> p_members)
    {
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        for (const Member &m : p_members) {
            Dictionary member;
            member["name"] = m.name;
            member["type"] = static_cast<int64_t>(m.type);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            members.push_back(member);
        }
        script->_standin_set_script_property_list(members);
        return script;
    }

    // Every schema type once, a few at a compression of their own.
    static Node *make_body()
    {
        // The order is part of the test: it sets the index of each property in the configuration
        // and the word offsets checked later. Inserting a member before target moves its offset
        // from 96, and one before count moves word 15, which the test waits on.
        static const std::vector<Member> members = {
            {"flag", Variant::BOOL},          {"count", Variant::INT},
            {"speed", Variant::FLOAT},        {"raw_speed", Variant::FLOAT},
            {"label", Variant::STRING},       {"drift", Variant::VECTOR2},
            {"cell", Variant::VECTOR2I},      {"area", Variant::RECT2},
            {"box", Variant::RECT2I},         {"heading", Variant::VECTOR3},
            {"voxel", Variant::VECTOR3I},     {"frame_2d", Variant::TRANSFORM2D},
            {"mix", Variant::VECTOR4},        {"quad", Variant::VECTOR4I},
            {"floor", Variant::PLANE},        {"turn", Variant::QUATERNION},
            {"spin", Variant::QUATERNION},    {"bounds", Variant::AABB},
            {"axes", Variant::BASIS},         {"pose", Variant::TRANSFORM3D},
            {"tint", Variant::COLOR},         {"target", Variant::OBJECT},
            {"ints", Variant::PACKED_INT32_ARRAY},     {"longs", Variant::PACKED_INT64_ARRAY},
            {"weights", Variant::PACKED_FLOAT32_ARRAY}, {"doubles", Variant::PACKED_FLOAT64_ARRAY},
            {"path_2d", Variant::PACKED_VECTOR2_ARRAY}, {"path_3d", Variant::PACKED_VECTOR3_ARRAY},
            {"colors", Variant::PACKED_COLOR_ARRAY},    {"corners", Variant::PACKED_VECTOR4_ARRAY},
            {"scores", Variant::ARRAY},       {"turns", Variant::ARRAY},
            {"waypoints", Variant::ARRAY},
        };
        RigidBody3D *root = memnew(RigidBody3D);
        root->set_name("Body");
        root->set_script(script_with(members));
        KestroReplicator *replicator = memnew(KestroReplicator);
        // The automatic mode puts the root's own state ahead of the listed properties. For this
        // body that is position, rotation, linear and angular velocity in words 0 to 11.
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        // Adds the two sleep words, 12 and 13, so the first listed property, flag, starts at word
        // 14.
        replicator->set_sync_sleeping(true);
        root->add_child(replicator);
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        // The largest number of elements sent per array; a property missing here is added as a
        // plain one. The test fills some arrays below their capacity, such as colors with 1 of 8,
        // and path_2d beyond it, with 3 for 2.
        const std::vector<std::pair<const char *, int32_t>> capacities = {
            {"ints", 4}, {"longs", 2}, {"weights", 3}, {"doubles", 2}, {"path_2d", 2}, {"path_3d", 2},
            {"colors", 8}, {"corners", 1}, {"scores", 3}, {"turns", 2}, {"waypoints", 2}};
        for (const Member &m : members) {
            int32_t capacity = 0;
            for (const auto &[name, cap] : capacities) {
                // Compares as std::string because comparing two const char pointers would compare
                // addresses, not text.
                capacity = std::string(name) == m.name ? cap : capacity;
            }
            // A path that starts with a colon names a property of the root node itself, not of a
            // child.
            const NodePath path(String(":") + m.name);
            if (capacity > 0) {
                config->add_array_property(path, capacity);
            } else {
                config->add_property(path);
            }
        }
        // A position in members is also the index in the configuration, because the loop above
        // adds exactly one property per member in the same order. An unknown name gives -1, which
        // is no valid index, so the names below must match the list.
        const auto index = [&](const char *p_name) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (std::string(members[i].name) == p_name) {
                    return static_cast<int32_t>(i);
                }
            }
            return -1;
        };
        // These override the project's level for single properties. The exported document shows
        // the effect: speed at high compression has 1 decimal and mix at low compression has 3.
        config->set_property_compression(index("speed"), COMPRESSION_HIGH);
        config->set_property_compression(index("raw_speed"), COMPRESSION_UNCOMPRESSED);
        config->set_property_compression(index("heading"), COMPRESSION_UNCOMPRESSED);
        config->set_property_compression(index("mix"), COMPRESSION_LOW);
        config->set_property_compression(index("spin"), COMPRESSION_UNCOMPRESSED);
        config->set_property_compression(index("doubles"), COMPRESSION_HIGH);
        // Variant::ARRAY says nothing about its elements, so an untyped array needs its element
        // type stated. Object elements also need the class name, from which the struct's fields
        // follow.
        config->set_property_element_type(index("scores"), Variant::INT);
        config->set_property_element_type(index("turns"), Variant::QUATERNION);
        config->set_property_element_type(index("waypoints"), Variant::OBJECT);
        config->set_property_element_class_name(index("waypoints"), "Waypoint");
        replicator->set_replication_config(config);
        return root;
    }

    static Node *make_marker()
    {
        // The 2D counterpart, with no compression of its own, so its position shows the project's
        // level. Its words are position (2), rotation (1), hp (2), note (2) and the teleport time
        // (1), eight in all.
        Node2D *root = memnew(Node2D);
        root->set_name("Marker");
        root->set_script(script_with({{"hp", Variant::INT}, {"note", Variant::STRING}}));
        KestroReplicator *replicator = memnew(KestroReplicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        root->add_child(replicator);
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        config->add_property(NodePath(":hp"));
        config->add_property(NodePath(":note"));
        replicator->set_replication_config(config);
        return root;
    }

    void place(const char *p_file, Node *(*p_factory)())
    {
        std::ofstream(base + "/project/" + p_file) << "";
        kestro_standin::register_scene(std::string("res://") + p_file, p_factory);
    }
    static Ref<PackedScene> scene(const char *p_file)
    {
        // Reuses a cached resource where there is one, since the same scene is asked for twice: to
        // list it with the spawner and to spawn it.
        return ResourceLoader::get_singleton()->load(String("res://") + p_file, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    }
    void frame()
    {
        // The writing step covers the singleton alone; the bare core has no nodes to write from.
        core_frames::step(host, *room, *kestro->get_client(), *other, [this] { KestroTestAccess::write_words(*kestro); });
    }
    template <typename F>
    bool until(F p_done, int p_frames = 600)
    {
        // The default 600 frames are ten seconds of room time, not of real time.
        return core_frames::until([this] { frame(); }, p_done, p_frames);
    }
    // The registry maps an engine instance to its network id. That id is the same for both
    // players, so it finds the object in either core.
    KestroCore::ObjectId id_of(Node *p_node) const { return kestro->get_object_registry()->get_object_id(p_node->get_instance_id()); }
    KestroCore::ObjectRoot *local_object(Node *p_node) const { return kestro->get_client()->FindObjectRoot(id_of(p_node)); }
    // The other player's copy holds the node's words, and its heap the texts they name.
    bool arrived(Node *p_node)
    {
        // Either lookup gives null until the object exists there, so this can be polled from the
        // first frame after spawning.
        KestroCore::ObjectRoot *local = local_object(p_node);
        KestroCore::ObjectRoot *seen = other->FindObjectRoot(id_of(p_node));
        if (!local || !seen || !seen->ready || seen->words.size() != local->words.size()) {
            return false;
        }
        // Compares just the words the replicator accounts for; the object may hold more. The size
        // check above keeps this range inside both vectors.
        const size_t words = static_cast<size_t>(Kestro::replicator_of(p_node)->compute_word_count(p_node));
        if (!std::equal(local->words.begin(), local->words.begin() + words, seen->words.begin())) {
            return false;
        }
        for (const KestroStateSync::Slot &slot : Kestro::replicator_of(p_node)->get_state_sync().get_slots()) {
            // A string's words are a handle, not the text, so equal words don't prove that the
            // text can be read yet. A first word of 0 is the empty string, which has no text to
            // wait for.
            if (slot.type == Variant::STRING && seen->words[slot.word_offset] != 0 && text_at(*seen, slot.word_offset) == nullptr) {
                return false;
            }
        }
        return true;
    }
    static const char8_t *text_at(KestroCore::ObjectRoot &p_object, int32_t p_offset)
    {
        // A handle takes two neighbouring words, stored signed and used unsigned.
        const KestroCore::StringHandle handle{static_cast<uint32_t>(p_object.words[p_offset]),
                                              static_cast<uint32_t>(p_object.words[p_offset + 1])};
        KestroCore::StringMessage message;
        // A null handle is not looked up. Null therefore stands for an empty string as well as for
        // a text that can't be resolved, and arrived tells the two apart by the first word.
        const char8_t *text = handle.index ? p_object.ResolveString(handle, message) : nullptr;
        return text && message.status == 0 ? text : nullptr;
    }

    // {"name", "words", "strings"} of the other player's copy, its heap's texts looked up by handle.
    std::string dump_of(const char *p_name, Node *p_node)
    {
        // Dereferenced without a check, so call this after arrived has held for the node.
        KestroCore::ObjectRoot &seen = *other->FindObjectRoot(id_of(p_node));
        std::string words;
        for (size_t i = 0; i < seen.words.size(); ++i) {
            // Words are printed unsigned, as raw 32-bit patterns: -450 becomes 4294966846, and the
            // reader has to restore the sign from the schema's type.
            words += (i ? ", " : "") + std::to_string(static_cast<uint32_t>(seen.words[i]));
        }
        Array strings;
        for (const KestroStateSync::Slot &slot : Kestro::replicator_of(p_node)->get_state_sync().get_slots()) {
            // Empty strings get no row, so the reader must understand the null handle without help
            // from the table.
            if (const char8_t *text = slot.type == Variant::STRING ? text_at(seen, slot.word_offset) : nullptr) {
                Array row;
                // Goes through uint32_t first, so a handle word with its top bit set stays
                // positive when widened and matches the form used in words.
                row.push_back(static_cast<int64_t>(static_cast<uint32_t>(seen.words[slot.word_offset])));
                row.push_back(static_cast<int64_t>(static_cast<uint32_t>(seen.words[slot.word_offset + 1])));
                row.push_back(String::utf8(reinterpret_cast<const char *>(text)));
                strings.push_back(row);
            }
        }
        return std::string("{\"name\": \"") + p_name + "\", \"words\": [" + words + "], \"strings\": " + json_of(strings) + "}";
    }

    static void write(const std::string &p_path, const std::string &p_text) { std::ofstream(p_path, std::ios::binary) << p_text; }
    // A file that can't be opened gives an empty string, which then fails the caller's search for
    // text.
    static std::string read(const std::string &p_path)
    {
        std::ifstream in(p_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The comparison's exit code; its lines are kept in r_output.
    int compare(const std::string &p_dump, const std::string &p_expected, std::string &r_output)
    {
        write(base + "/dump.json", p_dump);
        write(base + "/expected.json", p_expected);
        // The script gets the schema document, the received words and the expected values, in that
        // order. Both output streams go to one file, so a Python traceback also ends up in the
        // failure message.
        const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_SOURCE_DIR +
                                    "/tests/reference/schema_compare.py " + base +
                                    "/project/KestroCustomPlugin.Generated.g.json " + base + "/dump.json " + base +
                                    "/expected.json > " + base + "/compare.txt 2>&1";
        const int status = std::system(command.c_str());
        r_output = read(base + "/compare.txt");
        // system returns a wait status, not the exit code. A process ended by a signal gives -1,
        // which matches neither the 0 nor the 1 the test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    kestro_standin::Host host;
    // Declared after host, so it would be destroyed first even without TearDown's explicit reset.
    std::unique_ptr<CoreRoom> room;
    KestroCore::Client *other = nullptr;
    ::Kestro *kestro = nullptr;
    KestroSpawner *spawner = nullptr;
    Ref<Script> waypoint;
    std::string base;
};

// Runs the whole path: export the document, spawn and fill the nodes, wait for the words, decode
// them outside the engine, compare. A second comparison with two wrong values shows that
// differences are noticed.
TEST_F(SchemaReference, TheReaderDecodesEveryTypeAsTheRuntimeWroteIt)
{
    // Exports before anything is spawned, so the document comes from the scenes alone and can't
    // pick up values from live nodes.
    ASSERT_EQ(KestroSchemaExporter::export_schema(KestroSchemaExporter::MODE_JSON, "res://"), OK);
    // The searched pieces include line breaks and indentation, so a change in the JSON layout
    // breaks them too. The offset 96 counts words: 14 of built-in state, then 82 from flag to
    // tint, with one per component and two each for count and label.
    const std::string document = read(base + "/project/KestroCustomPlugin.Generated.g.json");
    // The precision the words carry, on the fields whose floats are quantised, and the reference's struct.
    for (const char *needle : {"\"decimals\": 1,\n                    \"name\": \"speed\"",
                               "\"decimals\": 3,\n                    \"name\": \"mix\"",
                               "\"decimals\": 3,\n                    \"name\": \"rotation\"",
                               "\"name\": \"target\",\n                    \"offset\": 96,\n                    \"type\": \"kestro_object_id\"",
                               "\"name\": \"kestro_object_id\""}) {
        EXPECT_NE(document.find(needle), std::string::npos) << needle;
    }

    Node *body = spawner->spawn(scene("fixture_body.tscn"));
    Node *marker = spawner->spawn(scene("fixture_marker.tscn"));
    ASSERT_NE(body, nullptr);
    ASSERT_NE(marker, nullptr);
    RigidBody3D *rigid = Object::cast_to<RigidBody3D>(body);
    rigid->set_position(Vector3(1.25f, -2.5f, 3.75f));
    rigid->set_rotation(Vector3(0.1f, 0.2f, 0.3f));
    rigid->set_linear_velocity(Vector3(4, 5, -6));
    rigid->set_angular_velocity(Vector3(0.5f, -0.25f, 1));
    rigid->set_sleeping(true);
    rigid->set_freeze_enabled(true);
    const Quaternion turn = Quaternion(0.1f, 0.2f, 0.3f, 0.9273618f).normalized();
    // Already of unit length, as four squares of 0.25 add up to 1, so it needs no normalising.
    const Quaternion spin = Quaternion(-0.5f, 0.5f, -0.5f, 0.5f);
    // Nine different entries, and not a rotation, so swapping rows and columns or normalising the
    // matrix would show up.
    const Basis axes(1.5f, -2.25f, 0.5f, 4, 5.125f, -6, 7, 8, 9.75f);
    const Transform3D pose(Basis(0, -1, 0, 1, 0, 0, 0, 0, 1), Vector3(10.5f, -20.25f, 30));
    const Transform2D frame(1.5f, 2, -3, 4.25f, 5, -6);
    Array waypoints;
    Variant point = waypoint->call("new");
    static_cast<Object *>(point)->set("hp", 5);
    static_cast<Object *>(point)->set("pos", Vector2(1.5f, -2));
    // The expected waypoint further down has hp and pos only: the struct leaves out the script's
    // string member.
    static_cast<Object *>(point)->set("name", "not carried");
    waypoints.push_back(point);
    Array scores;
    scores.push_back(5);
    scores.push_back(-6);
    Array turns;
    // One element where the capacity is 2, so the decoded array must end at the real count instead
    // of adding an empty quaternion.
    turns.push_back(Quaternion());
    // Chosen to strain the formats: count and the first of longs don't fit in 32 bits, label has
    // quotes to escape, path_2d has one point too many, and target is a node that has to cross as
    // a network id.
    const std::vector<std::pair<const char *, Variant>> values = {
        {"flag", true},
        {"count", int64_t(-1234567890123)},
        {"speed", 2.345},
        {"raw_speed", 0.1},
        {"label", "Crate \"one\""},
        {"drift", Vector2(0.5f, -1.5f)},
        {"cell", Vector2i(-3, 4)},
        {"area", Rect2(1, 2.5f, 3, 4)},
        {"box", Rect2i(-1, -2, 3, 4)},
        {"heading", Vector3(0.1f, 0.2f, 0.3f)},
        {"voxel", Vector3i(7, -8, 9)},
        {"frame_2d", frame},
        {"mix", Vector4(1.0005f, 2, -3.25f, 4)},
        {"quad", Vector4i(1, -2, 3, -4)},
        {"floor", Plane(Vector3(0, 1, 0), -2.5f)},
        {"turn", turn},
        {"spin", spin},
        {"bounds", AABB(Vector3(1, 2, 3), Vector3(4, 5, 6))},
        {"axes", axes},
        {"pose", pose},
        {"tint", Color(0.25f, 0.5f, 0.75f, 1)},
        {"target", marker},
        {"ints", PackedInt32Array({1, -2, 3})},
        {"longs", PackedInt64Array({int64_t(1) << 40, -5})},
        {"weights", PackedFloat32Array({0.5f, 1.25f})},
        {"doubles", PackedFloat64Array({0.1, 1e300})},
        {"path_2d", PackedVector2Array({Vector2(1, 2), Vector2(3, 4), Vector2(5, 6)})},
        {"path_3d", PackedVector3Array({Vector3(1, 2, 3)})},
        {"colors", PackedColorArray({Color(0.1f, 0.2f, 0.3f, 0.4f)})},
        {"corners", PackedVector4Array({Vector4(1, 2, 3, 4)})},
        {"scores", scores},
        {"turns", turns},
        {"waypoints", waypoints},
    };
    for (const auto &[name, value] : values) {
        body->set(name, value);
    }

    Node2D *flat = Object::cast_to<Node2D>(marker);
    flat->set_position(Vector2(3.25f, -4.5f));
    // 0.125 is exact in binary and becomes exactly 125 at three decimals, so the word check below
    // doesn't depend on rounding.
    flat->set_rotation(0.125f);
    marker->set("hp", 42);
    marker->set("note", "");
    Kestro::replicator_of(marker)->get_state_sync().set_teleport_time(2.5f);
    // Send ticks until the other player holds what the nodes' last tick wrote.
    ASSERT_TRUE(until([&] { return other->FindObjectRoot(id_of(body)) && local_object(body)->words[15] != 0 &&
                             local_object(marker)->words[3] == 42; }));
    // The wait before this one makes sure the local words hold the new values: word 15 is the low
    // half of count and word 3 the low half of hp. Without it, both players could agree on the
    // words from before the values were set, and arrived would hold too early.
    ASSERT_TRUE(until([&] { return arrived(body) && arrived(marker); }));

    // No frame runs between the two dumps, so both objects show the same moment.
    const std::string dumps = "{\"objects\": [" + dump_of("FixtureBody", body) + ", " + dump_of("FixtureMarker", marker) + "]}";

    // A few received words by hand: the marker's position at 2 decimals, its rotation at 3, hp, the
    // empty note's null handle, the teleport time's float bits; the body's two sleep words.
    const std::vector<int32_t> &words = other->FindObjectRoot(id_of(marker))->words;
    // Stops the test here if the object is shorter, because the next check builds an iterator
    // range of eight words.
    ASSERT_GE(words.size(), 8u);
    // 3.25 and -4.5 times 100 give 325 and -450, and 0.125 times 1000 gives 125. hp is 64 bits
    // wide, so 42 is followed by a zero high word; the next two zeros are the note's handle.
    EXPECT_EQ(std::vector<int32_t>(words.begin(), words.begin() + 8),
              (std::vector<int32_t>{325, -450, 125, 42, 0, 0, 0, 0x40200000}));
    // Words 0 to 11 are the four vectors of three; sleeping and freeze follow, and both were set
    // to true above.
    EXPECT_EQ(other->FindObjectRoot(id_of(body))->words[12], 1);
    EXPECT_EQ(other->FindObjectRoot(id_of(body))->words[13], 1);

    // What the nodes hold, in the reader's forms (arrays cut to their capacity).
    const auto get = [&](const char *p_name) { return body->get(p_name); };
    // The reader can't know nodes, so target is expected as the three parts of the marker's id.
    const KestroCore::ObjectId marker_id = id_of(marker);
    const Rect2 area = get("area");
    const Rect2i box = get("box");
    const Plane floor = get("floor");
    const AABB bounds = get("bounds");
    // The keys are the schema's names, not the script's: raw_speed is rawSpeed and path_2d is
    // path2d. Floats are given unrounded, so the comparison has to allow for a field's decimals:
    // speed is expected as 2.345 though one decimal can carry only 23 tenths. path2d lists two
    // points, since the third exceeds the capacity.
    Dictionary body_values = fields({
        {"position", v3(rigid->get_position())},
        {"rotation", v3(rigid->get_rotation())},
        {"linearVelocity", v3(rigid->get_linear_velocity())},
        {"angularVelocity", v3(rigid->get_angular_velocity())},
        {"_sleepState", int64_t(1) + (int64_t(1) << 32)}, // sleeping in the low word, freeze in the high
        {"flag", true},
        {"count", int64_t(-1234567890123)},
        {"speed", double(get("speed"))},
        {"rawSpeed", double(get("raw_speed"))},
        {"label", "Crate \"one\""},
        {"drift", v2(get("drift"))},
        {"cell", fields({{"x", -3}, {"y", 4}})},
        {"area", fields({{"posX", area.position.x}, {"posY", area.position.y}, {"sizeX", area.size.x}, {"sizeY", area.size.y}})},
        {"box", fields({{"posX", box.position.x}, {"posY", box.position.y}, {"sizeX", box.size.x}, {"sizeY", box.size.y}})},
        {"heading", v3(get("heading"))},
        {"voxel", fields({{"x", 7}, {"y", -8}, {"z", 9}})},
        {"frame2d", fields({{"col0X", frame.columns[0].x}, {"col0Y", frame.columns[0].y}, {"col1X", frame.columns[1].x},
                            {"col1Y", frame.columns[1].y}, {"originX", frame.columns[2].x}, {"originY", frame.columns[2].y}})},
        {"mix", v4(get("mix"))},
        {"quad", fields({{"x", 1}, {"y", -2}, {"z", 3}, {"w", -4}})},
        {"floor", fields({{"normalX", floor.normal.x}, {"normalY", floor.normal.y}, {"normalZ", floor.normal.z}, {"d", floor.d}})},
        {"turn", quat(turn)},
        {"spin", quat(spin)},
        {"bounds", fields({{"posX", bounds.position.x}, {"posY", bounds.position.y}, {"posZ", bounds.position.z},
                           {"sizeX", bounds.size.x}, {"sizeY", bounds.size.y}, {"sizeZ", bounds.size.z}})},
        {"axes", fields({{"xx", axes.rows[0].x}, {"xy", axes.rows[0].y}, {"xz", axes.rows[0].z},
                         {"yx", axes.rows[1].x}, {"yy", axes.rows[1].y}, {"yz", axes.rows[1].z},
                         {"zx", axes.rows[2].x}, {"zy", axes.rows[2].y}, {"zz", axes.rows[2].z}})},
        {"pose", fields({{"basisXX", pose.basis.rows[0].x}, {"basisXY", pose.basis.rows[0].y}, {"basisXZ", pose.basis.rows[0].z},
                         {"basisYX", pose.basis.rows[1].x}, {"basisYY", pose.basis.rows[1].y}, {"basisYZ", pose.basis.rows[1].z},
                         {"basisZX", pose.basis.rows[2].x}, {"basisZY", pose.basis.rows[2].y}, {"basisZZ", pose.basis.rows[2].z},
                         {"originX", pose.origin.x}, {"originY", pose.origin.y}, {"originZ", pose.origin.z}})},
        {"tint", color(get("tint"))},
        {"target", fields({{"origin", marker_id.origin}, {"map", marker_id.map}, {"counter", int64_t(marker_id.counter)}})},
        {"ints", arr({1, -2, 3})},
        {"longs", arr({int64_t(1) << 40, -5})},
        {"weights", list({0.5, 1.25})},
        {"doubles", list({0.1, 1e300})},
        {"path2d", arr({v2(Vector2(1, 2)), v2(Vector2(3, 4))})},
        {"path3d", arr({v3(Vector3(1, 2, 3))})},
        {"colors", arr({color(Color(0.1f, 0.2f, 0.3f, 0.4f))})},
        {"corners", arr({v4(Vector4(1, 2, 3, 4))})},
        {"scores", arr({5, -6})},
        {"turns", arr({quat(Quaternion())})},
        {"waypoints", arr({fields({{"hp", 5}, {"pos", v2(Vector2(1.5f, -2))}})})},
    });
    // note is expected as an empty text although the dump has no string row for it; the reader
    // gets it from the null handle.
    Dictionary marker_values = fields({
        {"position", v2(flat->get_position())},
        {"rotation", double(flat->get_rotation())},
        {"hp", 42},
        {"note", ""},
        {"_teleportTime", 2.5},
    });
    Dictionary expected;
    // These keys must equal the names given to dump_of. A Dictionary is shared when assigned, so
    // later changes to body_values and marker_values also show in expected.
    expected["FixtureBody"] = body_values;
    expected["FixtureMarker"] = marker_values;

    std::string output;
    EXPECT_EQ(compare(dumps, json_of(expected), output), 0) << output;
    // Also asks for the summary line, so a script that exits with 0 without comparing fields
    // doesn't pass.
    EXPECT_NE(output.find("fields compared, 0 differ"), std::string::npos) << output;

    // The comparison can fail: a node value the words do not hold is found.
    body_values["count"] = int64_t(-1234567890124);
    // Rotation was sent as 125 thousandths, so 0.127 is two steps away, beyond rounding at three
    // decimals. The count above is off by just one, which shows that integers are compared
    // exactly.
    marker_values["rotation"] = 0.127;
    // The text is built again from expected, which now holds the two changed values. An uncaught
    // Python exception would also exit with 1, so the next checks look for the names of the two
    // fields.
    EXPECT_EQ(compare(dumps, json_of(expected), output), 1) << output;
    EXPECT_NE(output.find("FixtureBody.count"), std::string::npos) << output;
    EXPECT_NE(output.find("FixtureMarker.rotation"), std::string::npos) << output;
    // Errors reported to the host don't fail a test by themselves; each one recorded is turned
    // into a failure here.
    for (const kestro_standin::ErrorReport &report : kestro_standin::errors()) {
        ADD_FAILURE() << report.error << " | " << report.message;
    }
}

// The reader against words written by hand from the word formats.
TEST(SchemaReader, HandWrittenWords)
{
    // Needs no host or room, so a failure here points to the Python reader itself, while the test
    // above also depends on the exporter and the runtime.
    const std::string command =
        std::string(KESTRO_PYTHON) + " " + KESTRO_SOURCE_DIR + "/tests/reference/schema_reader_vectors.py -q";
    // A status of 0 means that the command ran and exited with 0, so it needs no unpacking as in
    // compare.
    EXPECT_EQ(std::system(command.c_str()), 0);
}
} // namespace
