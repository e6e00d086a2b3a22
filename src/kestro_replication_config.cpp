/*
 * Keeps an ordered list of replicated properties and works out how many words each takes and where
 * it starts in one shared layout. Entries arrive through the add and insert methods, or through
 * _set when stored data is loaded, and list order decides word order. Several edits rebuild
 * offsets and the total through _update_word_layout, while add_property, add_array_property,
 * set_property_type and _set leave them as they were, so offsets are current only after a later
 * rebuild. The variant type of an entry is not part of the stored fields and has to be supplied
 * separately. Methods that edit through the script API announce it with emit_changed.
 */
#include "src/kestro_replication_config.h"

#include "src/kestro_property_codec.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

using namespace godot;

namespace
{
// These names are the storage format: _get_property_list writes them, and _set and _get match the
// same text, so a renamed field no longer loads from existing data. The order must match the types
// array in _get_property_list, which is paired with this one by position.
const char *const kStoredFields[] = {"path", "max_array_capacity", "interface_tag", "interpolate",
                                     "compression", "element_type", "element_class_name"};

// "properties/<index>/<field>" split into its index and field; false for any other shape. Only
// plain decimal indices count, so a name never reaches an index the text does not spell out.
bool parse_stored_name(const String &p_name, int64_t &r_index, String &r_field)
{
    const String prefix = "properties/";
    if (!p_name.begins_with(prefix)) {
        return false;
    }
    const String rest = p_name.substr(prefix.length());
    const int64_t slash = rest.find("/");
    // A position of -1 means there is no slash and 0 means the index is empty. A second slash
    // would make the field itself a path, so that is refused too.
    if (slash <= 0 || rest.find("/", slash + 1) >= 0) {
        return false;
    }
    const String digits = rest.substr(0, slash);
    // Ten digits reach at most 9999999999, which fits in int64_t, so the loop below can't
    // overflow. Longer text is not read; it is reported as index -1, which _set rejects with an
    // error and _get answers with false.
    if (digits.length() > 10) {
        r_index = -1;
        r_field = rest.substr(slash + 1);
        return true;
    }
    int64_t index = 0;
    for (int64_t i = 0; i < digits.length(); ++i) {
        const char32_t c = digits[i];
        if (c < U'0' || c > U'9') {
            // A minus sign is accepted only as the first character and only with something after
            // it, so "-" alone fails. The sign is skipped here and applied once the digits are
            // summed.
            if (!(i == 0 && c == U'-' && digits.length() > 1)) {
                return false;
            }
            continue;
        }
        index = index * 10 + (c - U'0');
    }
    r_index = digits[0] == U'-' ? -index : index;
    r_field = rest.substr(slash + 1);
    return true;
}

// Takes the full 64-bit value so that the range test runs before narrowing. Narrowed first,
// 4294967297 would turn into 1 and pass. Out-of-range input is reported and then pulled to the
// nearest limit, so -5 gives 0, and the rest of the entry can still be loaded.
int32_t clamped_capacity(int64_t p_capacity)
{
    if (p_capacity < 0 || p_capacity > KestroPropertyCodec::MAX_ARRAY_CAPACITY) {
        ERR_PRINT(vformat("Array max_capacity %d is outside 0 to 256; it is clamped.", p_capacity));
        return p_capacity < 0 ? 0 : KestroPropertyCodec::MAX_ARRAY_CAPACITY;
    }
    return static_cast<int32_t>(p_capacity);
}
} // namespace

