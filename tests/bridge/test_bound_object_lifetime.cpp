// A replicator bound to an object of a real simulation client: when the core lets that object go
// before the replicator is unbound (here an object created under the same id replaces it), the
// next tick unbinds the replicator instead of writing through a freed object.
#include "replication_room.hpp"

#include "src/kestro_project_settings.h"
#include "tests/testkit/sim/SimTestRoom.h"

#include "simulation/Client.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>

using namespace godot;

namespace
{
class CoreRoom : public replication_test::FakeRoom
{
public:
    KestroCore::Client *get_client() const override { return client; }
    // As the singleton answers: the core reads the object itself.
    bool can_modify(const KestroCore::ObjectRoot *p_root) const override { return p_root && client->CanModify(p_root); }
    int32_t get_owner(const KestroCore::ObjectRoot *p_root) const override
    {
        return p_root ? static_cast<int32_t>(client->GetOwner(p_root)) : -1;
    }
    double get_object_time(const KestroCore::ObjectRoot *p_root) const override { return client->GetTime(p_root); }
    KestroCore::Client *client = nullptr;
};

// A room of one player with a started simulation client.
struct CoreClient {
    CoreClient()
    {
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30,"RoomSendRate":30})"));
        Kestro::Testkit::SimTestRoom::Session &session = room.AddPlayer(1);
        auto created = KestroCore::Client::Create(session);
        if (std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created)) {
            client = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
            room.Join(session);
            started = client->Start();
        }
    }
    Kestro::Testkit::SimTestRoom room;
    std::unique_ptr<KestroCore::Client> client;
    bool started = false;
};

// A replicator under a root node, over a room whose simulation client files its objects.
class BoundObjectLifetime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        KestroProjectSettings::load_settings();
        kestro_standin::clear_capture();
        core.emplace();
        ASSERT_TRUE(core->started);
        view.client = core->client.get();
        root = memnew(Node2D);
        root->set_name("Root");
        replicator = memnew(KestroReplicator);
        root->add_child(replicator);
    }
    void TearDown() override
    {
        if (root) {
            memdelete(root);
        }
    }
    // An object filed under the id, sized for the replicator; filing another under the same id
    // frees the one before.
    KestroCore::ObjectRoot *create(const KestroCore::ObjectId &p_id)
    {
        const auto words = static_cast<unsigned long>(replicator->compute_word_count());
        return core->client->CreateObject(words, KestroCore::TypeRef{1, static_cast<uint32_t>(words)}, nullptr, 0, 0,
                                          KestroCore::ObjectOwnerModes::Transaction, 0, 0, p_id);
    }

    kestro_standin::Host host;
    std::optional<CoreClient> core;
    CoreRoom view;
    Node2D *root = nullptr;
    KestroReplicator *replicator = nullptr;
};

TEST_F(BoundObjectLifetime, AnObjectTheCoreFreedIsNeverWrittenThrough)
{
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    const KestroCore::ObjectId id{1, 0, 77};
    KestroCore::ObjectRoot *first = create(id);
    ASSERT_NE(first, nullptr);
    replicator->bind_kestro_object(first);
    root->set_position(Vector2(3, 4));
    replicator->sync_outbound();
    EXPECT_EQ(replicator->get_kestro_object(), first);

    // The core replaces the object filed under that id: the first one is freed.
    KestroCore::ObjectRoot *second = create(id);
    ASSERT_NE(second, nullptr);
    kestro_standin::clear_capture();
    replicator->sync_outbound();
    replicator->sync_inbound(false);
    EXPECT_EQ(replicator->get_kestro_object(), nullptr);
    EXPECT_EQ(replicator->get_state_object(), nullptr);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_TRUE(kestro_standin::errors()[0].warning);
    const std::string warning = kestro_standin::errors()[0].error + kestro_standin::errors()[0].message;
    EXPECT_NE(warning.find("is gone; the replicator is unbound"), std::string::npos) << warning;
    EXPECT_TRUE(std::all_of(second->words.begin(), second->words.begin() + 4, [](int32_t w) { return w == 0; }))
        << "the new object is not written as if it were the old one";
}

// Scripts read these between ticks, when nothing has checked the bound object yet: each answers as
// an unbound replicator does once the core no longer files the object (without the check each
// read goes through the freed object).
TEST_F(BoundObjectLifetime, ReadsBetweenTicksNeverTouchAnObjectTheCoreFreed)
{
    view.network_time = 5.0;
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    const KestroCore::ObjectId id{2, 0, 91};
    KestroCore::ObjectRoot *first = create(id);
    ASSERT_NE(first, nullptr);
    replicator->bind_kestro_object(first);
    replicator->sync_outbound();
    ASSERT_EQ(replicator->get_word_count(), static_cast<int32_t>(first->WordCount()));

    ASSERT_NE(create(id), nullptr); // the first object is freed; no tick has run since
    kestro_standin::clear_capture();
    EXPECT_TRUE(replicator->has_authority());
    EXPECT_EQ(replicator->get_owner_id(), -1);
    EXPECT_EQ(replicator->get_sent_bps(), 0.0);
    EXPECT_EQ(replicator->get_recv_bps(), 0.0);
    EXPECT_EQ(replicator->get_word_count(), 0);
    EXPECT_EQ(replicator->get_remote_state_age(), 0.0);
    replicator->set_update_interval(4);
    replicator->set_interest_mode(KestroReplicator::INTEREST_USER);
    EXPECT_TRUE(kestro_standin::errors().empty());
    // Callers between ticks (a script's RPC, a string's release) see no object at once; the next
    // tick unbinds with its warning.
    EXPECT_EQ(replicator->get_kestro_object(), nullptr);
    EXPECT_EQ(replicator->get_state_object(), nullptr);
    replicator->sync_outbound();
    EXPECT_EQ(replicator->get_kestro_object(), nullptr);
}
} // namespace

namespace
{
// The time stamp scripts read is the bound root's own, and only while the core still files that
// object: once it is replaced under its id the answer is 0, never a read of the freed one.
TEST_F(BoundObjectLifetime, ObjectTimeIsTheBoundRootsStampWhileTheCoreFilesIt)
{
    EXPECT_EQ(replicator->get_object_time(), 0.0) << "unbound";
    const KestroCore::ObjectId id{1, 0, 78};
    KestroCore::ObjectRoot *first = create(id);
    ASSERT_NE(first, nullptr);
    replicator->bind_kestro_object(first);
    // 1/3 s as the last applied state's time: a script sees it at 32-bit precision.
    first->lastRemoteTime = 1.0 / 3.0;
    EXPECT_EQ(replicator->get_object_time(), static_cast<double>(static_cast<float>(1.0 / 3.0)));
    first->lastRemoteTime = 42.5;
    EXPECT_EQ(replicator->get_object_time(), 42.5);

    KestroCore::ObjectRoot *second = create(id);
    ASSERT_NE(second, nullptr);
    second->lastRemoteTime = 7.0;
    EXPECT_EQ(replicator->get_object_time(), 0.0) << "the bound object is gone; the new one is not ours";

    replicator->sync_outbound(); // finds the object gone and unbinds
    EXPECT_EQ(replicator->get_kestro_object(), nullptr);
    EXPECT_EQ(replicator->get_object_time(), 0.0);
}
} // namespace
