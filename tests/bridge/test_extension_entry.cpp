// The extension booted and shut down by the stand-in engine through its exported entry.
#include "src/kestro.h"
#include "src/kestro_builtin_paths.h"
#include "src/kestro_client_processor.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace godot;

// Puts an instance id straight into processor_id, so the destructor test can hand a singleton the
// node it must clean up without running a client.
struct KestroTestAccess {
    static void set_processor(Kestro &p_kestro, uint64_t p_id) { p_kestro.processor_id = p_id; }
};

namespace
{
// A script-side receiver: counts the calls its method gets.
class Listener : public Object
{
    GDCLASS(Listener, Object)

public:
    void hit() { ++hits; }
    int hits = 0;

protected:
    // Signals reach hit through Callable(object, "hit"), a lookup by name, so the method has to be
    // bound.
    static void _bind_methods() { ClassDB::bind_method(D_METHOD("hit"), &Listener::hit); }
};

// Each test gets a fresh host and loads the entry itself, because several tests look at the state
// between loading and starting. Captured output is shared by the whole process, so it is cleared
// first; otherwise an earlier test's errors would fail the checks for an empty list.
class ExtensionEntry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        // Registered as an engine class, so it stays out of get_extension_classes, which these
        // tests expect to be empty or to hold exactly the extension's own sixteen.
        ClassDB::register_engine_class<Listener>();
    }
    kestro_standin::Host host;
};

TEST_F(ExtensionEntry, EntryInstallsSceneLevelAndCallbacks)
{
    ASSERT_TRUE(host.load(&kestro_init));
    EXPECT_EQ(host.initialization().minimum_initialization_level, GDEXTENSION_INITIALIZATION_SCENE);
    EXPECT_TRUE(host.has_main_loop_shutdown());
    // Loading runs the entry function alone; the singleton and the classes wait for the scene
    // level.
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    EXPECT_TRUE(ClassDB::get_extension_classes().empty());
}

TEST_F(ExtensionEntry, EntryWithoutEngineInterfaceFails)
{
    // With no function to fetch the engine's interface from, the entry must report failure by its
    // return value.
    GDExtensionInitialization record{};
    EXPECT_FALSE(kestro_init(nullptr, nullptr, &record));
}

TEST_F(ExtensionEntry, BootRegistersClassesInOrderWithBasesAndTheSingleton)
{
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();

    // Listed in registration order: a base has to be known before a class that names it as parent,
    // so KestroReplicator stands ahead of the shared and server replicators.
    const std::vector<std::pair<const char *, const char *>> expected = {
        {"KestroReplicationConfig", "Resource"}, {"KestroRpcInfo", "RefCounted"},
        {"KestroStateResetInfo", "RefCounted"},  {"KestroRpcResult", "RefCounted"},
        {"KestroRoom", "RefCounted"},            {"KestroRoomListing", "RefCounted"},
        {"KestroRoomOptions", "RefCounted"},     {"KestroAuthValues", "RefCounted"},
        {"KestroPlayer", "RefCounted"},          {"KestroSpawner", "Node"},
        {"KestroReplicator", "Node"},            {"KestroSharedReplicator", "KestroReplicator"},
        {"KestroServerReplicator", "KestroReplicator"}, {"Kestro", "Object"},
        {"KestroClientProcessor", "Node"},       {"KestroInterestArea", "Node"},
    };
    const std::vector<StringName> order = ClassDB::get_extension_classes();
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(order[i], StringName(expected[i].first));
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(expected[i].first);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->parent_name, StringName(expected[i].second));
        EXPECT_EQ(info->level, GDEXTENSION_INITIALIZATION_SCENE);
        EXPECT_FALSE(info->is_virtual);
        EXPECT_FALSE(info->is_abstract);
        EXPECT_FALSE(info->is_runtime);
        EXPECT_TRUE(info->is_exposed);
    }

    Kestro *kestro = Kestro::get_singleton();
    ASSERT_NE(kestro, nullptr);
    // The engine's registry and the C++ accessor must hand out the same object.
    EXPECT_EQ(Engine::get_singleton()->get_singleton("Kestro"), kestro);
    EXPECT_EQ(kestro->get_class(), "Kestro");
    // Settings come before the classes: they are there once the scene level ran.
    EXPECT_TRUE(ProjectSettings::get_singleton()->has_setting("kestro/connection/app_id"));
    EXPECT_TRUE(kestro_standin::errors().empty());

    host.stop();
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    EXPECT_FALSE(Engine::get_singleton()->has_singleton("Kestro"));
    EXPECT_TRUE(ClassDB::get_extension_classes().empty());
    EXPECT_TRUE(kestro_standin::errors().empty());
}