// The strings here are the names scripts call, so changing one breaks callers even when the C++
// name stays. set_property_type and get_property_config are not registered here and are reached
// from C++ only.
void KestroReplicationConfig::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("add_property", "path"), &KestroReplicationConfig::add_property);
    ClassDB::bind_method(D_METHOD("add_array_property", "path", "max_capacity"), &KestroReplicationConfig::add_array_property);
    ClassDB::bind_method(D_METHOD("remove_property", "index"), &KestroReplicationConfig::remove_property);
    ClassDB::bind_method(D_METHOD("clear_properties"), &KestroReplicationConfig::clear_properties);
    ClassDB::bind_method(D_METHOD("get_property_data", "index"), &KestroReplicationConfig::get_property_data);
    ClassDB::bind_method(D_METHOD("insert_full_property", "index", "data"), &KestroReplicationConfig::insert_full_property);
    ClassDB::bind_method(D_METHOD("get_property_count"), &KestroReplicationConfig::get_property_count);
    ClassDB::bind_method(D_METHOD("get_property_path", "index"), &KestroReplicationConfig::get_property_path);
    ClassDB::bind_method(D_METHOD("get_property_max_array_capacity", "index"),
                         &KestroReplicationConfig::get_property_max_array_capacity);
    ClassDB::bind_method(D_METHOD("get_property_element_type", "index"), &KestroReplicationConfig::get_property_element_type);
    ClassDB::bind_method(D_METHOD("get_property_element_class_name", "index"),
                         &KestroReplicationConfig::get_property_element_class_name);
    ClassDB::bind_method(D_METHOD("set_property_path", "index", "path"), &KestroReplicationConfig::set_property_path);
    ClassDB::bind_method(D_METHOD("set_property_max_array_capacity", "index", "capacity"),
                         &KestroReplicationConfig::set_property_max_array_capacity);
    ClassDB::bind_method(D_METHOD("set_property_element_type", "index", "element_type"),
                         &KestroReplicationConfig::set_property_element_type);
    ClassDB::bind_method(D_METHOD("set_property_element_class_name", "index", "class_name"),
                         &KestroReplicationConfig::set_property_element_class_name);
    ClassDB::bind_method(D_METHOD("get_total_word_count"), &KestroReplicationConfig::get_total_word_count);
    ClassDB::bind_method(D_METHOD("find_property_index", "path"), &KestroReplicationConfig::find_property_index);
    ClassDB::bind_method(D_METHOD("get_property_interface_tag", "index"), &KestroReplicationConfig::get_property_interface_tag);
    ClassDB::bind_method(D_METHOD("set_property_interface_tag", "index", "tag"),
                         &KestroReplicationConfig::set_property_interface_tag);
    ClassDB::bind_method(D_METHOD("get_property_interpolate", "index"), &KestroReplicationConfig::get_property_interpolate);
    ClassDB::bind_method(D_METHOD("set_property_interpolate", "index", "value"),
                         &KestroReplicationConfig::set_property_interpolate);

    BIND_ENUM_CONSTANT(INTERPOLATE_NONE);
    BIND_ENUM_CONSTANT(INTERPOLATE_LERP);
    BIND_ENUM_CONSTANT(INTERPOLATE_ANGLE);

    ClassDB::bind_method(D_METHOD("get_property_compression", "index"), &KestroReplicationConfig::get_property_compression);
    ClassDB::bind_method(D_METHOD("set_property_compression", "index", "value"),
                         &KestroReplicationConfig::set_property_compression);

    BIND_ENUM_CONSTANT(COMPRESSION_PROJECT_DEFAULT);
    BIND_ENUM_CONSTANT(COMPRESSION_HIGH);
    BIND_ENUM_CONSTANT(COMPRESSION_MEDIUM);
    BIND_ENUM_CONSTANT(COMPRESSION_LOW);
    BIND_ENUM_CONSTANT(COMPRESSION_UNCOMPRESSED);
}

// Each bit of the mask answers for the variant type with that number: the type is shifted down to
// bit 0 and tested. Type 0 meets a clear lowest bit and is refused, type 1 meets a set bit and is
// accepted. The range test has to come first, because shifting by a negative amount or by 64 or
// more is undefined. A type numbered 39 or above needs both the bound and the mask extended.
bool KestroReplicationConfig::is_type_replicable(int32_t p_type)
{
    return p_type >= 0 && p_type < 39 && ((uint64_t(0x7BD117FFFE) >> p_type) & 1u) != 0;
}

// The size depends on these four values alone, so a setter that changes one of them affects the
// offsets of every later entry. An Array needs a capacity to have a size and takes no words at 0.
// Element type and class name matter only for Array; a packed array is sized from its own type and
// capacity.
int32_t KestroReplicationConfig::compute_entry_word_count(int32_t p_type, int32_t p_capacity, int32_t p_element_type,
                                                          const String &p_element_class_name)
{
    if (p_type == Variant::ARRAY) {
        return p_capacity > 0 ? KestroPropertyCodec::get_array_word_count(p_element_type, p_element_class_name, p_capacity)
                              : 0;
    }
    if (p_capacity > 0 && KestroPropertyCodec::is_packed_array_type(p_type)) {
        return KestroPropertyCodec::get_packed_array_word_count(p_type, p_capacity);
    }
    // A single value takes its type's words whatever capacity its entry carries.
    return KestroPropertyCodec::get_type_word_count(p_type);
}

