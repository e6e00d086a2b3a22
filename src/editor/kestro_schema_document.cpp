/*
 * Turns an instantiated scene into a record of its networked state words, and a set of such
 * records into a JSON document for an outside tool. build_object_info walks the root's built-in
 * state and then the replication config, advancing one word offset that has to follow the
 * runtime's own layout. build_document then gathers the structs and interfaces those fields refer
 * to, and document_text prints the result. The helpers above them map engine types to schema type
 * names, and node and property names to identifiers. Nothing is kept between calls.
 */
#include "kestro_schema_document.h"

#include "../kestro_property_codec.h"
#include "../kestro_replication_config.h"
#include "../kestro_replicator.h"
#include "../kestro_state_sync.h"

#include <godot_cpp/classes/json.hpp>
#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <map>

using namespace godot;

namespace KestroSchema
{
// The standard string gives callers find, substr and resize, and an ordering that lets the text
// serve as a std::map key.
std::u32string code_points(const String &p_text)
{
    std::u32string out;
    out.reserve(static_cast<size_t>(p_text.length()));
    for (int64_t i = 0; i < p_text.length(); ++i) {
        out += p_text[i];
    }
    return out;
}

// Each character goes through a two-element buffer because the String constructor reads up to a
// terminating zero. A zero code point in the input therefore adds nothing to the result.
String from_code_points(const std::u32string &p_text)
{
    String out;
    for (char32_t c : p_text) {
        const char32_t one[2] = {c, 0};
        out += String(one);
    }
    return out;
}

namespace
{
// These case helpers know ASCII only: 'a' (97) becomes 'A' (65), while an accented letter passes
// through unchanged and is_identifier later rejects it.
char32_t upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }
char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// p_raise_first only sets the state before the first character: "max_health" gives "maxHealth"
// when false and "MaxHealth" when true. A leading "_" raises the next letter in both cases, so
// "_speed" always becomes "Speed".
String convert_underscores(const String &p_text, bool p_raise_first)
{
    std::u32string out;
    bool raise = p_raise_first;
    for (char32_t c : KestroSchema::code_points(p_text)) {
        if (c == U'_') {
            raise = true;
            continue;
        }
        // A digit uses up the pending raise although upper leaves it unchanged, so "slot_2d"
        // becomes "slot2d", not "slot2D".
        out += raise ? upper(c) : c;
        raise = false;
    }
    return KestroSchema::from_code_points(out);
}

// The engine's capitalize with the blanks taken out: words split at "_" and where a lower-case
// letter meets an upper-case one, each word's first letter raised and the rest lowered.
String capitalize_compact(const String &p_text)
{
    std::u32string out;
    bool word_start = true;
    char32_t previous = 0;
    for (char32_t c : KestroSchema::code_points(p_text)) {
        if (c == U'_' || c == U' ') {
            word_start = true;
            previous = c;
            continue;
        }
        // A digit before a capital also starts a word, so "slot2D" keeps its D. A run of capitals
        // holds no boundary: "HTTPServer" becomes "Httpserver".
        if (is_upper(c) && (is_lower(previous) || is_digit(previous))) {
            word_start = true;
        }
        out += word_start ? upper(c) : lower(c);
        word_start = false;
        // The previous character is kept as it was in the input, not as written to out. Comparing
        // with the converted one would see lowered capitals and split words inside a run of
        // capitals.
        previous = c;
    }
    return KestroSchema::from_code_points(out);
}

String lower_text(const String &p_text)
{
    std::u32string out;
    for (char32_t c : KestroSchema::code_points(p_text)) {
        out += lower(c);
    }
    return KestroSchema::from_code_points(out);
}

FieldInfo field(const char *p_name, const char *p_type, int32_t p_offset) { return FieldInfo{p_name, p_type, p_offset}; }

// s.words serves as both the next offset and the running count, so this fits only structs whose
// fields take one word each. Three names get offsets 0, 1 and 2 and leave words at 3.
GeneratedStruct one_word_struct(const char *p_name, const char *p_type, std::initializer_list<const char *> p_fields)
{
    GeneratedStruct s;
    s.name = p_name;
    for (const char *name : p_fields) {
        s.fields.push_back(field(name, p_type, s.words++));
    }
    return s;
}

// Indexed by position in the state sync's list of built-in paths, so the first two entries there
// get these names whatever their property is called. They must equal the first two field names in
// make_builtin_interface.
const char *const BUILTIN_INTERFACE_FIELDS[] = {"position", "rotation"};

void report_warning(const String &p_text) { UtilityFunctions::print(String("[Kestro Godot]   WARNING: ") + p_text); }

// Gives for example "[8]int32". build_document takes the element type back out by cutting after
// the "]", so the two must agree on this form.
String array_of(int32_t p_capacity, const String &p_element)
{
    return String("[") + String::num_int64(p_capacity) + "]" + p_element;
}

// Interfaces pass false for p_offsets: they describe names and types only, since the same field
// may lie at different words in different objects. Structs and objects pass true, and "decimals"
// appears only when it is above 0.
Array fields_array(const std::vector<FieldInfo> &p_fields, bool p_offsets)
{
    Array out;
    for (const FieldInfo &f : p_fields) {
        Dictionary d;
        d["name"] = f.name;
        d["type"] = f.type;
        if (p_offsets) {
            d["offset"] = static_cast<int64_t>(f.offset);
        }
        if (p_offsets && f.decimals > 0) {
            d["decimals"] = static_cast<int64_t>(f.decimals);
        }
        out.push_back(d);
    }
    return out;
}

const char *const OBJECT_ID_STRUCT = "kestro_object_id";

// Types whose words hold float components (the quaternion's included).
bool has_float_words(int32_t p_type)
{
    switch (p_type) {
    case Variant::FLOAT:
    case Variant::VECTOR2:
    case Variant::RECT2:
    case Variant::VECTOR3:
    case Variant::TRANSFORM2D:
    case Variant::VECTOR4:
    case Variant::PLANE:
    case Variant::QUATERNION:
    case Variant::AABB:
    case Variant::BASIS:
    case Variant::TRANSFORM3D:
    case Variant::COLOR:
    case Variant::PACKED_FLOAT32_ARRAY:
    case Variant::PACKED_VECTOR2_ARRAY:
    case Variant::PACKED_VECTOR3_ARRAY:
    case Variant::PACKED_COLOR_ARRAY:
    case Variant::PACKED_VECTOR4_ARRAY:
        return true;
    default:
        return false;
    }
}
} // namespace

