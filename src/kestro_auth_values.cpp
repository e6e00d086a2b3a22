/*
 * Translates between the Variant types that scripts use and the session layer's authentication
 * record, which holds the object's state. Each getter builds an engine value from one field and
 * each setter overwrites one field, so the properties can be set in any order. The payload is the
 * one field with several shapes: the type of the script's value picks the stored alternative on
 * the way in, and that alternative's index picks the returned type on the way out.
 */
#include "src/kestro_auth_values.h"

#include "src/kestro_value_converter.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>

#include <cstring>
#include <variant>
#include <vector>

using namespace godot;
namespace Convert = KestroValueConverter;

String KestroAuthValues::get_user_id() const { return Convert::to_godot_string(values.UserId); }
void KestroAuthValues::set_user_id(const String &p_user_id) { values.UserId = Convert::godot_string_to_u8(p_user_id); }
KestroAuthValues::AuthType KestroAuthValues::get_type() const { return static_cast<AuthType>(values.Type); }

void KestroAuthValues::set_type(AuthType p_type)
{
    // The type is one byte on the wire: 300 would become 44, a provider nobody asked for.
    const int64_t type = static_cast<int64_t>(p_type);
    // Both ends of the range are types themselves: -5 is stored as 0 (CUSTOM) and 300 as 255
    // (NONE).
    const int64_t stored = type < 0 ? 0 : (type > 255 ? 255 : type);
    if (stored != type) {
        ERR_PRINT(vformat("The authentication type must be 0 to 255; %d is stored as %d.", type, stored));
    }
    values.Type = static_cast<uint8_t>(stored);
}

String KestroAuthValues::get_parameters() const { return Convert::to_godot_string(values.Parameters); }
void KestroAuthValues::set_parameters(const String &p_parameters) { values.Parameters = Convert::godot_string_to_u8(p_parameters); }

Variant KestroAuthValues::get_data() const
{
    // The case numbers are positions in the record's variant, so they must follow any change to
    // the order of its alternatives. The empty state that set_data stores for null reaches the
    // default and comes back as null.
    switch (values.Data.index()) {
    case 1: {
        const std::vector<uint8_t> &bytes = std::get<1>(values.Data);
        PackedByteArray out;
        out.resize(static_cast<int64_t>(bytes.size()));
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes. The result is then an empty array, not null.
        if (!bytes.empty()) {
            std::memcpy(out.ptrw(), bytes.data(), bytes.size());
        }
        return out;
    }
    case 2:
        return Convert::to_godot_string(std::get<2>(values.Data));
    case 3:
        return Convert::dictionary_to_variant(std::get<3>(values.Data));
    default:
        return Variant();
    }
}

void KestroAuthValues::set_data(const Variant &p_data)
{
    // The type must match exactly: a StringName, for example, is refused, not converted.
    switch (p_data.get_type()) {
    case Variant::NIL:
        values.Data = std::monostate();
        return;
    case Variant::PACKED_BYTE_ARRAY: {
        const PackedByteArray bytes = p_data;
        // The vector owns its copy, so later edits to the script's array don't reach the record.
        values.Data = std::vector<uint8_t>(bytes.ptr(), bytes.ptr() + bytes.size());
        return;
    }
    case Variant::STRING:
        values.Data = Convert::godot_string_to_u8(p_data);
        return;
    case Variant::DICTIONARY:
        values.Data = Convert::dictionary_to_sorvic_dictionary(p_data);
        return;
    default:
        ERR_FAIL_MSG("KestroAuthValues.data must be null, PackedByteArray, String or Dictionary.");
    }
}

void KestroAuthValues::_bind_methods()
{
    // The accessors are bound before the properties, because ADD_PROPERTY looks them up by name.
    ClassDB::bind_method(D_METHOD("get_user_id"), &KestroAuthValues::get_user_id);
    ClassDB::bind_method(D_METHOD("set_user_id", "user_id"), &KestroAuthValues::set_user_id);
    ClassDB::bind_method(D_METHOD("get_type"), &KestroAuthValues::get_type);
    ClassDB::bind_method(D_METHOD("set_type", "type"), &KestroAuthValues::set_type);
    ClassDB::bind_method(D_METHOD("get_parameters"), &KestroAuthValues::get_parameters);
    ClassDB::bind_method(D_METHOD("set_parameters", "parameters"), &KestroAuthValues::set_parameters);
    ClassDB::bind_method(D_METHOD("get_data"), &KestroAuthValues::get_data);
    ClassDB::bind_method(D_METHOD("set_data", "data"), &KestroAuthValues::set_data);

    ADD_PROPERTY(PropertyInfo(Variant::STRING, "user_id"), "set_user_id", "get_user_id");
    // The hint spells out each value because the numbering has gaps (Xbox 5, then Viveport 10), so
    // it must be kept in step with the enum.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "type", PROPERTY_HINT_ENUM,
                              "Custom:0,Steam:1,Facebook:2,Oculus:3,PlayStation 4:4,Xbox:5,Viveport:10,"
                              "Nintendo Switch:11,PlayStation 5:12,Epic:13,Facebook Gaming:15,None:255",
                              PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_ENUM, "KestroAuthValues.AuthType"),
                 "set_type", "get_type");
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "parameters"), "set_parameters", "get_parameters");
    // NIL together with PROPERTY_USAGE_NIL_IS_VARIANT declares a property that can hold differing
    // types.
    ADD_PROPERTY(PropertyInfo(Variant::NIL, "data", PROPERTY_HINT_NONE, "",
                              PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_NIL_IS_VARIANT),
                 "set_data", "get_data");

    BIND_ENUM_CONSTANT(NONE);
    BIND_ENUM_CONSTANT(CUSTOM);
    BIND_ENUM_CONSTANT(STEAM);
    BIND_ENUM_CONSTANT(FACEBOOK);
    BIND_ENUM_CONSTANT(OCULUS);
    BIND_ENUM_CONSTANT(PLAYSTATION_4);
    BIND_ENUM_CONSTANT(XBOX);
    BIND_ENUM_CONSTANT(VIVEPORT);
    BIND_ENUM_CONSTANT(NINTENDO_SWITCH);
    BIND_ENUM_CONSTANT(PLAYSTATION_5);
    BIND_ENUM_CONSTANT(EPIC);
    BIND_ENUM_CONSTANT(FACEBOOK_GAMING);
}
