// The property system of objects: lists with categories and groups, validation, revert values,
// and indexed access into property values.
#include "internal.hpp"

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

namespace godot
{
namespace
{
// Enum fields are cast to int64_t so that they are stored as plain integers; save_resource_text
// reads "name" and "usage" back under these keys.
Dictionary to_dictionary(const PropertyInfo &p_info)
{
    Dictionary entry;
    entry["name"] = p_info.name;
    entry["class_name"] = p_info.class_name;
    entry["type"] = static_cast<int64_t>(p_info.type);
    entry["hint"] = static_cast<int64_t>(p_info.hint);
    entry["hint_string"] = p_info.hint_string;
    entry["usage"] = static_cast<int64_t>(p_info.usage);
    return entry;
}
} // namespace

// Named parts of builtin values, as scripts reach them with "value.part" (builtin_members.cpp).
bool _standin_builtin_get_named(const Variant &p_value, const StringName &p_name, Variant &r_part);
bool _standin_builtin_set_named(Variant &p_value, const StringName &p_name, const Variant &p_part);
bool _standin_variant_get_named(const Variant &p_value, const StringName &p_name, Variant &r_part);
bool _standin_variant_set_named(Variant &p_value, const StringName &p_name, const Variant &p_part);

// Reads one step of a property path: a dictionary key, an object's property, or a named part of a
// builtin value. False means the step cannot be taken, and get_indexed and set_indexed both stop
// there.
bool _standin_variant_get_named(const Variant &p_value, const StringName &p_name, Variant &r_part)
{
    switch (p_value.get_type()) {
    case Variant::DICTIONARY: {
        const Dictionary dictionary = p_value;
        // A missing key fails here instead of yielding null, so a path through it ends.
        if (!dictionary.has(p_name.str())) {
            return false;
        }
        r_part = dictionary[p_name.str()];
        return true;
    }
    case Variant::OBJECT: {
        const Object *object = p_value;
        if (!object) {
            return false;
        }
        // True only says that there was an object to ask; what get found is not checked.
        r_part = object->get(p_name);
        return true;
    }
    default:
        return _standin_builtin_get_named(p_value, p_name, r_part);
    }
}

// Writes one step into p_value. A builtin value is changed in the variant itself, so the caller
// has to store that variant back where it came from, as set_indexed does level by level.
bool _standin_variant_set_named(Variant &p_value, const StringName &p_name, const Variant &p_part)
{
    switch (p_value.get_type()) {
    case Variant::DICTIONARY: {
        Dictionary dictionary = p_value;
        // Unlike the read, the write adds a missing key. Godot dictionaries share their contents
        // between copies, so writing through this local reaches the one in p_value.
        dictionary[p_name.str()] = p_part;
        return true;
    }
    case Variant::OBJECT: {
        Object *object = p_value;
        if (!object) {
            return false;
        }
        object->set(p_name, p_part);
        return true;
    }
    default:
        return _standin_builtin_set_named(p_value, p_name, p_part);
    }
}

// Puts the class's category heading first, then the properties registered for that class alone. A
// class without a ClassDB record contributes just the heading.
void Object::_standin_class_properties(const StringName &p_class, List<PropertyInfo> *p_list) const
{
    p_list->push_back(PropertyInfo(Variant::NIL, p_class, PROPERTY_HINT_NONE, p_class.str(), PROPERTY_USAGE_CATEGORY));
    if (const ClassDB::ClassInfo *info = ClassDB::get_class_info(p_class)) {
        for (const ClassDB::PropertyRecord &record : info->properties) {
            p_list->push_back(record.info);
        }
    }
}

void Object::_get_property_listv(List<PropertyInfo> *p_list) const { _standin_class_properties("Object", p_list); }

TypedArray<Dictionary> Object::get_property_list() const
{
    List<PropertyInfo> list;
    _get_property_listv(&list);
    _standin_script_properties(&list);
    TypedArray<Dictionary> result;
    for (PropertyInfo &info : list) {
        // Headings carry no value, so validation is kept to real properties. It gets the list's
        // own entry by reference and must run before the conversion below, or its changes would
        // not reach the dictionary.
        if (!(info.usage & (PROPERTY_USAGE_CATEGORY | PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP))) {
            _validate_propertyv(info);
        }
        result.push_back(to_dictionary(info));
    }
    return result;
}

bool Object::property_can_revert(const StringName &p_name) const { return _property_can_revertv(p_name); }

// Null stands for "no revert value"; property_can_revert asks a separate hook and is not consulted
// here.
Variant Object::property_get_revert(const StringName &p_name) const
{
    Variant value;
    if (_property_get_revertv(p_name, value)) {
        return value;
    }
    return Variant();
}

void Object::notify_property_list_changed()
{
    // Counted before the signal goes out, so a handler already sees the new count.
    ++property_list_changes;
    static const StringName changed("property_list_changed");
    emit_signal(changed);
}

// Gets the first subname as a property and each further one as a part of the value before it: for
// the subnames position and x, it gets position and then reads x from it. An empty path or a step
// that cannot be taken gives null.
Variant Object::get_indexed(const NodePath &p_property_path) const
{
    if (p_property_path.get_subname_count() == 0) {
        return Variant();
    }
    Variant value = get(p_property_path.get_subname(0));
    for (int64_t i = 1; i < p_property_path.get_subname_count(); ++i) {
        Variant part;
        if (!_standin_variant_get_named(value, p_property_path.get_subname(i), part)) {
            return Variant();
        }
        value = part;
    }
    return value;
}

// Parts of builtin values are copies, so changing one does not change its owner; each level has to
// be written back into the one above. For the subnames a, b, c the chain holds the values of a and
// b; c is written into b, b into a, and a is set on the object.
void Object::set_indexed(const NodePath &p_property_path, const Variant &p_value)
{
    const int64_t count = p_property_path.get_subname_count();
    if (count == 0) {
        return;
    }
    if (count == 1) {
        set(p_property_path.get_subname(0), p_value);
        return;
    }
    // Read down the chain, write the innermost part, then write each level back up.
    std::vector<Variant> chain;
    chain.push_back(get(p_property_path.get_subname(0)));
    // Stops before the last subname, which is about to be written and need not exist yet. A failed
    // read returns before anything has been written.
    for (int64_t i = 1; i < count - 1; ++i) {
        Variant part;
        if (!_standin_variant_get_named(chain.back(), p_property_path.get_subname(i), part)) {
            return;
        }
        chain.push_back(part);
    }
    Variant inner = p_value;
    for (int64_t i = count - 1; i >= 1; --i) {
        // Level i is a part of chain[i - 1], so with three subnames the loop writes subname 2 into
        // chain[1], then subname 1 into chain[0].
        Variant holder = chain[static_cast<size_t>(i - 1)];
        if (!_standin_variant_set_named(holder, p_property_path.get_subname(i), inner)) {
            return;
        }
        inner = holder;
    }
    set(p_property_path.get_subname(0), inner);
}
} // namespace godot
