#pragma once

#include "session/LogOutput.h"
#include "src/kestro_project_settings.h"

#include <godot_cpp/variant/utility_functions.hpp>

// Sends the session layer's and the simulation core's log lines to the engine console, each after
// a prefix naming its level. One per process, never freed: the logger keeps a pointer to it.
class GodotKestroLogOutput : public SorvicCore::Common::LogOutput
{
public:
    void Trace(char8_t const* text) override;
    void Debug(char8_t const* text) override;
    // Lines of received traffic ("recv ...") are dropped: at info level they would flood the console.
    void Info(char8_t const* text) override;
    void Warning(char8_t const* text) override;
    void Error(char8_t const* text) override;

    // Creates the output, adds it to the logger and sets the logger's mask from
    // "kestro/debug/log_level", once per process; later calls change nothing.
    static void install();
    static GodotKestroLogOutput* installed();
};

// The bridge's own diagnostics: "[Kestro Godot] " and the pieces, at log level Info and above.
template <typename... Args> void kestro_godot_print(Args const&... pieces)
{
    if (KestroProjectSettings::get_log_level() >= KestroProjectSettings::LOG_LEVEL_INFO)
        godot::UtilityFunctions::print("[Kestro Godot] ", pieces...);
}

// The most detailed ones, at Trace only.
template <typename... Args> void kestro_godot_print_trace(Args const&... pieces)
{
    if (KestroProjectSettings::get_log_level() >= KestroProjectSettings::LOG_LEVEL_TRACE)
        godot::UtilityFunctions::print("[Kestro Godot] ", pieces...);
}
