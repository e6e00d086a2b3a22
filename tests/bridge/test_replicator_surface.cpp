// KestroReplicator and KestroStateResetInfo as scripts and the editor see them: the class registry's
// methods, properties and constants; clamping setters; inspector hiding and revert; the editor
// warnings; life as a node; authority and state-reset events.
#include "simulation/Objects.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"
#include "src/kestro_state_sync.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace godot;

// Writes a replicator's two object pointers directly, so a test can reach the bound state with no
// client running. Only the authority test needs it; the other tests work on unbound replicators.
struct KestroReplicatorTestAccess {
    // Both pointers get the same object, and null for p_object unbinds the replicator again. The
    // pointer is raw, so the caller must keep the object alive for as long as it stays bound.
    static void bind(KestroReplicator &p_replicator, KestroCore::ObjectRoot *p_object)
    {
        p_replicator._kestro_object = p_object;
        p_replicator._state_object = p_object;
    }
};

namespace
{
// Signal receiver that appends whatever arrives to a single vector. Because its handlers share
// that vector, a test can check how many signals fired, with what payload and in which order
// across different signals.
class Listener : public Object
{
    GDCLASS(Listener, Object)

public:
    // Entries stay in arrival order until a test clears them. A state-reset info stored here as a
    // Variant keeps its reference, so the object outlives the emission that delivered it.
    std::vector<Variant> received;
    void on_authority(bool p_value) { received.push_back(p_value); }
    void on_reset(const Variant &p_info) { received.push_back(p_info); }
    // The signal has no argument to record, so a marker string stands for it; without one the
    // emission would leave no trace in the vector.
    void on_spawned() { received.push_back("spawned"); }

protected:
    // The names bound here are the ones the authority test passes to Callable, which finds its
    // method by name. Renaming a handler means changing both places.
    static void _bind_methods()
    {
        ClassDB::bind_method(D_METHOD("on_authority", "value"), &Listener::on_authority);
        ClassDB::bind_method(D_METHOD("on_reset", "info"), &Listener::on_reset);
        ClassDB::bind_method(D_METHOD("on_spawned"), &Listener::on_spawned);
    }
};

// Common ground for the tests: registered classes, an empty error capture and helpers that read
// the property list and the captured errors. GoogleTest builds a new fixture for each test, so the
// host member is constructed before SetUp and lives until the test is over.
class ReplicatorSurface : public ::testing::Test
{
protected:
    // The capture is cleared first, so last_error() cannot return a message left behind by an
    // earlier test.
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroStateResetInfo>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_engine_class<Listener>();
    }
    // Walks the instance's own property list instead of the class registry, because hiding and
    // altered hint strings show up only per object. The first entry with the name wins; if there
    // is none the result is an empty Dictionary.
    static Dictionary property(const Object &p_object, const char *p_name)
    {
        const TypedArray<Dictionary> list = p_object.get_property_list();
        for (int64_t i = 0; i < list.size(); ++i) {
            const Dictionary entry = list[i];
            if (String(entry["name"]) == String(p_name)) {
                return entry;
            }
        }
        return Dictionary();
    }
    // A hidden property is still listed, but with its usage cut down to storage alone, so scenes
    // keep saving it while the inspector leaves it out. The default usage is storage plus editor,
    // 2 + 4 = 6, which differs from 2 and therefore counts as shown.
    static bool shown(const Object &p_object, const char *p_name)
    {
        return int64_t(property(p_object, p_name)["usage"]) != PROPERTY_USAGE_STORAGE;
    }
    // Returns the newest captured error, or an empty string if there is none. A custom message is
    // joined to the engine's text with " | "; a plain null check has no message and yields only
    // the first part, as in: Parameter "client" is null.
    std::string last_error() const
    {
        const auto &errors = kestro_standin::errors();
        return errors.empty() ? "" : errors.back().error + (errors.back().message.empty() ? "" : " | " + errors.back().message);
    }
    kestro_standin::Host host;
};

