// 2D and 3D nodes with transforms, and the rigid and character bodies, as far as their properties go.
#include "internal.hpp"

#include <godot_cpp/classes/character_body2d.hpp>
#include <godot_cpp/classes/character_body3d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
// Binds methods only, with no property. The flag behind them is what makes Node2D::parent_global
// ignore the node's ancestors.
void CanvasItem::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_as_top_level", "enable"), &CanvasItem::set_as_top_level);
    ClassDB::bind_method(D_METHOD("is_set_as_top_level"), &CanvasItem::is_set_as_top_level);
}

// ---- Node2D ----

Transform2D Node2D::get_transform() const
{
    // The columns are the node's axes after rotation. Scaling each one afterwards stretches the
    // node along its own axes and not along the parent's: with a quarter turn and scale (2, 1),
    // the x axis (0, 1) becomes (0, 2). The origin is not scaled.
    Transform2D transform(rotation, position);
    transform.columns[0] = transform.columns[0] * scale.x;
    transform.columns[1] = transform.columns[1] * scale.y;
    return transform;
}

// Finds the transform that this node's own one is relative to: the global transform of the nearest
// Node2D above it, or identity if there is none.
Transform2D Node2D::parent_global() const
{
    // A top-level node treats its local transform as the global one, wherever it sits in the tree.
    if (is_set_as_top_level()) {
        return Transform2D();
    }
    for (const Node *node = get_parent(); node; node = node->get_parent()) {
        if (const Node2D *parent = Object::cast_to<Node2D>(node)) {
            // The parent's global transform calls parent_global in turn, so the recursion climbs
            // to the top of the chain. Nothing is cached: a moved ancestor shows at once, and each
            // call costs a walk up the tree.
            return parent->get_global_transform();
        }
        // A CanvasItem that is not a Node2D is passed over and the search goes on above it. Any
        // other node cuts the chain, so a Node2D beneath a plain Node does not follow a Node2D
        // above it.
        if (!Object::cast_to<CanvasItem>(node)) {
            break;
        }
    }
    return Transform2D();
}

// The parent stands on the left, so the local transform is applied first. With a parent at (100,
// 0) scaled by 2, a child at (10, 0) lands at (120, 0).
Transform2D Node2D::get_global_transform() const { return parent_global() * get_transform(); }

// The inverse brings the global point into the parent's space; rotation and scale stay as they
// are. With a parent at (100, 0) scaled by 2, the target (120, 0) gives the local position (10,
// 0). The parent's transform must be invertible, so its scale may not be zero on either axis.
void Node2D::set_global_position(const Vector2 &p_position) { position = parent_global().affine_inverse().xform(p_position); }

// Subtracts the parent's angle: under a parent turned by 90 degrees, a target of 120 degrees is
// stored as 30, in radians. The difference is not wrapped into a single turn.
void Node2D::set_global_rotation(real_t p_radians) { rotation = p_radians - parent_global().get_rotation(); }

// Takes the transform apart into the three values that get_transform builds from. There is no
// place for skew among them, so a skewed transform does not come back unchanged.
void Node2D::set_global_transform(const Transform2D &p_transform)
{
    // Multiplying the parent's global transform by this local one gives p_transform again, which
    // is what get_global_transform does.
    const Transform2D local = parent_global().affine_inverse() * p_transform;
    position = local.get_origin();
    rotation = local.get_rotation();
    // A negative determinant means that the axes are mirrored. Lengths alone would lose that, so
    // the sign goes to the y scale.
    const real_t determinant = local.columns[0].x * local.columns[1].y - local.columns[0].y * local.columns[1].x;
    // The mirroring is always put on y, so a node scaled by (-1, 1) reads back as scale (1, -1)
    // turned by 180 degrees. Both describe the same transform.
    scale = Vector2(local.columns[0].length(), (determinant < 0 ? -1 : 1) * local.columns[1].length());
}

