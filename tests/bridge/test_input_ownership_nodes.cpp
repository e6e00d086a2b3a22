// The server and shared replicators on the stand-in, outside a room and in a single-player room:
// their scripting surface, single-player inputs, input slices and resets as signals, the
// ownership answer from script handlers and the update intervals of want_authority.
#include "src/kestro.h"
#include "src/kestro_server_replicator.h"
#include "src/kestro_shared_replicator.h"
#include "src/kestro_state_reset_info.h"
#include "src/register_types.h"
#include "tests/bridge/class_reference_reader.h"
#include "tests/bridge/signal_recorder.h"

#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
// A handler whose answer the test chooses.
class Handler : public CallableCustom
{
public:
    explicit Handler(std::function<Variant(const Variant **, int)> p_body) : body(std::move(p_body)) {}
    // The body gets the raw arguments and its result becomes the handler's answer. The error is
    // set to OK so that the caller takes the answer as that of a call that succeeded.
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        r_return_value = body(p_arguments, p_argcount);
        r_call_error.error = GDEXTENSION_CALL_OK;
    }
    bool is_valid() const override { return true; }

private:
    std::function<Variant(const Variant **, int)> body;
};

// The Callable takes over the new Handler and frees it with its last copy. Each call makes a
// separate handler, so a test that disconnects later must keep the Callable it got.
Callable handler(std::function<Variant(const Variant **, int)> p_body) { return Callable(new Handler(std::move(p_body))); }

// Boots the whole extension for each test, since the replicator classes must be registered before
// one is created. The output of the boot is dropped, so reports() starts empty. A test begins
// outside a room; those that need one create a single-player room themselves.
class InputOwnershipNodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    // Puts the replicator under its body first and the body into the tree last, so the replicator
    // already has its parent when it enters the tree. The tree owns both; a caller that wants to
    // delete the result takes it out of its parent first.
    template <typename T>
    T *replicator_under_body()
    {
        auto *body = memnew(Node3D);
        auto *replicator = memnew(T);
        body->add_child(replicator);
        host.tree()->get_root()->add_child(body);
        return replicator;
    }
    // Reads and empties the capture, so each call covers what happened since the last one. The
    // message is used if there is one, otherwise the error text, and the prefix tells a warning
    // from an error.
    Lines reports()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(std::string(report.warning ? "W: " : "E: ") + (report.message.empty() ? report.error : report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }
    // A networked object of no simulation client, as a replicator is bound in tests.
    std::unique_ptr<KestroCore::ObjectRoot> loose_object()
    {
        // There is no client behind it, so its id is filled in by hand; error texts are checked
        // against that id. The test owns the object while the replicator is bound to a raw
        // pointer, so unbind_kestro_object has to run before the owner goes out of scope, which is
        // before TearDown stops the host.
        auto root = std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{1, 4}, 4);
        root->id = KestroCore::ObjectId{2, 0, 7};
        return root;
    }

    kestro_standin::Host host;
    Kestro *kestro = nullptr;
};