// Pins the names, the argument names and the binding order of the replicator's methods. The
// comparison goes index by index, so a newly bound method needs its row at the position where it
// is bound; placed elsewhere, the rows between the two positions fail as well.
TEST_F(ReplicatorSurface, MethodsInBindingOrder)
{
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroReplicator");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->parent_name, StringName("Node"));
    const std::vector<std::pair<const char *, std::vector<const char *>>> methods = {
        {"set_root_path", {"path"}}, {"get_root_path", {}}, {"set_replication_config", {"config"}},
        {"get_replication_config", {}}, {"set_update_interval", {"interval"}}, {"get_update_interval", {}},
        {"set_object_interpolation_time", {"seconds"}}, {"get_object_interpolation_time", {}},
        {"set_owner_mode", {"mode"}}, {"get_owner_mode", {}}, {"has_authority", {}}, {"get_owner_id", {}},
        {"set_interest_mode", {"mode"}}, {"get_interest_mode", {}}, {"set_interest_key", {"key"}},
        {"get_interest_key", {}}, {"set_interest_destroy_on_exit", {"enabled"}}, {"get_interest_destroy_on_exit", {}},
        {"set_root_replication_mode", {"mode"}}, {"get_root_replication_mode", {}},
        {"set_root_teleport_threshold", {"threshold"}}, {"get_root_teleport_threshold", {}},
        {"set_root_rotation_teleport_threshold", {"threshold"}}, {"get_root_rotation_teleport_threshold", {}},
        {"set_root_teleport_snap_mode", {"mode"}}, {"get_root_teleport_snap_mode", {}},
        {"set_root_spring_stiffness", {"stiffness"}}, {"get_root_spring_stiffness", {}},
        {"set_root_spring_damping", {"damping"}}, {"get_root_spring_damping", {}},
        {"set_root_interpolation_mode", {"mode"}}, {"get_root_interpolation_mode", {}},
        {"set_root_snap_distance", {"distance"}}, {"get_root_snap_distance", {}},
        {"set_root_jump_land_speedup", {"speedup"}}, {"get_root_jump_land_speedup", {}},
        {"set_root_jump_land_decay_time", {"seconds"}}, {"get_root_jump_land_decay_time", {}},
        {"set_root_max_forecast_time", {"time"}}, {"get_root_max_forecast_time", {}},
        {"set_root_forecast_gravity", {"enabled"}}, {"get_root_forecast_gravity", {}},
        {"set_root_global_coordinates", {"enabled"}}, {"get_root_global_coordinates", {}},
        {"set_root_correction_mode", {"mode"}}, {"get_root_correction_mode", {}},
        {"set_root_blend_factor", {"factor"}}, {"get_root_blend_factor", {}},
        {"set_root_min_position_error", {"error"}}, {"get_root_min_position_error", {}},
        {"set_root_min_rotation_error", {"error"}}, {"get_root_min_rotation_error", {}},
        {"set_sync_sleeping", {"sync"}}, {"get_sync_sleeping", {}}, {"set_max_sleep_ignore_time", {"time"}},
        {"get_max_sleep_ignore_time", {}}, {"set_root_collision_cooldown", {"time"}}, {"get_root_collision_cooldown", {}},
        {"set_root_collision_ramp_time", {"time"}}, {"get_root_collision_ramp_time", {}},
        {"_on_body_collision", {"body"}}, {"_on_replication_config_changed", {}}, {"_on_scene_tree_changed", {}},
        {"_deferred_scene_tree_changed", {}}, {"reset_forecast", {}}, {"is_scene_object", {}},
        {"get_shadow_value", {"path"}}, {"has_shadow_data", {}}, {"get_spawn_timestamp", {}}, {"get_object_time", {}},
        {"teleport", {}}, {"teleport_2d", {"position", "rotation"}}, {"teleport_3d", {"position", "rotation"}},
        {"set_property_interpolation", {"property", "mode", "callable"}}, {"compute_word_count", {}}, {"reset_state", {}},
    };
    // This has to be an ASSERT: the loop indexes method_order with the table's length and would
    // run past the end of a shorter list.
    ASSERT_EQ(info->method_order.size(), methods.size());
    for (size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(info->method_order[i], StringName(methods[i].first)) << i;
        // The order list holds only names, so the bind is looked up separately to reach its
        // argument names. It must be non-null before the next lines dereference it.
        const MethodBind *bind = ClassDB::find_method("KestroReplicator", methods[i].first);
        ASSERT_NE(bind, nullptr);
        ASSERT_EQ(bind->argument_names.size(), methods[i].second.size()) << methods[i].first;
        for (size_t a = 0; a < methods[i].second.size(); ++a) {
            EXPECT_EQ(bind->argument_names[a], StringName(methods[i].second[a])) << methods[i].first;
        }
    }
    // The table row for this method has no argument names, although it takes one argument. The
    // name comparison above cannot notice that argument, so its count and its null default are
    // checked here.
    const MethodBind *count = ClassDB::find_method("KestroReplicator", "compute_word_count");
    EXPECT_EQ(count->argument_count, 1);
    ASSERT_EQ(count->default_arguments.size(), 1u);
    EXPECT_EQ(count->default_arguments[0].get_type(), Variant::NIL);
    // Three arguments with one default: defaults fill from the right, so it is callable that a
    // script may leave out.
    EXPECT_EQ(ClassDB::find_method("KestroReplicator", "set_property_interpolation")->default_arguments.size(), 1u);
    // owner_mode is bound but registered only by the derived classes.
    EXPECT_EQ(ClassDB::find_property("KestroReplicator", "owner_mode"), nullptr);
}