String to_camel_case(const String &p_text) { return convert_underscores(p_text, false); }

String to_pascal_case(const String &p_text) { return convert_underscores(p_text, true); }

String object_name_for_path(const String &p_scene_path)
{
    const std::u32string &text = KestroSchema::code_points(p_scene_path);
    const size_t slash = text.find_last_of(U"/\\");
    // Both slash kinds count as separators. The name is cut off before the dot is searched for, so
    // a dot in a folder name cannot shorten the result.
    std::u32string file = slash == std::u32string::npos ? text : text.substr(slash + 1);
    const size_t dot = file.rfind(U'.');
    if (dot != std::u32string::npos) {
        file.resize(dot);
    }
    return to_pascal_case(KestroSchema::from_code_points(file));
}

bool is_identifier(const String &p_text)
{
    if (p_text.is_empty() || is_digit(p_text[0])) {
        return false;
    }
    for (char32_t c : KestroSchema::code_points(p_text)) {
        if (!(is_lower(c) || is_upper(c) || is_digit(c) || c == U'_')) {
            return false;
        }
    }
    return true;
}

// Eight bytes plus one zero byte make three groups of three, giving 12 characters. The last
// character of the final group would hold only padding bits, so it is written as "=". A hash of 1
// gives "AQAAAAAAAAA=".
String hash_to_base64(uint64_t p_hash)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t bytes[9] = {};
    for (int i = 0; i < 8; ++i) {
        // Bytes are taken by shifting, lowest first, so the text is the same whatever the byte
        // order of the machine.
        bytes[i] = static_cast<uint8_t>(p_hash >> (8 * i));
    }
    std::string out;
    for (int i = 0; i < 9; i += 3) {
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += i + 2 < 8 ? alphabet[group & 63] : '=';
    }
    return String(out.c_str());
}

