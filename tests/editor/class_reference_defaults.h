// The attributes the engine's class reference gives bound values: `default=` as the engine writes a
// value's construction text, `enum=` (and `is_bitfield=`) for enumeration-typed members, arguments
// and returns. Shared by the skeleton printer and the test that holds the documents against ClassDB.
#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/vector2.hpp>

#include <charconv>
#include <optional>
#include <string>

namespace kestro_test
{
inline std::string doc_utf8(const godot::String &p_text) { return p_text.utf8().get_data(); }

// A float as the engine writes it: the shortest text that reads back, ".0" added to a whole number.
inline std::string doc_float(double p_value, bool p_whole_suffix = true)
{
    char buffer[64];
    const float narrow = static_cast<float>(p_value);
    const auto result = static_cast<double>(narrow) == p_value ? std::to_chars(buffer, buffer + sizeof(buffer), narrow)
                                                               : std::to_chars(buffer, buffer + sizeof(buffer), p_value);
    std::string text(buffer, result.ptr);
    if (text == "-0") {
        text = "0";
    }
    if (p_whole_suffix && text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

inline std::string doc_quoted(const godot::String &p_text)
{
    std::string out = "\"";
    for (char c : doc_utf8(p_text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The default's text before XML escaping; a type the documents do not use yet answers "<type ...>",
// which no document holds, so a check against it fails and names the type.
inline std::string doc_default(const godot::Variant &p_value)
{
    using godot::Variant;
    switch (p_value.get_type()) {
    case Variant::NIL: return "null";
    case Variant::BOOL: return bool(p_value) ? "true" : "false";
    case Variant::INT: return std::to_string(static_cast<int64_t>(p_value));
    case Variant::FLOAT: return doc_float(static_cast<double>(p_value));
    case Variant::STRING: return doc_quoted(p_value.stringify());
    case Variant::STRING_NAME: return "&" + doc_quoted(p_value.stringify());
    case Variant::NODE_PATH: return "NodePath(" + doc_quoted(p_value.stringify()) + ")";
    case Variant::VECTOR2: {
        const godot::Vector2 v = p_value;
        return "Vector2(" + doc_float(v.x, false) + ", " + doc_float(v.y, false) + ")";
    }
    case Variant::OBJECT:
        if (static_cast<godot::Object *>(p_value) == nullptr) {
            return "null";
        }
        break;
    case Variant::CALLABLE: return "Callable()";
    case Variant::ARRAY: {
        // Typed or not, the reference writes the elements only.
        const godot::Array array = p_value;
        std::string out = "[";
        for (int64_t i = 0; i < array.size(); ++i) {
            out += (i ? ", " : "") + doc_default(array[i]);
        }
        return out + "]";
    }
    case Variant::DICTIONARY:
        if (godot::Dictionary(p_value).is_empty()) {
            return "{}";
        }
        break;
    case Variant::PACKED_STRING_ARRAY: {
        const godot::PackedStringArray strings = p_value;
        std::string out = "PackedStringArray(";
        for (int64_t i = 0; i < strings.size(); ++i) {
            out += (i ? ", " : "") + doc_quoted(strings.get(i));
        }
        return out + ")";
    }
    default: break;
    }
    return "<type " + doc_utf8(Variant::get_type_name(p_value.get_type())) + ">";
}

// "Class.Enum" for an enumeration-typed value (the kit names enumerations with a dot), else empty.
inline std::string doc_enum(godot::Variant::Type p_type, const godot::StringName &p_class_name)
{
    const std::string name = doc_utf8(p_class_name.str());
    return p_type == godot::Variant::INT && name.find('.') != std::string::npos ? name : std::string();
}

// A member's default: what its getter answers on a fresh instance (for the singleton, the live one,
// which nothing has changed yet). None when the class cannot be made.
inline std::optional<godot::Variant> doc_member_default(const godot::StringName &p_class, const godot::StringName &p_property,
                                                        godot::Object *p_singleton = nullptr)
{
    if (p_singleton) {
        return p_singleton->get(p_property);
    }
    godot::Object *instance = godot::ClassDB::instantiate(p_class);
    if (!instance) {
        return std::nullopt;
    }
    const godot::Variant value = instance->get(p_property);
    if (godot::RefCounted *counted = godot::Object::cast_to<godot::RefCounted>(instance)) {
        const godot::Ref<godot::RefCounted> owner(counted); // frees it once the value is taken
    } else {
        godot::memdelete(instance);
    }
    return value;
}

// The `default=` of the reference's members is the getter's value; its `enum=` the getter's return.
inline std::string doc_member_enum(const godot::StringName &p_class, const godot::ClassDB::PropertyRecord &p_record,
                                   bool *r_bitfield = nullptr)
{
    const godot::MethodBind *getter = godot::ClassDB::find_method(p_class, p_record.getter);
    if (r_bitfield) {
        *r_bitfield = getter && getter->return_is_bitfield;
    }
    return getter ? doc_enum(getter->return_type, getter->return_class_name) : doc_enum(p_record.info.type, p_record.info.class_name);
}
} // namespace kestro_test