TEST_F(ExtensionEntry, OtherLevelsChangeNothing)
{
    ASSERT_TRUE(host.load(&kestro_init));
    const GDExtensionInitialization &record = host.initialization();
    for (GDExtensionInitializationLevel level :
         {GDEXTENSION_INITIALIZATION_CORE, GDEXTENSION_INITIALIZATION_SERVERS, GDEXTENSION_INITIALIZATION_EDITOR}) {
        // The callbacks are called by hand for the levels around the scene level, which must
        // return without registering or freeing anything.
        record.initialize(record.userdata, level);
        record.deinitialize(record.userdata, level);
    }
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    EXPECT_TRUE(ClassDB::get_extension_classes().empty());
    EXPECT_FALSE(ProjectSettings::get_singleton()->has_setting("kestro/connection/app_id"));

    host.start();
    Kestro *kestro = Kestro::get_singleton();
    ASSERT_NE(kestro, nullptr);
    for (GDExtensionInitializationLevel level :
         {GDEXTENSION_INITIALIZATION_CORE, GDEXTENSION_INITIALIZATION_SERVERS, GDEXTENSION_INITIALIZATION_EDITOR}) {
        // With the extension running, ending another level must leave the singleton and the
        // sixteen classes in place.
        record.deinitialize(record.userdata, level);
    }
    EXPECT_EQ(Kestro::get_singleton(), kestro);
    EXPECT_EQ(ClassDB::get_extension_classes().size(), 16u);
}

TEST_F(ExtensionEntry, BootsAgainInTheSameProcess)
{
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    ASSERT_NE(Kestro::get_singleton(), nullptr);
    host.stop();
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    // Booting again in the same process works: a fresh singleton and fresh registrations.
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    EXPECT_NE(Kestro::get_singleton(), nullptr);
    EXPECT_EQ(ClassDB::get_extension_classes().size(), 16u);
    host.stop();
}

// The built-in names are freed with the scene level (the engine may unload the extension and load it
// again) and made anew on the next use; under ASan a name used after the free would be reported.
TEST_F(ExtensionEntry, BuiltinNamesWorkAgainAfterTheSceneLevelEnds)
{
    using namespace KestroBuiltinPaths;
    // Run three times: in two boots and once with nothing loaded. Each run asks for paths, names,
    // properties and root classes, so a table that was freed but not made again would be noticed.
    const auto check_names = [] {
        EXPECT_EQ(path(POSITION), NodePath(":position"));
        EXPECT_EQ(path(GLOBAL_ROTATION), NodePath(":global_rotation"));
        EXPECT_EQ(path(VELOCITY), NodePath(":velocity"));
        EXPECT_EQ(name(LINEAR_VELOCITY), String("linear_velocity"));
        EXPECT_EQ(property(ANGULAR_VELOCITY), StringName("angular_velocity"));
        EXPECT_EQ(root_class(CHARACTER_BODY_3D), String("CharacterBody3D"));
        Node2D *node = memnew(Node2D);
        // Written by StringName and read back by NodePath, so the two tables must mean the same
        // property.
        node->set(property(POSITION), Vector2(3, 4));
        EXPECT_EQ(node->get_indexed(path(POSITION)), Variant(Vector2(3, 4)));
        EXPECT_EQ(node->get(name(ROTATION)), Variant(0.0));
        EXPECT_TRUE(node->is_class(root_class(NODE_2D)));
        EXPECT_FALSE(node->is_class(root_class(RIGID_BODY_2D)));
        memdelete(node);
    };
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    check_names();
    host.stop();

    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    check_names();
    host.stop();
    // Used with no extension loaded, they are made again rather than read from freed memory.
    check_names();
    // The last round made the names after the scene level had ended, so no shutdown will free
    // them; the test has to.
    KestroBuiltinPaths::release_names();
    EXPECT_TRUE(kestro_standin::errors().empty());
}