// Checks the registry's static picture of the class, before any instance hides or changes
// something. Property order matters because it is also the order in the inspector, and a group
// header covers the properties that follow it.
TEST_F(ReplicatorSurface, PropertiesGroupsSignalsAndConstants)
{
    // Expected registry entry for one property or group header. Hint and usage are plain int64_t,
    // so engine enum values and a literal 0 fit the same column, and the checks cast the
    // registry's side to match.
    struct Row {
        const char *name;
        Variant::Type type;
        int64_t hint;
        const char *hint_string;
        int64_t usage;
    };
    const int64_t D = PROPERTY_USAGE_DEFAULT, G = PROPERTY_USAGE_GROUP;
    const int64_t R = PROPERTY_HINT_RANGE, E = PROPERTY_HINT_ENUM;
    // For a group row the hint string is the name prefix its members share; the last group leaves
    // it empty because its two properties have no common prefix. replication_config is stored but
    // not shown in the inspector. A range hint only guides the editor and can be narrower than the
    // setter: root_max_forecast_time offers 0 to 1 here, while the setter accepts up to 2.
    const std::vector<Row> rows = {
        {"root_path", Variant::NODE_PATH, 0, "", D},
        {"replication_config", Variant::OBJECT, PROPERTY_HINT_RESOURCE_TYPE, "KestroReplicationConfig", PROPERTY_USAGE_STORAGE},
        {"update_interval", Variant::INT, R, "1,16,1", D},
        {"object_interpolation_time", Variant::FLOAT, R, "0.01,1.0,0.005,suffix:s", D},
        {"Interest", Variant::NIL, 0, "interest_", G},
        {"interest_mode", Variant::INT, E, "Global,Area,User", D},
        {"interest_key", Variant::INT, 0, "", D},
        {"interest_destroy_on_exit", Variant::BOOL, 0, "", D},
        {"Root Replication", Variant::NIL, 0, "root_", G},
        {"root_replication_mode", Variant::INT, E, "None,Auto", D},
        {"root_global_coordinates", Variant::BOOL, 0, "", D},
        {"root_interpolation_mode", Variant::INT, E, "None:0,Exponential:1,Forecast:2", D},
        {"root_teleport_threshold", Variant::FLOAT, R, "0,1000,1,or_greater", D},
        {"root_rotation_teleport_threshold", Variant::FLOAT, R, "0,360,1,suffix:deg", D},
        {"root_teleport_snap_mode", Variant::INT, E, "Source,Projected", D},
        {"root_spring_stiffness", Variant::FLOAT, R, "0,200,1", D},
        {"root_spring_damping", Variant::FLOAT, R, "0,50,0.5", D},
        {"root_snap_distance", Variant::FLOAT, R, "0.0,100.0,0.1,or_greater", D},
        {"root_jump_land_speedup", Variant::FLOAT, 0, "", D},
        {"root_jump_land_decay_time", Variant::FLOAT, R, "0.0,2.0,0.01,suffix:s", D},
        {"root_max_forecast_time", Variant::FLOAT, R, "0,1,0.01,suffix:s", D},
        {"root_forecast_gravity", Variant::BOOL, 0, "", D},
        {"root_correction_mode", Variant::INT, E, "Velocity,Force,Blend", D},
        {"root_blend_factor", Variant::FLOAT, R, "0,1,0.01", D},
        {"root_collision_cooldown", Variant::FLOAT, R, "0,2,0.01,suffix:s", D},
        {"root_collision_ramp_time", Variant::FLOAT, R, "0,2,0.01,suffix:s", D},
        {"root_min_position_error", Variant::FLOAT, R, "0,50,0.1,suffix:px", D},
        {"root_min_rotation_error", Variant::FLOAT, R, "0,30,0.5,suffix:deg", D},
        {"Sleeping", Variant::NIL, 0, "", G},
        {"sync_sleeping", Variant::BOOL, 0, "", D},
        {"max_sleep_ignore_time", Variant::FLOAT, R, "0,10,0.1,suffix:s", D},
    };
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroReplicator");
    ASSERT_EQ(info->properties.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const PropertyInfo &p = info->properties[i].info;
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(p.name, StringName(rows[i].name));
        EXPECT_EQ(p.type, rows[i].type);
        EXPECT_EQ(int64_t(p.hint), rows[i].hint);
        EXPECT_EQ(p.hint_string, String(rows[i].hint_string));
        EXPECT_EQ(int64_t(p.usage), rows[i].usage);
        // Group headers have no accessors. For the rest, the accessor names are derived from the
        // property name, so interest_key must be wired to set_interest_key and get_interest_key.
        if (rows[i].usage != G) {
            EXPECT_EQ(info->properties[i].setter, StringName(String("set_") + rows[i].name));
            EXPECT_EQ(info->properties[i].getter, StringName(String("get_") + rows[i].name));
        }
    }

    // Signals are compared by position too, so the count is asserted before the fixed indexes 0 to
    // 2 are used.
    ASSERT_EQ(info->signals.size(), 3u);
    EXPECT_EQ(info->signals[0].name, StringName("authority_changed"));
    ASSERT_EQ(info->signals[0].arguments.size(), 1u);
    EXPECT_EQ(info->signals[0].arguments[0].name, StringName("has_authority"));
    EXPECT_EQ(info->signals[0].arguments[0].type, Variant::BOOL);
    EXPECT_EQ(info->signals[1].name, StringName("state_reset"));
    EXPECT_EQ(info->signals[1].arguments[0].type, Variant::OBJECT);
    // The resource-type hint names the class of the object argument, since the OBJECT type alone
    // would not tell a script author which class to expect.
    EXPECT_EQ(info->signals[1].arguments[0].hint, uint32_t(PROPERTY_HINT_RESOURCE_TYPE));
    EXPECT_EQ(info->signals[1].arguments[0].hint_string, String("KestroStateResetInfo"));
    EXPECT_EQ(info->signals[2].name, StringName("spawned"));
    EXPECT_TRUE(info->signals[2].arguments.empty());

    // Numbers are checked as well as names, because scripts and saved scenes may hold the bare
    // integer. Owner modes jump from 3 to 5: no constant is bound for 4, so a plain consecutive
    // renumbering would change OWNER_MODE_PLAYER_PREDICTED and fail here.
    const std::vector<std::tuple<const char *, const char *, int64_t>> constants = {
        {"REPLICATION_NONE", "ReplicationMode", 0},        {"REPLICATION_AUTO", "ReplicationMode", 1},
        {"CORRECTION_VELOCITY", "PhysicsCorrectionMode", 0}, {"CORRECTION_FORCE", "PhysicsCorrectionMode", 1},
        {"CORRECTION_BLEND", "PhysicsCorrectionMode", 2},  {"TELEPORT_SNAP_SOURCE", "TeleportSnapMode", 0},
        {"TELEPORT_SNAP_PROJECTED", "TeleportSnapMode", 1}, {"OWNER_MODE_TRANSACTION", "OwnerMode", 0},
        {"OWNER_MODE_PLAYER_ATTACHED", "OwnerMode", 1},    {"OWNER_MODE_DYNAMIC", "OwnerMode", 2},
        {"OWNER_MODE_MASTER_CLIENT", "OwnerMode", 3},      {"OWNER_MODE_PLAYER_PREDICTED", "OwnerMode", 5},
        {"INTEREST_GLOBAL", "InterestMode", 0},            {"INTEREST_AREA", "InterestMode", 1},
        {"INTEREST_USER", "InterestMode", 2},              {"NONE", "InterpolationMode", 0},
        {"EXPONENTIAL", "InterpolationMode", 1},           {"FORECAST", "InterpolationMode", 2},
    };
    ASSERT_EQ(info->constants.size(), constants.size());
    for (size_t i = 0; i < constants.size(); ++i) {
        EXPECT_EQ(info->constants[i].name, StringName(std::get<0>(constants[i])));
        EXPECT_EQ(info->constants[i].enum_name, StringName(std::get<1>(constants[i])));
        EXPECT_EQ(info->constants[i].value, std::get<2>(constants[i]));
    }
}

