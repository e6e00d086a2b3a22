/*
 * Keeps the state behind the engine-wide objects and answers queries on it: named singletons,
 * project settings, the clock, printing and random numbers. Settings live in one list of records
 * searched by name; writing a value creates the record, and its initial value, flags and hints can
 * only be added after that. Reading falls back from the record to the engine's default and then to
 * the caller's. Project text is parsed line by line and stored through set_setting, so a later
 * line overrides an earlier one. The clock and the console lines sit in the shared state().
 */
#include "internal.hpp"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/main_loop.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/time.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kestro_standin::detail
{
// The static get_singleton methods return these three pointers unchecked, so callers get null
// while they are unset.
godot::Engine *engine_singleton = nullptr;
godot::ProjectSettings *project_settings_singleton = nullptr;
godot::Time *time_singleton = nullptr;
} // namespace kestro_standin::detail

namespace godot
{
using namespace kestro_standin::detail;

// ---- Engine ----

Engine *Engine::get_singleton() { return engine_singleton; }

MainLoop *Engine::get_main_loop() const
{
    kestro_standin::Host *host = kestro_standin::Host::current();
    // The main loop is the current host's tree; without a host there is none and callers get null.
    return host ? host->tree() : nullptr;
}

// A name whose object has since been freed counts as absent here, yet register_singleton still
// refuses it until it is unregistered.
bool Engine::has_singleton(const StringName &p_name) const { return get_singleton(p_name) != nullptr; }

void Engine::register_singleton(const StringName &p_name, Object *p_instance)
{
    ERR_FAIL_NULL_MSG(p_instance, "Can't register singleton '" + p_name.str() + "' as null.");
    for (const Entry &entry : singletons) {
        ERR_FAIL_COND_MSG(entry.name == p_name, "Can't register singleton '" + p_name.str() +
                                                    "' because it already exists.");
    }
    // The id is stored and not the pointer, so a lookup after the object is freed gives null. The
    // list does not own the object.
    singletons.push_back(Entry{p_name, p_instance->get_instance_id()});
}

void Engine::unregister_singleton(const StringName &p_name)
{
    for (auto it = singletons.begin(); it != singletons.end(); ++it) {
        if (it->name == p_name) {
            // Erasing invalidates the iterator, so the function returns at once. Only the entry
            // goes; the object itself is not freed.
            singletons.erase(it);
            return;
        }
    }
    ERR_FAIL_MSG("Attempt to remove unregistered singleton: " + p_name.str());
}

// Null can mean an unknown name or a registered object that no longer exists.
Object *Engine::get_singleton(const StringName &p_name) const
{
    for (const Entry &entry : singletons) {
        if (entry.name == p_name) {
            return ObjectDB::get_instance(entry.object_id);
        }
    }
    return nullptr;
}

// ---- ProjectSettings ----

ProjectSettings *ProjectSettings::get_singleton() { return project_settings_singleton; }

// The result points into settings, so it must not be used after a record has been added or
// removed.
ProjectSettings::Record *ProjectSettings::find_mut(const String &p_name)
{
    for (Record &record : settings) {
        if (record.name == p_name) {
            return &record;
        }
    }
    return nullptr;
}

const ProjectSettings::Record *ProjectSettings::find(const String &p_name) const
{
    // The search itself changes nothing, so the cast only lets both versions share one loop.
    return const_cast<ProjectSettings *>(this)->find_mut(p_name);
}

// Counts stored records only. For "physics/2d/default_gravity" this is false until a project sets
// it, though get_setting already returns 980.
bool ProjectSettings::has_setting(const String &p_name) const { return find(p_name) != nullptr; }

// A nil value removes the setting. Writing to an existing record replaces only the value and
// leaves its initial value, flags and property info alone.
void ProjectSettings::set_setting(const String &p_name, const Variant &p_value)
{
    Record *record = find_mut(p_name);
    if (p_value.get_type() == Variant::NIL) {
        // clear reports an error for unknown names, so removing a setting that was not there is
        // passed over silently here.
        if (record) {
            clear(p_name);
        }
        return;
    }
    if (!record) {
        settings.push_back(Record{});
        record = &settings.back();
        record->name = p_name;
    }
    record->value = p_value;
}

namespace
{
// Settings the engine itself registers, with its defaults; a project that sets one overrides it.
Variant engine_default(const String &p_name, bool &r_found)
{
    // Set up front so that each return below counts as found; only falling through to the end
    // takes it back.
    r_found = true;
    if (p_name == String("physics/2d/default_gravity")) {
        return 980.0;
    }
    // In 2D the y axis points down and in 3D it points up, so the two gravity vectors differ in
    // sign.
    if (p_name == String("physics/2d/default_gravity_vector")) {
        return Vector2(0, 1);
    }
    if (p_name == String("physics/3d/default_gravity")) {
        return 9.8;
    }
    if (p_name == String("physics/3d/default_gravity_vector")) {
        return Vector3(0, -1, 0);
    }
    if (p_name == String("physics/2d/default_linear_damp") || p_name == String("physics/3d/default_linear_damp")) {
        return 0.1;
    }
    if (p_name == String("physics/2d/default_angular_damp")) {
        return 1.0;
    }
    if (p_name == String("physics/3d/default_angular_damp")) {
        return 0.1;
    }
    if (p_name == String("physics/2d/sleep_threshold_linear")) {
        return 2.0;
    }
    if (p_name == String("physics/3d/sleep_threshold_linear")) {
        return 0.1;
    }
    if (p_name == String("physics/2d/sleep_threshold_angular") || p_name == String("physics/3d/sleep_threshold_angular")) {
        return 0.13962634015954636; // 8 degrees
    }
    if (p_name == String("physics/2d/time_before_sleep") || p_name == String("physics/3d/time_before_sleep")) {
        return 0.5;
    }
    r_found = false;
    return Variant();
}
} // namespace

// The engine's default beats the caller's: asking for "physics/2d/default_gravity" with a default
// of 5 gives 980 as long as no record exists.
Variant ProjectSettings::get_setting(const String &p_name, const Variant &p_default_value) const
{
    if (const Record *record = find(p_name)) {
        return record->value;
    }
    bool found = false;
    const Variant builtin = engine_default(p_name, found);
    return found ? builtin : p_default_value;
}

void ProjectSettings::set_initial_value(const String &p_name, const Variant &p_value)
{
    Record *record = find_mut(p_name);
    ERR_FAIL_COND_MSG(!record, "Request for nonexistent project setting: '" + p_name + "'.");
    record->initial = p_value;
    // The flag tells an initial value of nil apart from none having been given.
    record->has_initial = true;
}

// As with the other attributes, set_setting must have created the record first. Clearing the
// setting loses the flag, since a new record starts from its defaults.
void ProjectSettings::set_as_basic(const String &p_name, bool p_basic)
{
    Record *record = find_mut(p_name);
    ERR_FAIL_COND_MSG(!record, "Request for nonexistent project setting: '" + p_name + "'.");
    record->basic = p_basic;
}

void ProjectSettings::set_as_internal(const String &p_name, bool p_internal)
{
    Record *record = find_mut(p_name);
    ERR_FAIL_COND_MSG(!record, "Request for nonexistent project setting: '" + p_name + "'.");
    record->internal = p_internal;
}

void ProjectSettings::add_property_info(const Dictionary &p_hint)
{
    ERR_FAIL_COND(!p_hint.has("name"));
    ERR_FAIL_COND(!p_hint.has("type"));
    Record *record = find_mut(String(p_hint["name"]));
    ERR_FAIL_COND_MSG(!record, "Request for nonexistent project setting: '" + String(p_hint["name"]) + "'.");
    // Duplicated so that keys the caller later changes in its own dictionary do not show up in the
    // record.
    record->property_info = p_hint.duplicate();
    record->has_property_info = true;
}

// Removes the whole record, with its initial value, flags and property info, not just the value.
void ProjectSettings::clear(const String &p_name)
{
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (it->name == p_name) {
            settings.erase(it);
            return;
        }
    }
    ERR_FAIL_MSG("Request for nonexistent project setting: '" + p_name + "'.");
}

