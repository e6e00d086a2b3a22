/*
 * Declares the extension's entry point and the hooks it hands to the engine; a test host can load
 * the module in-process by passing it kestro_init.
 */
#pragma once

#include <gdextension_interface.h>
#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/godot.hpp>

void initialize_kestro_module(godot::ModuleInitializationLevel p_level);
void uninitialize_kestro_module(godot::ModuleInitializationLevel p_level);
void kestro_main_loop_shutdown();

extern "C" {
// The one symbol the engine looks up by name.
GDExtensionBool GDE_EXPORT kestro_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                       GDExtensionClassLibraryPtr p_library,
                                       GDExtensionInitialization *r_initialization);
}
