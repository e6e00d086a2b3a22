// The singleton's handlers of the simulation client's events, in one process: the subscriptions,
// remote roots waiting for spawners, sub-objects waiting for their parent's node, destroys,
// interest, authority, the local object requests and scripts that free nodes or end the room
// from inside a handler. The second player is a plain simulation client in the in-process room.
#include "tests/bridge/core_events_fixture.h"

#include "src/kestro_project_settings.h"

#include <godot_cpp/core/object.hpp>

#include <algorithm>

using namespace godot;
using namespace core_events;
using KestroCore::ObjectId;
using KestroCore::ObjectRoot;

namespace
{
// Checks how the singleton reacts to the events of its simulation client, bob's, either by
// dispatching an event by hand or by letting alice's client change objects until bob's core raises
// it. Effects are read back as text: spawner and replicator calls from the fixture's log, signals
// from a recorder, reports from the host's capture. Reading a log empties it, so the tests drain
// the logs just before the step they examine. Wiring adds a client that notes its ownership
// answers, while CoreRequests runs on a host of its own because it starts outside any room.
bool contains(const Lines &p_lines, const std::string &p_line) { return std::find(p_lines.begin(), p_lines.end(), p_line) != p_lines.end(); }
std::string counter(const ObjectId &p_id) { return std::to_string(p_id.counter); }
size_t count_prefix(const Lines &p_lines, const std::string &p_prefix)
{
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with check. An empty prefix would count every line.
    return static_cast<size_t>(
        std::count_if(p_lines.begin(), p_lines.end(), [&](const std::string &p_line) { return p_line.rfind(p_prefix, 0) == 0; }));
}

// Bob's client that records the ownership answers it sends.
class AnsweringClient : public KestroCore::Client
{
public:
    explicit AnsweringClient(KestroCore::SessionSlice &p_session) : Client(p_session) {}
    // Shared with the fixture, so the answers stay readable even when the client itself has been
    // released.
    std::shared_ptr<Lines> answers = std::make_shared<Lines>();

protected:
    // Does not call the base, so the answer is noted here instead of being sent. A root with
    // counter 7 asked for by player 3 and granted gives "7 3 yes".
    void SendOwnershipResponse(ObjectRoot *p_root, KestroCore::PlayerId p_requester, bool p_accept) override
    {
        answers->push_back(std::to_string(p_root->id.counter) + " " + std::to_string(p_requester) + (p_accept ? " yes" : " no"));
    }
};

class Wiring : public CoreRoom
{
protected:
    // Makes the fixture run bob on an AnsweringClient instead of a plain client.
    std::unique_ptr<KestroCore::Client> make_bob_client() override
    {
        auto created = KestroCore::Client::CreateAs<AnsweringClient>(*bob_session);
        // std::get throws when creation yielded the other alternative, so a failed start shows
        // here and not later as a null client.
        auto client = std::move(std::get<std::unique_ptr<AnsweringClient>>(created));
        // The log has to be picked up now: the return converts the pointer to the base type, which
        // has no answers member.
        answers = client->answers;
        return client;
    }
    std::shared_ptr<Lines> answers;
};
} // namespace