// Checks read-only access from two sides: the registry lists a getter and an empty setter name,
// and writing through the generic set() leaves the value as it was.
TEST_F(ReplicatorSurface, StateResetInfoIsReadOnly)
{
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroStateResetInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->parent_name, StringName("RefCounted"));
    ASSERT_EQ(info->method_order.size(), 1u);
    EXPECT_EQ(info->method_order[0], StringName("get_reason"));
    ASSERT_EQ(info->properties.size(), 1u);
    EXPECT_EQ(info->properties[0].info.name, StringName("reason"));
    EXPECT_EQ(info->properties[0].info.hint, uint32_t(PROPERTY_HINT_ENUM));
    // An enum hint without explicit numbers counts from zero, so the labels must stay in the order
    // of the constants: "State Override" is the third label and therefore 2, which is the value
    // checked below.
    EXPECT_EQ(info->properties[0].info.hint_string, String("Remote Received,Prediction Reset,State Override"));
    EXPECT_TRUE(info->properties[0].setter.is_empty());
    EXPECT_EQ(info->properties[0].getter, StringName("get_reason"));
    ASSERT_EQ(info->constants.size(), 3u);
    EXPECT_EQ(info->constants[2].name, StringName("REASON_STATE_OVERRIDE"));
    EXPECT_EQ(info->constants[2].enum_name, StringName("Reason"));
    EXPECT_EQ(info->constants[2].value, 2);

    Ref<KestroStateResetInfo> fresh;
    fresh.instantiate();
    EXPECT_EQ(fresh->get_reason(), KestroStateResetInfo::REASON_REMOTE_RECEIVED);
    fresh->set("reason", 2); // no setter: scripts cannot change it
    EXPECT_EQ(int64_t(fresh->get("reason")), 0);
}