// Names starting with "godot_" are structs the document must define, so each one needs a matching
// case in make_builtin_struct and an entry in STRUCT_ORDER. Arrays and object references give an
// empty string here and are handled by build_object_info.
String schema_type_of(int32_t p_type)
{
    switch (p_type) {
    case Variant::BOOL: return "bool";
    case Variant::INT: return "int64";
    case Variant::FLOAT: return "float32";
    case Variant::STRING: return "string";
    case Variant::VECTOR2: return "vec2<float32>";
    case Variant::VECTOR2I: return "godot_vec2i";
    case Variant::RECT2: return "godot_rect2";
    case Variant::RECT2I: return "godot_rect2i";
    case Variant::VECTOR3: return "vec3<float32>";
    case Variant::VECTOR3I: return "godot_vec3i";
    case Variant::TRANSFORM2D: return "godot_transform2d";
    case Variant::VECTOR4: return "vec4<float32>";
    case Variant::VECTOR4I: return "godot_vec4i";
    case Variant::PLANE: return "godot_plane";
    case Variant::QUATERNION: return "quat<float32>";
    case Variant::AABB: return "godot_aabb";
    case Variant::BASIS: return "godot_basis";
    case Variant::TRANSFORM3D: return "godot_transform3d";
    case Variant::COLOR: return "godot_color";
    default: return String();
    }
}

// The capacity is part of the type because the words are reserved for the full array. A capacity
// of 0 or less, or a packed type that is not listed, gives an empty string, and the caller then
// leaves the field out.
String packed_array_schema_type(int32_t p_type, int32_t p_capacity)
{
    const char *element = nullptr;
    switch (p_type) {
    case Variant::PACKED_INT32_ARRAY: element = "int32"; break;
    case Variant::PACKED_INT64_ARRAY: element = "int64"; break;
    case Variant::PACKED_FLOAT32_ARRAY: element = "float32"; break;
    case Variant::PACKED_FLOAT64_ARRAY: element = "float64"; break;
    case Variant::PACKED_VECTOR2_ARRAY: element = "vec2<float32>"; break;
    case Variant::PACKED_VECTOR3_ARRAY: element = "vec3<float32>"; break;
    case Variant::PACKED_COLOR_ARRAY: element = "godot_color"; break;
    case Variant::PACKED_VECTOR4_ARRAY: element = "vec4<float32>"; break;
    default: return String();
    }
    return p_capacity > 0 ? array_of(p_capacity, element) : String();
}

// Field order here is word order, since one_word_struct numbers the names as they come. Reordering
// a list changes the offsets the document gives to readers. Other types give a struct with an
// empty name and 0 words.
GeneratedStruct make_builtin_struct(int32_t p_type)
{
    switch (p_type) {
    case Variant::VECTOR2I: return one_word_struct("godot_vec2i", "int32", {"x", "y"});
    case Variant::RECT2: return one_word_struct("godot_rect2", "float32", {"posX", "posY", "sizeX", "sizeY"});
    case Variant::RECT2I: return one_word_struct("godot_rect2i", "int32", {"posX", "posY", "sizeX", "sizeY"});
    case Variant::VECTOR3I: return one_word_struct("godot_vec3i", "int32", {"x", "y", "z"});
    case Variant::TRANSFORM2D:
        return one_word_struct("godot_transform2d", "float32", {"col0X", "col0Y", "col1X", "col1Y", "originX", "originY"});
    case Variant::VECTOR4I: return one_word_struct("godot_vec4i", "int32", {"x", "y", "z", "w"});
    case Variant::PLANE: return one_word_struct("godot_plane", "float32", {"normalX", "normalY", "normalZ", "d"});
    case Variant::AABB:
        return one_word_struct("godot_aabb", "float32", {"posX", "posY", "posZ", "sizeX", "sizeY", "sizeZ"});
    case Variant::BASIS:
        return one_word_struct("godot_basis", "float32", {"xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz"});
    case Variant::TRANSFORM3D:
        return one_word_struct("godot_transform3d", "float32",
                               {"basisXX", "basisXY", "basisXZ", "basisYX", "basisYY", "basisYZ", "basisZX", "basisZY",
                                "basisZZ", "originX", "originY", "originZ"});
    case Variant::COLOR: return one_word_struct("godot_color", "float32", {"r", "g", "b", "a"});
    default: return GeneratedStruct();
    }
}