void Node2D::_bind_methods()
{
    // The setters and getters are bound before the properties below, which refer to them by name.
    // A renamed method has to be changed in both places.
    ClassDB::bind_method(D_METHOD("set_position", "position"), &Node2D::set_position);
    ClassDB::bind_method(D_METHOD("get_position"), &Node2D::get_position);
    ClassDB::bind_method(D_METHOD("set_rotation", "radians"), &Node2D::set_rotation);
    ClassDB::bind_method(D_METHOD("get_rotation"), &Node2D::get_rotation);
    ClassDB::bind_method(D_METHOD("set_scale", "scale"), &Node2D::set_scale);
    ClassDB::bind_method(D_METHOD("get_scale"), &Node2D::get_scale);
    ClassDB::bind_method(D_METHOD("set_global_position", "position"), &Node2D::set_global_position);
    ClassDB::bind_method(D_METHOD("get_global_position"), &Node2D::get_global_position);
    ClassDB::bind_method(D_METHOD("set_global_rotation", "radians"), &Node2D::set_global_rotation);
    ClassDB::bind_method(D_METHOD("get_global_rotation"), &Node2D::get_global_rotation);
    ClassDB::bind_method(D_METHOD("get_transform"), &Node2D::get_transform);
    ClassDB::bind_method(D_METHOD("get_global_transform"), &Node2D::get_global_transform);
    ClassDB::bind_method(D_METHOD("set_global_transform", "xform"), &Node2D::set_global_transform);
    ADD_GROUP("Transform", "");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR2, "position", PROPERTY_HINT_RANGE, "-99999,99999,0.001,or_less,or_greater,hide_slider,suffix:px"),
                 "set_position", "get_position");
    // The value is kept in radians; the hint makes the editor show degrees, and the range of -360
    // to 360 is meant in degrees as well.
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "rotation", PROPERTY_HINT_RANGE, "-360,360,0.1,or_less,or_greater,radians_as_degrees"),
                 "set_rotation", "get_rotation");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR2, "scale"), "set_scale", "get_scale");
    // The global properties have no usage flags, so they are neither saved nor shown in the
    // editor. They are worked out from the local values and the ancestors, and storing them would
    // repeat the same state.
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR2, "global_position", PROPERTY_HINT_NONE, "suffix:px", PROPERTY_USAGE_NONE),
                 "set_global_position", "get_global_position");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "global_rotation", PROPERTY_HINT_NONE, "", PROPERTY_USAGE_NONE),
                 "set_global_rotation", "get_global_rotation");
}

// ---- Node3D ----

void Node3D::set_quaternion(const Quaternion &p_quaternion) { rotation = Basis(p_quaternion).get_euler(); }

// Only Euler angles are stored, so the quaternion is computed anew on each call. One that went in
// through set_quaternion may come back with all signs flipped, which is the same rotation.
Quaternion Node3D::get_quaternion() const { return Basis::from_euler(rotation).get_quaternion(); }

Transform3D Node3D::get_transform() const
{
    // Rotation comes first and scale is worked into the basis afterwards, the same order as in
    // Node2D::get_transform.
    Basis basis = Basis::from_euler(rotation);
    for (int r = 0; r < 3; ++r) {
        // The basis is stored by rows, and the product works component by component, so entry c of
        // each row is multiplied by scale[c]. That scales whole columns, which are the node's
        // axes: with scale (2, 1, 1) only the first entry of each row doubles.
        basis.rows[r] = basis.rows[r] * scale;
    }
    return Transform3D(basis, position);
}

