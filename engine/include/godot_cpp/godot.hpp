// The extension's entry glue: what an extension's exported entry fills in for the engine.
#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/core/version.hpp>

namespace godot
{
class GDExtensionBinding
{
public:
    using Callback = void (*)(ModuleInitializationLevel p_level);

    static void initialize_level(void *p_userdata, GDExtensionInitializationLevel p_level);
    static void deinitialize_level(void *p_userdata, GDExtensionInitializationLevel p_level);

    class InitObject
    {
    public:
        InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address, GDExtensionClassLibraryPtr p_library,
                   GDExtensionInitialization *r_initialization);

        void register_initializer(Callback p_init) const;
        void register_terminator(Callback p_terminate) const;
        void set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const;
        void register_startup_callback(GDExtensionMainLoopStartupCallback p_callback) const;
        void register_shutdown_callback(GDExtensionMainLoopShutdownCallback p_callback) const;
        void register_frame_callback(GDExtensionMainLoopFrameCallback p_callback) const;

        // True when the engine interface was bound.
        GDExtensionBool init() const;

    private:
        GDExtensionInterfaceGetProcAddress get_proc_address;
        GDExtensionClassLibraryPtr library;
        GDExtensionInitialization *initialization;
    };
};

namespace internal
{
// The extension's class reference, handed to the editor help at the editor level; one only.
class DocDataRegistration
{
public:
    DocDataRegistration(const char *p_hash, int p_uncompressed_size, int p_compressed_size, const unsigned char *p_data);
};
} // namespace internal
} // namespace godot