// Returns how many lines were refused. A bad line is reported and skipped, and the settings before
// and after it are still stored.
int ProjectSettings::load_project_text(const String &p_text)
{
    int refused = 0;
    String section;
    const std::u32string &text = p_text.u32();
    size_t at = 0;
    int line_number = 0;
    // With <= the text may be empty or end in a newline: the last line is then empty and skipped.
    // After the last line, at becomes size + 1 and the loop ends.
    while (at <= text.size()) {
        size_t end = text.find(U'\n', at);
        if (end == std::u32string::npos) {
            end = text.size();
        }
        ++line_number;
        std::u32string line = text.substr(at, end - at);
        at = end + 1;
        // Trimming the end also drops the carriage return of Windows line endings.
        while (!line.empty() && (line.back() == U'\r' || line.back() == U' ' || line.back() == U'\t')) {
            line.pop_back();
        }
        size_t first = line.find_first_not_of(U" \t");
        if (first == std::u32string::npos || line[first] == U';' || line[first] == U'#') {
            continue;
        }
        line = line.substr(first);
        if (line.front() == U'[') {
            // A lone "[" also ends up here. The section in force before stays in force.
            if (line.back() != U']') {
                ++refused;
                ERR_PRINT("Project file line " + String::num_int64(line_number) + ": unterminated section header.");
                continue;
            }
            // "[physics]" has nine characters, and the seven between the brackets are kept. "[]"
            // goes back to keys without a prefix.
            section = String(line.substr(1, line.size() - 2));
            continue;
        }
        const size_t equals = line.find(U'=');
        // The first equals sign splits the line, so a value may contain more of them. An empty key
        // is refused.
        if (equals == std::u32string::npos || equals == 0) {
            ++refused;
            ERR_PRINT("Project file line " + String::num_int64(line_number) + ": expected key=value.");
            continue;
        }
        const String key(line.substr(0, equals));
        const std::u32string raw = line.substr(equals + 1);
        Variant value;
        bool ok = true;
        // The size test keeps a single quote character from serving as both the opening and the
        // closing one.
        if (raw.size() >= 2 && raw.front() == U'"' && raw.back() == U'"') {
            std::u32string unquoted;
            for (size_t i = 1; i + 1 < raw.size(); ++i) {
                // The bound keeps an escape from swallowing the closing quote. \n and \t become
                // newline and tab; any other escaped character, such as a quote or a backslash,
                // stands for itself.
                if (raw[i] == U'\\' && i + 2 < raw.size()) {
                    const char32_t escaped = raw[++i];
                    unquoted.push_back(escaped == U'n' ? U'\n' : escaped == U't' ? U'\t' : escaped);
                } else if (raw[i] == U'"') {
                    // A bare quote inside means that the text is not one single string, so the
                    // line is refused.
                    ok = false;
                    break;
                } else {
                    unquoted.push_back(raw[i]);
                }
            }
            value = String(unquoted);
        } else if (raw == U"true" || raw == U"false") {
            value = raw == U"true";
        } else if (raw == U"null") {
            // Through set_setting, null removes a value that was stored earlier.
            value = Variant();
        } else {
            const std::string narrow = String(raw).utf8().get_data();
            char *stop = nullptr;
            errno = 0;
            const long long whole = std::strtoll(narrow.c_str(), &stop, 10);
            // The whole text must be used up: "12" is an integer, while "1.5" stops at the point
            // and is tried as a real below. The same goes for whole numbers too large for 64 bits,
            // which set errno. An empty text would pass the stop test, hence the check.
            if (!narrow.empty() && *stop == '\0' && errno == 0) {
                value = static_cast<int64_t>(whole);
            } else {
                // Reset because an integer overflow above may have left errno set.
                errno = 0;
                const double real = std::strtod(narrow.c_str(), &stop);
                if (!narrow.empty() && *stop == '\0' && errno == 0) {
                    value = real;
                } else {
                    ok = false;
                }
            }
        }
        if (!ok) {
            ++refused;
            ERR_PRINT("Project file line " + String::num_int64(line_number) + ": cannot read the value of '" + key + "'.");
            continue;
        }
        // Under "[physics]", the line "2d/default_gravity=490" is stored as
        // "physics/2d/default_gravity" and from then on hides the engine's 980.
        set_setting(section.is_empty() ? key : section + "/" + key, value);
    }
    return refused;
}

