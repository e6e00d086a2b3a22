// 2D and 3D nodes, bodies and the transform values beneath them: composition with parents, Euler
// angles in YXZ order with the gimbal-lock branch, quaternions, properties reached by name and index.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/character_body2d.hpp>
#include <godot_cpp/classes/character_body3d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <cmath>

using namespace godot;

namespace
{
// Compares nodes and transform values with results worked by hand. The nodes are never put into a
// scene tree: a parent and its child are enough for local and global values to be derived from
// each other. Quarter turns are used so that results can be followed axis by axis, and since the
// sine and cosine of a float angle are inexact, computed values are compared with a tolerance.
// Further tests read the bodies' property lists and class records and pass transform values
// through Variant.
constexpr float kHalfPi = 1.5707964f;

// Walks the property list and returns the type of the first entry with this name. VARIANT_MAX
// stands for "not listed"; it equals no real type, so a missing property fails the caller's
// comparison.
Variant::Type type_of(const Object *p_object, const char *p_property)
{
    const TypedArray<Dictionary> list = p_object->get_property_list();
    for (int64_t i = 0; i < list.size(); ++i) {
        const Dictionary entry = list[i];
        if (String(entry["name"]) == String(p_property)) {
            return static_cast<Variant::Type>(int64_t(entry["type"]));
        }
    }
    return Variant::VARIANT_MAX;
}

// Compares axis by axis with an absolute tolerance and goes on after a failure, so one run reports
// all the axes that are off.
void expect_near(const Vector3 &p_a, const Vector3 &p_b, float p_tolerance = 1e-5f)
{
    EXPECT_NEAR(p_a.x, p_b.x, p_tolerance);
    EXPECT_NEAR(p_a.y, p_b.y, p_tolerance);
    EXPECT_NEAR(p_a.z, p_b.z, p_tolerance);
}

using SpatialNodes = standin_test::StandIn;

TEST_F(SpatialNodes, Node2DComposesWithItsParents)
{
    Node2D *parent = memnew(Node2D);
    Node2D *child = memnew(Node2D);
    parent->add_child(child);
    parent->set_position(Vector2(10, 0));
    parent->set_rotation(kHalfPi);
    child->set_position(Vector2(5, 0));
    child->set_rotation(0.25f);

    // The parent's quarter turn takes (5, 0) to (0, 5), and its position adds (10, 0): (10, 5).
    const Vector2 global = child->get_global_position();
    EXPECT_NEAR(global.x, 10.0f, 1e-5f);
    EXPECT_NEAR(global.y, 5.0f, 1e-5f);
    EXPECT_NEAR(child->get_global_rotation(), kHalfPi + 0.25f, 1e-6f);
    EXPECT_NEAR(float(child->get("global_rotation")), kHalfPi + 0.25f, 1e-6f);

    // Worked backwards: (10, -3) less the parent's (10, 0) is (0, -3), and undoing the quarter
    // turn gives the local (-3, 0).
    child->set_global_position(Vector2(10, -3));
    EXPECT_NEAR(child->get_position().x, -3.0f, 1e-5f);
    EXPECT_NEAR(child->get_position().y, 0.0f, 1e-5f);
    child->set_global_rotation(0.0f);
    // Global rotation is the sum of the angles, so a global 0 under a parent at 90 degrees needs a
    // local -90.
    EXPECT_NEAR(child->get_rotation(), -kHalfPi, 1e-6f);

    // A top-level node ignores its parents.
    child->set_as_top_level(true);
    EXPECT_EQ(child->get_global_position(), child->get_position());

    const Transform2D t(kHalfPi, Vector2(1, 2));
    // Columns 0 and 1 are where the x and y axes land, (0, 1) and (-1, 0) here; column 2 is the
    // origin.
    EXPECT_NEAR(t.columns[0].x, 0.0f, 1e-6f);
    EXPECT_NEAR(t.columns[0].y, 1.0f, 1e-6f);
    EXPECT_NEAR(t.columns[1].x, -1.0f, 1e-6f);
    const Transform2D identity = t * t.affine_inverse();
    EXPECT_NEAR(identity.columns[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(identity.columns[2].y, 0.0f, 1e-6f);
    memdelete(parent);
}

TEST_F(SpatialNodes, EulerYXZRoundTripsAndLocksAtNinetyDegrees)
{
    // The x angle is well away from 90 degrees, so the three angles are unique and can be compared
    // directly.
    const Vector3 euler(0.3f, -1.1f, 0.7f);
    expect_near(Basis::from_euler(euler).get_euler(), euler);
    // Ry * Rx * Rz: rotating z by +90 degrees alone maps x to y.
    const Basis z_only = Basis::from_euler(Vector3(0, 0, kHalfPi));
    expect_near(z_only.xform(Vector3(1, 0, 0)), Vector3(0, 1, 0));
    // y after x: the y rotation is applied last.
    const Basis yx = Basis::from_euler(Vector3(kHalfPi, kHalfPi, 0));
    // The x turn takes z to -y, which the y turn leaves alone. On the next line y goes to z and
    // then to x; with the order reversed it would stop at z.
    expect_near(yx.xform(Vector3(0, 0, 1)), Vector3(0, -1, 0));
    expect_near(yx.xform(Vector3(0, 1, 0)), Vector3(1, 0, 0));

    // At x = +90 degrees y and z fold into y; z reads back as 0.
    const Vector3 locked = Basis::from_euler(Vector3(kHalfPi, 0.2f, 0.3f)).get_euler();
    EXPECT_NEAR(locked.x, kHalfPi, 1e-6f);
    EXPECT_EQ(locked.z, 0.0f);
    // The angles read back differ from those put in, so the two rotations are compared by what
    // they do to a vector that lies on no axis.
    expect_near(Basis::from_euler(locked).xform(Vector3(1, 2, 3)),
                Basis::from_euler(Vector3(kHalfPi, 0.2f, 0.3f)).xform(Vector3(1, 2, 3)), 1e-4f);
    // A pure x rotation keeps its simplest form.
    const Vector3 pure = Basis::from_euler(Vector3(2.5f, 0, 0)).get_euler();
    // 2.5 is beyond 90 degrees, and the same rotation could also be written as (0.6416, pi, pi);
    // the test insists on the form with y at 0.
    EXPECT_NEAR(pure.x, 2.5f, 1e-6f);
    EXPECT_EQ(pure.y, 0.0f);

    // Quaternion and basis agree.
    const Quaternion q(Vector3(0, 1, 0), 0.8f);
    expect_near(Basis(q).xform(Vector3(1, 0, 0)), q.xform(Vector3(1, 0, 0)));
    const Quaternion back = Basis(q).get_quaternion();
    // q and -q are the same rotation but differ in every component, so this also checks that the
    // sign comes back as it was.
    EXPECT_TRUE(back.is_equal_approx(q));
    const Transform3D moved(Basis(q), Vector3(1, 2, 3));
    expect_near((moved * moved.affine_inverse()).origin, Vector3());
}

TEST_F(SpatialNodes, Node3DPropertiesAndGlobals)
{
    Node3D *parent = memnew(Node3D);
    Node3D *child = memnew(Node3D);
    parent->add_child(child);
    parent->set_position(Vector3(0, 10, 0));
    parent->set_rotation(Vector3(0, kHalfPi, 0));
    child->set_position(Vector3(0, 0, 2));
    // Turning by +90 degrees about y takes z to x: (0, 0, 2) becomes (2, 0, 0), plus the parent's
    // height of 10.
    expect_near(child->get_global_position(), Vector3(2, 10, 0));
    child->set_global_position(Vector3(0, 10, -4));
    // (0, 10, -4) less the parent's position is (0, 0, -4); undoing the turn takes -z to +x, hence
    // (4, 0, 0).
    expect_near(child->get_position(), Vector3(4, 0, 0), 1e-4f);
    child->set("quaternion", Quaternion(Vector3(1, 0, 0), 0.5f));
    expect_near(child->get_rotation(), Vector3(0.5f, 0, 0));
    // Parent y turn times child x turn is already in YXZ form with z at 0, so both angles can be
    // read off unchanged.
    expect_near(Vector3(child->get_global_rotation()), Vector3(0.5f, kHalfPi, 0), 1e-5f);
    // Parts of values through the indexed path.
    expect_near(Vector3(child->get_indexed(NodePath(":transform:origin"))), Vector3(4, 0, 0), 1e-4f);
    // The leading colon leaves the node part of the path empty, so "position" and "y" are taken as
    // property names on the child itself.
    child->set_indexed(NodePath(":position:y"), 7.0);
    EXPECT_EQ(child->get_position().y, 7.0f);
    memdelete(parent);
}

TEST_F(SpatialNodes, BodiesListTheirPropertiesWithTheEnginesTypes)
{
    struct Case {
        Object *object;
        const char *property;
        Variant::Type type;
    };
    RigidBody2D *rigid2 = memnew(RigidBody2D);
    RigidBody3D *rigid3 = memnew(RigidBody3D);
    CharacterBody2D *character2 = memnew(CharacterBody2D);
    CharacterBody3D *character3 = memnew(CharacterBody3D);
    const Case cases[] = {
        {rigid2, "position", Variant::VECTOR2},        {rigid2, "rotation", Variant::FLOAT},
        {rigid2, "linear_velocity", Variant::VECTOR2}, {rigid2, "angular_velocity", Variant::FLOAT},
        {rigid2, "sleeping", Variant::BOOL},           {rigid2, "freeze", Variant::BOOL},
        {rigid3, "position", Variant::VECTOR3},        {rigid3, "rotation", Variant::VECTOR3},
        {rigid3, "linear_velocity", Variant::VECTOR3}, {rigid3, "angular_velocity", Variant::VECTOR3},
        {rigid3, "linear_damp_mode", Variant::INT},    {rigid3, "global_position", Variant::VECTOR3},
        {character2, "velocity", Variant::VECTOR2},    {character3, "velocity", Variant::VECTOR3},
    };
    for (const Case &c : cases) {
        // The message names class and property, since the line number is the same for all the
        // rows.
        EXPECT_EQ(type_of(c.object, c.property), c.type) << c.object->get_class().utf8().get_data() << "." << c.property;
    }
    EXPECT_TRUE(rigid3->is_class("PhysicsBody3D"));
    EXPECT_TRUE(rigid3->is_class("Node3D"));
    EXPECT_FALSE(rigid3->is_class("Node2D"));
    EXPECT_TRUE(character2->is_class("Node2D"));

    rigid3->set("angular_velocity", Vector3(1, 2, 3));
    EXPECT_EQ(Vector3(rigid3->get("angular_velocity")), Vector3(1, 2, 3));
    rigid3->set("sleeping", true); // and a body put to sleep stops, as in the engine
    EXPECT_TRUE(rigid3->is_sleeping());
    EXPECT_EQ(Vector3(rigid3->get("angular_velocity")), Vector3());
    rigid2->call("apply_torque", 2.5);
    rigid2->call("apply_central_force", Vector2(1, 0));
    // The bodies are in no tree and no tick runs, so the torque and the force stay in their lists
    // to be inspected.
    ASSERT_EQ(rigid2->torques.size(), 1u);
    EXPECT_EQ(rigid2->torques[0], 2.5f);
    EXPECT_EQ(rigid2->central_forces.size(), 1u);
    EXPECT_TRUE(rigid2->has_signal("body_entered"));
    // The two bodies share their code; each binds it under its own class, below its own physics body.
    for (const auto &[name, parent] : {std::pair{"RigidBody2D", "PhysicsBody2D"}, std::pair{"RigidBody3D", "PhysicsBody3D"}}) {
        SCOPED_TRACE(name);
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(name);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->parent_name, StringName(parent));
        // Has to hold before at() below, which throws for a missing key.
        ASSERT_EQ(info->methods.count("get_linear_damp_mode"), 1u);
        const std::string damp_mode = info->methods.at("get_linear_damp_mode")->return_class_name.str().utf8().get_data();
        // Compares the ending alone, so whatever precedes the class name does not matter; the enum
        // must belong to this body's class and not to the other's.
        EXPECT_TRUE(damp_mode.ends_with(std::string(name) + ".DampMode")) << damp_mode;
        // Zero on the physics body shows that the shared methods are not bound one class too high.
        EXPECT_EQ(ClassDB::get_class_info(parent)->methods.count("set_linear_velocity"), 0u);
        ASSERT_FALSE(info->constants.empty());
        EXPECT_EQ(info->constants.back().enum_name, StringName("DampMode"));
    }
    // None of the bodies is a child of another, so each is deleted separately; the casts give the
    // list one element type.
    for (Object *object : {static_cast<Object *>(rigid2), static_cast<Object *>(rigid3), static_cast<Object *>(character2),
                           static_cast<Object *>(character3)}) {
        memdelete(object);
    }
}

TEST_F(SpatialNodes, TransformValuesAsVariants)
{
    const Transform3D transform(Basis::from_euler(Vector3(0.1f, 0.2f, 0.3f)), Vector3(1, 2, 3));
    const Variant value(transform);
    EXPECT_EQ(value.get_type(), Variant::TRANSFORM3D);
    EXPECT_EQ(Transform3D(value), transform);
    EXPECT_EQ(value, Variant(transform));
    EXPECT_NE(value, Variant(Transform3D()));
    EXPECT_EQ(Variant(::godot::AABB()).get_type(), Variant::AABB);
    EXPECT_EQ(Variant(Plane(0, 1, 0, 2)).get_type(), Variant::PLANE);
    EXPECT_EQ(Variant(Rect2i(1, 2, 3, 4)), Variant(Rect2i(1, 2, 3, 4)));
    EXPECT_EQ(Variant(Vector4i(1, 2, 3, 4)).get_type(), Variant::VECTOR4I);
    EXPECT_EQ(Variant(Transform2D()).get_type(), Variant::TRANSFORM2D);
    EXPECT_EQ(Variant(Basis()).get_type(), Variant::BASIS);
    // A default Basis is the identity, not all zeros, and still counts as false; changing a single
    // component to 2 makes it true.
    EXPECT_FALSE(Variant(Basis()).booleanize());
    EXPECT_TRUE(Variant(Basis(2, 0, 0, 0, 1, 0, 0, 0, 1)).booleanize());
    EXPECT_EQ(String(Variant(Vector4i(1, 2, 3, 4))), String("(1, 2, 3, 4)"));
    // Another type converts to the zero value.
    EXPECT_EQ(Basis(Variant(5)), Basis());
}
} // namespace