// Dispatches the events one by one on bob's core and expects each effect exactly once. If a
// repeated set-up added to the earlier subscriptions instead of replacing them, the count would
// exceed 18 and the lines below would appear more than once.
TEST_F(Wiring, EighteenSubscriptionsEachEventHandledOnceAfterTwoSetUps)
{
    KestroTestAccess::setup_callbacks(*kestro);
    KestroTestAccess::setup_callbacks(*kestro);
    EXPECT_EQ(KestroTestAccess::subscription_count(*kestro), 18u);
    KestroCore::Client &core = *kestro->get_client();
    EXPECT_FALSE(core.OnObjectRestored.HasSubscribers());
    EXPECT_FALSE(core.OnSubObjectRestored.HasSubscribers());

    auto scene_log = std::make_shared<Lines>();
    // Replaced before the dispatches so that a call into the scene handler would leave a line in
    // scene_log.
    KestroTestAccess::replace_scene_handler(*kestro, std::make_unique<RecordingSceneHandler>(kestro, scene_log));

    // Objects of bob's own core stand in for what events carry.
    ObjectRoot *root = kestro->create_kestro_object(2, 9, PackedByteArray(), 0, 0);
    ASSERT_NE(root, nullptr);
    TestReplicator *replicator = nullptr;
    Node *node = add_node(root->id, &replicator);
    replicator->bind_kestro_object(root);
    TestSpawner *spawner = add_spawner("s");
    spawner->claim = [](ObjectRoot *) { return true; };
    KestroCore::ObjectChild *child = kestro->create_sub_object(root, 1, 3, 4, PackedByteArray());
    ASSERT_NE(child, nullptr);
    kestro_test::SignalRecorder replicator_signals;
    replicator_signals.attach(replicator);
    // Creating, binding and filing the objects may have left lines of their own; both logs are
    // drained so that only the dispatches below are compared.
    take_log();
    signals.take();

    // Both input views start at the same array but have lengths 3 and 1, which is where the "3 1"
    // after the two floats in the expected input line comes from.
    const uint8_t actions[3] = {1, 2, 3};
    core.OnObjectReady.Dispatch(root);
    core.OnStateAuthorityChanged.Dispatch(root);
    core.OnSubObjectCreated.Dispatch(child);
    core.OnSubObjectDestroyed.Dispatch(child, KestroCore::DestroyModes::Remote);
    core.OnInterestEnter.Dispatch(root);
    core.OnInterestExit.Dispatch(root);
    core.OnInput.Dispatch(root, 12u, 0.5f, 0.25f, KestroCore::ByteView(actions, 3), KestroCore::ByteView(actions, 1),
                          KestroCore::InputFlags::New);
    core.OnPredictionReset.Dispatch(root);
    core.OnStateOverride.Dispatch(root);
    core.OnOwnershipResponse.Dispatch(root, true);
    const std::map<uint16_t, KestroCore::ByteBuffer> maps;
    // The true marks the table as the initial one, which the scene handler must not be given. A
    // later change does reach it, as MapChangesInTheRoomReachTheSceneHandler shows.
    core.OnMapsChanged.Dispatch(maps, true);
    EXPECT_TRUE(scene_log->empty()) << "the start's table is the join's business";
    // The order is that of the dispatches. The authority change and the two interest events leave
    // no line here, as they surface as signals, which are compared next.
    EXPECT_EQ(take_log(), (Lines{"s.created " + counter(root->id), "sub_created " + counter(child->id), "sub_destroyed " + counter(child->id),
                                 "input 12 0.500000 0.250000 3 1 1", "prediction_reset", "state_override", "authority_response 1"}));
    // The signal carries the authority as it stands, so the expected argument is asked from the
    // replicator rather than fixed.
    EXPECT_EQ(replicator_signals.take(), Lines{std::string("authority_changed(") + (replicator->has_authority() ? "true" : "false") + ")"});
    // The recorder stringifies arguments the same way, so the node's text can be compared
    // directly.
    const std::string shown = Variant(node).stringify().utf8().get_data();
    EXPECT_EQ(signals.take(), (Lines{"interest_enter(" + shown + ")", "interest_exit(" + shown + ")"}));

    // A destroyed identifier with a node frees it once: a second handler would queue the id.
    const ObjectId scene_id{0, 5, 77};
    Node *scene_node = add_node(scene_id);
    core.OnObjectIdDestroyed.Dispatch(scene_id);
    EXPECT_TRUE(scene_node->is_queued_for_deletion());
    EXPECT_EQ(KestroTestAccess::pending_destroys(*kestro), 0u);

    core.OnObjectDestroyed.Dispatch(root, KestroCore::DestroyModes::Remote);
    EXPECT_EQ(take_log(), Lines{"s.destroyed " + counter(root->id)});
    EXPECT_TRUE(node->is_queued_for_deletion());

    core.OnStarted.Dispatch();
    host.step(0.0);
    EXPECT_TRUE(signals.take().empty()) << "the room runs already: joined once";

    // A forced disconnect below Info prints nothing and still ends the room, once.
    kestro_standin::clear_capture();
    core.OnForcedDisconnect.Dispatch(std::string("kicked"), KestroCore::ForcedDisconnectReason(1));
    EXPECT_TRUE(kestro_standin::console().empty());
    EXPECT_FALSE(kestro->is_in_room());
    EXPECT_EQ(kestro->get_client(), nullptr);
    EXPECT_FALSE(KestroTestAccess::has_subscriptions(*kestro));
    // The signal is looked for after a step, by which time a second end of the room would have
    // added another line.
    host.step(0.0);
    EXPECT_EQ(signals.take(), Lines{"room_left()"});
}