// Offsets are a running sum in list order. Entries of 3, 1 and 4 words start at 0, 3 and 4, and
// the total is 8. The whole list is walked again each time because a change to one entry moves all
// those after it. An entry of 0 words shares its offset with the next one.
void KestroReplicationConfig::_update_word_layout()
{
    total_word_count = 0;
    for (PropertyEntry &entry : properties) {
        entry.word_offset = total_word_count;
        entry.word_count =
            compute_entry_word_count(entry.type, entry.max_array_capacity, entry.element_type, entry.element_class_name);
        total_word_count += entry.word_count;
    }
}

// Only the path is filled in; the other fields keep the defaults of PropertyEntry. The word layout
// is not rebuilt here, so the new entry is counted at the next _update_word_layout.
void KestroReplicationConfig::add_property(const NodePath &p_path)
{
    PropertyEntry entry;
    entry.path = p_path;
    properties.push_back(entry);
    emit_changed();
}

// Capacity must be at least 1 here, whereas set_property_max_array_capacity also accepts 0. The
// type is not set, and it is the type that later decides whether the capacity counts towards the
// size.
void KestroReplicationConfig::add_array_property(const NodePath &p_path, int32_t p_max_capacity)
{
    ERR_FAIL_COND_MSG(p_max_capacity <= 0 || p_max_capacity > 256, "Array max_capacity must be between 1 and 256.");
    PropertyEntry entry;
    entry.path = p_path;
    entry.max_array_capacity = p_max_capacity;
    properties.push_back(entry);
    emit_changed();
}

void KestroReplicationConfig::remove_property(int32_t p_index)
{
    // ERR_FAIL_INDEX prints an error and returns for a negative index or one at or past the end,
    // so a bad index changes nothing and emits no signal.
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties.erase(properties.begin() + p_index);
    _update_word_layout();
    emit_changed();
}

void KestroReplicationConfig::clear_properties()
{
    properties.clear();
    total_word_count = 0;
    emit_changed();
}

// Produces the dictionary that insert_full_property reads, so an entry can be removed and put back
// at its index unchanged. It includes the type, which the stored fields leave out. Word offset and
// count are omitted because they are recomputed on insertion.
Dictionary KestroReplicationConfig::get_property_data(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), Dictionary());
    const PropertyEntry &entry = properties[static_cast<size_t>(p_index)];
    Dictionary data;
    data["path"] = entry.path;
    data["type"] = entry.type;
    data["max_array_capacity"] = entry.max_array_capacity;
    data["interface_tag"] = entry.interface_tag;
    data["interpolate"] = entry.interpolate;
    data["compression"] = entry.compression;
    data["element_type"] = entry.element_type;
    data["element_class_name"] = entry.element_class_name;
    return data;
}

void KestroReplicationConfig::insert_full_property(int32_t p_index, const Dictionary &p_data)
{
    // An index equal to the size is valid and appends, so ERR_FAIL_INDEX, which refuses it, would
    // not fit here.
    ERR_FAIL_COND(p_index < 0 || p_index > (int)properties.size());
    const NodePath path = p_data.get("path", NodePath());
    // A path already in the list is refused before anything is changed. A missing "path" key
    // becomes an empty path and goes through the same test.
    ERR_FAIL_COND(find_property_index(path) >= 0);
    PropertyEntry entry;
    entry.path = path;
    entry.type = static_cast<int32_t>(int64_t(p_data.get("type", 0)));
    // Unlike the setter, which rejects a capacity outside the range, insertion clamps it and keeps
    // the entry.
    entry.max_array_capacity = clamped_capacity(int64_t(p_data.get("max_array_capacity", 0)));
    entry.interface_tag = p_data.get("interface_tag", String());
    entry.interpolate = static_cast<int32_t>(int64_t(p_data.get("interpolate", 0)));
    entry.compression = static_cast<int32_t>(int64_t(p_data.get("compression", 0)));
    entry.element_type = static_cast<int32_t>(int64_t(p_data.get("element_type", 0)));
    entry.element_class_name = p_data.get("element_class_name", String());
    properties.insert(properties.begin() + p_index, entry);
    _update_word_layout();
    emit_changed();
}

NodePath KestroReplicationConfig::get_property_path(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), NodePath());
    return properties[static_cast<size_t>(p_index)].path;
}

int32_t KestroReplicationConfig::get_property_max_array_capacity(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), 0);
    return properties[static_cast<size_t>(p_index)].max_array_capacity;
}

