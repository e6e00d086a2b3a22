/*
 * Runs a GDExtension through the life of an engine inside one process. Constructing a Host
 * registers the engine classes and creates the singletons; load() calls the extension's entry,
 * start() runs the initialization levels and builds the scene tree, step() advances it, and stop()
 * and the destructor take it all down. The binding functions keep what the entry installs in one
 * file-wide record, which the level functions read later. Main loop callbacks travel back to the
 * Host through a function that get_proc_address hands out. Because this state is shared by the
 * process, only one Host may exist at a time.
 */
#include "internal.hpp"

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/crypto.hpp>
#include <godot_cpp/classes/dir_access.hpp>
#include <godot_cpp/classes/file_access.hpp>
#include <godot_cpp/classes/json.hpp>
#include <godot_cpp/classes/os.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <kestro_standin/scenes.hpp>
#include <godot_cpp/classes/performance.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/time.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/godot.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro_standin
{
void registry_reset_for_host();
namespace detail
{
// Host's constructor fills these pointers, and its destructor deletes the objects and sets the
// pointers back to null.
extern godot::Engine *engine_singleton;
extern godot::ProjectSettings *project_settings_singleton;
extern godot::Time *time_singleton;
extern godot::EngineDebugger *debugger_singleton;
extern godot::Performance *performance_singleton;
void create_resource_loader();
void create_os();
void destroy_os();
void destroy_resource_loader();
} // namespace detail
} // namespace kestro_standin

using kestro_standin::detail::state;

namespace
{
// What the extension's entry installed.
struct Installed {
    godot::GDExtensionBinding::Callback initializer = nullptr;
    godot::GDExtensionBinding::Callback terminator = nullptr;
    // CORE is the lowest level, so an entry that sets no minimum is called for every level that
    // start() reaches.
    GDExtensionInitializationLevel minimum = GDEXTENSION_INITIALIZATION_CORE;
    GDExtensionMainLoopCallbacks main_loop{};
};
// The level functions are static and the userdata they receive is null, so the callbacks have to
// be found here.
Installed installed;
kestro_standin::Host *current_host = nullptr;

// Never does any work: init() only checks that looking up this name gives a non-null pointer.
void get_godot_version_stub() {}

void register_main_loop_callbacks(GDExtensionClassLibraryPtr p_library, const GDExtensionMainLoopCallbacks *p_callbacks)
{
    // load() passes the Host itself as the library pointer, so the cast gets it back.
    auto *host = static_cast<kestro_standin::Host *>(p_library);
    if (host && p_callbacks) {
        host->set_main_loop_callbacks(*p_callbacks);
    }
}

// Knows the two names that init() asks for. Any other name gives null, which a caller must test
// before calling the result.
GDExtensionInterfaceFunctionPtr get_proc_address(const char *p_name)
{
    if (!p_name) {
        return nullptr;
    }
    if (std::strcmp(p_name, "get_godot_version") == 0) {
        return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_godot_version_stub);
    }
    if (std::strcmp(p_name, "register_main_loop_callbacks") == 0) {
        return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_main_loop_callbacks);
    }
    return nullptr;
}
} // namespace

namespace godot
{
void GDExtensionBinding::initialize_level(void *, GDExtensionInitializationLevel p_level)
{
    // Holds the level while the extension's initializer runs and is -1 again afterwards, so code
    // called from the initializer can tell which level it belongs to.
    state().current_level = static_cast<int>(p_level);
    if (installed.initializer) {
        installed.initializer(static_cast<ModuleInitializationLevel>(p_level));
    }
    state().current_level = -1;
    // As the binding kit does: the class reference goes to the editor help after the editor classes.
    if (p_level == GDEXTENSION_INITIALIZATION_EDITOR) {
        kestro_standin::detail::load_class_reference();
    }
}

void GDExtensionBinding::deinitialize_level(void *, GDExtensionInitializationLevel p_level)
{
    // The extension cleans up first, while the classes of this level are still registered; ClassDB
    // drops them afterwards.
    if (installed.terminator) {
        installed.terminator(static_cast<ModuleInitializationLevel>(p_level));
    }
    ClassDB::deinitialize(p_level);
}

GDExtensionBinding::InitObject::InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                           GDExtensionClassLibraryPtr p_library,
                                           GDExtensionInitialization *r_initialization)
    : get_proc_address(p_get_proc_address), library(p_library), initialization(r_initialization)
{
    // Starts from an empty record, so callbacks from an extension loaded earlier can't run for
    // this one.
    installed = Installed{};
}