TEST_F(InputOwnershipNodes, ServerReplicatorSurface)
{
    auto *replicator = memnew(KestroServerReplicator);
    EXPECT_EQ(replicator->get_owner_mode(), KestroReplicator::OWNER_MODE_MASTER_CLIENT);
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroServerReplicator");
    ASSERT_NE(info, nullptr);
    const std::vector<std::string> methods = {"has_input_authority", "get_input_authority",     "set_input_authority",
                                              "get_input_queue_count", "get_input_queue_delta_time", "queue_input",
                                              "process_input_queue",  "get_object_input_time"};
    // Compared position by position: moving a binding fails as well as renaming one. The length is
    // asserted first because the loop indexes both lists.
    ASSERT_EQ(info->method_order.size(), methods.size());
    for (size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(info->method_order[i], StringName(methods[i].c_str()));
    }
    // Group headings count as entries of the property list, so owner_mode is at index 1, not 0.
    ASSERT_EQ(info->properties.size(), 2u) << "the Authority group and owner_mode";
    EXPECT_EQ(String(info->properties[1].info.name), String("owner_mode"));
    EXPECT_EQ(info->properties[1].info.hint, PROPERTY_HINT_ENUM);
    // Each choice carries its number because the offered modes are not consecutive: without one,
    // Player Predicted would count on from 3 and be stored as 4.
    EXPECT_EQ(String(info->properties[1].info.hint_string), String("Master Client:3,Player Predicted:5"));
    ASSERT_EQ(info->signals.size(), 1u);
    const MethodInfo &signal = info->signals[0];
    EXPECT_EQ(signal.name, StringName("on_process_input"));
    // Handlers receive these by position. Swapping delta_time and offset would pass the check on
    // types, both being floats; the check on names catches it.
    const std::vector<std::pair<std::string, Variant::Type>> arguments = {
        {"tick", Variant::INT},
        {"delta_time", Variant::FLOAT},
        {"offset", Variant::FLOAT},
        {"actions", Variant::PACKED_BYTE_ARRAY},
        {"state", Variant::PACKED_BYTE_ARRAY},
        {"flags", Variant::INT},
    };
    ASSERT_EQ(signal.arguments.size(), arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(String(signal.arguments[i].name), String(arguments[i].first.c_str()));
        EXPECT_EQ(signal.arguments[i].type, arguments[i].second);
    }
    // To the type check a bitfield argument is a plain integer; the class name and the usage flag
    // below are what tie it to InputFlags.
    EXPECT_EQ(String(signal.arguments[5].class_name), String("Kestro.InputFlags"));
    EXPECT_EQ(signal.arguments[5].usage, PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_BITFIELD);
    memdelete(replicator);
}

TEST_F(InputOwnershipNodes, SharedReplicatorSurface)
{
    auto *replicator = memnew(KestroSharedReplicator);
    EXPECT_EQ(replicator->get_owner_mode(), KestroReplicator::OWNER_MODE_TRANSACTION);
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroSharedReplicator");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->properties.size(), 2u);
    EXPECT_EQ(String(info->properties[1].info.hint_string), String("Transaction:0,Player Attached:1,Dynamic:2,Master Client:3"));
    ASSERT_EQ(info->method_order.size(), 1u);
    EXPECT_EQ(info->method_order[0], StringName("want_authority"));
    ASSERT_EQ(info->signals.size(), 2u);
    EXPECT_EQ(info->signals[0].name, StringName("authority_requested"));
    EXPECT_EQ(info->signals[0].arguments[0].type, Variant::INT);
    EXPECT_EQ(info->signals[1].name, StringName("authority_response"));
    EXPECT_EQ(info->signals[1].arguments[0].type, Variant::BOOL);
    memdelete(replicator);
}