// Out-of-range values are moved to the nearest bound instead of being dropped. The values go
// through set() and get() by name, the path that scripts and the inspector use, so the registered
// accessors are tested along with the clamping.
TEST_F(ReplicatorSurface, SettersClampInsteadOfRefusing)
{
    KestroReplicator *r = memnew(KestroReplicator);
    // Each case writes value and expects to read stored. An update interval of 40 comes back as 16
    // and 0 comes back as 1, while 7 passes unchanged. The two jump-land properties have no lower
    // bound, so -2.0 stays -2.0. A forecast time of 1.5 also survives, because the setter's limit
    // is 2.0 and not the 1 of the inspector's range.
    struct Case {
        const char *property;
        Variant value;
        Variant stored;
    } const cases[] = {
        {"update_interval", 0, 1},
        {"update_interval", 40, 16},
        {"update_interval", 7, 7},
        {"object_interpolation_time", 0.0, 0.01},
        {"object_interpolation_time", 3.0, 1.0},
        {"root_max_forecast_time", 1.5, 1.5},
        {"root_max_forecast_time", 9.0, 2.0},
        {"root_max_forecast_time", -1.0, 0.0},
        {"root_replication_mode", 7, KestroReplicator::REPLICATION_AUTO},
        {"root_replication_mode", -1, KestroReplicator::REPLICATION_NONE},
        {"root_teleport_threshold", -5.0, 0.0},
        {"root_rotation_teleport_threshold", 400.0, 360.0},
        {"root_rotation_teleport_threshold", -1.0, 0.0},
        {"root_spring_stiffness", -1.0, 0.0},
        {"root_spring_damping", -1.0, 0.0},
        {"root_snap_distance", -1.0, 0.0},
        {"root_jump_land_speedup", -2.0, -2.0},
        {"root_jump_land_decay_time", -2.0, -2.0},
        {"root_blend_factor", 1.5, 1.0},
        {"root_blend_factor", -0.5, 0.0},
        {"root_min_position_error", -1.0, 0.0},
        {"root_min_rotation_error", -1.0, 0.0},
        {"max_sleep_ignore_time", -1.0, 0.0},
        {"root_collision_cooldown", -1.0, 0.0},
        {"root_collision_ramp_time", -1.0, 0.0},
    };
    // All cases run on one replicator, so each starts from what the previous one stored. The
    // printed name and input identify the failing row.
    for (const Case &c : cases) {
        r->set(c.property, c.value);
        EXPECT_EQ(r->get(c.property), c.stored) << c.property << " " << String(c.value).utf8().get_data();
    }
    // Uses the typed setter because owner_mode is not a registered property of this class, so the
    // table above could not reach it by name.
    r->set_owner_mode(KestroReplicator::OWNER_MODE_PLAYER_PREDICTED);
    EXPECT_EQ(r->get_owner_mode(), KestroReplicator::OWNER_MODE_PLAYER_PREDICTED);
    // Defaults of a new replicator.
    KestroReplicator *fresh = memnew(KestroReplicator);
    EXPECT_EQ(fresh->get_root_path(), NodePath(".."));
    EXPECT_EQ(fresh->get_root_interpolation_mode(), KestroReplicator::EXPONENTIAL);
    EXPECT_EQ(fresh->get_root_correction_mode(), KestroReplicator::CORRECTION_BLEND);
    EXPECT_EQ(fresh->get_object_interpolation_time(), 0.15);
    // With no object bound, the replicator counts as having authority and reports owner -1. Once
    // an object is bound but no client exists, the answer becomes false, as the authority test
    // shows.
    EXPECT_TRUE(fresh->has_authority());
    EXPECT_EQ(fresh->get_owner_id(), -1);
    EXPECT_FALSE(fresh->is_processing());
    EXPECT_FALSE(fresh->is_physics_processing());
    memdelete(fresh);
    memdelete(r);
}

