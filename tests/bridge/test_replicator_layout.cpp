// The word layout of replicated roots (Node2D, rigid and character bodies), sizes and first words of
// new objects, and how bindings follow roots, configurations and coordinates.
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/character_body2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace godot;

namespace
{
using SlotRow = std::tuple<std::string, int32_t, int32_t, int32_t>; // path, type, offset, count

// Builds small node trees by hand, with a replicator as a child of the root it replicates, and
// compares slots, word counts and captured bytes with literal values.
class ReplicatorLayout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        // Project settings are held in a singleton that outlives a test, so the level is put back
        // here; Node2DWithOneFloatEntry leaves it at 3.
        project(2);
    }
    // The setting's numbers run one below the FloatCompression constants: 2 gives level 3, which
    // is COMPRESSION_LOW, and 3 gives uncompressed floats.
    void project(int p_float_setting)
    {
        // The value is written before load_settings runs, because that call is what brings it to
        // the code under test.
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", p_float_setting);
        KestroProjectSettings::load_settings();
    }
    // A root with a replicator child; the root owns both.
    template <typename T>
    T *root_with(KestroReplicator *&r_replicator)
    {
        T *root = memnew(T);
        // The name turns up in the spawn timestamp line that Node2DWithOneFloatEntry reads from
        // the console.
        root->set_name("Root");
        // The pointer handed out is borrowed: once a test calls memdelete(root), the replicator is
        // gone too and must not be used.
        r_replicator = memnew(KestroReplicator);
        root->add_child(r_replicator);
        return root;
    }
    // Declares script members with a type but no value, so a test can fix what a path resolves to
    // independently of what the property currently holds.
    Ref<Script> script_with(std::vector<std::pair<const char *, Variant::Type>> p_members)
    {
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        for (const auto &[name, type] : p_members) {
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(type);
            // Marks the member as a script variable with the default usage, the way a variable
            // declared in a script is listed.
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            members.push_back(member);
        }
        script->_standin_set_script_property_list(members);
        return script;
    }
    // Flattens slots into tuples, so that one comparison covers path, type, offset, count and
    // order. Teleport, sleep and spawn words are not slots and show up as gaps or through their
    // own getters.
    static std::vector<SlotRow> slots(const KestroReplicator &p_replicator)
    {
        std::vector<SlotRow> rows;
        for (const KestroStateSync::Slot &slot : p_replicator.get_state_sync().get_slots()) {
            rows.emplace_back(String(slot.path).utf8().get_data(), slot.type, slot.word_offset, slot.word_count);
        }
        return rows;
    }
    // Copied into a standard vector so that it can be compared with a literal byte list.
    static std::vector<uint8_t> bytes(const PackedByteArray &p_bytes)
    {
        return std::vector<uint8_t>(p_bytes.ptr(), p_bytes.ptr() + p_bytes.size());
    }
    kestro_standin::Host host;
};

