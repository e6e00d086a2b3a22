// What the replication nodes read and set on the core besides inputs and ownership: a sub-object's
// root, object time, the updated-by-plug-in flag and the local send interval.
#include <gtest/gtest.h>

#include <set>

#include "SimRoomFixture.h"
#include "SimTestSupport.h"
#include "simulation/Client.h"

using namespace KestroCore;

TEST(SimEngineServices, RootTimeUpdatedFlagAndSendInterval) {
    simtest::SimPair p(17, 0);
    ASSERT_TRUE(p.Until([&] { return p.A().IsMasterClient(); }));
    ObjectRoot* a = p.A().CreateObject(2, {9, 2}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectChild* ac = p.A().CreateSubObject(a->id, 1, {3, 1}, nullptr, 0, 11, p.A().GetNewObjectId(0), 0);
    ASSERT_TRUE(a && ac);
    ObjectId id = a->id, cid = ac->id;
    a->words[0] = 5;
    ASSERT_TRUE(p.Until([&] {
        ObjectRoot* b = p.B().FindObjectRoot(id);
        return b && b->words[0] == 5 && p.B().FindObject(cid, false);
    }));
    ObjectRoot* b = p.B().FindObjectRoot(id);
    auto* bc = static_cast<ObjectChild*>(p.B().FindObject(cid, false));
    EXPECT_EQ(bc->typeRef.typeId, 3u);  // the type travels for the spawner's match
    EXPECT_EQ(bc->typeRef.userWordCount, 1u);

    // A sub-object's root, found through its parent id.
    EXPECT_EQ(ac->Root(), a);
    EXPECT_EQ(bc->Root(), b);

    // Object time: the network time where the local player may modify the object, else the
    // time of the last applied state; a sub-object's is its root's; nothing gives 0.
    EXPECT_EQ(p.A().GetTime(nullptr), 0.0);
    EXPECT_DOUBLE_EQ(p.A().GetTime(a), p.A().NetworkTime());
    EXPECT_DOUBLE_EQ(p.A().GetTime(ac), p.A().NetworkTime());
    EXPECT_GT(b->lastRemoteTime, 0.0);
    EXPECT_DOUBLE_EQ(p.B().GetTime(b), b->lastRemoteTime);
    EXPECT_DOUBLE_EQ(p.B().GetTime(bc), b->lastRemoteTime);
    EXPECT_LT(p.B().GetTime(b), p.B().NetworkTime() + 1e-9);

    // Updated by the plug-in: raised by received words, lowered only when asked.
    EXPECT_FALSE(Client::HasBeenUpdatedByPlugin(nullptr, true));
    EXPECT_TRUE(Client::HasBeenUpdatedByPlugin(b, false));
    EXPECT_TRUE(Client::HasBeenUpdatedByPlugin(b, true));
    EXPECT_FALSE(Client::HasBeenUpdatedByPlugin(b, true));
    a->words[1] = 6;
    ASSERT_TRUE(p.Until([&] { return b->words[1] == 6; }));
    EXPECT_TRUE(Client::HasBeenUpdatedByPlugin(b, true));
    EXPECT_FALSE(Client::HasBeenUpdatedByPlugin(a, false));  // the authority never receives its words
    // A string alone (no word changed) raises it too.
    StringHandle h = a->AddString(u8"only the heap");
    ASSERT_TRUE(p.Until([&] {
        StringMessage m;
        return b->ResolveString(h, m) != nullptr;
    }));
    EXPECT_TRUE(Client::HasBeenUpdatedByPlugin(b, true));

    // Input authority in the Shared mode is the root's owner.
    EXPECT_FALSE(p.A().IsAuthorityMode());
    EXPECT_TRUE(p.A().HasInputAuthority(a));
    EXPECT_TRUE(p.A().HasInputAuthority(ac));
    EXPECT_FALSE(p.B().HasInputAuthority(b));
    EXPECT_FALSE(p.B().IsPredictingPlayer(b));

    // Local send interval, set through the sub-object on its root: the root's state goes only
    // into every third state packet.
    p.A().SetLocalSendInterval(ac, 3);
    EXPECT_EQ(a->localSendInterval, 3u);
    std::set<std::uint32_t> ticks;
    for (int i = 0; i < 90; ++i) {
        a->words[0] = 100 + i;
        p.Frames(1);
        if (i >= 3) ticks.insert(a->lastSentTick);  // after a packet sent before the change
    }
    EXPECT_GT(ticks.size(), 5u);
    for (std::uint32_t t : ticks) EXPECT_EQ(t % 3, 0u) << t;
    p.A().ResetLocalSendInterval(a);
    EXPECT_EQ(a->localSendInterval, 0u);
    p.A().SetLocalSendInterval(nullptr, 4);  // nothing

    // A sub-object whose root is missing: no root, time 0, an error line, nothing set.
    bc->parentId = ObjectId{9, 0, 99};
    simtest::LogCapture log;
    EXPECT_EQ(bc->Root(), nullptr);
    EXPECT_EQ(p.B().GetTime(bc), 0.0);
    p.B().SetLocalSendInterval(bc, 2);
    EXPECT_EQ(b->localSendInterval, 1u);
    EXPECT_EQ(log.Count("Parent is missing for object: " + ToString(cid)), 2u);
    bc->parentId = id;
}