// The visible properties depend on three things: the interest mode, the replication mode, and
// whether the root is a rigid body. Two replicators under different parents cover both kinds of
// root.
TEST_F(ReplicatorSurface, InspectorHidesWhatDoesNotApply)
{
    Node *plain = memnew(Node);
    RigidBody3D *rigid = memnew(RigidBody3D);
    KestroReplicator *r = memnew(KestroReplicator);
    KestroReplicator *b = memnew(KestroReplicator);
    // The default root path is "..", so the parent decides the kind of root: r gets a plain node
    // and b a rigid body. No scene tree is needed for that.
    plain->add_child(r);
    rigid->add_child(b);

    EXPECT_FALSE(shown(*r, "interest_key"));
    EXPECT_FALSE(shown(*r, "interest_destroy_on_exit"));
    r->set_interest_mode(KestroReplicator::INTEREST_AREA);
    EXPECT_FALSE(shown(*r, "interest_key"));
    EXPECT_TRUE(shown(*r, "interest_destroy_on_exit"));
    r->set_interest_mode(KestroReplicator::INTEREST_USER);
    EXPECT_TRUE(shown(*r, "interest_key"));
    // Each of the two mode changes must announce a changed property list exactly once; without the
    // notice the inspector would keep showing the old set.
    EXPECT_EQ(r->_standin_property_list_changes(), 2);

    // Not Auto: the whole root group beyond the mode is hidden.
    for (const char *name : {"root_interpolation_mode", "root_snap_distance", "root_blend_factor", "sync_sleeping"}) {
        EXPECT_FALSE(shown(*r, name)) << name;
    }
    r->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    EXPECT_TRUE(shown(*r, "root_interpolation_mode"));
    // Forecast is not offered for a root that is not a rigid body.
    EXPECT_EQ(String(property(*r, "root_interpolation_mode")["hint_string"]), String("None:0,Exponential:1"));
    for (const char *name : {"root_snap_distance", "root_jump_land_speedup", "root_jump_land_decay_time"}) {
        EXPECT_TRUE(shown(*r, name)) << name;
    }
    // These belong to forecasting or to physics sleep, so a plain root keeps them hidden even with
    // Auto on.
    for (const char *name : {"root_teleport_threshold", "root_max_forecast_time", "root_blend_factor", "sync_sleeping",
                             "max_sleep_ignore_time"}) {
        EXPECT_FALSE(shown(*r, name)) << name;
    }

    // A rigid root in Forecast mode with the blend correction.
    b->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    b->set_root_interpolation_mode(KestroReplicator::FORECAST);
    // Exponential is missing for a rigid root, which is why the hint carries explicit numbers.
    // Without them Forecast would be the second label and be saved as 1, the value of Exponential.
    EXPECT_EQ(String(property(*b, "root_interpolation_mode")["hint_string"]), String("None:0,Forecast:2"));
    for (const char *name : {"root_blend_factor", "root_teleport_threshold", "root_rotation_teleport_threshold",
                             "root_teleport_snap_mode", "root_max_forecast_time", "root_forecast_gravity",
                             "root_correction_mode", "root_collision_cooldown", "root_collision_ramp_time",
                             "root_min_position_error", "root_min_rotation_error", "sync_sleeping", "max_sleep_ignore_time"}) {
        EXPECT_TRUE(shown(*b, name)) << name;
    }
    // The springs belong to the other two correction modes and the snap distance to exponential
    // smoothing, so a forecasting root with blend correction shows none of them.
    for (const char *name : {"root_spring_stiffness", "root_spring_damping", "root_snap_distance"}) {
        EXPECT_FALSE(shown(*b, name)) << name;
    }
    // Each correction mode shows only its own tuning: Force has stiffness and damping, Velocity
    // has stiffness alone, and Blend has the blend factor.
    b->set_root_correction_mode(KestroReplicator::CORRECTION_FORCE);
    EXPECT_TRUE(shown(*b, "root_spring_stiffness"));
    EXPECT_TRUE(shown(*b, "root_spring_damping"));
    EXPECT_FALSE(shown(*b, "root_blend_factor"));
    b->set_root_correction_mode(KestroReplicator::CORRECTION_VELOCITY);
    EXPECT_TRUE(shown(*b, "root_spring_stiffness"));
    EXPECT_FALSE(shown(*b, "root_spring_damping"));
    // Leaving Forecast hides the forecast settings, but the sleep settings stay, because they
    // depend on a rigid root under Auto and not on the interpolation mode.
    b->set_root_interpolation_mode(KestroReplicator::NONE);
    EXPECT_FALSE(shown(*b, "root_max_forecast_time"));
    EXPECT_TRUE(shown(*b, "sync_sleeping"));

    // Revert of the interpolation mode follows the root's kind.
    EXPECT_TRUE(b->property_can_revert("root_interpolation_mode"));
    EXPECT_FALSE(b->property_can_revert("root_snap_distance"));
    EXPECT_EQ(int64_t(b->property_get_revert("root_interpolation_mode")), KestroReplicator::FORECAST);
    EXPECT_EQ(int64_t(r->property_get_revert("root_interpolation_mode")), KestroReplicator::EXPONENTIAL);
    // Deleting the two parents also frees the replicators below them, so r and b must not be
    // deleted separately.
    memdelete(plain);
    memdelete(rigid);
}

// Feeds the configuration seven entries, six of them each broken in a different way, and expects
// one warning for each broken one, in entry order. The numbers in the messages are the entry index
// plus one.
TEST_F(ReplicatorSurface, WarningsOnePerEntryNumberedFromOne)
{
    Node *root = memnew(Node);
    root->set_name("Root");
    Node *arm = memnew(Node);
    arm->set_name("Arm");
    root->add_child(arm);
    // The script supplies made-up member variables for Arm. NIL as the type marks a variable
    // without a static type, and hp is the one member that can be replicated.
    Ref<Script> script;
    script.instantiate();
    TypedArray<Dictionary> members;
    for (const auto &[name, type] : {std::pair{"loose", Variant::NIL}, std::pair{"bag", Variant::DICTIONARY},
                                     std::pair{"names", Variant::ARRAY}, std::pair{"hp", Variant::INT}}) {
        Dictionary member;
        member["name"] = name;
        member["type"] = static_cast<int64_t>(type);
        member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
        members.push_back(member);
    }
    script->_standin_set_script_property_list(members);
    arm->set_script(script);
    KestroReplicator *r = memnew(KestroReplicator);
    root->add_child(r);
    // A replicator without a configuration has no entries to check, so it must stay silent.
    EXPECT_TRUE(r->_get_configuration_warnings().is_empty());

    Ref<KestroReplicationConfig> config;
    config.instantiate();
    config->add_property(NodePath("Arm"));
    config->add_property(NodePath("Leg/Foot:position"));
    config->add_property(NodePath("Arm:nothing"));
    config->add_property(NodePath("Arm:loose"));
    config->add_property(NodePath("Arm:bag"));
    config->add_array_property(NodePath("Arm:names"), 4);
    // Element types are set by zero-based index: 5 is the names entry just added, reported as
    // Property #6. The array itself is accepted; its String elements are what the warning is
    // about.
    config->set_property_element_type(5, Variant::STRING);
    // The valid entry comes last and must add no warning, which is why seven entries give six
    // lines.
    config->add_property(NodePath("Arm:hp"));
    r->set_replication_config(config);
    const PackedStringArray warnings = r->_get_configuration_warnings();
    const std::vector<std::string> expected = {
        "Property #1 path \"Arm\" - missing property subname (corrupted entry; re-pick the property to fix).",
        "Property #2 path \"Leg/Foot:position\" - node \"Leg\" not found under root.",
        "Property #3 path \"Arm:nothing\" - property \"nothing\" not found on node.",
        "Property #4 path \"Arm:loose\" - dynamically typed variables are not replicable.",
        "Property #5 path \"Arm:bag\" - type Dictionary is not replicable.",
        "Property #6 path \"Arm:names\" - arrays of String elements are not replicable.",
    };
    ASSERT_EQ(warnings.size(), static_cast<int64_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(warnings[static_cast<int64_t>(i)].utf8().get_data(), expected[i]);
    }
    // Without a root only the subname check runs.
    r->set_root_path(NodePath("../../Nowhere"));
    const PackedStringArray rootless = r->_get_configuration_warnings();
    ASSERT_EQ(rootless.size(), 1);
    EXPECT_EQ(rootless[0].utf8().get_data(), expected[0]);
    memdelete(root);
}