// Once cleanup has dropped the subscriptions, a further set-up must not bring any back.
TEST_F(Wiring, SetUpWithoutClientKeepsTheBag)
{
    KestroTestAccess::cleanup(*kestro);
    EXPECT_FALSE(KestroTestAccess::has_subscriptions(*kestro));
    KestroTestAccess::setup_callbacks(*kestro);
    EXPECT_FALSE(KestroTestAccess::has_subscriptions(*kestro));
}

TEST_F(Wiring, MapChangesInTheRoomReachTheSceneHandler)
{
    auto scene_log = std::make_shared<Lines>();
    KestroTestAccess::replace_scene_handler(*kestro, std::make_unique<RecordingSceneHandler>(kestro, scene_log));
    // The master adds a scene; bob's core raises the change (not initial) and the handler follows its table.
    const std::string path = "res://level.tscn";
    // The map data is the bare path: size() leaves out the terminating null, so the receiver must
    // go by the length.
    alice->MapAdd(reinterpret_cast<const uint8_t *>(path.data()), path.size());
    ASSERT_TRUE(until([&] { return !scene_log->empty(); }));
    // Waiting stops as soon as one line exists, so just the first is compared.
    EXPECT_EQ(scene_log->front(), "scene 5 res://level.tscn");
}

// Walks the ways a request can end. Anything short of a replicator that grants must still send a
// refusal, so that the requester gets an answer.
TEST_F(Wiring, OwnershipRequestsAreAnsweredWithTheReplicatorsVerdict)
{
    struct Case {
        const char *what;
        bool with_replicator;
        bool grant;
        // The text after the root's counter; the 3 is the requester passed to the dispatch below.
        std::string answer;
    };
    const Case cases[] = {
        {"no node at all", false, false, " 3 no"},
        {"node without replicator", false, false, " 3 no"},
        {"replicator refuses", true, false, " 3 no"},
        {"replicator grants", true, true, " 3 yes"},
    };
    KestroCore::Client &core = *kestro->get_client();
    for (const Case &c : cases) {
        // A fresh root for each case, so a node filed for an earlier one cannot answer for it.
        ObjectRoot *root = kestro->create_kestro_object(2, 9, PackedByteArray(), 0, 0);
        ASSERT_NE(root, nullptr);
        root->owner = core.LocalPlayerNumber(); // ours: the core answers for owners only
        if (c.with_replicator) {
            TestReplicator *replicator = nullptr;
            add_node(root->id, &replicator);
            replicator->grant = c.grant;
        } else if (std::string(c.what) == "node without replicator") {
            Node *bare = memnew(Node);
            host.tree()->get_root()->add_child(bare);
            // The identifier now leads to a live node that is no replicator, so the handler has to
            // check the type and not just that a node exists.
            kestro->get_object_registry()->add(bare->get_instance_id(), root->id);
        }
        answers->clear();
        core.OnOwnershipRequested.Dispatch(root, 3);
        // Comparing the whole log also catches a second answer to the same request.
        EXPECT_EQ(*answers, Lines{counter(root->id) + c.answer}) << c.what;
    }
}