// Describes one array element of the named class from the codec's layout. Returns a struct with 0
// words when the codec has no layout for the class, which callers must check before using its
// name.
GeneratedStruct make_element_struct(const String &p_class_name)
{
    GeneratedStruct s;
    const KestroPropertyCodec::ElementLayout layout = KestroPropertyCodec::get_element_layout(Variant::OBJECT, p_class_name);
    if (layout.words_per_element <= 0) {
        return s;
    }
    s.name = p_class_name;
    s.words = layout.words_per_element;
    int32_t offset = 0;
    // Names and types are parallel lists, so the loop stops at the shorter one. Offsets add up the
    // codec's word count per field: a two-word field at offset 0 puts the next one at 2.
    for (size_t i = 0; i < layout.field_names.size() && i < layout.field_types.size(); ++i) {
        s.fields.push_back(FieldInfo{to_camel_case(String(layout.field_names[i])), schema_type_of(layout.field_types[i]), offset});
        offset += KestroPropertyCodec::get_type_word_count(layout.field_types[i]);
    }
    return s;
}

GeneratedStruct make_object_id_struct()
{
    GeneratedStruct s;
    s.name = OBJECT_ID_STRUCT;
    s.words = 4;
    // The 64-bit counter takes words 2 and 3, which is why three fields make four words.
    s.fields = {field("origin", "int32", 0), field("map", "int32", 1), field("counter", "int64", 2)};
    return s;
}

// Returns 0 unless the value holds float words and the resolved level is at least 1. A Vector3
// resolved to level 2 gives 2, while an int at the same level gives 0.
int32_t float_decimals(int32_t p_type, int32_t p_element_type, const String &p_element_class_name, int32_t p_compression)
{
    bool floats = has_float_words(p_type);
    if (p_type == Variant::ARRAY) {
        // For class elements one float field is enough to give the whole array a decimals value,
        // even if its other fields are integers.
        if (p_element_type == Variant::OBJECT) {
            const KestroPropertyCodec::ElementLayout layout =
                KestroPropertyCodec::get_element_layout(Variant::OBJECT, p_element_class_name);
            for (int32_t type : layout.field_types) {
                floats = floats || has_float_words(type);
            }
        } else {
            floats = has_float_words(p_element_type);
        }
    }
    const int32_t level = KestroPropertyCodec::resolve_float_level(p_compression);
    return floats && level >= 1 ? level : 0;
}

// The kind is read from the name that build_object_info composes, such as "rigidbody3d" or
// "transform2d", so new names must keep that prefix and suffix. In 2D the rotation is a single
// float, in 3D a vector. Offsets stay 0 because interfaces are written without them.
InterfaceDef make_builtin_interface(const String &p_name)
{
    InterfaceDef def;
    def.name = p_name;
    const bool flat = p_name.ends_with("2d");
    const char *vec = flat ? "vec2<float32>" : "vec3<float32>";
    const char *rot = flat ? "float32" : "vec3<float32>";
    def.fields.push_back(field("position", vec, 0));
    def.fields.push_back(field("rotation", rot, 0));
    if (p_name.begins_with("rigidbody")) {
        def.fields.push_back(field("linearVelocity", vec, 0));
        def.fields.push_back(field("angularVelocity", rot, 0));
    } else if (p_name.begins_with("character")) {
        def.fields.push_back(field("velocity", vec, 0));
    }
    return def;
}