// Follows a replicator from construction through tree entry in the editor to removal, counting
// warning refreshes and deferred calls on the way.
TEST_F(ReplicatorSurface, LifeAsANodeInTheTree)
{
    KestroReplicator *loose = memnew(KestroReplicator);
    // A replicator joins the pending set on construction, before it has a parent or a tree. Its
    // destructor must take it out again, or the set would keep a pointer to a freed node.
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(loose), 1u);
    memdelete(loose);
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(loose), 0u);

    SceneTree *tree = memnew(SceneTree);
    tree->initialize();
    // Editor mode is switched on before the body enters the tree, since the warning refreshes and
    // the tree_changed connection checked below are editor behaviour.
    Engine::get_singleton()->set_editor_hint(true);
    RigidBody3D *body = memnew(RigidBody3D);
    KestroReplicator *r = memnew(KestroReplicator);
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    r->set_replication_config(config);
    body->add_child(r);
    tree->get_root()->add_child(body);
    // Lower priorities run earlier in Godot, so this value puts the replicator ahead of
    // practically every other node, with exactly one lower value, the int32 minimum, left below
    // it.
    EXPECT_EQ(r->get_process_priority(), std::numeric_limits<int32_t>::min() + 1);
    EXPECT_EQ(r->get_physics_process_priority(), std::numeric_limits<int32_t>::min() + 1);
    // Nothing in this test sets the mode, and a new replicator starts at EXPONENTIAL, so the
    // change comes from being placed under a rigid body.
    EXPECT_EQ(r->get_root_interpolation_mode(), KestroReplicator::FORECAST); // a rigid root forecasts
    EXPECT_GE(r->_standin_configuration_warning_updates(), 1);

    // Config changes refresh the warnings; many tree changes in one frame refresh once.
    const int before = r->_standin_configuration_warning_updates();
    config->add_property(NodePath(":position"));
    // The configuration's change is handled at once; the count rises without a flush, unlike the
    // tree changes below.
    EXPECT_EQ(r->_standin_configuration_warning_updates(), before + 1);
    kestro_standin::flush_deferred_calls(); // the refresh the body's own entry queued
    const int settled = r->_standin_configuration_warning_updates();
    const size_t queued = kestro_standin::deferred_call_count();
    // Each add_child changes the tree, but only the first change may queue a refresh; the other 19
    // must find it already waiting. Twenty changes thus give one deferred call and, after the
    // flush, one refresh.
    for (int i = 0; i < 20; ++i) {
        Node *extra = memnew(Node);
        body->add_child(extra);
    }
    EXPECT_EQ(kestro_standin::deferred_call_count(), queued + 1);
    kestro_standin::flush_deferred_calls();
    EXPECT_EQ(r->_standin_configuration_warning_updates(), settled + 1);
    // A change after the flush must queue again. If the waiting mark were not cleared when the
    // deferred call runs, the warnings would be refreshed once and then never again. The queue is
    // empty at this point, so the expected count is simply 1.
    Node *late = memnew(Node);
    body->add_child(late);
    EXPECT_EQ(kestro_standin::deferred_call_count(), 1u);
    kestro_standin::flush_deferred_calls();

    // Leaving the tree lets go of the editor's signal.
    tree->get_root()->remove_child(body);
    // A connection that outlived the removal would let the tree keep calling a replicator that is
    // no longer part of it.
    EXPECT_FALSE(tree->is_connected("tree_changed", Callable(r, "_on_scene_tree_changed")));
    // The hint belongs to the Engine singleton and not to this test's nodes, so deleting them
    // would not reset it.
    Engine::get_singleton()->set_editor_hint(false);
    // The body has left the tree and is no longer freed with it, so it needs its own delete, which
    // takes the replicator and the added children along.
    memdelete(body);
    memdelete(tree);
}