// Undoes get_transform: the column lengths become the scale, and what is left after dividing them
// out becomes the rotation. Position, rotation and scale are all overwritten.
void Node3D::set_transform(const Transform3D &p_transform)
{
    position = p_transform.origin;
    Vector3 columns[3];
    for (int c = 0; c < 3; ++c) {
        columns[c] = p_transform.basis.get_column(c);
        // A rotation leaves lengths alone, so the length of a column is the scale along that axis.
        // A column of (0, 3, 0) gives scale 3 and the unit axis (0, 1, 0).
        scale[c] = columns[c].length();
    }
    Basis rotation_only;
    for (int c = 0; c < 3; ++c) {
        // An axis scaled to zero has no direction left to recover, so a zero vector takes its
        // place and the division by zero is avoided.
        const Vector3 unit = scale[c] != 0 ? columns[c] / scale[c] : Vector3();
        for (int r = 0; r < 3; ++r) {
            // The unit axes are columns but the basis is stored by rows, hence the row index
            // first.
            rotation_only.rows[r][c] = unit[r];
        }
    }
    // The angles are read only after the scale has been divided out, since Euler angles describe a
    // pure rotation.
    rotation = rotation_only.get_euler();
}

// Same idea as in Node2D, but nodes of other kinds do not cut the chain: the search passes over
// them up to the root. A Node3D beneath a plain Node therefore still follows the Node3D above it.
Transform3D Node3D::parent_global() const
{
    if (top_level) {
        return Transform3D();
    }
    for (const Node *node = get_parent(); node; node = node->get_parent()) {
        if (const Node3D *parent = Object::cast_to<Node3D>(node)) {
            return parent->get_global_transform();
        }
    }
    return Transform3D();
}

// Computed by climbing the ancestors on each call, so a change to a parent needs no update in its
// children.
Transform3D Node3D::get_global_transform() const { return parent_global() * get_transform(); }

// Changes the local position, rotation and scale together so that the node ends up at the given
// place under its present parent. The parent's transform must be invertible.
void Node3D::set_global_transform(const Transform3D &p_transform)
{
    set_transform(parent_global().affine_inverse() * p_transform);
}

// Only the position changes; the local rotation and scale are left alone, unlike in
// set_global_transform.
void Node3D::set_global_position(const Vector3 &p_position)
{
    position = parent_global().affine_inverse().xform(p_position);
}

void Node3D::set_global_rotation(const Vector3 &p_radians)
{
    // Starts from the current global transform so that the global position is kept while the basis
    // is exchanged.
    Transform3D global = get_global_transform();
    // The new basis has no scale in it, so the node's global scale becomes 1 and its local scale
    // is rewritten to match. Under an unrotated parent scaled by 2, the local scale ends up as
    // 0.5.
    global.basis = Basis::from_euler(p_radians);
    set_global_transform(global);
}