// ---- Time ----

Time *Time::get_singleton() { return time_singleton; }
// Reads a counter in the shared state, so time moves only when that counter is changed.
uint64_t Time::get_ticks_usec() const { return state().ticks_usec; }

// ---- utility functions ----

namespace
{
std::mt19937_64 &generator()
{
    // Created on first use with a fixed seed, so runs repeat the same numbers until randomize or
    // seed is called. randi and randf draw from this one sequence.
    static std::mt19937_64 engine(0x4B657374726FULL);
    return engine;
}
} // namespace

// Arguments are joined without separators. The line is kept in the console list whether or not it
// is echoed to standard output.
void UtilityFunctions::print_internal(const std::vector<Variant> &p_args)
{
    String line;
    for (const Variant &argument : p_args) {
        line += argument.stringify();
    }
    state().console.push_back(utf8(line));
    if (state().echo) {
        std::printf("%s\n", state().console.back().c_str());
    }
}

void UtilityFunctions::push_internal(const std::vector<Variant> &p_args, bool p_warning)
{
    String line;
    for (const Variant &argument : p_args) {
        line += argument.stringify();
    }
    _err_print_error("push_error", "", 0, line, false, p_warning);
}

// Keeps the low 32 bits, so the result lies between 0 and 4294967295 and is not negative.
int64_t UtilityFunctions::randi() { return static_cast<int64_t>(generator()() & 0xFFFFFFFFu); }
// The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2 to the 53rd.
// The result lies in [0, 1) and cannot reach 1.
double UtilityFunctions::randf() { return static_cast<double>(generator()() >> 11) / 9007199254740992.0; }
void UtilityFunctions::randomize() { generator().seed(std::random_device{}()); }
void UtilityFunctions::seed(int64_t p_seed) { generator().seed(static_cast<uint64_t>(p_seed)); }
} // namespace godot