TEST_F(ReplicatorLayout, Node2DWithOneFloatEntry)
{
    KestroReplicator *replicator = nullptr;
    Node2D *root = root_with<Node2D>(replicator);
    // The script is set before the configuration is assigned, because the slots read right after
    // that assignment depend on the type it declares for speed.
    root->set_script(script_with({{"speed", Variant::FLOAT}}));
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    config->add_property(NodePath(":speed"));
    config->set_property_compression(0, COMPRESSION_HIGH);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    replicator->set_replication_config(config);

    // Built-in properties come first, then the configured entry: 2 words at 0, 1 at 2, 1 at 3.
    // Teleport takes word 4 and spawn word 5, six in all.
    EXPECT_EQ(slots(*replicator), (std::vector<SlotRow>{{":position", Variant::VECTOR2, 0, 2},
                                                        {":rotation", Variant::FLOAT, 2, 1},
                                                        {":speed", Variant::FLOAT, 3, 1}}));
    const KestroStateSync &sync = replicator->get_state_sync();
    EXPECT_EQ(sync.get_teleport_word(), 4);
    EXPECT_EQ(sync.get_spawn_word(), 5);
    EXPECT_EQ(replicator->compute_word_count(), 6);
    EXPECT_EQ(sync.get_layout_word_count(), 6);
    // The binding wrote the resolved type back and laid the configuration out.
    EXPECT_EQ(config->get_property_config(0)->type, Variant::FLOAT);
    // The configuration counts its own words alone, so its total is 1 although the slot for speed
    // sits at word 3 of the whole state.
    EXPECT_EQ(config->get_total_word_count(), 1);

    // First words, little-endian: position at the project level 3, the 2D rotation always at level 3,
    // the entry at its own level 1, teleport 0, spawn time -0.1 (no network time yet).
    root->set_position(Vector2(1.5f, -2.0f));
    root->set_rotation(0.25f);
    root->set("speed", 2.5);
    // Level 3 keeps three decimals: 1.5 becomes 1500 (DC 05), -2.0 becomes -2000 (30 F8 FF FF) and
    // 0.25 becomes 250 (FA). Level 1 keeps one, so 2.5 becomes 25 (19). Four zero bytes for
    // teleport follow, then the raw float bits of -0.1, 0xBDCCCCCD.
    const std::vector<uint8_t> expected = {0xDC, 0x05, 0x00, 0x00, 0x30, 0xF8, 0xFF, 0xFF, 0xFA, 0x00, 0x00, 0x00,
                                           0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCC, 0xCC, 0xBD};
    EXPECT_EQ(bytes(replicator->get_state_sync().capture_initial_state(nullptr)), expected);
    // The time passes through a float, and -0.1f widened to double is not equal to the double
    // -0.1, hence the cast in the expectation.
    EXPECT_EQ(replicator->get_spawn_timestamp(), double(-0.1f));
    ASSERT_FALSE(kestro_standin::console().empty());
    EXPECT_EQ(kestro_standin::console().back(), "[Kestro Godot] Spawn timestamp: -0.1000 (root=Root, network_time=0.0000)");

    // Uncompressed project floats: the position goes raw, the 2D rotation stays at level 3.
    project(3);
    // No rebinding in between: the float setting is applied at capture, and the layout stays at 6
    // words or 24 bytes.
    const std::vector<uint8_t> raw = bytes(replicator->get_state_sync().capture_initial_state(nullptr));
    ASSERT_EQ(raw.size(), 24u);
    // 1.5 and -2.0 now appear as float bits, 0x3FC00000 and 0xC0000000, while the rotation is
    // still the integer 250.
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 12),
              (std::vector<uint8_t>{0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xFA, 0x00, 0x00, 0x00}));
    memdelete(root);
}

TEST_F(ReplicatorLayout, RigidBody3DWithSleepWords)
{
    KestroReplicator *replicator = nullptr;
    RigidBody3D *root = root_with<RigidBody3D>(replicator);
    root->set_script(script_with({{"fuel", Variant::FLOAT}}));
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    config->add_property(NodePath(":fuel"));
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    replicator->set_replication_config(config);
    // The four vectors fill words 0 to 11, yet fuel starts at 14: words 12 and 13 hold the
    // sleeping and freeze flags, which have no slot. With the spawn word at 15 the state has 16
    // words.
    EXPECT_EQ(slots(*replicator), (std::vector<SlotRow>{{":position", Variant::VECTOR3, 0, 3},
                                                        {":rotation", Variant::VECTOR3, 3, 3},
                                                        {":linear_velocity", Variant::VECTOR3, 6, 3},
                                                        {":angular_velocity", Variant::VECTOR3, 9, 3},
                                                        {":fuel", Variant::FLOAT, 14, 1}}));
    // -1 stands for a layout without a teleport word, so the value must be checked before it is
    // used as an index.
    EXPECT_EQ(replicator->get_state_sync().get_teleport_word(), -1);
    EXPECT_EQ(replicator->get_state_sync().get_spawn_word(), 15);
    EXPECT_EQ(replicator->compute_word_count(), 16);

    root->set_sleeping(true);
    root->set_position(Vector3(0, 1, 0));
    const std::vector<uint8_t> state = bytes(replicator->get_state_sync().capture_initial_state(nullptr));
    ASSERT_EQ(state.size(), 64u);
    // Puts a little-endian word together. The bytes are widened to uint32_t first, because a
    // uint8_t would be promoted to int and a shift by 24 could reach its sign bit.
    const auto word = [&](size_t p_index) {
        return uint32_t(state[p_index * 4]) | uint32_t(state[p_index * 4 + 1]) << 8 | uint32_t(state[p_index * 4 + 2]) << 16 |
               uint32_t(state[p_index * 4 + 3]) << 24;
    };
    // Word 1 is the y of the position: 1 * 1000 at level 3.
    EXPECT_EQ(word(1), 1000u);
    EXPECT_EQ(word(12), 1u); // sleeping
    EXPECT_EQ(word(13), 0u); // freeze
    EXPECT_EQ(word(15), 0xBDCCCCCDu);

    // Without sync_sleeping the two words go; a rigid root never has a teleport word.
    replicator->set_sync_sleeping(false);
    // Rebuilt explicitly before the new layout is read.
    replicator->get_state_sync().rebuild_bindings();
    // 12 vector words, fuel and the spawn word make 14, so fuel moves from offset 14 down to 12.
    EXPECT_EQ(replicator->compute_word_count(), 14);
    EXPECT_EQ(std::get<2>(slots(*replicator).back()), 12);
    memdelete(root);
}