void Node3D::_bind_methods()
{
    // As in Node2D, the methods come before the properties that name them. The quaternion,
    // rotation and transform setters all write the same stored rotation, so the last one called
    // wins.
    ClassDB::bind_method(D_METHOD("set_position", "position"), &Node3D::set_position);
    ClassDB::bind_method(D_METHOD("get_position"), &Node3D::get_position);
    ClassDB::bind_method(D_METHOD("set_rotation", "euler_radians"), &Node3D::set_rotation);
    ClassDB::bind_method(D_METHOD("get_rotation"), &Node3D::get_rotation);
    ClassDB::bind_method(D_METHOD("set_scale", "scale"), &Node3D::set_scale);
    ClassDB::bind_method(D_METHOD("get_scale"), &Node3D::get_scale);
    ClassDB::bind_method(D_METHOD("set_quaternion", "quaternion"), &Node3D::set_quaternion);
    ClassDB::bind_method(D_METHOD("get_quaternion"), &Node3D::get_quaternion);
    ClassDB::bind_method(D_METHOD("set_transform", "local"), &Node3D::set_transform);
    ClassDB::bind_method(D_METHOD("get_transform"), &Node3D::get_transform);
    ClassDB::bind_method(D_METHOD("set_global_transform", "global"), &Node3D::set_global_transform);
    ClassDB::bind_method(D_METHOD("get_global_transform"), &Node3D::get_global_transform);
    ClassDB::bind_method(D_METHOD("set_global_position", "position"), &Node3D::set_global_position);
    ClassDB::bind_method(D_METHOD("get_global_position"), &Node3D::get_global_position);
    ClassDB::bind_method(D_METHOD("set_global_rotation", "euler_radians"), &Node3D::set_global_rotation);
    ClassDB::bind_method(D_METHOD("get_global_rotation"), &Node3D::get_global_rotation);
    ClassDB::bind_method(D_METHOD("set_as_top_level", "enable"), &Node3D::set_as_top_level);
    ClassDB::bind_method(D_METHOD("is_set_as_top_level"), &Node3D::is_set_as_top_level);
    // This is the property that gets saved, and it is hidden from the editor. Position, rotation
    // and scale below are the other way round, shown but not saved, so the same state is not
    // stored twice.
    ADD_PROPERTY(PropertyInfo(Variant::TRANSFORM3D, "transform", PROPERTY_HINT_NONE, "suffix:m", PROPERTY_USAGE_NO_EDITOR),
                 "set_transform", "get_transform");
    // Has no usage flags, like global_position and global_rotation below: scripts can reach it,
    // but it is neither saved nor listed in the editor.
    ADD_PROPERTY(PropertyInfo(Variant::TRANSFORM3D, "global_transform", PROPERTY_HINT_NONE, "suffix:m", PROPERTY_USAGE_NONE),
                 "set_global_transform", "get_global_transform");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "position", PROPERTY_HINT_RANGE, "-99999,99999,0.001,or_greater,or_less,hide_slider,suffix:m", PROPERTY_USAGE_EDITOR),
                 "set_position", "get_position");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "rotation", PROPERTY_HINT_RANGE, "-360,360,0.1,or_less,or_greater,radians_as_degrees", PROPERTY_USAGE_EDITOR),
                 "set_rotation", "get_rotation");
    // Another view of the stored Euler rotation, so editing it changes the rotation property too.
    ADD_PROPERTY(PropertyInfo(Variant::QUATERNION, "quaternion", PROPERTY_HINT_HIDE_QUATERNION_EDIT, "", PROPERTY_USAGE_EDITOR),
                 "set_quaternion", "get_quaternion");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "scale", PROPERTY_HINT_NONE, "", PROPERTY_USAGE_EDITOR), "set_scale", "get_scale");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "global_position", PROPERTY_HINT_NONE, "suffix:m", PROPERTY_USAGE_NONE),
                 "set_global_position", "get_global_position");
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "global_rotation", PROPERTY_HINT_NONE, "", PROPERTY_USAGE_NONE),
                 "set_global_rotation", "get_global_rotation");
}

// ---- bodies ----