void GDExtensionBinding::InitObject::register_initializer(Callback p_init) const { installed.initializer = p_init; }
void GDExtensionBinding::InitObject::register_terminator(Callback p_terminate) const { installed.terminator = p_terminate; }
void GDExtensionBinding::InitObject::set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const
{
    installed.minimum = static_cast<GDExtensionInitializationLevel>(p_level);
}
void GDExtensionBinding::InitObject::register_startup_callback(GDExtensionMainLoopStartupCallback p_callback) const
{
    installed.main_loop.startup_func = p_callback;
}
void GDExtensionBinding::InitObject::register_shutdown_callback(GDExtensionMainLoopShutdownCallback p_callback) const
{
    installed.main_loop.shutdown_func = p_callback;
}
void GDExtensionBinding::InitObject::register_frame_callback(GDExtensionMainLoopFrameCallback p_callback) const
{
    installed.main_loop.frame_func = p_callback;
}

// Hands the engine side the minimum level and the two static level functions. Everything must be
// registered on the InitObject before this call, because the minimum and the main loop callbacks
// are read here.
GDExtensionBool GDExtensionBinding::InitObject::init() const
{
    if (!get_proc_address || !initialization || !get_proc_address("get_godot_version")) {
        return false;
    }
    initialization->minimum_initialization_level = installed.minimum;
    initialization->userdata = nullptr;
    initialization->initialize = &GDExtensionBinding::initialize_level;
    initialization->deinitialize = &GDExtensionBinding::deinitialize_level;
    const GDExtensionMainLoopCallbacks &callbacks = installed.main_loop;
    // The registrar is looked up only if at least one callback was set, so an extension without
    // any loads even where that function is unavailable.
    if (callbacks.startup_func || callbacks.shutdown_func || callbacks.frame_func) {
        auto registrar = reinterpret_cast<GDExtensionInterfaceRegisterMainLoopCallbacks>(
            get_proc_address("register_main_loop_callbacks"));
        if (!registrar) {
            return false;
        }
        registrar(library, &callbacks);
    }
    return true;
}
} // namespace godot