TEST_F(ReplicatorLayout, CharacterBodyModesAndCoordinates)
{
    KestroReplicator *replicator = nullptr;
    CharacterBody2D *root = root_with<CharacterBody2D>(replicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    // No configuration is assigned at this point, so the rebuild is called by hand to bind the
    // built-in properties.
    replicator->get_state_sync().rebuild_bindings();
    EXPECT_EQ(slots(*replicator), (std::vector<SlotRow>{{":position", Variant::VECTOR2, 0, 2},
                                                        {":rotation", Variant::FLOAT, 2, 1},
                                                        {":velocity", Variant::VECTOR2, 3, 2}}));
    EXPECT_EQ(replicator->compute_word_count(), 7); // teleport 5, spawn 6

    // Switching to global coordinates rebinds at once.
    replicator->set_root_global_coordinates(true);
    // The global properties take the places of the local ones, so the order of the slots stays as
    // it was.
    EXPECT_EQ(std::get<0>(slots(*replicator)[0]), ":global_position");
    EXPECT_EQ(std::get<0>(slots(*replicator)[1]), ":global_rotation");
    // The two getters differ in form: one gives the bare property name, the other a NodePath with
    // its leading colon.
    EXPECT_EQ(replicator->get_position_property(), String("global_position"));
    EXPECT_EQ(replicator->get_rotation_path(), NodePath(":global_rotation"));

    // REPLICATION_NONE with a configuration: its words from 0, then the spawn word.
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    config->add_property(NodePath(":velocity"));
    config->add_array_property(NodePath(":scale"), 5); // a single value with a capacity keeps its 2 words
    config->add_property(NodePath("Missing:position"));
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_NONE);
    replicator->set_replication_config(config);
    // The entry for the missing node gets no slot, yet it stays in the configuration at index 2.
    // Slot numbers and configuration indices therefore need not agree.
    EXPECT_EQ(slots(*replicator),
              (std::vector<SlotRow>{{":velocity", Variant::VECTOR2, 0, 2}, {":scale", Variant::VECTOR2, 2, 2}}));
    EXPECT_EQ(replicator->get_state_sync().get_spawn_word(), 4);
    EXPECT_EQ(replicator->compute_word_count(), 5);
    // 5 words of 4 bytes: two for velocity, two for scale and the spawn word.
    EXPECT_EQ(replicator->get_state_sync().capture_initial_state(nullptr).size(), 20);
    // The missing node binds as NIL and takes no words in the configuration either.
    EXPECT_EQ(config->get_property_config(2)->type, Variant::NIL);
    EXPECT_EQ(config->get_property_config(2)->word_count, 0);
    EXPECT_EQ(config->get_property_config(1)->word_count, 2);
    EXPECT_EQ(config->get_total_word_count(), 4);

    // Neither built-ins nor a configuration: nothing to capture, one spawn word to count.
    replicator->set_replication_config(Ref<KestroReplicationConfig>());
    // The one case here where the sizes differ: the capture is empty while compute_word_count
    // still reports the spawn word. Code that sizes a buffer by one and fills it from the other
    // has to allow for that.
    EXPECT_EQ(replicator->get_state_sync().capture_initial_state(nullptr).size(), 0);
    EXPECT_EQ(replicator->compute_word_count(), 1);
    memdelete(root);
}