// Words are laid out in a fixed order: built-in root state, sleep state, configured properties,
// teleport time. Each step starts at the offset the previous one left, so moving or skipping a
// step shifts everything after it. The early returns give a record with no fields and 0 words.
ObjectInfo build_object_info(const String &p_scene_path, Node *p_scene_root)
{
    ObjectInfo info;
    info.name = object_name_for_path(p_scene_path);
    info.hash = p_scene_path.hash();
    info.scene_path = p_scene_path;
    if (!p_scene_root) {
        return info;
    }
    if (!is_identifier(info.name)) {
        report_warning(String("Object name '") + info.name + "' of " + p_scene_path + " is not an identifier; left out");
        return info;
    }
    KestroReplicator *replicator = nullptr;
    // Only direct children are searched and the first match wins. The exporter's scene scan looks
    // at the same level.
    for (int32_t i = 0; i < p_scene_root->get_child_count() && !replicator; ++i) {
        replicator = Object::cast_to<KestroReplicator>(p_scene_root->get_child(i));
    }
    if (!replicator) {
        return info;
    }
    // Without a root path, or when it leads to no node, the scene's own root is used. Built-in
    // state and property paths are then both resolved against this node.
    Node *root = p_scene_root;
    if (!replicator->get_root_path().is_empty()) {
        if (Node *found = replicator->get_node_or_null(replicator->get_root_path())) {
            root = found;
        }
    }
    const bool flat = root->is_class("Node2D") || root->is_class("RigidBody2D") || root->is_class("CharacterBody2D");
    const bool spatial = root->is_class("Node3D");
    const bool rigid = KestroStateSync::is_rigid_body(root);
    const bool character = KestroStateSync::is_character_body(root);
    int32_t offset = 0;

    // Root words exactly as the state sync lays them out: the same built-in paths and value types,
    // so a root that is neither 2D nor 3D (a Control, a plain Node) gets the words it really has.
    if (replicator->get_root_replication_mode() != KestroReplicator::REPLICATION_NONE) {
        // A root outside 2D and 3D gets no interface name, but its built-in words are still
        // recorded below.
        if (flat || spatial) {
            const char *kind = rigid ? "rigidbody" : (character ? "character" : "transform");
            info.interface_name = String(kind) + (flat ? "2d" : "3d");
        }
        const std::vector<NodePath> paths = replicator->get_state_sync().get_builtin_paths(root);
        for (size_t i = 0; i < paths.size(); ++i) {
            const StringName property = paths[i].get_subname_count() > 0 ? paths[i].get_subname(0) : StringName();
            int32_t type = Variant::NIL;
            // A built-in path whose property the root lacks adds neither a field nor words. The
            // index still advances, so the names taken from BUILTIN_INTERFACE_FIELDS stay tied to
            // their places in the list.
            if (!KestroReplicator::find_property_type(root, property, type)) {
                continue;
            }
            const String schema_type = schema_type_of(type);
            const int32_t words = KestroPropertyCodec::get_type_word_count(type);
            // From the third path on, the property's own name is converted, so "linear_velocity"
            // becomes "linearVelocity", the spelling make_builtin_interface uses.
            String name = i < 2 ? String(BUILTIN_INTERFACE_FIELDS[i]) : to_camel_case(String(property));
            // At the compression the state sync writes the built-in with.
            const int32_t decimals =
                float_decimals(type, Variant::NIL, String(),
                               KestroStateSync::builtin_compression(flat, paths[i], replicator->get_rotation_path()));
            if (!schema_type.is_empty() && words > 0) {
                info.fields.push_back(FieldInfo{name, schema_type, offset, decimals});
            }
            // The offset moves even when no field was added, so a value the schema has no type for
            // leaves a gap instead of shifting later fields.
            offset += words;
        }
    }
    // The runtime keeps two words here, sleeping then frozen; they are described as one int64.
    if (rigid && replicator->get_sync_sleeping()) {
        info.fields.push_back(FieldInfo{"_sleepState", "int64", offset});
        // If the built-in words end at 12, the sleep state starts at 12 and the first configured
        // property at 14.
        offset += 2;
    }
    const Ref<KestroReplicationConfig> config = replicator->get_replication_config();
    if (config.is_valid()) {
        std::map<std::u32string, int> names_seen;
        // Entries are taken in config order, which sets their order in the words. Entries without
        // a property part are passed over and take no words.
        for (int32_t i = 0; i < config->get_property_count(); ++i) {
            const KestroReplicationConfig::PropertyEntry *entry = config->get_property_config(i);
            if (!entry || entry->path.get_subname_count() == 0 || entry->path.get_subname(0).is_empty()) {
                continue;
            }
            const StringName property = entry->path.get_subname(0);
            // Walks the path's node names one step at a time from the root and stops as soon as a
            // step finds nothing. A path with a property but no node names stays on the root
            // itself.
            Node *node = root;
            for (int64_t n = 0; n < entry->path.get_name_count() && node; ++n) {
                node = node->get_node_or_null(NodePath(String(entry->path.get_name(n))));
            }
            int32_t type = Variant::NIL;
            // When the property is not found or its declared type is NIL, as with an untyped
            // script variable, the type comes from the value it holds in this instance. A value
            // that is still null leaves NIL and leads to the warning below.
            if (node && (!KestroReplicator::find_property_type(node, property, type) || type == Variant::NIL)) {
                type = node->get(property).get_type();
            }
            if (!node || type == Variant::NIL) {
                report_warning(String("Could not determine type for ") + String(entry->path) + " on " + info.name);
                continue;
            }
            String name = to_camel_case(String(property));
            if (entry->path.get_name_count() > 0) {
                // Prefixes properties of other nodes with the node's name: "aim_angle" on
                // "Gun_Mount" becomes "gunMountAimAngle". Lowering the node name first makes the
                // result start in lower case. Only the last node of the path is used, so equal
                // names in different branches can meet; names_seen reports that.
                name = to_camel_case(lower_text(String(node->get_name()))) + capitalize_compact(name);
            }
            const int32_t cap = entry->max_array_capacity;
            String schema_type;
            int32_t words = 0;
            // A packed array without a capacity drops to the last branch, where schema_type_of
            // gives an empty string, so it ends up as an unnamed entry.
            if (cap > 0 && KestroPropertyCodec::is_packed_array_type(type)) {
                schema_type = packed_array_schema_type(type, cap);
                words = KestroPropertyCodec::get_packed_array_word_count(type, cap);
            } else if (type == Variant::ARRAY) {
                if (cap >= 1) {
                    if (entry->element_type == Variant::OBJECT) {
                        GeneratedStruct s = make_element_struct(entry->element_class_name);
                        // Each object keeps its own copy of the element struct, even when two
                        // properties share a class. build_document removes the repeats by name.
                        if (s.words > 0) {
                            schema_type = array_of(cap, s.name);
                            info.element_structs.push_back(std::move(s));
                        }
                    } else {
                        const String element = schema_type_of(entry->element_type);
                        if (!element.is_empty()) {
                            schema_type = array_of(cap, element);
                        }
                    }
                    words = KestroPropertyCodec::get_array_word_count(entry->element_type, entry->element_class_name, cap);
                }
            } else if (type == Variant::OBJECT) {
                schema_type = OBJECT_ID_STRUCT;
                words = KestroPropertyCodec::get_type_word_count(type);
            } else {
                schema_type = schema_type_of(type);
                words = KestroPropertyCodec::get_type_word_count(type);
            }
            // A property the runtime carries but the schema cannot name (an object reference) still
            // takes its words there: later offsets follow the runtime's.
            const int32_t runtime_words = KestroReplicationConfig::compute_entry_word_count(
                type, cap, entry->element_type, entry->element_class_name);
            // An entry without a usable schema type adds no field, only the runtime's words. If it
            // takes 6 words at offset 10, the next field is still placed at 16. Negative counts
            // are treated as 0 so the offset never moves back.
            if (schema_type.is_empty() || words <= 0) {
                offset += runtime_words > 0 ? runtime_words : 0;
                continue;
            }
            if (!is_identifier(name)) {
                report_warning(String("Field name '") + name + "' of " + String(entry->path) + " on " + info.name +
                               " is not an identifier; left out");
                // The words stay reserved although the field is dropped, for the same reason as
                // above.
                offset += words;
                continue;
            }
            // The counter is 0 the first time a name is met, so the warning starts with the second
            // use. Both fields are kept, each at its own offset.
            if (names_seen[KestroSchema::code_points(name)]++ > 0) {
                report_warning(String("Duplicate field name '") + name + "' from " + String(entry->path) + " on " + info.name);
            }
            info.fields.push_back(FieldInfo{name, schema_type, offset,
                                            float_decimals(type, entry->element_type, entry->element_class_name,
                                                           entry->compression)});
            // The tag is looked up by the config index i, not by the position in info.fields,
            // because skipped entries and the built-in fields make the two differ.
            const String tag = config->get_property_interface_tag(i);
            if (!tag.is_empty()) {
                info.interface_tags.push_back(InterfaceTagEntry{name, schema_type, tag});
            }
            offset += words;
        }
    }
    // Comes after all configured properties, so it is the last word of the object. Rigid bodies
    // and roots in other replication modes do not have it.
    if (!rigid && replicator->get_root_replication_mode() == KestroReplicator::REPLICATION_AUTO) {
        info.fields.push_back(FieldInfo{"_teleportTime", "float32", offset});
        offset += 1;
    }
    // The total covers unnamed gaps as well, so it can be larger than the sum of the listed
    // fields.
    info.words = offset;
    return info;
}

