/*
 * Passes the logger's lines to the engine's print function, with a prefix for the level. The
 * overrides share one helper, and Info filters before using it. install() creates the single
 * instance, registers it and then sets the level mask; installed() returns null until that has
 * happened.
 */
#include "src/godot_kestro_log_output.h"

#include "session/Logger.h"

#include <godot_cpp/variant/string.hpp>

#include <cstring>

using namespace godot;

namespace
{
GodotKestroLogOutput* output = nullptr;

// UTF-8 to an engine string; a null text is the empty string.
String from_utf8(char8_t const* text)
{
    return text ? String::utf8(reinterpret_cast<char const*>(text)) : String();
}

void print_line(char const* prefix, char8_t const* text)
{
    UtilityFunctions::print(String(prefix), from_utf8(text));
}
} // namespace

void GodotKestroLogOutput::Trace(char8_t const* text) { print_line("[Kestro Core TRACE] ", text); }
void GodotKestroLogOutput::Debug(char8_t const* text) { print_line("[Kestro Core DEBUG] ", text); }

void GodotKestroLogOutput::Info(char8_t const* text)
{
    // Compares five characters including the space, so "recv 12" is dropped but "received" is
    // printed. Null is tested first because strncmp must not get it; it prints the prefix alone.
    if (text && std::strncmp(reinterpret_cast<char const*>(text), "recv ", 5) == 0)
        return;
    print_line("[Kestro Core INFO] ", text);
}

void GodotKestroLogOutput::Warning(char8_t const* text) { print_line("[Kestro Core WARN] ", text); }
void GodotKestroLogOutput::Error(char8_t const* text) { print_line("[Kestro Core ERROR] ", text); }

void GodotKestroLogOutput::install()
{
    if (output)
        return;
    output = new GodotKestroLogOutput();
    SorvicCore::Common::AddLogOutput(output);
    SorvicCore::Common::SetLogLevelsFromBitmask(KestroProjectSettings::get_sdk_log_mask());
}

GodotKestroLogOutput* GodotKestroLogOutput::installed() { return output; }