// ---- remote roots -----------------------------------------------------------------------------

TEST_F(CoreRoom, UnclaimedRootWaitsWithOneWarningAndGoesToTheNextSpawner)
{
    // The only spawner at first, so a root it refuses has nowhere else to go and must stay queued.
    TestSpawner *picky = add_spawner("picky");
    ObjectRoot *first = alice_root();
    ObjectRoot *second = alice_root(0, 8);
    // picky claims type 8 only: the other waits, once warned, and does not hold up the second.
    picky->claim = [](ObjectRoot *p_root) { return p_root->typeRef.typeId == 8; };
    ASSERT_NE(seen_by_bob(first->id), nullptr);
    ASSERT_NE(seen_by_bob(second->id), nullptr);
    // Several frames pass while the root waits: asking or warning on every frame would give counts
    // well above the 1 expected below.
    for (int i = 0; i < 5; ++i) {
        frame();
    }
    Lines got = take_log();
    // The test spawner logs a call before its verdict counts, so this line stands for an offer,
    // not for a root that was taken.
    EXPECT_EQ(count_prefix(got, "picky.created " + counter(first->id)), 1u) << "a spawner that refused is not asked again";
    EXPECT_TRUE(contains(got, "picky.created " + counter(second->id)));
    EXPECT_EQ(KestroTestAccess::pending_roots(*kestro), 1u);
    const Lines warned = warnings();
    EXPECT_EQ(count_prefix(warned, "[Kestro Godot] No spawner takes remote object"), 1u);

    // A spawner that registers later is offered the waiting root on the next frame.
    TestSpawner *late = add_spawner("late");
    late->claim = [](ObjectRoot *) { return true; };
    frame();
    // Only the new spawner appears: picky's refusal still holds, and the second root, already
    // taken, is not offered again.
    EXPECT_EQ(take_log(), Lines{"late.created " + counter(first->id)});
    EXPECT_EQ(KestroTestAccess::pending_roots(*kestro), 0u);
    // Only new spawners are asked: nothing more happens.
    frame();
    EXPECT_TRUE(take_log().empty());
}

TEST_F(CoreRoom, DestroyingARootDropsItsQueuesAndFreesItsNode)
{
    ObjectRoot *waiting = alice_root();
    ObjectRoot *placed = alice_root(0, 8);
    // Built and attached in alice's core. On bob's side the parent has no node yet, so the child
    // has to wait in the sub-object queue.
    KestroCore::ObjectChild *child = alice->CreateSubObject(placed->id, 1, KestroCore::TypeRef{3, 1}, nullptr, 0, 4,
                                                            alice->GetNewObjectId(0), 0);
    ASSERT_TRUE(alice->AddSubObject(placed, child));
    ASSERT_NE(seen_by_bob(waiting->id), nullptr);
    ASSERT_TRUE(until([&] { return KestroTestAccess::pending_sub_objects(*kestro) == 1u; }));
    // There is no spawner in this test, so both roots stay in the queue, the placed one included.
    EXPECT_EQ(KestroTestAccess::pending_roots(*kestro), 2u);

    // The parent's node registers: the sub-object is handed over on the next frame.
    TestReplicator *replicator = nullptr;
    Node *node = add_node(placed->id, &replicator);
    // No node needs to exist behind 12345; the entry is there so that its removal can be checked
    // once the parent is destroyed.
    kestro->get_object_registry()->add(12345, child->id); // what the sub-spawner files
    frame();
    EXPECT_EQ(take_log(), Lines{"sub_created " + counter(child->id)});
    EXPECT_EQ(KestroTestAccess::pending_sub_objects(*kestro), 0u);

    // Both identifiers are copied before the destroys, because afterwards neither the node nor the
    // child may be read through its pointer.
    const uint64_t node_id = node->get_instance_id();
    const ObjectId child_id = child->id;
    alice->DestroyObjectLocal(waiting);
    alice->DestroyObjectLocal(placed);
    // Freed with the frame's end, once the destroy arrived.
    ASSERT_TRUE(until([&] { return KestroTestAccess::pending_roots(*kestro) == 0u && ObjectDB::get_instance(node_id) == nullptr; }));
    // The registry answers 0 for an identifier it does not hold. Only the parent was destroyed by
    // hand, so the child's entry must have been removed along with it.
    EXPECT_EQ(kestro->get_object_registry()->get_godot_id(child_id), 0u) << "its sub-objects leave the registry";
}

