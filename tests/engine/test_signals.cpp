// Signals and callables: order, arguments, changes during emission, deferred and one-shot
// connections, targets that are gone, and the lists the engine hands out.
#include "standin_fixture.hpp"

#include <godot_cpp/variant/callable_method_pointer.hpp>

#include <functional>

using namespace godot;
using namespace standin_test;

namespace
{
using SignalsTest = StandIn;
using Journal = std::vector<std::string>;

// Connects probes to one another's signals and reads from the shared journal who was called, with
// what, and in which order. A probe's note writes its tag and the text; making a probe leaves
// "probe:0" and deleting one "probe:1", so tests usually clear the journal once their objects are
// set up. Deferred calls wait in a queue until a test flushes it. Refusals show up as captured
// errors, and the probes belong to the test that made them.
Probe *make(const char *p_tag)
{
    Probe *probe = memnew(Probe);
    probe->tag = p_tag;
    return probe;
}

TEST_F(SignalsTest, EmittedInConnectionOrderWithArguments)
{
    Probe *source = make("source");
    Probe *a = make("a");
    Probe *b = make("b");
    source->add_user_signal("said");
    ASSERT_EQ(source->connect("said", Callable(a, "note")), OK);
    ASSERT_EQ(source->connect("said", Callable(b, "note")), OK);
    EXPECT_EQ(source->emit_signal("said", "hi"), OK);
    // The three "probe:0" entries come from making source, a and b, as the journal was not
    // cleared; then a hears before b because it was connected first.
    EXPECT_EQ(journal(), (Journal{"probe:0", "probe:0", "probe:0", "a:hi", "b:hi"}));
    EXPECT_EQ(source->emit_signal("pinged", 1), ERR_UNAVAILABLE); // declared, nobody connected
    memdelete(a);
    memdelete(b);
    memdelete(source);
}

TEST_F(SignalsTest, ChangesDuringEmissionApplyToTheNextOne)
{
    // a's handler disconnects b; b still hears this emission (it walks the list it began with), not the next.
    class Cutter : public Probe
    {
        GDCLASS(Cutter, Probe)

    public:
        Object *source = nullptr;
        Callable victim;
        // Notes the text before cutting, so the journal shows the handler ran even when there is
        // nothing left to disconnect.
        void cut(const String &p_text)
        {
            note(p_text);
            source->disconnect("said", victim);
        }

    protected:
        // Binding the method lets Callable(cutter, "cut") find it by name.
        static void _bind_methods() { ClassDB::bind_method(D_METHOD("cut", "text"), &Cutter::cut); }
    };
    // The class has to be registered before an instance is made and called by method name.
    ClassDB::register_engine_class<Cutter>();
    Probe *source = make("source");
    auto *cutter = memnew(Cutter);
    cutter->tag = "cutter";
    Probe *b = make("b");
    source->add_user_signal("said");
    cutter->source = source;
    cutter->victim = Callable(b, "note");
    // Connected ahead of b on purpose: were b first, it would have heard the text before the cut
    // and the test would show nothing.
    source->connect("said", Callable(cutter, "cut"));
    source->connect("said", cutter->victim);
    journal().clear();
    source->emit_signal("said", "1");
    source->emit_signal("said", "2");
    // Emission 1 reaches cutter, which removes b, yet b still gets "1"; emission 2 finds cutter
    // alone.
    EXPECT_EQ(journal(), (Journal{"cutter:1", "b:1", "cutter:2"}));
    EXPECT_EQ(kestro_standin::errors().size(), 1u); // the second cut finds nothing to disconnect
    memdelete(b);
    memdelete(cutter);
    memdelete(source);
}

// The same with few and with many connections: a first handler disconnects all the others, who
// still hear that emission and not the next one.
TEST_F(SignalsTest, ManyConnectionsChangedDuringEmission)
{
    // A callable with its own code instead of an object and a method name. It writes nothing to
    // the journal, so the entries compared below come from the probes alone.
    class Cut : public CallableCustom
    {
    public:
        Cut(Object *p_source, std::vector<Probe *> p_probes) : source(p_source), probes(std::move(p_probes)) {}
        void call(const Variant **, int, Variant &r_return, GDExtensionCallError &r_error) const override
        {
            for (Probe *probe : probes) {
                // A newly built Callable matches the connected one because object and method name
                // are the same.
                source->disconnect("said", Callable(probe, "note"));
            }
            // A custom callable has to fill in both the return value and the error itself; the
            // caller reads them after the call.
            r_return = Variant();
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        Object *source;
        std::vector<Probe *> probes;
    };
    // Counting the cutting callable, the signal holds 4 and then 10 connections.
    for (const int count : {3, 9}) {
        SCOPED_TRACE(count);
        Probe *source = make("source");
        source->add_user_signal("said");
        std::vector<Probe *> probes;
        Journal expected;
        for (int i = 0; i < count; ++i) {
            const std::string tag = "p" + std::to_string(i);
            probes.push_back(make(tag.c_str()));
            expected.push_back(tag + ":1");
        }
        // Made after the loop has filled probes, since Cut stores its own copy of the list, and
        // connected first so that it runs before the probes.
        source->connect("said", Callable(new Cut(source, probes)));
        for (Probe *probe : probes) {
            source->connect("said", Callable(probe, "note"));
        }
        journal().clear();
        source->emit_signal("said", "1");
        source->emit_signal("said", "2");
        // expected holds entries ending in ":1" alone, so any probe hearing the second emission
        // fails the comparison.
        EXPECT_EQ(journal(), expected);
        // The second emission's cut finds nothing to disconnect, once per probe.
        EXPECT_EQ(kestro_standin::errors().size(), probes.size());
        // Without this the second round would see 3 + 9 = 12 errors instead of its own 9.
        kestro_standin::clear_capture();
        for (Probe *probe : probes) {
            memdelete(probe);
        }
        memdelete(source);
    }
}

// A handler that connects another one, or frees the emitter, while the signal is emitted: the new
// connection hears the next emission only; the rest of this emission still reaches the connections
// it began with, a one-shot one included, without touching the freed emitter.
TEST_F(SignalsTest, HandlersConnectOrFreeTheEmitterDuringEmission)
{
    // Wraps a lambda as a callable, so a handler can act on the test's local variables. The
    // lambdas capture by reference, so emission must happen while those locals are alive.
    class Run : public CallableCustom
    {
    public:
        explicit Run(std::function<void()> p_body) : body(std::move(p_body)) {}
        void call(const Variant **, int, Variant &r_return, GDExtensionCallError &r_error) const override
        {
            body();
            r_return = Variant();
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        std::function<void()> body;
    };
    Probe *late = make("late");
    Probe *source = make("source");
    source->add_user_signal("said");
    bool connected = false;
    source->connect("said", Callable(new Run([&] {
                        // The first emission alone connects late; connecting the same callable
                        // again would be refused with an error and break the check for no errors
                        // at the end.
                        if (!connected) {
                            connected = true;
                            source->connect("said", Callable(late, "note"));
                        }
                    })));
    journal().clear();
    source->emit_signal("said", "1");
    source->emit_signal("said", "2");
    EXPECT_EQ(journal(), (Journal{"late:2"}));

    Probe *b = make("b");
    Probe *once = make("once");
    Probe *doomed = make("doomed");
    doomed->add_user_signal("said");
    // The freeing handler is connected first, so b and once are called when the emitter no longer
    // exists.
    doomed->connect("said", Callable(new Run([&] { memdelete(doomed); })));
    doomed->connect("said", Callable(b, "note"));
    doomed->connect("said", Callable(once, "note"), Object::CONNECT_ONE_SHOT);
    journal().clear();
    doomed->emit_signal("said", "x");
    // "probe:1" is doomed being deleted inside the first handler; the two entries after it show
    // the emission went on.
    EXPECT_EQ(journal(), (Journal{"probe:1", "b:x", "once:x"}));
    EXPECT_TRUE(kestro_standin::errors().empty());
    // doomed is left out of this clean-up because its handler has already deleted it.
    memdelete(once);
    memdelete(b);
    memdelete(source);
    memdelete(late);
}

TEST_F(SignalsTest, OneShotDeferredAndFreedTargets)
{
    Probe *source = make("source");
    Probe *once = make("once");
    Probe *later = make("later");
    Probe *gone = make("gone");
    source->add_user_signal("said");
    source->connect("said", Callable(once, "note"), Object::CONNECT_ONE_SHOT);
    source->connect("said", Callable(later, "note"), Object::CONNECT_DEFERRED);
    source->connect("said", Callable(gone, "note"));
    // Deleted without disconnecting, so the emissions below meet a connection whose target is
    // gone.
    memdelete(gone);
    journal().clear();
    source->emit_signal("said", "x");
    source->emit_signal("said", "y");
    // After two emissions: once took "x" and was dropped, later is still waiting in the queue, and
    // gone was skipped.
    EXPECT_EQ(journal(), (Journal{"once:x"}));
    EXPECT_EQ(kestro_standin::deferred_call_count(), 2u);
    kestro_standin::flush_deferred_calls();
    // Each queued call kept the argument of its own emission, so both "x" and "y" arrive.
    EXPECT_EQ(journal(), (Journal{"once:x", "later:x", "later:y"}));
    EXPECT_EQ(source->get_signal_connection_list("said").size(), 1); // the freed target is not listed
    EXPECT_TRUE(kestro_standin::errors().empty());
    memdelete(later);
    memdelete(once);
    memdelete(source);
}

// Emitters skip building arguments nobody receives by asking first.
TEST_F(SignalsTest, HasConnectionsFollowsConnectDisconnectAndOneShot)
{
    Probe *source = make("source");
    Probe *target = make("target");
    source->add_user_signal("said");
    EXPECT_FALSE(source->has_connections("said"));
    EXPECT_FALSE(source->has_connections("pinged"));
    source->connect("said", Callable(target, "note"));
    EXPECT_TRUE(source->has_connections("said"));
    EXPECT_FALSE(source->has_connections("pinged")) << "per signal";
    source->disconnect("said", Callable(target, "note"));
    EXPECT_FALSE(source->has_connections("said"));
    // Asking does not use the connection up; it goes with the emission.
    source->connect("said", Callable(target, "note"), Object::CONNECT_ONE_SHOT);
    EXPECT_TRUE(source->has_connections("said"));
    source->emit_signal("said", "x");
    EXPECT_FALSE(source->has_connections("said")) << "a one-shot connection is gone after its emission";
    EXPECT_TRUE(kestro_standin::errors().empty());
    memdelete(target);
    memdelete(source);
}

TEST_F(SignalsTest, ConnectRefusals)
{
    Probe *source = make("source");
    Probe *target = make("target");
    EXPECT_EQ(source->connect("nope", Callable(target, "note")), ERR_INVALID_PARAMETER);
    EXPECT_EQ(source->connect("pinged", Callable()), ERR_INVALID_PARAMETER);
    EXPECT_EQ(source->connect("pinged", Callable(target, "note")), OK);
    EXPECT_EQ(source->connect("pinged", Callable(target, "note")), ERR_INVALID_PARAMETER);
    // The method name fits, but the object is source where target was connected, so nothing
    // matches and the fourth error is raised.
    source->disconnect("pinged", Callable(source, "note"));
    // An ASSERT, because the lines below index into the list: 0 is the unknown signal, 1 the empty
    // callable, 2 the duplicate, 3 the failed disconnect.
    ASSERT_EQ(kestro_standin::errors().size(), 4u);
    EXPECT_NE(kestro_standin::errors()[0].message.find("nonexistent signal 'nope'"), std::string::npos);
    EXPECT_NE(kestro_standin::errors()[2].message.find("already connected"), std::string::npos);
    EXPECT_NE(kestro_standin::errors()[3].message.find("nonexistent connection"), std::string::npos);
    memdelete(target);
    memdelete(source);
}

TEST_F(SignalsTest, SignalListHoldsOwnInheritedAndUserSignals)
{
    ProbeChild *child = memnew(ProbeChild);
    child->add_user_signal("mine");
    const TypedArray<Dictionary> list = child->get_signal_list();
    std::vector<std::string> names;
    for (int64_t i = 0; i < list.size(); ++i) {
        names.push_back(String(Dictionary(list[i])["name"]).utf8().get_data());
    }
    // Signals declared by classes come first, from the derived side up to Object, and the one
    // added to this instance comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"pinged", "script_changed", "property_list_changed", "mine"}));
    // Entry 0 is "pinged", as the order checked above says.
    const Array args = Dictionary(list[0])["args"];
    EXPECT_EQ(String(Dictionary(args[0])["name"]), "value");
    EXPECT_EQ(int64_t(Dictionary(args[0])["type"]), 2);
    memdelete(child);
}

TEST_F(SignalsTest, MethodPointerCallables)
{
    Probe *target = make("target");
    const Callable sum = callable_mp(target, &Probe::sum);
    EXPECT_TRUE(sum.is_custom());
    EXPECT_TRUE(sum.is_valid());
    EXPECT_EQ(sum.get_object(), target);
    EXPECT_EQ(int64_t(sum.call(2, 5)), 7);
    // Two callables made separately are equal when object and method agree; a different method
    // makes them unequal.
    EXPECT_EQ(sum, callable_mp(target, &Probe::sum));
    EXPECT_NE(sum, callable_mp(target, &Probe::get_level));
    sum.call(1); // wrong count: an error, no call
    EXPECT_EQ(kestro_standin::errors().size(), 1u);

    Probe *source = make("source");
    source->connect("pinged", callable_mp(target, &Probe::set_level));
    source->emit_signal("pinged", 9);
    EXPECT_EQ(target->level, 9);
    memdelete(target);
    EXPECT_FALSE(sum.is_valid());
    // Calling after the target is deleted yields a null Variant instead of reaching the object.
    EXPECT_EQ(sum.call(1, 2).get_type(), Variant::NIL);
    source->emit_signal("pinged", 1); // target gone: skipped
    memdelete(source);
}

TEST_F(SignalsTest, DeferredCallsRunInOrderWithTheValuesOfTheirTime)
{
    Probe *target = make("t");
    target->call_deferred("note", "a");
    Callable(target, "note").call_deferred("b");
    target->call_deferred("emit_signal", "pinged", 3);
    // Connected after the emission was queued but before it runs. The connections are looked up at
    // the flush, so set_level still receives the 3.
    target->connect("pinged", Callable(target, "set_level"));
    journal().clear();
    EXPECT_EQ(target->level, 0);
    kestro_standin::flush_deferred_calls();
    EXPECT_EQ(journal(), (Journal{"t:a", "t:b"}));
    EXPECT_EQ(target->level, 3);
    target->call_deferred("note", "never");
    memdelete(target);
    kestro_standin::flush_deferred_calls(); // the target went before the flush
    // Deleting the target adds "probe:1"; the queued "never" is dropped without an entry or an
    // error.
    EXPECT_EQ(journal(), (Journal{"t:a", "t:b", "probe:1"}));
    EXPECT_TRUE(kestro_standin::errors().empty());
}
} // namespace
