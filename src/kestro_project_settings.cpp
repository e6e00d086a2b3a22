/*
 * Declares the Kestro entries in the engine's project settings and keeps a native copy of the ones
 * read at run time. register_settings() sends each entry through add_setting(), which fills in a
 * default, describes the entry to the editor and stores its tooltip, and then calls
 * load_settings() to fill the static values. get_sdk_log_mask() works from that copy, so a later
 * change in ProjectSettings has no effect on it until load_settings() runs again.
 */
#include "src/kestro_project_settings.h"

#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cmath>

using namespace godot;

KestroProjectSettings::Values KestroProjectSettings::values;
std::unordered_map<std::string, std::string> KestroProjectSettings::tooltips;

namespace
{
// The tooltips are UTF-8 text with the engine's BBCode markup.
String text(const char *p_utf8) { return String::utf8(p_utf8); }

const char *const kDashboardUrl = "https://dashboard.tarvex.example/";
const char *const kTopologyUrl = "https://doc.tarvex.example/kestro-godot/current/getting-started/choose-topology";

// The UTF-8 buffer is a temporary; its text is copied into the returned string before the buffer
// goes away.
std::string narrow(const Variant &p_value) { return String(p_value).utf8().get_data(); }
} // namespace

void KestroProjectSettings::register_settings()
{
    const String app_id_tooltip = text("The Tarvex App ID for the Kestro application, taken from your [url=") +
                                  text(kDashboardUrl) +
                                  text("]Tarvex Dashboard[/url]. Required to connect to Tarvex Cloud.");
    const String topology_tooltip =
        text("Kestro topology (see [url=") + text(kTopologyUrl) +
        text("]Choose a Topology[/url] for more details):\n[b]Shared Authority[/b] - any client has state authority over "
             "objects they spawn.\n[b]Client Server[/b] - a single client holds state authority over all objects, other "
             "clients use inputs and local prediction to control their objects.");

    add_setting("kestro/connection/app_id", String(), Variant::STRING, PROPERTY_HINT_NONE, "", app_id_tooltip);
    // On a string setting the enum hint stores the chosen word itself, so these entries must match
    // the region codes exactly, including "best", which the matchmaker treats as the automatic
    // choice.
    add_setting("kestro/connection/default_region", "us", Variant::STRING, PROPERTY_HINT_ENUM,
                "best,us,eu,asia,jp,au,sa,kr,in,ru,cae,cn",
                text("Default Tarvex Cloud region used when no region is passed to [code]Kestro.connect_to_tarvex[/code]. "
                     "[b]best[/b] picks the lowest-ping region automatically."));
    add_setting("kestro/connection/app_version", "1.0", Variant::STRING, PROPERTY_HINT_NONE, "",
                text("Default application version string when no application version is passed to "
                     "[code]Kestro.connect_to_tarvex[/code]. Clients can only see / join rooms with the [b]same[/b] app "
                     "version.\n[b]Note:[/b] Multiple rooms can have the same name if they have different app versions. "
                     "Clients trying to join a room by name on a different app version will get a \"Game not found\" "
                     "error."));
    // On an integer setting the enum hint stores the position: Cloud is 0, Local is 1. Reordering
    // such a list would change the meaning of values already saved in projects.
    add_setting("kestro/connection/mode", 0, Variant::INT, PROPERTY_HINT_ENUM, "Cloud,Local",
                text("Where to connect:\n[b]Cloud[/b] - Tarvex Cloud using the App ID above.\n[b]Local[/b] - a "
                     "self-hosted server at [i]Local Server Address[/i]."));
    add_setting("kestro/connection/local_server_address", "127.0.0.1:5058", Variant::STRING, PROPERTY_HINT_NONE, "",
                text("Address ([code]host:port[/code]) of the self-hosted server. Only used when [i]Connection "
                     "Mode[/i] is set to [b]Local[/b]."));
    add_setting("kestro/simulation/mode", 0, Variant::INT, PROPERTY_HINT_ENUM, "Shared Authority,Client Server",
                topology_tooltip);
    // The default 1 is the second entry, Physics Process.
    add_setting("kestro/simulation/process_mode", 1, Variant::INT, PROPERTY_HINT_ENUM, "Process,Physics Process",
                text("Which loop drives the Kestro simulation tick:\n[b]Process[/b] - [code]_process[/code] (per "
                     "frame).\n[b]Physics Process[/b] - [code]_physics_process[/code] (fixed step)."));
    // The range only limits what the editor offers. A project file edited by hand can hold
    // anything, which is why load_settings() checks the rate again.
    add_setting("kestro/simulation/input_rate", 60, Variant::INT, PROPERTY_HINT_RANGE, "1,1000,1",
                text("Fixed rate which inputs should be processed, per second. If inputs arrive faster than this rate, "
                     "they will be merged if their [code]actions[/code] are identical.\nOnly used for Client Server "
                     "mode."));
    // The positions 0 to 5 are the cases of get_sdk_log_mask(); a new level needs a case there
    // too.
    add_setting("kestro/debug/log_level", 3, Variant::INT, PROPERTY_HINT_ENUM, "None,Error,Warning,Info,Debug,Trace",
                text("Verbosity of Kestro SDK log output forwarded to the Godot console. Each level includes the ones "
                     "above it."));
    // "or_greater" lets the editor accept sizes above 10000, while the lower end stays at 1.
    add_setting("kestro/interest_management/area_of_interest_cell_size", 50.0, Variant::FLOAT, PROPERTY_HINT_RANGE,
                "1,10000,1,or_greater",
                text("Size (in world units) of one Area-of-Interest grid cell. Smaller cells cull more aggressively."));
    add_setting("kestro/serialization/max_nesting_depth", 4, Variant::INT, PROPERTY_HINT_RANGE, "1,16,1",
                text("Maximum nesting depth allowed when serializing RPC arguments (arrays/objects within "
                     "arrays/objects). Guards against runaway recursion."));
    add_setting("kestro/serialization/scene_load_mode", 0, Variant::INT, PROPERTY_HINT_ENUM, "Auto,Custom",
                text("Changes how Kestro handles large scenes ([code]Kestro.load_scene[/code]):\n[b]Auto[/b] - Kestro "
                     "loads large scenes automatically.\n[b]Custom[/b] - Kestro will not load large scenes "
                     "automatically, you must handle scene loading yourself."));
    // The stored position is one less than the number load_settings() keeps: the default 2, Low,
    // ends up as 3.
    add_setting("kestro/serialization/float_compression", 2, Variant::INT, PROPERTY_HINT_ENUM,
                "High (1 decimal),Medium (2 decimals),Low (3 decimals),Uncompressed",
                text("Level of quantization-based compression of replicated floats.\n[b]High[/b] - replicates up to 1 "
                     "decimal place.\n[b]Medium[/b] - replicates up to 2 decimal places.\n[b]Low[/b] - replicates up to "
                     "3 decimal places.\n[b]Uncompressed[/b] - Does not compress floats."));
    add_setting("kestro/schema/output_path", "res://kestro_schema.g.json", Variant::STRING, PROPERTY_HINT_SAVE_FILE,
                "*.g.json",
                text("Destination file for the exported Kestro schema JSON (used by [i]Kestro Schema - Export as "
                     "JSON[/i])."));
    add_setting("kestro/schema/dll_output_path", "../../KestroNative-Core/KestroCustomPlugin", Variant::STRING,
                PROPERTY_HINT_DIR, "",
                text("Output directory for the compiled schema DLL (used by [i]Kestro Schema - Compile DLL[/i])."));

    // Must follow the calls above, so that it reads the defaults they have just written.
    load_settings();
}