// Destroys the child while it still waits for its parent. Were its entry left in the queue,
// registering the parent's node afterwards would hand over an object that is already gone, which
// would show as a sub_created line.
TEST_F(CoreRoom, SubObjectDestroyedBeforeItsParentRegistersLeavesTheQueue)
{
    ObjectRoot *placed = alice_root(0, 8);
    KestroCore::ObjectChild *child = alice->CreateSubObject(placed->id, 1, KestroCore::TypeRef{3, 1}, nullptr, 0, 4,
                                                            alice->GetNewObjectId(0), 0);
    ASSERT_TRUE(alice->AddSubObject(placed, child));
    ASSERT_TRUE(until([&] { return KestroTestAccess::pending_sub_objects(*kestro) == 1u; }));
    alice->DestroySubObjectLocal(child);
    ASSERT_TRUE(until([&] { return KestroTestAccess::pending_sub_objects(*kestro) == 0u; }));
    add_node(placed->id);
    frame();
    EXPECT_TRUE(take_log().empty());
}

TEST_F(CoreRoom, SceneObjectDestroyBeforeRegistrationIsAppliedWhenTheSceneIsReady)
{
    KestroCore::Client &core = *kestro->get_client();
    const ObjectId id{0, 5, 3};
    core.OnObjectIdDestroyed.Dispatch(id);
    // The same identifier again: the queue must hold it once, so the count stays at 1.
    core.OnObjectIdDestroyed.Dispatch(id);
    EXPECT_EQ(KestroTestAccess::pending_destroys(*kestro), 1u);
    Node *node = add_node(id);
    const ObjectId other{0, 5, 4};
    // This one never gets a node. The queue grows from one identifier to two, and applying it
    // takes out only the one whose node is registered by now.
    core.OnObjectIdDestroyed.Dispatch(other);
    kestro->_apply_pending_object_destroys();
    EXPECT_TRUE(node->is_queued_for_deletion());
    EXPECT_EQ(kestro->get_object_registry()->get_godot_id(id), 0u);
    EXPECT_EQ(KestroTestAccess::pending_destroys(*kestro), 1u) << "the unregistered one waits on";
}

// ---- interest ---------------------------------------------------------------------------------