// A node processed in a thread group may be the first to ask: threads asking at once all get the
// one table, made once.
TEST_F(ExtensionEntry, BuiltinNamesAskedFirstFromThreadsAreMadeOnce)
{
    // Clears names an earlier test may have left, so the threads are really the first to ask.
    KestroBuiltinPaths::release_names();
    const String expected("linear_velocity");
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // no growth moves the storage.
    std::vector<const String *> seen(4, nullptr);
    std::latch start(static_cast<std::ptrdiff_t>(seen.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, &start, i] {
            // All four threads wait here until the last has arrived, which makes them ask as close
            // together as possible. The index is captured by value because the loop changes it
            // while the threads run.
            start.arrive_and_wait();
            seen[i] = &KestroBuiltinPaths::name(KestroBuiltinPaths::LINEAR_VELOCITY);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const String *name : seen) {
        ASSERT_NE(name, nullptr);
        // Compares addresses, not text: two tables built in a race would hold equal strings at
        // different places.
        EXPECT_EQ(name, seen[0]);
        EXPECT_EQ(*name, expected);
    }
    // The collected pointers dangle after this and must not be read again.
    KestroBuiltinPaths::release_names();
}

TEST_F(ExtensionEntry, SingletonAnswersFromTheConstructorOn)
{
    // Before the scene level and through the initializer: the pointer is set by the constructor,
    // before the engine knows the singleton.
    ASSERT_TRUE(host.load(&kestro_init));
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    // Creating a Kestro needs its class registered, and the scene level that does so has not run
    // here.
    ClassDB::register_class<Kestro>();
    Kestro *direct = memnew(Kestro);
    EXPECT_EQ(Kestro::get_singleton(), direct);
    EXPECT_FALSE(Engine::get_singleton()->has_singleton("Kestro"));
    memdelete(direct);
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
}

TEST_F(ExtensionEntry, MainLoopShutdownDisconnectsEveryScript)
{
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    Kestro *kestro = Kestro::get_singleton();
    ASSERT_NE(kestro, nullptr);
    Listener *a = memnew(Listener);
    Listener *b = memnew(Listener);
    kestro->add_user_signal("custom_event");
    // Both listeners share one signal and each has one of its own, an engine signal and a user
    // signal. The shared one alone is emitted before the disconnect, so each count stands at 1.
    ASSERT_EQ(kestro->connect("property_list_changed", Callable(a, "hit")), OK);
    ASSERT_EQ(kestro->connect("property_list_changed", Callable(b, "hit")), OK);
    ASSERT_EQ(kestro->connect("script_changed", Callable(a, "hit")), OK);
    ASSERT_EQ(kestro->connect("custom_event", Callable(b, "hit")), OK);
    kestro->emit_signal("property_list_changed");
    EXPECT_EQ(a->hits, 1);
    EXPECT_EQ(b->hits, 1);

    kestro->_disconnect_all_signals();
    for (const char *signal : {"property_list_changed", "script_changed", "custom_event"}) {
        EXPECT_EQ(kestro->get_signal_connection_list(signal).size(), 0) << signal;
        // Emitting again proves the disconnect by its effect: a connection left on one of the
        // three signals would raise a count above 1.
        kestro->emit_signal(signal);
    }
    EXPECT_EQ(a->hits, 1);
    EXPECT_EQ(b->hits, 1);
    EXPECT_TRUE(kestro_standin::errors().empty());
    memdelete(a);
    memdelete(b);
}

TEST_F(ExtensionEntry, InstalledShutdownCallbackDisconnectsTheSingleton)
{
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    Listener *listener = memnew(Listener);
    Kestro *kestro = Kestro::get_singleton();
    ASSERT_EQ(kestro->connect("script_changed", Callable(listener, "hit")), OK);
    ASSERT_NE(host.main_loop_callbacks().shutdown_func, nullptr);
    // Calls the installed function as the engine would at the end of its main loop, while the
    // singleton is still alive to emit afterwards.
    host.main_loop_callbacks().shutdown_func();
    kestro->emit_signal("script_changed");
    EXPECT_EQ(listener->hits, 0);
    host.stop(); // calls it again: harmless
    EXPECT_EQ(Kestro::get_singleton(), nullptr);
    memdelete(listener);
}

TEST_F(ExtensionEntry, ProcessorNodeFreedByTheDestructor)
{
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    // Extra singletons of the test's own, beside the module's (which the terminator destroys).

    // Outside the tree: destroyed at once with the singleton.
    Kestro *kestro = memnew(Kestro);
    auto *loose = memnew(KestroClientProcessor);
    const uint64_t loose_id = loose->get_instance_id();
    KestroTestAccess::set_processor(*kestro, loose_id);
    memdelete(kestro);
    // Looked up by id, since the pointer may no longer be read once the node is freed.
    EXPECT_EQ(ObjectDB::get_instance(loose_id), nullptr);

    // In the tree: queued, still there until the frame ends.
    kestro = memnew(Kestro);
    auto *attached = memnew(KestroClientProcessor);
    host.tree()->get_root()->add_child(attached);
    const uint64_t attached_id = attached->get_instance_id();
    KestroTestAccess::set_processor(*kestro, attached_id);
    memdelete(kestro);
    EXPECT_NE(ObjectDB::get_instance(attached_id), nullptr);
    // One step ends the frame, and with it the wait of the nodes queued for deletion.
    host.step(1.0 / 60.0);
    EXPECT_EQ(ObjectDB::get_instance(attached_id), nullptr);

    // Already freed: nothing to do.
    kestro = memnew(Kestro);
    // The id is now stale and finds no object; the destructor must take that as done and report no
    // error.
    KestroTestAccess::set_processor(*kestro, attached_id);
    memdelete(kestro);
    EXPECT_TRUE(kestro_standin::errors().empty());
}
} // namespace