namespace kestro_standin
{
Host::Host() : Host(Options{}) {}

Host::Host(Options p_options) : options(p_options)
{
    // A second host would overwrite the singletons and the registry under the first one, so the
    // process ends here instead.
    if (current_host) {
        std::fprintf(stderr, "stand-in: only one engine host at a time\n");
        std::abort();
    }
    current_host = this;
    // Classes and deferred calls left from an earlier host must be gone before this one registers
    // its own.
    registry_reset_for_host();
    state().deferred.clear();
    using namespace godot;
    // Base classes go in ahead of the classes derived from them: Object first, Node before Window,
    // MainLoop before SceneTree.
    ClassDB::register_engine_class<Object>();
    ClassDB::register_engine_class<RefCounted>();
    ClassDB::register_engine_class<Resource>();
    ClassDB::register_engine_class<PackedScene>();
    ClassDB::register_engine_class<Node>();
    ClassDB::register_engine_class<Window>();
    ClassDB::register_engine_class<MainLoop>();
    ClassDB::register_engine_class<SceneTree>();
    ClassDB::register_engine_class<Engine>();
    ClassDB::register_engine_class<ProjectSettings>();
    ClassDB::register_engine_class<Time>();
    ClassDB::register_engine_class<EngineDebugger>();
    ClassDB::register_engine_class<Performance>();
    detail::register_spatial_classes();
    detail::register_editor_classes(options.editor);
    detail::register_rendering_classes();
    ClassDB::register_engine_class<OS>();
    ClassDB::register_engine_class<Crypto>();
    ClassDB::register_engine_class<FileAccess>();
    ClassDB::register_engine_class<DirAccess>();
    ClassDB::register_engine_class<JSON>();
    // The singletons are created once their classes are registered. The editor hint is set right
    // away, before the other singletons exist.
    detail::engine_singleton = memnew(Engine);
    detail::engine_singleton->set_editor_hint(options.editor);
    detail::project_settings_singleton = memnew(ProjectSettings);
    detail::time_singleton = memnew(Time);
    detail::debugger_singleton = memnew(EngineDebugger);
    detail::performance_singleton = memnew(Performance);
    detail::create_resource_loader();
    detail::create_os();
}

Host::~Host()
{
    // Stopping comes first, since the extension's shutdown code and the nodes of the tree may
    // still use the singletons deleted below.
    if (started) {
        stop();
    }
    godot::EditorInterface::_standin_set_available(false);
    detail::reset_rendering();
    detail::destroy_os();
    detail::destroy_resource_loader();
    godot::memdelete(detail::performance_singleton);
    godot::memdelete(detail::debugger_singleton);
    godot::memdelete(detail::time_singleton);
    godot::memdelete(detail::project_settings_singleton);
    godot::memdelete(detail::engine_singleton);
    detail::time_singleton = nullptr;
    detail::debugger_singleton = nullptr;
    detail::performance_singleton = nullptr;
    detail::project_settings_singleton = nullptr;
    detail::engine_singleton = nullptr;
    // Queued calls hold callables and arguments, so they are dropped before the registry is reset.
    state().deferred.clear();
    registry_reset_for_host();
    // Forgets the extension's function pointers, and clearing current_host then lets another Host
    // be constructed.
    installed = Installed{};
    current_host = nullptr;
}

Host *Host::current() { return current_host; }

godot::ProjectSettings &Host::project_settings() { return *detail::project_settings_singleton; }

bool Host::load(GDExtensionInitializationFunction p_entry)
{
    // Both records are cleared before the entry runs, not after, because the entry may fill
    // callbacks during the call through register_main_loop_callbacks.
    record = GDExtensionInitialization{};
    callbacks = GDExtensionMainLoopCallbacks{};
    // A null entry, an entry that returns false, or a record without both level functions leaves
    // the host unloaded, and start() then does nothing.
    loaded = p_entry && p_entry(&get_proc_address, this, &record) && record.initialize && record.deinitialize;
    return loaded;
}

void Host::start()
{
    // A second start is ignored, so the levels are not initialized twice.
    if (!loaded || started) {
        return;
    }
    started = true;
    // The editor also initializes the editor level; a game stops at the scene level.
    const int top = options.editor ? GDEXTENSION_INITIALIZATION_EDITOR : GDEXTENSION_INITIALIZATION_SCENE;
    // Levels run upwards from the extension's minimum. With a minimum of SCENE, a game runs that
    // level alone, and the editor runs SCENE and then EDITOR.
    for (int level = GDEXTENSION_INITIALIZATION_CORE; level <= top; ++level) {
        if (level >= record.minimum_initialization_level) {
            record.initialize(record.userdata, static_cast<GDExtensionInitializationLevel>(level));
            // stop() counts down from here, so only levels that were initialized get
            // deinitialized.
            highest_level = level;
        }
    }
    // The tree comes after the levels, when the extension's classes are already registered.
    main_loop = memnew(godot::SceneTree);
    if (main_scene) {
        // The root takes over the scene, so the host drops its pointer. The scene is in place
        // before the tree initializes.
        main_loop->get_root()->add_child(main_scene);
        main_scene = nullptr;
    }
    main_loop->initialize();
    if (callbacks.startup_func) {
        callbacks.startup_func();
    }
}

// Does nothing before start() or after stop(), when there is no tree. The frame callback runs
// after the tree's own step and so sees its results.
void Host::step(double p_process_delta, int p_physics_steps, double p_physics_delta)
{
    if (main_loop) {
        main_loop->step(p_process_delta, p_physics_steps, p_physics_delta);
        if (callbacks.frame_func) {
            callbacks.frame_func();
        }
    }
}

void Host::stop()
{
    if (!started) {
        return;
    }
    // Cleared first, so a stop() called from the shutdown callback returns at once.
    started = false;
    // The shutdown callback still finds the whole tree; it is finalized and deleted only
    // afterwards.
    if (callbacks.shutdown_func) {
        callbacks.shutdown_func();
    }
    if (main_loop) {
        main_loop->finalize();
        godot::memdelete(main_loop);
        main_loop = nullptr;
    }
    // The levels go down in reverse, after the tree is deleted, so nodes of extension classes are
    // gone before their classes are. In an editor with a minimum of SCENE, EDITOR ends first and
    // then SCENE. If no level ran, highest_level is -1 and the loop is skipped.
    for (int level = highest_level; level >= static_cast<int>(record.minimum_initialization_level); --level) {
        record.deinitialize(record.userdata, static_cast<GDExtensionInitializationLevel>(level));
    }
    highest_level = -1;
}
} // namespace kestro_standin
