// The debugger channel and the performance monitors.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/performance.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>

using namespace godot;
using namespace standin_test;

namespace
{

class Receiver : public Object
{
    GDCLASS(Receiver, Object)

public:
    // Notes the message and the size of its data, then accepts just "set_window". The return value
    // becomes the result of deliver, so a refused message can still have been received.
    bool capture(const String &p_message, const Array &p_data)
    {
        received.push_back(std::string(p_message.utf8().get_data()) + "/" + std::to_string(p_data.size()));
        return p_message == "set_window";
    }
    // Takes an argument so that the monitor test can tell whether the stored arguments are passed
    // along.
    double value(double p_scale) { return 2.5 * p_scale; }
    std::vector<std::string> received;

protected:
    static void _bind_methods() {}
};

class DebuggerTest : public StandIn
{
protected:
    void SetUp() override
    {
        // The base class goes first: it empties the captured errors that the tests below count.
        StandIn::SetUp();
        ClassDB::register_engine_class<Receiver>();
    }
};

TEST_F(DebuggerTest, CapturesByPrefixAndRecordedMessages)
{
    EngineDebugger *debugger = EngineDebugger::get_singleton();
    ASSERT_NE(debugger, nullptr);
    Receiver *receiver = memnew(Receiver);
    debugger->register_message_capture("kestro", callable_mp(receiver, &Receiver::capture));
    debugger->register_message_capture("kestro", callable_mp(receiver, &Receiver::capture));
    EXPECT_EQ(kestro_standin::errors().size(), 1u); // a second capture of one name is refused
    EXPECT_TRUE(debugger->has_capture("kestro"));

    Array data;
    data.push_back(2.0);
    // The part before the colon picks the capture and the rest is handed on: "kestro:set_window"
    // arrives as "set_window". "other" arrives too but is refused, and "nobody" has no capture, so
    // the receiver notes two messages.
    EXPECT_TRUE(debugger->deliver("kestro:set_window", data));
    EXPECT_FALSE(debugger->deliver("kestro:other", Array()));
    EXPECT_FALSE(debugger->deliver("nobody:set_window", data));
    EXPECT_EQ(receiver->received, (std::vector<std::string>{"set_window/1", "other/0"}));

    debugger->send_message("kestro:stats", data); // inactive: nothing goes out
    EXPECT_FALSE(debugger->is_active());
    debugger->set_active(true);
    debugger->send_message("kestro:stats", data);
    // One entry after two sends: the message sent while inactive was dropped, not kept for later.
    ASSERT_EQ(debugger->sent().size(), 1u);
    EXPECT_EQ(debugger->sent()[0].message, "kestro:stats");
    EXPECT_DOUBLE_EQ(double(debugger->sent()[0].data[0]), 2.0);

    debugger->unregister_message_capture("kestro");
    // The name is already gone, so this second removal is reported and brings the errors to two.
    debugger->unregister_message_capture("kestro");
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    memdelete(receiver);
}

TEST_F(DebuggerTest, CustomMonitorsAreEvaluatedThroughTheirCallables)
{
    Performance *performance = Performance::get_singleton();
    ASSERT_NE(performance, nullptr);
    Receiver *receiver = memnew(Receiver);
    Array arguments;
    arguments.push_back(4.0);
    // The two escaped bytes are the UTF-8 form of the micro sign. String::utf8 decodes them as one
    // character, where a plain conversion would read two.
    performance->add_custom_monitor(StringName(String::utf8("Kestro/Sync (\xc2\xb5s)")),
                                    callable_mp(receiver, &Receiver::value), arguments);
    performance->add_custom_monitor(StringName(String::utf8("Kestro/Sync (\xc2\xb5s)")),
                                    callable_mp(receiver, &Receiver::value), arguments);
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
    const TypedArray<StringName> names = performance->get_custom_monitor_names();
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(String(names[0]), String::utf8("Kestro/Sync (\xc2\xb5s)"));
    // The callable runs when the value is asked for, with the stored argument: 2.5 times 4.0 is
    // 10.
    EXPECT_DOUBLE_EQ(double(performance->get_custom_monitor(StringName(String::utf8("Kestro/Sync (\xc2\xb5s)")))), 10.0);
    performance->remove_custom_monitor(StringName(String::utf8("Kestro/Sync (\xc2\xb5s)")));
    EXPECT_FALSE(performance->has_custom_monitor(StringName(String::utf8("Kestro/Sync (\xc2\xb5s)"))));
    // An unknown monitor gives nil and adds the second error, after the one for the repeated name.
    EXPECT_EQ(performance->get_custom_monitor("none").get_type(), Variant::NIL);
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    memdelete(receiver);
}
} // namespace
