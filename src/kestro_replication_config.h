#pragma once

#include "src/kestro_word_format.h"

#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/templates/list.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>

#include <vector>

// Which properties of a replicated node tree travel in the networked object's words, with the
// settings of each, and where each sits among the configuration's own words.
class KestroReplicationConfig : public godot::Resource
{
    GDCLASS(KestroReplicationConfig, godot::Resource)

public:
    enum Interpolate : int32_t {
        INTERPOLATE_NONE = 0,
        INTERPOLATE_LERP = 1,
        INTERPOLATE_ANGLE = 2,
    };

    struct PropertyEntry {
        godot::NodePath path;
        int32_t type = 0;
        int32_t word_offset = 0;
        int32_t word_count = 0;
        int32_t max_array_capacity = 0;
        godot::String interface_tag;
        int32_t interpolate = 0;
        int32_t compression = 0;
        int32_t element_type = 0;
        godot::String element_class_name;
    };

    // Entries a stored form may hold; a file asking for more is refused before anything is allocated.
    static constexpr int32_t MAX_STORED_PROPERTIES = 4096;

    void add_property(const godot::NodePath &p_path);
    void add_array_property(const godot::NodePath &p_path, int32_t p_max_capacity);
    void remove_property(int32_t p_index);
    void clear_properties();
    godot::Dictionary get_property_data(int32_t p_index) const;
    void insert_full_property(int32_t p_index, const godot::Dictionary &p_data);
    int32_t get_property_count() const { return static_cast<int32_t>(properties.size()); }
    godot::NodePath get_property_path(int32_t p_index) const;
    int32_t get_property_max_array_capacity(int32_t p_index) const;
    godot::Variant::Type get_property_element_type(int32_t p_index) const;
    godot::String get_property_element_class_name(int32_t p_index) const;
    void set_property_path(int32_t p_index, const godot::NodePath &p_path);
    void set_property_max_array_capacity(int32_t p_index, int32_t p_capacity);
    void set_property_element_type(int32_t p_index, godot::Variant::Type p_element_type);
    void set_property_element_class_name(int32_t p_index, const godot::String &p_class_name);
    int32_t get_total_word_count() const { return total_word_count; }
    int32_t find_property_index(const godot::NodePath &p_path) const;
    godot::String get_property_interface_tag(int32_t p_index) const;
    void set_property_interface_tag(int32_t p_index, const godot::String &p_tag);
    int32_t get_property_interpolate(int32_t p_index) const;
    void set_property_interpolate(int32_t p_index, int32_t p_value);
    FloatCompression get_property_compression(int32_t p_index) const;
    void set_property_compression(int32_t p_index, FloatCompression p_value);

    // Engine side.
    void set_property_type(int32_t p_index, int32_t p_type);
    const PropertyEntry *get_property_config(int32_t p_index) const;
    void _update_word_layout();
    static bool is_type_replicable(int32_t p_type);
    // Words of one entry from its declared type: the same rule sizes the configuration, the slots
    // and new objects.
    static int32_t compute_entry_word_count(int32_t p_type, int32_t p_capacity, int32_t p_element_type,
                                            const godot::String &p_element_class_name);

protected:
    static void _bind_methods();
    bool _set(const godot::StringName &p_name, const godot::Variant &p_value);
    bool _get(const godot::StringName &p_name, godot::Variant &r_value) const;
    void _get_property_list(godot::List<godot::PropertyInfo> *p_list) const;

private:
    std::vector<PropertyEntry> properties;
    int32_t total_word_count = 0;
};

VARIANT_ENUM_CAST(KestroReplicationConfig::Interpolate);
VARIANT_ENUM_CAST(FloatCompression);