TEST_F(ReplicatorLayout, DeclaredTypesSizeEveryPathAlike)
{
    // An object reference that holds null still takes its four words, in the slots, in the count
    // and in the first words.
    KestroReplicator *replicator = nullptr;
    Node2D *root = root_with<Node2D>(replicator);
    // Three declared types with nothing assigned to them: OBJECT takes 4 words, STRING takes 2,
    // and loose, declared as NIL, gets no slot at all.
    root->set_script(script_with({{"target", Variant::OBJECT}, {"label", Variant::STRING}, {"loose", Variant::NIL}}));
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    config->add_property(NodePath(":target"));
    config->add_property(NodePath(":label"));
    config->add_property(NodePath(":loose"));
    replicator->set_replication_config(config);
    EXPECT_EQ(slots(*replicator),
              (std::vector<SlotRow>{{":target", Variant::OBJECT, 0, 4}, {":label", Variant::STRING, 4, 2}}));
    // 4 + 2 words for the slots plus the spawn word give 7, which the capture below confirms as 28
    // bytes.
    EXPECT_EQ(replicator->compute_word_count(), 7);
    EXPECT_EQ(replicator->compute_word_count(), replicator->get_state_sync().get_layout_word_count());
    EXPECT_EQ(replicator->get_state_sync().capture_initial_state(nullptr).size(), 28);

    // Another instance of the same scene, not in any tree, is sized the same way.
    Node2D *fresh = memnew(Node2D);
    fresh->set_script(root->get_script());
    // The node passed in is measured by its own script and needs no replicator child.
    EXPECT_EQ(replicator->compute_word_count(fresh), 7);
    // Never added to a parent, so freeing root would not free it.
    memdelete(fresh);
    memdelete(root);
}

TEST_F(ReplicatorLayout, RootsThatGoAwayClearTheSlots)
{
    KestroReplicator *replicator = nullptr;
    Node2D *root = root_with<Node2D>(replicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    replicator->get_state_sync().rebuild_bindings();
    // Shows that slots exist beforehand; without this the checks for cleared slots below would
    // prove nothing.
    ASSERT_TRUE(replicator->get_state_sync().are_slots_ready());
    EXPECT_EQ(replicator->get_root_node(), root);

    // The path is taken from the replicator, so .. is Root itself and Nowhere would be one of its
    // children.
    replicator->set_root_path(NodePath("../Nowhere"));
    EXPECT_EQ(replicator->get_root_node(), nullptr);
    EXPECT_FALSE(replicator->get_state_sync().are_slots_ready());
    EXPECT_TRUE(replicator->get_state_sync().get_slots().empty());
    // With no root at all the count is 0, not the single spawn word that a root without bindings
    // still gets.
    EXPECT_EQ(replicator->compute_word_count(), 0);
    EXPECT_EQ(replicator->get_state_sync().capture_initial_state(nullptr).size(), 0);

    // A root freed under the cache is noticed by its id.
    Node2D *other = memnew(Node2D);
    other->set_name("Other");
    root->add_child(other);
    // Set after Other has joined the tree, so that the path resolves and the root is cached before
    // it is freed.
    replicator->set_root_path(NodePath("../Other"));
    EXPECT_EQ(replicator->get_root_node(), other);
    memdelete(other);
    // The path was not changed, so the cached root has to be checked on reading; a bare pointer
    // would dangle here. Deleting a node also takes it out of its parent, so freeing root below
    // does not free it again.
    EXPECT_EQ(replicator->get_root_node(), nullptr);
    memdelete(root);
}

TEST_F(ReplicatorLayout, PropertyValuesByPathBelowTheRoot)
{
    KestroReplicator *replicator = nullptr;
    Node2D *root = root_with<Node2D>(replicator);
    Node2D *arm = memnew(Node2D);
    arm->set_name("Arm");
    root->add_child(arm);
    replicator->set_property_value(NodePath("Arm:position"), Vector2(3, 4));
    EXPECT_EQ(arm->get_position(), Vector2(3, 4));
    // The subname writes one component: y becomes 9 while the x of 3 set before is kept.
    replicator->set_property_value(NodePath("Arm:position:y"), 9.0);
    EXPECT_EQ(arm->get_position(), Vector2(3, 9));
    EXPECT_EQ(replicator->get_property_value(NodePath("Arm:position:x")), Variant(3.0f));
    // A path without a property and a path to a missing node both read as NIL, so a caller cannot
    // tell the two apart by the value.
    EXPECT_EQ(replicator->get_property_value(NodePath("Arm")).get_type(), Variant::NIL);
    EXPECT_EQ(replicator->get_property_value(NodePath("Leg:position")).get_type(), Variant::NIL);
    // Starts at -1, which is no Variant type, so the FLOAT below must have been written by the
    // call.
    int32_t type = -1;
    EXPECT_TRUE(KestroReplicator::find_property_type(arm, "rotation", type));
    EXPECT_EQ(type, Variant::FLOAT);
    // An unknown property and a null node are both reported through the return value, so type is
    // to be read only after true.
    EXPECT_FALSE(KestroReplicator::find_property_type(arm, "nothing", type));
    EXPECT_FALSE(KestroReplicator::find_property_type(nullptr, "rotation", type));
    memdelete(root);
}
} // namespace
