#pragma once

#include <godot_cpp/variant/variant.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>

// The "kestro/" project settings: registration with the engine, the tooltip texts for the editor,
// and the values read once at start-up that the rest of the extension uses for the whole process.
class KestroProjectSettings
{
public:
    static void register_settings();
    static void add_setting(const godot::String &p_name, const godot::Variant &p_default, int p_type, int p_hint,
                            const godot::String &p_hint_string, const godot::String &p_tooltip);
    static void load_settings();
    static uint8_t get_sdk_log_mask();

    static const std::string &get_app_id() { return values.app_id; }
    static const std::string &get_app_version() { return values.app_version; }
    static const std::string &get_default_region() { return values.default_region; }
    static int32_t get_connection_mode() { return values.connection_mode; }
    static const std::string &get_local_server_address() { return values.local_server_address; }
    static int32_t get_simulation_mode() { return values.simulation_mode; }
    static int32_t get_process_mode() { return values.process_mode; }
    static int32_t get_input_rate() { return values.input_rate; }
    static int32_t get_log_level() { return values.log_level; }
    static int32_t get_scene_load_mode() { return values.scene_load_mode; }
    static float get_cell_size() { return values.cell_size; }
    // Codec level of replicated floats: 1 to 3 decimals, or 4 for uncompressed.
    static int32_t get_float_compression() { return values.float_compression; }

    // Setting name to its rich (BBCode) tooltip, both UTF-8.
    static const std::unordered_map<std::string, std::string> &get_tooltips() { return tooltips; }

    static constexpr int LOG_LEVEL_INFO = 3;
    static constexpr int LOG_LEVEL_TRACE = 5;

private:
    struct Values {
        std::string app_id;
        std::string app_version = "1.0";
        std::string default_region = "us";
        int32_t connection_mode = 0;
        std::string local_server_address = "127.0.0.1:5058";
        int32_t simulation_mode = 0;
        int32_t process_mode = 1;
        int32_t input_rate = 60;
        int32_t log_level = 3;
        int32_t scene_load_mode = 0;
        float cell_size = 50.0f;
        int32_t float_compression = 3;
    };
    static Values values;
    static std::unordered_map<std::string, std::string> tooltips;
};