// Safe to repeat for the same name: a stored value is kept, and the default, description and
// tooltip are simply written again.
void KestroProjectSettings::add_setting(const String &p_name, const Variant &p_default, int p_type, int p_hint,
                                        const String &p_hint_string, const String &p_tooltip)
{
    ProjectSettings *settings = ProjectSettings::get_singleton();
    if (!settings) {
        return;
    }
    // A value the project file already holds stays.
    if (!settings->has_setting(p_name)) {
        settings->set_setting(p_name, p_default);
    }
    // Set even when the project has its own value: the editor reverts to this default, and the
    // engine leaves settings equal to it out of the saved project file.
    settings->set_initial_value(p_name, p_default);
    // The keys of this dictionary are fixed by add_property_info(), which finds the setting by
    // "name".
    Dictionary info;
    info["name"] = p_name;
    info["type"] = p_type;
    info["hint"] = p_hint;
    info["hint_string"] = p_hint_string;
    settings->add_property_info(info);
    // Basic settings show in the editor without the advanced toggle.
    settings->set_as_basic(p_name, true);
    if (!p_tooltip.is_empty()) {
        // The property info has no place for a tooltip, so the text is kept here under the full
        // setting name.
        tooltips[p_name.utf8().get_data()] = p_tooltip.utf8().get_data();
    }
}