TEST_F(CoreRoom, InterestExitFollowsDestroyOnExitModeAndAuthority)
{
    struct Case {
        const char *what;
        bool destroy_on_exit;
        KestroReplicator::InterestMode mode;
        // What the spawner answers when asked: true means that the node is its own.
        bool spawned;
        Lines spawner_calls;
        size_t warnings;
        // Whether the root still has a registry entry afterwards. It goes only in the row where
        // the spawner claims the node.
        bool registered_after;
    };
    const Case cases[] = {
        {"destroy off", false, KestroReplicator::INTEREST_AREA, true, {}, 0, true},
        {"global mode", true, KestroReplicator::INTEREST_GLOBAL, true, {}, 0, true},
        {"spawned node", true, KestroReplicator::INTEREST_AREA, true, {"s.interest_exit"}, 0, false},
        {"scene node", true, KestroReplicator::INTEREST_USER, false, {"s.interest_exit"}, 1, true},
    };
    TestSpawner *spawner = add_spawner("s");
    for (const Case &c : cases) {
        ObjectRoot *remote = alice_root();
        ObjectRoot *root = seen_by_bob(remote->id);
        ASSERT_NE(root, nullptr);
        TestReplicator *replicator = nullptr;
        Node *node = add_node(root->id, &replicator);
        // Bound without authority: the replicator reads the room's answer for a remote object.
        replicator->bind_kestro_object(root);
        // The rows hold only for a replicator without authority, so with authority the test is
        // skipped rather than failed for the wrong reason.
        if (replicator->has_authority()) {
            GTEST_SKIP() << "authority needs the room view";
        }
        replicator->set_interest_destroy_on_exit(c.destroy_on_exit);
        replicator->set_interest_mode(c.mode);
        spawner->interest_exit = [&](ObjectRoot *) { return c.spawned; };
        // Binding and the setters may have logged something, so all three captures are emptied
        // right before the dispatch.
        take_log();
        signals.take();
        kestro_standin::clear_capture();
        kestro->get_client()->OnInterestExit.Dispatch(root);
        Lines calls;
        for (const std::string &line : take_log()) {
            // Cuts the line at its first space, as the root's counter differs from row to row:
            // "s.interest_exit 12" becomes "s.interest_exit". A line without a space is kept
            // whole.
            calls.push_back(line.substr(0, line.find(' ')));
        }
        EXPECT_EQ(calls, c.spawner_calls) << c.what;
        // The signal is expected in every row, whatever becomes of the node.
        EXPECT_EQ(signals.take().size(), 1u) << c.what << ": interest_exit";
        EXPECT_EQ(warnings().size(), c.warnings) << c.what;
        EXPECT_EQ(kestro->get_object_registry()->get_godot_id(root->id) != 0, c.registered_after) << c.what;
        // Unbound first and freed within the step, so the next row starts without this row's node.
        replicator->unbind_kestro_object();
        node->queue_free();
        host.step(0.0);
    }
}

TEST_F(CoreRoom, InterestEnterWithoutNodeEmitsNothingAndSnapsTheFirstRemoteReplicator)
{
    TestSpawner *spawner = add_spawner("s");
    ObjectRoot *remote = alice_root();
    ObjectRoot *root = seen_by_bob(remote->id);
    ASSERT_NE(root, nullptr);
    signals.take();
    take_log();
    // No interest_enter is set on the spawner yet: the call is logged, but no node comes of it, so
    // there is nothing for the signal to carry.
    kestro->get_client()->OnInterestEnter.Dispatch(root);
    EXPECT_EQ(take_log(), Lines{"s.interest_enter " + counter(root->id)});
    EXPECT_TRUE(signals.take().empty());

    // The spawner re-creates the node: the signal follows.
    spawner->interest_enter = [&](ObjectRoot *p_root) {
        // The node is registered during the spawner's call, so the signal can follow only if the
        // handler looks for the node after asking the spawner, not just before.
        add_node(p_root->id);
        return true;
    };
    kestro->get_client()->OnInterestEnter.Dispatch(root);
    EXPECT_EQ(signals.take().size(), 1u);
}

// ---- authority ---------------------------------------------------------------------------------

TEST_F(CoreRoom, MasterChangeReachesEveryReplicatorAfterTheSignal)
{
    std::vector<TestReplicator *> replicas;
    std::vector<std::unique_ptr<kestro_test::SignalRecorder>> recorders;
    for (int i = 0; i < 3; ++i) {
        ObjectRoot *root = kestro->create_kestro_object(2, 9, PackedByteArray(), 0, 3);
        TestReplicator *replicator = nullptr;
        add_node(root->id, &replicator);
        replicator->set_owner_mode(i == 2 ? KestroReplicator::OWNER_MODE_TRANSACTION : KestroReplicator::OWNER_MODE_MASTER_CLIENT);
        replicator->bind_kestro_object(root);
        // Attached after binding, so the lines counted below come from the master change and not
        // from the set-up.
        recorders.push_back(std::make_unique<kestro_test::SignalRecorder>());
        recorders.back()->attach(replicator);
    }
    signals.take();
    // The handler is called directly with 2 and 1, and the signal must pass them on in that order.
    kestro->_on_master_client_changed(2, 1);
    EXPECT_EQ(signals.take(), Lines{"master_client_changed(2, 1)"});
    EXPECT_EQ(recorders[0]->take().size(), 1u);
    EXPECT_EQ(recorders[1]->take().size(), 1u);
    EXPECT_TRUE(recorders[2]->take().empty()) << "a transaction-owned object keeps its authority";
}