#define KESTRO_BIND_RIGID_BODY(m_class, m_vector_type, m_angular_type)                                              \
    void m_class::_bind_methods()                                                                                   \
    {                                                                                                               \
        ClassDB::bind_method(D_METHOD("set_linear_velocity", "linear_velocity"), &m_class::set_linear_velocity);   \
        ClassDB::bind_method(D_METHOD("get_linear_velocity"), &m_class::get_linear_velocity);                       \
        ClassDB::bind_method(D_METHOD("set_angular_velocity", "angular_velocity"), &m_class::set_angular_velocity); \
        ClassDB::bind_method(D_METHOD("get_angular_velocity"), &m_class::get_angular_velocity);                     \
        ClassDB::bind_method(D_METHOD("set_sleeping", "sleeping"), &m_class::set_sleeping);                         \
        ClassDB::bind_method(D_METHOD("is_sleeping"), &m_class::is_sleeping);                                       \
        ClassDB::bind_method(D_METHOD("set_freeze_enabled", "freeze_mode"), &m_class::set_freeze_enabled);          \
        ClassDB::bind_method(D_METHOD("is_freeze_enabled"), &m_class::is_freeze_enabled);                           \
        ClassDB::bind_method(D_METHOD("set_linear_damp", "linear_damp"), &m_class::set_linear_damp);               \
        ClassDB::bind_method(D_METHOD("get_linear_damp"), &m_class::get_linear_damp);                               \
        ClassDB::bind_method(D_METHOD("set_linear_damp_mode", "linear_damp_mode"), &m_class::set_linear_damp_mode); \
        ClassDB::bind_method(D_METHOD("get_linear_damp_mode"), &m_class::get_linear_damp_mode);                     \
        ClassDB::bind_method(D_METHOD("set_contact_monitor", "enabled"), &m_class::set_contact_monitor);            \
        ClassDB::bind_method(D_METHOD("is_contact_monitor_enabled"), &m_class::is_contact_monitor_enabled);         \
        ClassDB::bind_method(D_METHOD("set_max_contacts_reported", "amount"), &m_class::set_max_contacts_reported); \
        ClassDB::bind_method(D_METHOD("get_max_contacts_reported"), &m_class::get_max_contacts_reported);           \
        ClassDB::bind_method(D_METHOD("apply_central_force", "force"), &m_class::apply_central_force);              \
        ClassDB::bind_method(D_METHOD("apply_torque", "torque"), &m_class::apply_torque);                           \
        ClassDB::bind_method(D_METHOD("set_mass", "mass"), &m_class::set_mass);                                     \
        ClassDB::bind_method(D_METHOD("get_mass"), &m_class::get_mass);                                             \
        ClassDB::bind_method(D_METHOD("set_gravity_scale", "gravity_scale"), &m_class::set_gravity_scale);         \
        ClassDB::bind_method(D_METHOD("get_gravity_scale"), &m_class::get_gravity_scale);                           \
        ClassDB::bind_method(D_METHOD("set_can_sleep", "able_to_sleep"), &m_class::set_can_sleep);                 \
        ClassDB::bind_method(D_METHOD("is_able_to_sleep"), &m_class::is_able_to_sleep);                             \
        ClassDB::bind_method(D_METHOD("set_angular_damp", "angular_damp"), &m_class::set_angular_damp);            \
        ClassDB::bind_method(D_METHOD("get_angular_damp"), &m_class::get_angular_damp);                             \
        ClassDB::bind_method(D_METHOD("set_angular_damp_mode", "angular_damp_mode"), &m_class::set_angular_damp_mode); \
        ClassDB::bind_method(D_METHOD("get_angular_damp_mode"), &m_class::get_angular_damp_mode);                   \
        ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "mass", PROPERTY_HINT_RANGE, "0.01,1000,0.01,or_greater,exp"),   \
                     "set_mass", "get_mass");                                                                       \
        ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "gravity_scale", PROPERTY_HINT_RANGE, "-8,8,0.001,or_less,or_greater"), \
                     "set_gravity_scale", "get_gravity_scale");                                                     \
        ADD_PROPERTY(PropertyInfo(Variant::BOOL, "can_sleep"), "set_can_sleep", "is_able_to_sleep");               \
        ADD_PROPERTY(PropertyInfo(Variant::INT, "angular_damp_mode", PROPERTY_HINT_ENUM, "Combine,Replace"),       \
                     "set_angular_damp_mode", "get_angular_damp_mode");                                            \
        ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "angular_damp", PROPERTY_HINT_RANGE, "-1,100,0.001,or_greater"), \
                     "set_angular_damp", "get_angular_damp");                                                      \
        ADD_PROPERTY(PropertyInfo(Variant::BOOL, "sleeping"), "set_sleeping", "is_sleeping");                       \
        ADD_PROPERTY(PropertyInfo(Variant::BOOL, "freeze"), "set_freeze_enabled", "is_freeze_enabled");             \
        ADD_PROPERTY(PropertyInfo(Variant::BOOL, "contact_monitor"), "set_contact_monitor", "is_contact_monitor_enabled"); \
        ADD_PROPERTY(PropertyInfo(Variant::INT, "max_contacts_reported", PROPERTY_HINT_RANGE, "0,64,1,or_greater"),   \
                     "set_max_contacts_reported", "get_max_contacts_reported");                                    \
        ADD_GROUP("Linear", "linear_");                                                                             \
        ADD_PROPERTY(PropertyInfo(m_vector_type, "linear_velocity"), "set_linear_velocity", "get_linear_velocity"); \
        ADD_PROPERTY(PropertyInfo(Variant::INT, "linear_damp_mode", PROPERTY_HINT_ENUM, "Combine,Replace"),         \
                     "set_linear_damp_mode", "get_linear_damp_mode");                                              \
        ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "linear_damp", PROPERTY_HINT_RANGE, "-1,100,0.001,or_greater"),   \
                     "set_linear_damp", "get_linear_damp");                                                        \
        ADD_GROUP("Angular", "angular_");                                                                           \
        ADD_PROPERTY(PropertyInfo(m_angular_type, "angular_velocity"), "set_angular_velocity", "get_angular_velocity"); \
        ADD_SIGNAL(MethodInfo("body_entered", PropertyInfo(Variant::OBJECT, "body", PROPERTY_HINT_RESOURCE_TYPE, "Node"))); \
        BIND_ENUM_CONSTANT(DAMP_MODE_COMBINE);                                                                      \
        BIND_ENUM_CONSTANT(DAMP_MODE_REPLACE);                                                                      \
    }