// Drives the event handlers directly and reads the listener to see what scripts would receive,
// first unbound, then bound to an object with no client running, and finally through the failing
// teleport calls.
TEST_F(ReplicatorSurface, AuthorityAndStateResetEvents)
{
    Node *root = memnew(Node);
    KestroReplicator *r = memnew(KestroReplicator);
    root->add_child(r);
    Listener *listener = memnew(Listener);
    r->connect("authority_changed", Callable(listener, "on_authority"));
    r->connect("state_reset", Callable(listener, "on_reset"));
    r->connect("spawned", Callable(listener, "on_spawned"));

    // Unbound: a master change tells nobody.
    r->set_owner_mode(KestroReplicator::OWNER_MODE_MASTER_CLIENT);
    r->_on_master_client_changed();
    EXPECT_TRUE(listener->received.empty());

    KestroCore::ObjectRoot object(nullptr, KestroCore::TypeRef{1, 4}, 4);
    // Built with the same arguments as the first object, so the owner-change check further down
    // can only tell the two apart by identity.
    KestroCore::ObjectRoot other(nullptr, KestroCore::TypeRef{1, 4}, 4);
    KestroReplicatorTestAccess::bind(*r, &object);
    // States for each owner mode whether a new master client is announced through
    // authority_changed. The last row emits on purpose or not, but the checks after the loop rely
    // on it: they read the single entry it leaves in the listener.
    struct Case {
        KestroReplicator::OwnerMode mode;
        bool emits;
    } const cases[] = {
        {KestroReplicator::OWNER_MODE_TRANSACTION, false}, {KestroReplicator::OWNER_MODE_PLAYER_ATTACHED, false},
        {KestroReplicator::OWNER_MODE_DYNAMIC, false},     {KestroReplicator::OWNER_MODE_MASTER_CLIENT, true},
        {KestroReplicator::OWNER_MODE_PLAYER_PREDICTED, true},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the size check counts only this mode's emission.
        listener->received.clear();
        r->set_owner_mode(c.mode);
        r->_on_master_client_changed();
        EXPECT_EQ(listener->received.size(), c.emits ? 1u : 0u) << int(c.mode);
    }
    // Bound without the singleton: no authority.
    ASSERT_EQ(listener->received.size(), 1u);
    EXPECT_EQ(listener->received[0], Variant(false));
    EXPECT_FALSE(r->has_authority());
    listener->received.clear();
    // An owner change for another object, or for none, must be ignored; only the bound object's
    // own change emits.
    r->_on_owner_changed(&other);
    r->_on_owner_changed(nullptr);
    EXPECT_TRUE(listener->received.empty());
    r->_on_owner_changed(&object);
    ASSERT_EQ(listener->received.size(), 1u);

    // Each emission carries a new info object, which the receiver may keep.
    listener->received.clear();
    r->_emit_state_reset(KestroStateResetInfo::REASON_PREDICTION_RESET);
    r->_emit_state_reset(KestroStateResetInfo::REASON_STATE_OVERRIDE);
    r->_emit_spawned();
    ASSERT_EQ(listener->received.size(), 3u);
    const Ref<KestroStateResetInfo> first = listener->received[0];
    const Ref<KestroStateResetInfo> second = listener->received[1];
    ASSERT_TRUE(first.is_valid());
    ASSERT_TRUE(second.is_valid());
    // The listener still holds both infos, so neither address can have been reused, and unequal
    // pointers prove that two objects were made.
    EXPECT_NE(first.ptr(), second.ptr());
    EXPECT_EQ(first->get_reason(), KestroStateResetInfo::REASON_PREDICTION_RESET);
    EXPECT_EQ(second->get_reason(), KestroStateResetInfo::REASON_STATE_OVERRIDE);
    EXPECT_EQ(listener->received[2], Variant("spawned"));

    // The base class refuses every ownership request; its other virtuals do nothing.
    EXPECT_FALSE(r->_on_authority_requested(7));
    EXPECT_FALSE(r->has_input_authority());
    // These three calls have no result to compare; the test only requires that the base versions
    // can be called in this state.
    r->_on_prediction_reset();
    r->_on_state_override();
    r->_on_authority_response(true);

    // Teleports: authority only, and not without the singleton.
    r->teleport();
    EXPECT_EQ(last_error(), "Condition \"!has_authority()\" is true. | teleport() can only be called on authority.");
    // Unbinding makes has_authority() true again, so the next teleport() passes that check and
    // stops at the missing client. It also leaves the replicator without a pointer to the local
    // object.
    KestroReplicatorTestAccess::bind(*r, nullptr);
    r->teleport();
    EXPECT_EQ(last_error(), "Parameter \"client\" is null.");
    // With an unresolvable root path, teleport_2d() reports the root even though the client is
    // missing too.
    r->set_root_path(NodePath("../Nowhere"));
    r->teleport_2d(Vector2(), 0.0);
    EXPECT_EQ(last_error(), "Parameter \"root\" is null.");
    // The listener is a plain Object outside the node tree, so deleting the root would not free
    // it.
    memdelete(listener);
    memdelete(root);
}
} // namespace