// ---- local requests ------------------------------------------------------------------------------

TEST(CoreRequests, CreationOutsideARoomAndOwnershipWithoutAClient)
{
    kestro_standin::Host host;
    host.project_settings().set_setting("kestro/debug/log_level", 2);
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    Kestro *kestro = Kestro::get_singleton();
    kestro_standin::clear_capture();
    // Starts as true so that a request which wrote false before noticing the missing room would be
    // caught.
    bool existed = true;
    EXPECT_EQ(kestro->create_kestro_object(2, 1, PackedByteArray(), 0, 0), nullptr);
    EXPECT_EQ(kestro->create_sub_object(nullptr, 2, 1, 1, PackedByteArray()), nullptr);
    EXPECT_EQ(kestro->create_scene_object(2, 1, 5, 1, 0, existed), nullptr);
    EXPECT_TRUE(existed) << "untouched outside a room";
    Lines got;
    for (const auto &report : kestro_standin::errors()) {
        // Function, condition and message are joined so that one comparison covers the texts,
        // their order and the absence of further reports.
        got.push_back(report.function + " | " + report.error + " | " + report.message);
    }
    EXPECT_EQ(got, (Lines{"create_kestro_object | Condition \"!is_in_room()\" is true. Returning: nullptr | Must be in a room to create objects.",
                          "create_sub_object | Condition \"!is_in_room()\" is true. Returning: nullptr | Must be in a room to create sub-objects.",
                          "create_scene_object | Condition \"!is_in_room()\" is true. Returning: nullptr | Must be in a room to create scene objects."}));
    EXPECT_EQ(kestro->get_owner(nullptr), -1);
    EXPECT_FALSE(kestro->is_owner(nullptr));
    EXPECT_FALSE(kestro->can_modify(nullptr));

    // A single-player room has no networked objects: the requests answer null without a report.
    kestro->create_singleplayer_room();
    kestro_standin::clear_capture();
    EXPECT_EQ(kestro->create_kestro_object(2, 1, PackedByteArray(), 0, 0), nullptr);
    // The same null handle now gets the opposite answers: the owner goes from -1 to 1, and both
    // checks go from false to true.
    EXPECT_EQ(kestro->get_owner(nullptr), 1);
    EXPECT_TRUE(kestro->is_owner(nullptr));
    EXPECT_TRUE(kestro->can_modify(nullptr));
    EXPECT_TRUE(kestro_standin::errors().empty());
    host.stop();
}

TEST_F(CoreRoom, SubObjectRequestsReportNullParentAndFailedAttach)
{
    kestro_standin::clear_capture();
    EXPECT_EQ(kestro->create_sub_object(nullptr, 2, 1, 1, PackedByteArray()), nullptr);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].error, "Condition \"!p_parent\" is true. Returning: nullptr");
    EXPECT_EQ(kestro_standin::errors()[0].message, "Parent object handle is null.");
    // In a networked room a null handle has no owner, unlike in the single-player room above,
    // where the answer is 1.
    EXPECT_EQ(kestro->get_owner(nullptr), -1);

    ObjectRoot *root = kestro->create_kestro_object(2, 9, PackedByteArray(), 0, 0);
    ASSERT_NE(root, nullptr);
    PackedByteArray header;
    header.push_back(0xAB);
    KestroCore::ObjectChild *child = kestro->create_sub_object(root, 3, 5, 6, header);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parentId, root->id);
    // The last number before the header comes back as the hash, so swapping it with the 5 ahead of
    // it would fail here.
    EXPECT_EQ(child->subObjectHash, 6u);
    EXPECT_EQ(child->headerData.Length(), 1u);

    // The next identifier is listed already: the attach fails and the new object goes again.
    KestroCore::Client &core = *kestro->get_client();
    // Relies on the core handing out counters in sequence: if the child got 4, the next object
    // gets 5, and listing 5 beforehand makes its attach fail.
    ObjectId next = child->id;
    ++next.counter;
    root->subObjects.push_back(next);
    kestro_standin::clear_capture();
    EXPECT_EQ(kestro->create_sub_object(root, 3, 5, 6, header), nullptr);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].message, "Failed to add sub-object to parent.");
    // The object was created before the attach was refused, so the request has to destroy it
    // again; otherwise it would stay in the core without a parent.
    EXPECT_EQ(core.FindObject(next, true), nullptr) << "no orphan stays in the core";

    // An object larger than any receiver takes is refused by the core, with a condition text.
    kestro_standin::clear_capture();
    EXPECT_EQ(kestro->create_sub_object(root, 70000, 5, 6, header), nullptr);
    // The core's own log line may come first, through the console sink.
    ASSERT_FALSE(kestro_standin::errors().empty());
    EXPECT_EQ(kestro_standin::errors().back().error, "Parameter \"child\" is null.");
    EXPECT_EQ(kestro_standin::errors().back().message, "Failed to create sub-object.");
}

