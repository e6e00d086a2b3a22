#pragma once

// The schema document: every networked scene object's state words in a type vocabulary of its own,
// for a tool outside the engine. Records are built from an instantiated scene; the document is the
// engine's JSON text of them.
#include <godot_cpp/variant/variant.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace godot
{
class Node;
}

namespace KestroSchema
{
struct FieldInfo {
    godot::String name;
    godot::String type;
    int32_t offset = 0;
    // 1 to 3 when the field's float words are quantised at that many decimals (a quaternion's then
    // packed smallest-three), written as "decimals"; 0 when its floats are raw bits or it has none.
    int32_t decimals = 0;
};

struct GeneratedStruct {
    godot::String name;
    int32_t words = 0;
    std::vector<FieldInfo> fields;
};

struct InterfaceDef {
    godot::String name;
    std::vector<FieldInfo> fields;
};

struct InterfaceTagEntry {
    godot::String field_name;
    godot::String type;
    godot::String tags;
};

struct ObjectInfo {
    godot::String name;
    uint64_t hash = 0;
    int32_t words = 0;
    std::vector<FieldInfo> fields;
    godot::String interface_name;
    godot::String scene_path;
    std::vector<InterfaceTagEntry> interface_tags;
    std::vector<GeneratedStruct> element_structs;
};

// The text's code points, and back.
std::u32string code_points(const godot::String &p_text);
godot::String from_code_points(const std::u32string &p_text);

// Names as the compiler needs them: "_" removed and the following character raised.
godot::String to_camel_case(const godot::String &p_text);
godot::String to_pascal_case(const godot::String &p_text);
// The scene file's name without its last extension, in Pascal case.
godot::String object_name_for_path(const godot::String &p_scene_path);
// Generated code takes the names as identifiers: [A-Za-z_][A-Za-z0-9_]*.
bool is_identifier(const godot::String &p_text);
// Standard Base64 of the value's 8 little-endian bytes.
godot::String hash_to_base64(uint64_t p_hash);

// Empty for an engine type without a schema type.
godot::String schema_type_of(int32_t p_type);
godot::String packed_array_schema_type(int32_t p_type, int32_t p_capacity);
GeneratedStruct make_builtin_struct(int32_t p_type);
GeneratedStruct make_element_struct(const godot::String &p_class_name);
// A reference to another networked node: its object id as the runtime's four words.
GeneratedStruct make_object_id_struct();
// The decimals the runtime quantises this property's float words at (see FieldInfo::decimals).
int32_t float_decimals(int32_t p_type, int32_t p_element_type, const godot::String &p_element_class_name,
                       int32_t p_compression);
InterfaceDef make_builtin_interface(const godot::String &p_name);

// The record of the scene at p_scene_path whose instance root is p_scene_root. An object without a
// KestroReplicator child comes back with no fields and 0 words.
ObjectInfo build_object_info(const godot::String &p_scene_path, godot::Node *p_scene_root);

// The document of the kept objects (duplicates and collisions are reported, not removed).
godot::Dictionary build_document(const std::vector<ObjectInfo> &p_objects);
godot::String document_text(const godot::Dictionary &p_document);
} // namespace KestroSchema