Variant::Type KestroReplicationConfig::get_property_element_type(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), Variant::NIL);
    return static_cast<Variant::Type>(properties[static_cast<size_t>(p_index)].element_type);
}

String KestroReplicationConfig::get_property_element_class_name(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), String());
    return properties[static_cast<size_t>(p_index)].element_class_name;
}

// The path plays no part in an entry's size, so the word layout stays valid without a rebuild.
void KestroReplicationConfig::set_property_path(int32_t p_index, const NodePath &p_path)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].path = p_path;
    emit_changed();
}

void KestroReplicationConfig::set_property_max_array_capacity(int32_t p_index, int32_t p_capacity)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    ERR_FAIL_COND_MSG(p_capacity < 0 || p_capacity > 256, "Array max_capacity must be between 0 and 256.");
    properties[static_cast<size_t>(p_index)].max_array_capacity = p_capacity;
    _update_word_layout();
    emit_changed();
}

void KestroReplicationConfig::set_property_element_type(int32_t p_index, Variant::Type p_element_type)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].element_type = static_cast<int32_t>(p_element_type);
    _update_word_layout();
    emit_changed();
}

void KestroReplicationConfig::set_property_element_class_name(int32_t p_index, const String &p_class_name)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].element_class_name = p_class_name;
    _update_word_layout();
    emit_changed();
}

// Returns the first match in list order, or -1 when there is none. The search is linear, and
// insert_full_property uses it to detect duplicates.
int32_t KestroReplicationConfig::find_property_index(const NodePath &p_path) const
{
    for (size_t i = 0; i < properties.size(); ++i) {
        if (properties[i].path == p_path) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

String KestroReplicationConfig::get_property_interface_tag(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), String());
    return properties[static_cast<size_t>(p_index)].interface_tag;
}

void KestroReplicationConfig::set_property_interface_tag(int32_t p_index, const String &p_tag)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].interface_tag = p_tag;
    emit_changed();
}

int32_t KestroReplicationConfig::get_property_interpolate(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), 0);
    return properties[static_cast<size_t>(p_index)].interpolate;
}

// Neither this value nor the compression setting enters compute_entry_word_count, so both setters
// skip the layout rebuild.
void KestroReplicationConfig::set_property_interpolate(int32_t p_index, int32_t p_value)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].interpolate = p_value;
    emit_changed();
}

FloatCompression KestroReplicationConfig::get_property_compression(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), COMPRESSION_PROJECT_DEFAULT);
    return static_cast<FloatCompression>(properties[static_cast<size_t>(p_index)].compression);
}

void KestroReplicationConfig::set_property_compression(int32_t p_index, FloatCompression p_value)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].compression = static_cast<int32_t>(p_value);
    emit_changed();
}

// Neither rebuilds the word layout nor emits the changed signal. Offsets, counts and the total
// keep describing the previous type until _update_word_layout runs again.
void KestroReplicationConfig::set_property_type(int32_t p_index, int32_t p_type)
{
    ERR_FAIL_INDEX(p_index, (int)properties.size());
    properties[static_cast<size_t>(p_index)].type = p_type;
}

// The pointer refers to the list's own storage. Adding, inserting, removing or resizing entries
// can leave it dangling, so fetch it again after such a change. A bad index gives nullptr.
const KestroReplicationConfig::PropertyEntry *KestroReplicationConfig::get_property_config(int32_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, (int)properties.size(), nullptr);
    return &properties[static_cast<size_t>(p_index)];
}

void KestroReplicationConfig::_get_property_list(List<PropertyInfo> *p_list) const
{
    // The storage flag has these values saved with the resource; without the editor flag they
    // don't appear as ordinary inspector properties.
    const uint32_t usage = PROPERTY_USAGE_STORAGE | PROPERTY_USAGE_INTERNAL;
    // The count is listed ahead of the entries, so when values are restored in this order the list
    // already has its final size before the first field arrives.
    p_list->push_back(PropertyInfo(Variant::INT, "property_count", PROPERTY_HINT_NONE, "", usage));
    const Variant::Type types[] = {Variant::NODE_PATH, Variant::INT, Variant::STRING, Variant::INT,
                                   Variant::INT,       Variant::INT, Variant::STRING};
    for (size_t i = 0; i < properties.size(); ++i) {
        const String prefix = "properties/" + String::num_int64(static_cast<int64_t>(i)) + "/";
        // The bound 7 is the length of both types and kStoredFields. Adding a stored field means
        // extending both arrays and this bound, and adding a branch to _set and to _get.
        for (size_t f = 0; f < 7; ++f) {
            p_list->push_back(PropertyInfo(types[f], prefix + String(kStoredFields[f]), PROPERTY_HINT_NONE, "", usage));
        }
    }
}