// A first pass over the objects collects shared definitions and reports clashes, and the later
// loops write the arrays. Structs and interfaces come out in order of first use, while objects and
// prefabs keep the order of p_objects.
Dictionary build_document(const std::vector<ObjectInfo> &p_objects)
{
    // Only a list of types to compare a field's type name with. At most one entry matches a field,
    // so this order does not decide the order in the output.
    static const int32_t STRUCT_ORDER[] = {Variant::COLOR,       Variant::RECT2,       Variant::RECT2I,   Variant::AABB,
                                           Variant::PLANE,       Variant::BASIS,       Variant::TRANSFORM2D,
                                           Variant::TRANSFORM3D, Variant::VECTOR2I,    Variant::VECTOR3I, Variant::VECTOR4I};
    std::vector<GeneratedStruct> structs;
    std::vector<InterfaceDef> builtin_interfaces;
    std::vector<InterfaceDef> tag_interfaces;
    // Structs are identified by name alone, so the first definition of a name is the one that is
    // written.
    const auto has_struct = [&](const String &p_name) {
        for (const GeneratedStruct &s : structs) {
            if (s.name == p_name) {
                return true;
            }
        }
        return false;
    };
    std::map<std::u32string, String> paths_by_name;
    std::map<uint64_t, String> paths_by_hash;
    for (const ObjectInfo &object : p_objects) {
        // emplace leaves an existing entry alone, so each later duplicate is reported against the
        // first scene that took the name.
        const auto [named, fresh_name] = paths_by_name.emplace(KestroSchema::code_points(object.name), object.scene_path);
        if (!fresh_name) {
            UtilityFunctions::print(String("[Kestro Godot] WARNING: Duplicate object name '") + object.name + "' from " +
                                    object.scene_path + " (conflicts with " + named->second + ")");
        }
        const auto [hashed, fresh_hash] = paths_by_hash.emplace(object.hash, object.scene_path);
        // The same scene listed twice has equal hashes by nature, so only different paths count as
        // a collision.
        if (!fresh_hash && hashed->second != object.scene_path) {
            UtilityFunctions::print(String("[Kestro Godot] WARNING: Duplicate object hash of ") + object.scene_path +
                                    " (conflicts with " + hashed->second + ")");
        }
        for (const FieldInfo &f : object.fields) {
            String element = f.type;
            // Strips the array prefix, so "[8]godot_color" also brings in the godot_color struct.
            // A type with no closing bracket becomes empty and matches nothing.
            if (element.begins_with("[")) {
                const int64_t close = element.find("]");
                element = close < 0 ? String() : element.substr(close + 1);
            }
            for (int32_t type : STRUCT_ORDER) {
                GeneratedStruct s = make_builtin_struct(type);
                if (s.name == element) {
                    if (!has_struct(s.name)) {
                        structs.push_back(std::move(s));
                    }
                    break;
                }
            }
            if (element == String(OBJECT_ID_STRUCT) && !has_struct(element)) {
                structs.push_back(make_object_id_struct());
            }
        }
        for (const GeneratedStruct &s : object.element_structs) {
            if (!has_struct(s.name)) {
                structs.push_back(s);
            }
        }
        if (!object.interface_name.is_empty()) {
            bool listed = false;
            for (const InterfaceDef &def : builtin_interfaces) {
                listed = listed || def.name == object.interface_name;
            }
            if (!listed) {
                builtin_interfaces.push_back(make_builtin_interface(object.interface_name));
            }
        }
        for (const InterfaceTagEntry &entry : object.interface_tags) {
            const std::u32string &tags = KestroSchema::code_points(entry.tags);
            size_t start = 0;
            // Using <= lets an empty last part, or an empty tag text, pass through once and be
            // skipped as blank. With no comma left, start becomes size + 1 and the loop ends. "
            // Damageable, Named" gives "Damageable" and "Named".
            while (start <= tags.size()) {
                size_t comma = tags.find(U',', start);
                if (comma == std::u32string::npos) {
                    comma = tags.size();
                }
                std::u32string part = tags.substr(start, comma - start);
                const auto blank = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; };
                while (!part.empty() && blank(part.front())) {
                    part.erase(part.begin());
                }
                while (!part.empty() && blank(part.back())) {
                    part.pop_back();
                }
                // Has to move on before the continue below, or an empty part between two commas
                // would repeat forever.
                start = comma + 1;
                if (part.empty()) {
                    continue;
                }
                // Looked up afresh for each tag, because push_back on tag_interfaces can move its
                // elements and leave an older pointer dangling.
                InterfaceDef *def = nullptr;
                for (InterfaceDef &candidate : tag_interfaces) {
                    if (KestroSchema::code_points(candidate.name) == part) {
                        def = &candidate;
                    }
                }
                if (!def) {
                    tag_interfaces.push_back(InterfaceDef{from_code_points(part), {}});
                    def = &tag_interfaces.back();
                }
                // A tag's interface is the union of the fields tagged with it across all objects.
                // If two objects tag the same field name with different types, the first type
                // stays.
                bool present = false;
                for (const FieldInfo &f : def->fields) {
                    present = present || f.name == entry.field_name;
                }
                if (!present) {
                    def->fields.push_back(FieldInfo{entry.field_name, entry.type, 0});
                }
            }
        }
    }

    Array struct_array;
    for (const GeneratedStruct &s : structs) {
        Dictionary d;
        d["name"] = s.name;
        d["words"] = static_cast<int64_t>(s.words);
        d["fields"] = fields_array(s.fields, true);
        struct_array.push_back(d);
    }
    Array interface_array;
    // Pointers avoid copying the two lists. Built-in interfaces are written before the tagged
    // ones.
    for (const std::vector<InterfaceDef> *list : {&builtin_interfaces, &tag_interfaces}) {
        for (const InterfaceDef &def : *list) {
            Dictionary d;
            d["name"] = def.name;
            d["fields"] = fields_array(def.fields, false);
            interface_array.push_back(d);
        }
    }
    Array object_array;
    Array prefab_array;
    for (const ObjectInfo &object : p_objects) {
        Dictionary d;
        d["name"] = object.name;
        d["hash"] = hash_to_base64(object.hash);
        d["words"] = static_cast<int64_t>(object.words);
        d["fields"] = fields_array(object.fields, true);
        object_array.push_back(d);
        Dictionary instance;
        instance["type"] = object.name;
        instance["data"] = "";
        Array instances;
        instances.push_back(instance);
        Dictionary prefab;
        // Each object gets one prefab that holds just that object: "FastTank" yields
        // "FastTankObj".
        prefab["name"] = object.name + String("Obj");
        // XOR with a fixed non-zero constant gives the prefab a hash different from its object's,
        // and two objects with different hashes keep different prefab hashes.
        prefab["hash"] = hash_to_base64(object.hash ^ 0x4F626Au);
        prefab["objects"] = instances;
        prefab_array.push_back(prefab);
    }
    Dictionary document;
    document["structs"] = struct_array;
    document["interfaces"] = interface_array;
    document["objects"] = object_array;
    document["prefabs"] = prefab_array;
    return document;
}

// Keys are sorted, so the order in which the dictionaries above are filled does not affect the
// text. Arrays keep their order, which therefore does matter.
String document_text(const Dictionary &p_document) { return JSON::stringify(p_document, "    ", true, false); }
} // namespace KestroSchema
