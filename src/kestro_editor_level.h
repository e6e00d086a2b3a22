#pragma once

#include <godot_cpp/core/defs.hpp>

// The editor deliverable's registration at the editor level. The editor tooling installs it when the
// library loads; the template deliverable carries no editor code, so nothing is installed there and
// the editor level does nothing.
class KestroEditorLevel
{
public:
    using Callback = void (*)();
    static void install(Callback p_initialize, Callback p_uninitialize);
    static bool is_installed();
    static void initialize();
    static void uninitialize();
};
