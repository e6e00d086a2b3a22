/*
 * Brings the extension up and down with the engine. kestro_init records an initializer, a
 * terminator and, where the bindings offer it, a shut-down callback; the engine then calls the
 * first two with a level. At the scene level the settings and classes are registered, then the one
 * Kestro object is made and published as an engine singleton; the terminator withdraws and frees
 * it. The shut-down callback only disconnects its signals. The hooks share the module's pointer,
 * which is null before scene start-up and after teardown.
 */
#include "src/register_types.h"

#include "src/kestro.h"
#include "src/kestro_auth_values.h"
#include "src/kestro_builtin_paths.h"
#include "src/kestro_client_processor.h"
#include "src/kestro_editor_level.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_player.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_room.h"
#include "src/kestro_room_listing.h"
#include "src/kestro_room_options.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_result.h"
#include "src/kestro_server_replicator.h"
#include "src/kestro_shared_replicator.h"
#include "src/kestro_spawner.h"
#include "src/kestro_state_reset_info.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/version.hpp>

using namespace godot;

namespace
{
// The module's own pointer, for the terminator and the shut-down callback.
Kestro *kestro_module_singleton = nullptr;
} // namespace

void initialize_kestro_module(ModuleInitializationLevel p_level)
{
    // Only editor builds reach the editor level; only the editor deliverable has anything there.
    if (p_level == MODULE_INITIALIZATION_LEVEL_EDITOR) {
        KestroEditorLevel::initialize();
        return;
    }
    // The levels below the scene one end here, so the classes and the singleton are set up at a
    // single level.
    if (p_level != MODULE_INITIALIZATION_LEVEL_SCENE) {
        return;
    }
    KestroProjectSettings::register_settings();

    // Each class after the class it derives from.
    ClassDB::register_class<KestroReplicationConfig>();
    ClassDB::register_class<KestroRpcInfo>();
    ClassDB::register_class<KestroStateResetInfo>();
    ClassDB::register_class<KestroRpcResult>();
    ClassDB::register_class<KestroRoom>();
    ClassDB::register_class<KestroRoomListing>();
    ClassDB::register_class<KestroRoomOptions>();
    ClassDB::register_class<KestroAuthValues>();
    ClassDB::register_class<KestroPlayer>();
    ClassDB::register_class<KestroSpawner>();
    ClassDB::register_class<KestroReplicator>();
    ClassDB::register_class<KestroSharedReplicator>();
    ClassDB::register_class<KestroServerReplicator>();
    ClassDB::register_class<Kestro>();
    ClassDB::register_class<KestroClientProcessor>();
    ClassDB::register_class<KestroInterestArea>();

    // Made after its class is registered, because an extension object can only be built once
    // ClassDB knows its class. The engine keeps just the pointer; the module still owns the
    // object.
    kestro_module_singleton = memnew(Kestro);
    Engine::get_singleton()->register_singleton("Kestro", kestro_module_singleton);
}

void uninitialize_kestro_module(ModuleInitializationLevel p_level)
{
    if (p_level == MODULE_INITIALIZATION_LEVEL_EDITOR) {
        KestroEditorLevel::uninitialize();
        return;
    }
    if (p_level != MODULE_INITIALIZATION_LEVEL_SCENE) {
        return;
    }
    // The name goes before the object, so the engine cannot hand out a pointer to freed memory.
    Engine::get_singleton()->unregister_singleton("Kestro");
    if (kestro_module_singleton) {
        memdelete(kestro_module_singleton);
        // With null here, a later kestro_main_loop_shutdown does nothing instead of touching the
        // freed object.
        kestro_module_singleton = nullptr;
    }
    // The names are released last, after the singleton's destructor has run.
    KestroServerReplicator::_release_names();
    KestroBuiltinPaths::release_names();
}

void kestro_main_loop_shutdown()
{
    // Leaves the object alive: freeing it stays the terminator's work.
    if (kestro_module_singleton) {
        kestro_module_singleton->_disconnect_all_signals();
    }
}

extern "C" {
GDExtensionBool GDE_EXPORT kestro_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                       GDExtensionClassLibraryPtr p_library,
                                       GDExtensionInitialization *r_initialization)
{
    // Nothing is registered with ClassDB yet; this only fills r_initialization with the hooks the
    // engine calls later.
    GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
    init_obj.register_initializer(initialize_kestro_module);
    init_obj.register_terminator(uninitialize_kestro_module);
#if GODOT_VERSION_MAJOR > 4 || (GODOT_VERSION_MAJOR == 4 && GODOT_VERSION_MINOR >= 5)
    // Main-loop callbacks exist from the 4.5 line on; an older kit builds without the shut-down hook.
    init_obj.register_shutdown_callback(kestro_main_loop_shutdown);
#endif
    // The editor level comes after the scene level, so editor builds still reach both.
    init_obj.set_minimum_library_initialization_level(MODULE_INITIALIZATION_LEVEL_SCENE);
    return init_obj.init();
}
}