// Without the engine's settings object the values stay as they were.
void KestroProjectSettings::load_settings()
{
    ProjectSettings *settings = ProjectSettings::get_singleton();
    if (!settings) {
        return;
    }
    // The second argument is the answer for a missing key. These fallbacks repeat the defaults in
    // register_settings(), so change both together.
    const auto read = [settings](const char *p_name, const Variant &p_default) {
        return settings->get_setting(p_name, p_default);
    };
    values.app_id = narrow(read("kestro/connection/app_id", String()));
    values.app_version = narrow(read("kestro/connection/app_version", "1.0"));
    values.default_region = narrow(read("kestro/connection/default_region", "us"));
    values.connection_mode = read("kestro/connection/mode", 0);
    values.local_server_address = narrow(read("kestro/connection/local_server_address", "127.0.0.1:5058"));
    values.simulation_mode = read("kestro/simulation/mode", 0);
    values.process_mode = read("kestro/simulation/process_mode", 1);
    values.input_rate = read("kestro/simulation/input_rate", 60);
    values.log_level = read("kestro/debug/log_level", 3);
    values.scene_load_mode = read("kestro/serialization/scene_load_mode", 0);
    values.cell_size = read("kestro/interest_management/area_of_interest_cell_size", 50.0);
    const int32_t compression = read("kestro/serialization/float_compression", 2);
    // Positions 0 to 3 become 1 to 4; anything else becomes 3, the same as the default position 2.
    // The unsigned cast covers negatives with one comparison: -1 turns into 4294967295, which is
    // above 3.
    values.float_compression = static_cast<uint32_t>(compression) <= 3u ? compression + 1 : 3;

    // Rates and sizes are divided by later; a non-positive one would turn every use into a fault.
    if (values.input_rate < 1) {
        // Printed before the replacement, so the message shows the rejected number. Only the
        // native copy is corrected; ProjectSettings keeps the bad value and the error returns on
        // the next load.
        ERR_PRINT(String("Project setting \"kestro/simulation/input_rate\" must be at least 1; using 60 instead of ") +
                  String::num_int64(values.input_rate) + ".");
        values.input_rate = 60;
    }
    // The finite test is needed for NaN, which compares false with "<= 0" and would otherwise
    // pass; it also rejects infinity.
    if (!std::isfinite(values.cell_size) || values.cell_size <= 0.0f) {
        ERR_PRINT(String("Project setting \"kestro/interest_management/area_of_interest_cell_size\" must be a positive "
                         "number; using 50 instead."));
        values.cell_size = 50.0f;
    }
}

// Turns the log level into a bit mask in which each step up keeps the earlier bits and adds the
// next lower one: 16, then 16 + 8 = 24, then 28, 30 and 31. Level 0 gives an empty mask.
uint8_t KestroProjectSettings::get_sdk_log_mask()
{
    switch (values.log_level) {
    case 0:
        return 0;
    case 1:
        return 16;
    case 2:
        return 24;
    case 3:
        return 28;
    case 4:
        return 30;
    case 5:
        return 31;
    default:
        // load_settings() does not limit the log level, so a value outside 0 to 5 arrives here and
        // is treated like the default level 3.
        return 28;
    }
}