// owner_mode as scripts and the inspector reach it: by name, and in the property list inside the
// "Authority" group with each class's narrower hint; the base class has no such property.
TEST_F(InputOwnershipNodes, OwnerModeByNameAndInThePropertyList)
{
    struct Case {
        const char *class_name;
        int64_t initial;
        int64_t set_to;
        const char *hint;
    };
    const Case cases[] = {
        {"KestroServerReplicator", 3, 5, "Master Client:3,Player Predicted:5"},
        {"KestroSharedReplicator", 0, 2, "Transaction:0,Player Attached:1,Dynamic:2,Master Client:3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.class_name);
        auto *replicator = Object::cast_to<KestroReplicator>(ClassDB::instantiate(c.class_name));
        ASSERT_NE(replicator, nullptr);
        EXPECT_EQ(int64_t(replicator->get("owner_mode")), c.initial);
        replicator->set("owner_mode", c.set_to);
        EXPECT_EQ(static_cast<int64_t>(replicator->get_owner_mode()), c.set_to);
        EXPECT_EQ(int64_t(replicator->get("owner_mode")), c.set_to);
        // The hint narrows only the inspector: a mode outside it is stored unchanged.
        replicator->set("owner_mode", KestroReplicator::OWNER_MODE_DYNAMIC);
        EXPECT_EQ(replicator->get_owner_mode(), KestroReplicator::OWNER_MODE_DYNAMIC);

        const TypedArray<Dictionary> list = replicator->get_property_list();
        int64_t group = -1;
        int64_t found = -1;
        for (int64_t i = 0; i < list.size(); ++i) {
            const Dictionary entry = list[i];
            const String name = entry["name"];
            if (name == String("Authority") && (int64_t(entry["usage"]) & PROPERTY_USAGE_GROUP)) {
                group = i;
            } else if (name == String("owner_mode")) {
                EXPECT_EQ(found, -1) << "owner_mode listed twice";
                found = i;
            }
        }
        ASSERT_GE(found, 0);
        EXPECT_EQ(group, found - 1) << "owner_mode sits right inside its group";
        const Dictionary entry = list[found];
        EXPECT_EQ(int64_t(entry["type"]), int64_t(Variant::INT));
        EXPECT_EQ(int64_t(entry["hint"]), int64_t(PROPERTY_HINT_ENUM));
        EXPECT_EQ(String(entry["hint_string"]), String(c.hint));
        EXPECT_EQ(int64_t(entry["usage"]), int64_t(PROPERTY_USAGE_DEFAULT));
        memdelete(replicator);
    }

    auto *base = memnew(KestroReplicator);
    // Setting a property the class does not have must leave the mode at its default of 0 and, by
    // the last check, raise no report.
    base->set("owner_mode", KestroReplicator::OWNER_MODE_MASTER_CLIENT);
    EXPECT_EQ(base->get_owner_mode(), KestroReplicator::OWNER_MODE_TRANSACTION) << "the base class has no owner_mode property";
    EXPECT_EQ(base->get("owner_mode").get_type(), Variant::NIL);
    memdelete(base);
    EXPECT_EQ(reports(), Lines{});
}

TEST_F(InputOwnershipNodes, InputsOutsideARoomAndInASinglePlayerRoom)
{
    auto *replicator = replicator_under_body<KestroServerReplicator>();
    kestro_test::SignalRecorder signals;
    signals.attach(replicator);
    PackedByteArray actions;
    actions.append(7);
    PackedByteArray state;
    state.append(1);
    state.append(2);

    // Outside a room nothing is accepted and nothing is known.
    EXPECT_FALSE(replicator->queue_input(0.016f, actions, state));
    EXPECT_FALSE(replicator->has_input_authority());
    EXPECT_EQ(replicator->get_input_authority(), 0);
    EXPECT_EQ(replicator->get_input_queue_count(), 0);
    EXPECT_EQ(replicator->get_input_queue_delta_time(), 0.0f);
    EXPECT_EQ(replicator->get_object_input_time(), 0.0);
    replicator->process_input_queue(0.016f);
    replicator->set_input_authority(2);
    EXPECT_TRUE(signals.take().empty());
    EXPECT_TRUE(reports().empty());

    // In a single-player room inputs run at once, numbered from 1, and their time adds up.
    kestro->create_singleplayer_room();
    // The local player, number 1, holds the authority without being given it; the 2 that was set
    // outside the room left no trace.
    EXPECT_TRUE(replicator->has_input_authority());
    EXPECT_EQ(replicator->get_input_authority(), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(replicator->queue_input(0.016f, actions, state));
    }
    EXPECT_EQ(signals.take(), (Lines{"on_process_input(1, 0.016000000759959, 0.0, [7], [1, 2], 3)", "on_process_input(2, 0.016000000759959, 0.0, [7], [1, 2], 3)",
                                     "on_process_input(3, 0.016000000759959, 0.0, [7], [1, 2], 3)"}));
    // Widens each float before adding, in the order the inputs ran. The comparison is exact, and 3
    // * 0.016 in double would miss it by about 2e-9.
    const double sum = double(0.016f) + double(0.016f) + double(0.016f);
    EXPECT_EQ(replicator->get_object_input_time(), sum);
    replicator->process_input_queue(0.016f);
    EXPECT_TRUE(signals.take().empty()) << "single-player inputs already ran";

    // Leaving and coming back keeps the count and the time.
    kestro->leave_room();
    // The getter reads 0 while outside a room, yet the stored sum is kept: the next input is
    // number 4, and its 0.5 brings the time to sum + 0.5.
    EXPECT_EQ(replicator->get_object_input_time(), 0.0);
    kestro->create_singleplayer_room();
    EXPECT_TRUE(replicator->queue_input(0.5f, PackedByteArray(), PackedByteArray()));
    EXPECT_EQ(signals.take(), (Lines{"on_process_input(4, 0.5, 0.0, [], [], 3)"}));
    EXPECT_EQ(replicator->get_object_input_time(), sum + 0.5);
    EXPECT_TRUE(reports().empty());
}

TEST_F(InputOwnershipNodes, SlicesAndResetsReachScriptsAsSignals)
{
    auto *replicator = replicator_under_body<KestroServerReplicator>();
    std::vector<Variant::Type> byte_types;
    replicator->connect("on_process_input", handler([&](const Variant **p_args, int p_count) {
                            EXPECT_EQ(p_count, 6);
                            byte_types.push_back(p_args[3]->get_type());
                            byte_types.push_back(p_args[4]->get_type());
                            return Variant();
                        }));
    kestro_test::SignalRecorder signals;
    signals.attach(replicator);
    auto object = loose_object();
    replicator->bind_kestro_object(object.get());

    // A zero byte and 255 show that slices are binary: nothing stops at the zero, and bytes are
    // unsigned.
    const uint8_t actions[] = {0x00, 0xFF};
    const uint8_t state[] = {9};
    struct Case {
        uint32_t tick;
        float delta;
        float offset;
        const uint8_t *actions;
        size_t actions_size;
        const uint8_t *state;
        size_t state_size;
        uint32_t flags;
        std::string expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty expected text marks a refused input: a NaN or infinite delta, or a negative offset,
    // gives one report naming the object and no signal. In the row of tick 7, actions has a
    // pointer but length 0 and state has length 5 but no pointer; both arrive empty, so a slice
    // needs both to carry bytes.
    const Case cases[] = {
        {5, 0.25f, 0.5f, actions, 2, state, 1, 2, "on_process_input(5, 0.25, 0.5, [0, 255], [9], 2)"},
        // A length below zero once signed is no length: an empty array, no copy past the view.
        {11, 0.125f, 0.0f, actions, SIZE_MAX, state, 1, 0, "on_process_input(11, 0.125, 0.0, [], [9], 0)"},
        {6, 0.125f, 0.0f, nullptr, 0, state, 1, 1, "on_process_input(6, 0.125, 0.0, [], [9], 1)"},
        {7, 0.125f, 0.0f, actions, 0, nullptr, 5, 0, "on_process_input(7, 0.125, 0.0, [], [], 0)"},
        {8, nan, 0.0f, actions, 2, state, 1, 3, ""},
        {9, 0.1f, -1.0f, actions, 2, state, 1, 3, ""},
        {10, std::numeric_limits<float>::infinity(), 0.0f, actions, 2, state, 1, 3, ""},
    };
    for (const Case &c : cases) {
        replicator->_on_input(c.tick, c.delta, c.offset, c.actions, c.actions_size, c.state, c.state_size, c.flags);
        const Lines seen = signals.take();
        // Signals and reports are both taken in every round, so a leftover cannot be charged to
        // the next row.
        const Lines errors = reports();
        if (c.expected.empty()) {
            EXPECT_TRUE(seen.empty()) << c.tick;
            ASSERT_EQ(errors.size(), 1u) << c.tick;
            EXPECT_NE(errors[0].find("for object " + KestroCore::ToString(object->id)), std::string::npos) << errors[0];
        } else {
            EXPECT_EQ(seen, Lines{c.expected});
            EXPECT_TRUE(errors.empty()) << c.tick;
        }
    }
    for (Variant::Type type : byte_types) {
        EXPECT_EQ(type, Variant::PACKED_BYTE_ARRAY) << "empty views arrive as empty arrays, not null";
    }

    std::vector<int64_t> reasons;
    replicator->connect("state_reset", handler([&](const Variant **p_args, int) {
                            auto *info = Object::cast_to<KestroStateResetInfo>(static_cast<Object *>(*p_args[0]));
                            // Records -1 for an argument of the wrong type, so a failed cast shows
                            // up as a wrong list and not as a crash.
                            reasons.push_back(info ? info->get_reason() : -1);
                            return Variant();
                        }));
    replicator->_on_prediction_reset();
    replicator->_on_state_override();
    EXPECT_EQ(reasons, (std::vector<int64_t>{KestroStateResetInfo::REASON_PREDICTION_RESET, KestroStateResetInfo::REASON_STATE_OVERRIDE}));
    replicator->unbind_kestro_object();
}

TEST_F(InputOwnershipNodes, ArraysAHandlerKeepsStayAsTheirSliceSentThem)
{
    auto *replicator = replicator_under_body<KestroServerReplicator>();
    std::vector<PackedByteArray> kept;
    replicator->connect("on_process_input", handler([&](const Variant **p_args, int) {
                            // A packed array shares its buffer with its copies until one is
                            // written to. If the replicator refilled one buffer in place for each
                            // signal, the arrays kept here would change with the next slice.
                            kept.push_back(*p_args[3]);
                            kept.push_back(*p_args[4]);
                            return Variant();
                        }));
    auto object = loose_object();
    replicator->bind_kestro_object(object.get());
    const uint8_t first[] = {1, 2, 3};
    const uint8_t second[] = {9};
    replicator->_on_input(1, 0.1f, 0.0f, first, 3, second, 1, 3);
    replicator->_on_input(2, 0.1f, 0.0f, second, 1, first, 3, 3);
    replicator->_on_input(3, 0.1f, 0.0f, nullptr, 0, nullptr, 0, 3);
    const auto bytes = [](const PackedByteArray &p_array) {
        return std::vector<uint8_t>(p_array.ptr(), p_array.ptr() + p_array.size());
    };
    ASSERT_EQ(kept.size(), 6u);
    // Two entries per call, actions and then state; the third call passes null and adds the two
    // empty ones.
    const std::vector<std::vector<uint8_t>> expected = {{1, 2, 3}, {9}, {9}, {1, 2, 3}, {}, {}};
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(bytes(kept[i]), expected[i]) << i;
    }
    replicator->unbind_kestro_object();
}

TEST_F(InputOwnershipNodes, SlicesOfEveryLengthArriveByteForByte)
{
    // Short slices are copied by fixed-size moves that overlap: every length up to past the
    // longest such copy, growing and shrinking, must arrive as it was sent.
    auto *replicator = replicator_under_body<KestroServerReplicator>();
    std::vector<std::vector<uint8_t>> seen;
    replicator->connect("on_process_input", handler([&](const Variant **p_args, int) {
                            for (int i : {3, 4}) {
                                const PackedByteArray array = *p_args[i];
                                // Copies the bytes out, so later signals cannot alter what is
                                // compared, whatever the arrays share.
                                seen.emplace_back(array.ptr(), array.ptr() + array.size());
                            }
                            return Variant();
                        }));
    auto object = loose_object();
    replicator->bind_kestro_object(object.get());
    uint8_t source[40];
    for (size_t i = 0; i < sizeof source; ++i) {
        // 37 is odd, so the 40 values all differ modulo 256: 11, 48, 85 and so on, with index 7
        // wrapping from 270 to 14. A byte copied to the wrong place or taken from the wrong one is
        // noticed.
        source[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= sizeof source; ++length) {
        lengths.push_back(length);
    }
    lengths.insert(lengths.end(), lengths.rbegin(), lengths.rend());
    for (size_t length : lengths) {
        seen.clear();
        // The state is the tail of the source, so the two arrays differ in content and length.
        replicator->_on_input(1, 0.1f, 0.0f, source, length, source + sizeof source - length / 2, length / 2, 3);
        ASSERT_EQ(seen.size(), 2u) << length;
        EXPECT_EQ(seen[0], std::vector<uint8_t>(source, source + length)) << length;
        EXPECT_EQ(seen[1], std::vector<uint8_t>(source + sizeof source - length / 2, source + sizeof source)) << length;
    }
    replicator->unbind_kestro_object();
}

TEST_F(InputOwnershipNodes, AHandlerMayFreeTheReplicatorItIsCalledFrom)
{
    auto *replicator = replicator_under_body<KestroServerReplicator>();
    Node *body = replicator->get_parent();
    int calls = 0;
    replicator->connect("on_process_input", handler([&](const Variant **, int) {
                            ++calls;
                            // Taken out of its parent and then deleted while its own signal is
                            // still being sent. When the handler returns, _on_input must not touch
                            // a member of the replicator.
                            body->remove_child(replicator);
                            memdelete(replicator);
                            return Variant();
                        }));
    const uint8_t actions[] = {1};
    replicator->_on_input(1, 0.1f, 0.0f, actions, 1, actions, 1, 3);
    EXPECT_EQ(calls, 1);

    auto *shared = replicator_under_body<KestroSharedReplicator>();
    Node *shared_body = shared->get_parent();
    shared->connect("authority_requested", handler([&](const Variant **, int) {
                        // The first handler accepts and frees the sender. The answer already given
                        // must survive, so the call below still returns true, while the second
                        // handler, whose connection died with the object, is not run.
                        shared_body->remove_child(shared);
                        memdelete(shared);
                        return true;
                    }));
    shared->connect("authority_requested", handler([&](const Variant **, int) {
                        ADD_FAILURE() << "not called after the replicator is gone";
                        return false;
                    }));
    EXPECT_TRUE(shared->_on_authority_requested(3));
}

TEST_F(InputOwnershipNodes, OwnershipAnswersComeFromEveryHandler)
{
    auto *replicator = replicator_under_body<KestroSharedReplicator>();
    struct Case {
        const char *name;
        std::vector<Variant> answers; // NIL: the handler returns nothing
        bool accepted;
    };
    // One true is enough, wherever it stands among the answers; returning nothing counts as no,
    // and with no handler the request is refused. In "numbers convert" 0 reads as false and 2 as
    // true, so the request is accepted.
    const Case cases[] = {
        {"no handler", {}, false},
        {"false then true", {false, true}, true},
        {"true then false", {true, false}, true},
        {"nothing returned", {Variant(), Variant()}, false},
        {"numbers convert", {0, 2}, true},
        {"all false", {false, false, false}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> requesters;
        std::vector<Callable> connected;
        for (const Variant &answer : c.answers) {
            Callable callable = handler([&requesters, answer](const Variant **p_args, int p_count) {
                EXPECT_EQ(p_count, 1);
                requesters.push_back(int64_t(*p_args[0]));
                return answer;
            });
            replicator->connect("authority_requested", callable);
            // Kept for the disconnect below, without which the handlers of one row would answer in
            // the next.
            connected.push_back(callable);
        }
        EXPECT_EQ(replicator->_on_authority_requested(3), c.accepted);
        // The search does not stop at the first yes: for "true then false" the list must be {3,
        // 3}, one entry per handler.
        EXPECT_EQ(requesters, std::vector<int64_t>(c.answers.size(), 3)) << "every handler runs";
        for (const Callable &callable : connected) {
            replicator->disconnect("authority_requested", callable);
        }
    }
    EXPECT_TRUE(reports().empty());

    // Requests that name no other player are refused before any handler runs.
    int calls = 0;
    // Answers yes to whoever asks, so a refusal in the loop below comes from the check on the
    // requester and not from the script.
    replicator->connect("authority_requested", handler([&](const Variant **, int) {
                            ++calls;
                            return true;
                        }));
    kestro->create_singleplayer_room(); // the local player is 1
    // 0 and -4 are no player numbers and 1 is the local player, who cannot ask itself; each gives
    // false and one report. Player 2 then passes and the handler runs for the first time.
    for (int32_t requester : {0, -4, 1}) {
        EXPECT_FALSE(replicator->_on_authority_requested(requester)) << requester;
        const Lines errors = reports();
        ASSERT_EQ(errors.size(), 1u) << requester;
        EXPECT_NE(errors[0].find("Refused an ownership request for object"), std::string::npos) << errors[0];
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(replicator->_on_authority_requested(2));
    EXPECT_EQ(calls, 1);

    kestro_test::SignalRecorder signals;
    signals.attach(replicator);
    replicator->_on_authority_response(true);
    replicator->_on_authority_response(false);
    EXPECT_EQ(signals.take(), (Lines{"authority_response(true)", "authority_response(false)"}));
}

TEST_F(InputOwnershipNodes, WantAuthorityChoosesTheUpdateInterval)
{
    auto *replicator = replicator_under_body<KestroSharedReplicator>();
    // A start value other than 1 and 16, so a change made by the unbound call would be seen.
    replicator->set_update_interval(3);
    // Unbound: nothing changes.
    replicator->want_authority(true);
    EXPECT_EQ(replicator->get_update_interval(), 3);
    auto object = loose_object();
    replicator->bind_kestro_object(object.get());
    struct Case {
        bool want;
        int32_t interval;
        int32_t expected;
    };
    // Asking for 0 or less picks the default, 1 when authority is wanted and 16 when not. A
    // positive interval is taken as given, up to 16: 5 stays 5 and 40 becomes 16. So -3 with true
    // gives 1 and -1 with false gives 16.
    const Case cases[] = {{true, 0, 1}, {false, 0, 16}, {true, 5, 5}, {true, 40, 16}, {false, 2, 2}, {true, -3, 1}, {false, -1, 16}};
    for (const Case &c : cases) {
        replicator->want_authority(c.want, c.interval);
        EXPECT_EQ(replicator->get_update_interval(), c.expected) << c.want << " " << c.interval;
    }
    // Called by name with the default interval.
    replicator->call("want_authority", true);
    EXPECT_EQ(replicator->get_update_interval(), 1);
    replicator->unbind_kestro_object();
}
// Every binding of the three replication node classes has its entry in the class reference.
TEST_F(InputOwnershipNodes, ClassReferenceDescribesEveryBinding)
{
    for (const char *name : {"KestroServerReplicator", "KestroSharedReplicator", "KestroInterestArea"}) {
        const std::string xml = kestro_test::class_reference_text(name);
        ASSERT_FALSE(xml.empty()) << name;
        const auto documented = [&xml](const char *p_element) { return kestro_test::documented_names(xml, p_element); };
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(name);
        ASSERT_NE(info, nullptr) << name;
        std::set<std::string> methods, members, signals, constants;
        for (const StringName &method : info->method_order) {
            methods.insert(method.str().utf8().get_data());
        }
        for (const auto &record : info->properties) {
            // Headings such as the Authority group sit in the same list as the properties but have
            // no entry of their own to document.
            if (!(record.info.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP | PROPERTY_USAGE_CATEGORY))) {
                members.insert(record.info.name.str().utf8().get_data());
            }
        }
        for (const MethodInfo &signal : info->signals) {
            signals.insert(signal.name.str().utf8().get_data());
        }
        for (const auto &constant : info->constants) {
            constants.insert(constant.name.str().utf8().get_data());
        }
        // The sets are compared whole, so an entry left behind after a binding is removed fails
        // just as a binding without an entry does. Order and repeats play no part.
        EXPECT_EQ(documented("method"), methods) << name;
        EXPECT_EQ(documented("member"), members) << name;
        EXPECT_EQ(documented("signal"), signals) << name;
        EXPECT_EQ(documented("constant"), constants) << name;
    }
}
} // namespace