// Each use defines the complete _bind_methods of one class, so both bodies must have every method
// that the macro names, under the same name. Only the velocity types differ: a 2D body turns about
// a single axis and needs one number, a 3D body needs a vector. The hint "Combine,Replace" numbers
// its entries from 0, so its order has to agree with the DAMP_MODE constants.
KESTRO_BIND_RIGID_BODY(RigidBody2D, Variant::VECTOR2, Variant::FLOAT)
KESTRO_BIND_RIGID_BODY(RigidBody3D, Variant::VECTOR3, Variant::VECTOR3)
#undef KESTRO_BIND_RIGID_BODY

void CharacterBody2D::_bind_methods()
{
    // The suffix tells the editor that velocity is in pixels per second, in keeping with the pixel
    // positions of Node2D.
    ClassDB::bind_method(D_METHOD("set_velocity", "velocity"), &CharacterBody2D::set_velocity);
    ClassDB::bind_method(D_METHOD("get_velocity"), &CharacterBody2D::get_velocity);
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR2, "velocity", PROPERTY_HINT_NONE, "suffix:px/s"), "set_velocity", "get_velocity");
}

// The same pair of methods as for the 2D body, with a Vector3 in metres per second.
void CharacterBody3D::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_velocity", "velocity"), &CharacterBody3D::set_velocity);
    ClassDB::bind_method(D_METHOD("get_velocity"), &CharacterBody3D::get_velocity);
    ADD_PROPERTY(PropertyInfo(Variant::VECTOR3, "velocity", PROPERTY_HINT_NONE, "suffix:m/s"), "set_velocity", "get_velocity");
}
} // namespace godot

namespace kestro_standin::detail
{
void register_spatial_classes()
{
    using namespace godot;
    // Base classes come before the classes derived from them, from CanvasItem down to the two
    // bodies. A class added here belongs after its base.
    ClassDB::register_engine_class<CanvasItem>();
    ClassDB::register_engine_class<Node2D>();
    ClassDB::register_engine_class<CollisionObject2D>();
    ClassDB::register_engine_class<PhysicsBody2D>();
    ClassDB::register_engine_class<RigidBody2D>();
    ClassDB::register_engine_class<CharacterBody2D>();
    // The 3D chain starts afresh at Node3D, which does not derive from CanvasItem, and then
    // follows the same order as the 2D one.
    ClassDB::register_engine_class<Node3D>();
    ClassDB::register_engine_class<CollisionObject3D>();
    ClassDB::register_engine_class<PhysicsBody3D>();
    ClassDB::register_engine_class<RigidBody3D>();
    ClassDB::register_engine_class<CharacterBody3D>();
    // Script and ResourceLoader are not spatial but are registered in this place too. For Script,
    // this is what makes the bound "new" method available.
    ClassDB::register_engine_class<Script>();
    ClassDB::register_engine_class<ResourceLoader>();
}
} // namespace kestro_standin::detail