// Receives stored values one at a time and returns true when the name is handled. It neither
// rebuilds the word layout nor emits the changed signal, and no branch takes a type, so an entry
// created here has the default type until set_property_type changes it.
bool KestroReplicationConfig::_set(const StringName &p_name, const Variant &p_value)
{
    const String name = p_name;
    if (name == String("property_count")) {
        const int64_t count = p_value;
        // The limit is checked before resizing, so a damaged count can't request a huge
        // allocation. A smaller count than the current size drops entries from the end.
        ERR_FAIL_COND_V_MSG(count < 0 || count > MAX_STORED_PROPERTIES, false,
                            vformat("Stored property_count %d is outside 0 to %d; it is ignored.", count,
                                    MAX_STORED_PROPERTIES));
        properties.resize(static_cast<size_t>(count));
        return true;
    }
    int64_t index = 0;
    String field;
    if (!parse_stored_name(name, index, field)) {
        return false;
    }
    ERR_FAIL_COND_V_MSG(index < 0 || index >= MAX_STORED_PROPERTIES, false,
                        "Stored property \"" + name + "\" has an index outside 0 to " +
                            String::num_int64(MAX_STORED_PROPERTIES - 1) + "; it is ignored.");
    // Fields may arrive before the count or without it. Setting index 4 on an empty list creates
    // five entries, the first four holding defaults. The index check above bounds this growth.
    if (index >= static_cast<int64_t>(properties.size())) {
        properties.resize(static_cast<size_t>(index) + 1);
    }
    PropertyEntry &entry = properties[static_cast<size_t>(index)];
    if (field == String("path")) {
        const NodePath path = p_value;
        // The held path is replaced only by one with at least as many subnames. With
        // "Sprite:position:x" held (two subnames), "Sprite:position" (one) is dropped, yet the
        // call still returns true. A new entry has an empty path with no subnames, so its first
        // path is accepted.
        if (entry.path.get_subname_count() <= path.get_subname_count()) {
            entry.path = path;
        }
        return true;
    }
    // These two names are accepted and their values discarded, so data that carries them loads
    // without being refused. They are absent from kStoredFields and are therefore not written
    // back.
    if (field == String("mode") || field == String("spawn")) {
        return true;
    }
    if (field == String("max_array_capacity")) {
        entry.max_array_capacity = clamped_capacity(int64_t(p_value));
        return true;
    }
    if (field == String("interpolate")) {
        entry.interpolate = static_cast<int32_t>(int64_t(p_value));
        return true;
    }
    if (field == String("compression")) {
        entry.compression = static_cast<int32_t>(int64_t(p_value));
        return true;
    }
    if (field == String("element_type")) {
        entry.element_type = static_cast<int32_t>(int64_t(p_value));
        return true;
    }
    if (field == String("interface_tag")) {
        entry.interface_tag = p_value;
        return true;
    }
    if (field == String("element_class_name")) {
        entry.element_class_name = p_value;
        return true;
    }
    return false;
}

// Mirrors _set for the listed fields but never grows the list: an index past the end returns
// false. Bad indices fail quietly here, without the error _set prints. "mode" and "spawn" have no
// value to return and end in the final false.
bool KestroReplicationConfig::_get(const StringName &p_name, Variant &r_value) const
{
    const String name = p_name;
    if (name == String("property_count")) {
        r_value = static_cast<int64_t>(properties.size());
        return true;
    }
    int64_t index = 0;
    String field;
    if (!parse_stored_name(name, index, field) || index < 0 || index >= static_cast<int64_t>(properties.size())) {
        return false;
    }
    const PropertyEntry &entry = properties[static_cast<size_t>(index)];
    if (field == String("path")) {
        r_value = entry.path;
    } else if (field == String("max_array_capacity")) {
        r_value = entry.max_array_capacity;
    } else if (field == String("interface_tag")) {
        r_value = entry.interface_tag;
    } else if (field == String("interpolate")) {
        r_value = entry.interpolate;
    } else if (field == String("compression")) {
        r_value = entry.compression;
    } else if (field == String("element_type")) {
        r_value = entry.element_type;
    } else if (field == String("element_class_name")) {
        r_value = entry.element_class_name;
    } else {
        return false;
    }
    return true;
}