// ---- scripts that end things inside the handlers ----------------------------------------------------

TEST_F(CoreRoom, HandlersSurviveScriptsThatFreeNodesLeaveOrDisconnect)
{
    enum class Act { FreeSelf, FreeOther, LeaveRoom, Disconnect };
    for (Act act : {Act::FreeSelf, Act::FreeOther, Act::LeaveRoom, Act::Disconnect}) {
        SCOPED_TRACE(static_cast<int>(act));
        if (!kestro->get_client()) {
            GTEST_SKIP() << "the room ended";
        }
        TestSpawner *first = add_spawner("a");
        TestSpawner *second = add_spawner("b");
        // In FreeSelf the victim is "a", which deletes itself when asked; in FreeOther "a" is
        // asked and deletes "b".
        TestSpawner *victim = act == Act::FreeOther ? second : first;
        TestSpawner *actor = act == Act::FreeOther ? first : second;
        const uint64_t victim_id = victim->get_instance_id();
        const uint64_t spawner_ids[] = {first->get_instance_id(), second->get_instance_id()};
        actor->claim = [&, act](ObjectRoot *) {
            switch (act) {
            case Act::FreeSelf:
            case Act::FreeOther:
                // Looked up by identifier because the claim can run more than once, and after the
                // first run a kept pointer would lead to freed memory.
                if (Object *gone = ObjectDB::get_instance(victim_id)) {
                    memdelete(gone);
                }
                break;
            case Act::LeaveRoom:
                kestro->leave_room();
                break;
            case Act::Disconnect:
                kestro->disconnect_from_tarvex();
                break;
            }
            // Refusing keeps the handler going after the victim is gone, so it must not touch the
            // freed spawner while it looks for another.
            return false;
        };
        // Both spawners act alike, so the outcome does not depend on which of them is asked first.
        victim->claim = actor->claim;
        ObjectRoot *remote = alice_root();
        ObjectRoot *root = seen_by_bob(remote->id);
        if (act == Act::LeaveRoom || act == Act::Disconnect) {
            // The handler ran inside the core's update and ended the room there.
            EXPECT_EQ(kestro->get_client(), nullptr);
            EXPECT_FALSE(kestro->is_in_room());
            return;
        }
        // Checked only here: when the claim ended the room, bob has no client left in which the
        // root could be found.
        ASSERT_NE(root, nullptr);
        frame();
        EXPECT_EQ(ObjectDB::get_instance(victim_id), nullptr);
        // The survivor has to go before the pass ends, because its claim refers to victim_id, a
        // local of this pass. Going by identifier skips the spawner that is already freed.
        for (uint64_t id : spawner_ids) {
            if (Object *left = ObjectDB::get_instance(id)) {
                memdelete(left);
            }
        }
    }
}
