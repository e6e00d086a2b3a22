// Two clients sharing objects through the room plug-in's state role, with the fault shim on
// every datagram both ways.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "roomservice/Simulation/SimState.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;

namespace {

// Counts the state packets the plug-in receives (channel 1).
struct Pair : simtest::SimPair {
    std::size_t upstreamBytes = 0, upstreamPackets = 0;

    explicit Pair(double loss) : SimPair(29, loss) {
        room.Plugin().OnMessage([this](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
            if (ch == 1) {
                upstreamBytes += m.size();
                ++upstreamPackets;
            }
        });
    }
};

std::string Text(Object* o, std::int32_t index, std::int32_t generation) {
    StringMessage m;
    char8_t const* t = o->ResolveString({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(generation)}, m);
    return t ? std::string(reinterpret_cast<char const*>(t)) : "<status " + std::to_string(m.status) + ">";
}

}  // namespace

TEST(SimState, WordsAndStringsArriveExactlyThroughLoss) {
    Pair p(0.2);
    p.Frames(10);
    ObjectRoot* a = p.A().CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(a, nullptr);
    StringHandle h = a->AddString(u8"hello, room");
    a->words[0] = 123456;
    a->words[1] = -7;
    a->words[2] = static_cast<std::int32_t>(h.index);
    a->words[3] = static_cast<std::int32_t>(h.generation);
    ObjectId id = a->id;
    ASSERT_TRUE(p.Until([&] {
        ObjectRoot* b = p.B().FindObjectRoot(id);
        return b && b->words[0] == 123456 && Text(b, b->words[2], b->words[3]) == "hello, room";
    }));
    ObjectRoot* b = p.B().FindObjectRoot(id);
    EXPECT_EQ(b->words[1], -7);
    EXPECT_EQ(b->typeRef.typeId, 42u);
    EXPECT_EQ(b->owner, 1);  // the creator was granted in its first record
    EXPECT_TRUE(p.A().IsOwner(a));
    EXPECT_FALSE(p.B().IsOwner(b));
    // Nothing echoed back over the authority's words: it never received a word pair.
    for (std::size_t i = 0; i < a->receivedFlags.size(); ++i) EXPECT_EQ(a->receivedFlags[i], 0) << i;

    // Changes keep arriving, a lost packet's change with a later one; a string replaced.
    for (int round = 1; round <= 20; ++round) {
        a->words[4] = round * 11;
        p.Frames(3);
    }
    a->FreeString(h);
    StringHandle h2 = a->AddString(u8"second text, longer than the first one");
    a->words[2] = static_cast<std::int32_t>(h2.index);
    a->words[3] = static_cast<std::int32_t>(h2.generation);
    ASSERT_TRUE(p.Until([&] {
        return b->words[4] == 220 && Text(b, b->words[2], b->words[3]) == "second text, longer than the first one";
    }));
    EXPECT_EQ(Text(b, static_cast<std::int32_t>(h.index), static_cast<std::int32_t>(h.generation)), "<status 2>");
}

TEST(SimState, UnchangedObjectsCostNothingAfterDelivery) {
    Pair p(0.0);
    p.Frames(10);
    for (int i = 0; i < 5; ++i) {
        ObjectRoot* r = p.A().CreateObject(16, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        r->words[3] = i + 1;
    }
    p.Frames(60);
    ASSERT_EQ(KestroCore::ClientTestAccess::Roots(p.B()).size(), 5u);
    for (auto& [id, r] : KestroCore::ClientTestAccess::Roots(p.A())) EXPECT_NE(r->ackedTick, 0u);
    std::uint64_t downBefore = p.B().StatePacketsReceived;
    p.upstreamBytes = p.upstreamPackets = 0;
    p.Frames(60);
    ASSERT_GT(p.upstreamPackets, 0u);
    // Time base (3 bytes here), no keys, the end marker: nothing of the objects.
    EXPECT_LE(p.upstreamBytes, p.upstreamPackets * 8);
    EXPECT_EQ(p.B().StatePacketsReceived, downBefore);  // the plug-in had nothing to tell
}

// State packets go out in storage the transport handed back: after idle frames an object created
// still gets its records, and packets shorter than the last one carry their own bytes and length.
TEST(SimState, StatePacketsStayWholeWhenTheirStorageServesAgain) {
    Pair p(0.0);
    p.Frames(40);  // idle packets: time base and end marker only, each packet's storage used again
    ObjectRoot* a = p.A().CreateObject(200, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(a, nullptr);
    ObjectId id = a->id;
    for (int round = 1; round <= 6; ++round) {
        // Every word changed: a long packet. Then a single word, then nothing: shorter ones.
        for (int w = 0; w < 200; ++w) a->words[static_cast<std::size_t>(w)] = round * 100000 + w;
        ASSERT_TRUE(p.Until([&] {
            ObjectRoot* b = p.B().FindObjectRoot(id);
            if (!b) return false;
            for (int w = 0; w < 200; ++w)
                if (b->words[static_cast<std::size_t>(w)] != round * 100000 + w) return false;
            return true;
        })) << round;
        a->words[5] = -round;
        ASSERT_TRUE(p.Until([&] { return p.B().FindObjectRoot(id)->words[5] == -round; })) << round;
        ObjectRoot* b = p.B().FindObjectRoot(id);
        for (int w = 0; w < 200; ++w) {
            if (w == 5) continue;
            ASSERT_EQ(b->words[static_cast<std::size_t>(w)], round * 100000 + w) << round << " " << w;
        }
        p.Frames(20);
        p.upstreamBytes = p.upstreamPackets = 0;
        p.Frames(30);
        ASSERT_GT(p.upstreamPackets, 0u);
        EXPECT_LE(p.upstreamBytes, p.upstreamPackets * 8) << round;  // nothing of the object, nor of older packets
    }
}

TEST(SimState, RoundRobinReachesEveryRootAndSubObjectsFollow) {
    Pair p(0.1);
    p.Frames(10);
    std::vector<ObjectId> ids;
    for (int i = 0; i < 40; ++i) {
        ObjectRoot* r = p.A().CreateObject(150, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        for (int w = 0; w < 150; ++w) r->words[static_cast<std::size_t>(w)] = 100000 + i * 1000 + w;
        ids.push_back(r->id);
    }
    ObjectRoot* parent = p.A().FindObjectRoot(ids[7]);
    ObjectChild* child = p.A().CreateSubObject(parent->id, 3, {5, 3}, nullptr, 0, 77, p.A().GetNewObjectId(0), 0);
    ASSERT_TRUE(p.A().AddSubObject(parent, child));
    child->words[1] = 31337;
    std::vector<ObjectId> created;
    auto sub = p.B().OnSubObjectCreated.Subscribe([&](ObjectChild* c) { created.push_back(c->id); });
    ASSERT_TRUE(p.Until([&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ObjectRoot* r = p.B().FindObjectRoot(ids[i]);
            if (!r || r->words[149] != static_cast<std::int32_t>(100000 + i * 1000 + 149)) return false;
        }
        Object* c = p.B().FindObject(child->id, false);
        return c && c->words[1] == 31337;
    }, 3000));
    EXPECT_EQ(created, (std::vector<ObjectId>{child->id}));
    EXPECT_EQ(p.B().FindSubObjectWithHash(p.B().FindObjectRoot(ids[7]), 77), p.B().FindObject(child->id, false));
}

TEST(SimState, DestroyReachesEveryHolderAndTheRoomForgets) {
    Pair p(0.2);
    p.Frames(10);
    ObjectRoot* a = p.A().CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectId id = a->id;
    ASSERT_TRUE(p.Until([&] { return p.B().FindObjectRoot(id) != nullptr && a->ackedTick != 0; }));
    std::vector<int> modesA, modesB;
    auto s1 = p.A().OnObjectDestroyed.Subscribe([&](ObjectRoot const*, DestroyModes m) { modesA.push_back(int(m)); });
    auto s2 = p.B().OnObjectDestroyed.Subscribe([&](ObjectRoot const*, DestroyModes m) { modesB.push_back(int(m)); });
    ASSERT_TRUE(p.A().DestroyObjectLocal(a));
    ASSERT_TRUE(p.Until([&] {
        return !p.A().FindObject(id, true) && !p.B().FindObject(id, true) && !p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id));
    }));
    EXPECT_EQ(modesA, (std::vector<int>{0, 1}));  // the local mark, then the room's confirmation
    EXPECT_EQ(modesB, (std::vector<int>{1}));
}

// A destroy marked as soon as the other side first sees the object: the room may still be repeating
// the object's full record to its creator, and such a record is no confirmation of the destroy.
TEST(SimState, DestroyRightAfterTheFirstSightStillReachesTheRoom) {
    Pair p(0.2);
    p.Frames(10);
    for (int round = 0; round < 20; ++round) {
        ObjectRoot* a = p.A().CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        ObjectId id = a->id;
        ASSERT_TRUE(p.Until([&] { return p.B().FindObjectRoot(id) != nullptr; })) << round;
        ASSERT_TRUE(p.A().DestroyObjectLocal(a)) << round;
        ASSERT_TRUE(p.Until([&] {
            return !p.A().FindObject(id, true) && !p.B().FindObject(id, true) &&
                   !p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id));
        }, 3000)) << round;
    }
}

TEST(SimState, DynamicClaimMovesTheAuthority) {
    Pair p(0.0);
    p.Frames(10);
    ObjectRoot* a = p.A().CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Dynamic, 0, 0, {});
    a->words[0] = 1;
    ObjectId id = a->id;
    ASSERT_TRUE(p.Until([&] { ObjectRoot* b = p.B().FindObjectRoot(id); return b && b->words[0] == 1; }));
    EXPECT_TRUE(p.A().CanModify(a));
    ObjectRoot* b = p.B().FindObjectRoot(id);
    p.Frames(30);  // past the cooldown
    p.A().SetDontWantOwner(a);
    p.B().SetWantOwner(b);
    ASSERT_TRUE(p.Until([&] { return p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id))->owner == 2 && a->owner == 2; }));
    b->words[0] = 2;
    ASSERT_TRUE(p.Until([&] { return a->words[0] == 2; }));
    EXPECT_TRUE(p.B().CanModify(b));
    EXPECT_FALSE(p.A().IsOwner(a));
}

TEST(SimState, MasterOwnedRootsCarryOwnerZero) {
    Pair p(0.0);
    p.Frames(10);
    ObjectRoot* a = p.A().CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::MasterClient, 0, 0, {});
    a->words[0] = 5;
    ObjectId id = a->id;
    ASSERT_TRUE(p.Until([&] { ObjectRoot* b = p.B().FindObjectRoot(id); return b && b->words[0] == 5; }));
    ObjectRoot* b = p.B().FindObjectRoot(id);
    EXPECT_EQ(b->owner, 0);
    EXPECT_EQ(p.B().GetOwner(b), 1);
    EXPECT_FALSE(p.B().IsOwner(b));
    EXPECT_TRUE(p.A().IsOwner(a));
}

// Hand-written upstream packets straight into the room's state: only the authority writes.
TEST(SimState, UpstreamMergesOnlyFromTheAuthority) {
    double now = 1.0;
    Kestro::RoomService::SimState st([&] { return now; });
    st.SetMaster(1);
    st.PlayerReset(1);
    st.PlayerReset(2);
    // Player 1 creates {1,0,1} (Transaction, W 19) and asks for it; word 0 = 5 in the same record.
    std::vector<std::uint8_t> create = {0x00, 0x00, 0x02, 0x00, 0x01, 0x01, 0x02, 0x02, 0x02, 0x00,
                                        0x00, 0x00, 0x13, 0x00, 0x00, 0x07, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(st.Upstream(1, {create.data(), create.size()}));
    auto const* o = st.Find({1, 0, 1});
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->owner, 1);  // first come: the creator
    EXPECT_EQ(o->words[0], 5);
    // Player 2 writes word 0 = 9 without owning it: ignored.
    std::vector<std::uint8_t> other = {0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x02, 0x02, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(st.Upstream(2, {other.data(), other.size()}));
    EXPECT_EQ(o->words[0], 5);
    EXPECT_EQ(o->owner, 1);
    // Player 2's interest keys replace its set: keys 3 (rate 30) and 8 (rate 10).
    std::vector<std::uint8_t> keys = {0x00, 0x04, 0x03, 0x1E, 0x05, 0x0A, 0x00, 0x00, 0x00};
    ASSERT_TRUE(st.Upstream(2, {keys.data(), keys.size()}));
    auto const* set = st.InterestOf(2);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(*set, (std::map<std::uint64_t, std::uint8_t>{{3, 30}, {8, 10}}));
    // A header announcing 17 words creates nothing.
    std::vector<std::uint8_t> small = {0x00, 0x00, 0x02, 0x00, 0x02, 0x01, 0x02, 0x02, 0x02, 0x00,
                                       0x00, 0x00, 0x11, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    st.Upstream(1, {small.data(), small.size()});
    EXPECT_EQ(st.Find({1, 0, 2}), nullptr);
    // The newcomer's first downstream record: full, in interest, owner 1, word 0.
    Kestro::RoomService::Sim::StateEnvelope e;
    auto down = st.Downstream(2, e);
    ASSERT_EQ(e.entries.size(), 1u);
    // Time base 1.0 s (zz of 10000 units: A0 9C 01), then the id {1,0,1} (02 00 01) and flags 0x09.
    EXPECT_EQ(down[0], 0xA0);
    EXPECT_EQ(down[3], 0x02);
    EXPECT_EQ(down[6], 0x09);
}

// A scene object exists on every player who loaded its scene, whether or not the room ever sent
// it: destroyed by its authority at once after the claim, it still leaves the other player.
TEST(SimState, DestroyedSceneObjectLeavesAPlayerTheRoomNeverSentItTo) {
    Pair p(0.0);
    p.Frames(10);
    bool existed = false;
    ObjectRoot* a = p.A().CreateMapObject(existed, 2, {7, 2}, nullptr, 0, 0, 0, 99, ObjectOwnerModes::Transaction, 0, 0);
    ObjectRoot* b = p.B().CreateMapObject(existed, 2, {7, 2}, nullptr, 0, 0, 0, 99, ObjectOwnerModes::Transaction, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->engineAttached = b->engineAttached = true;
    ObjectId id = a->id;
    std::vector<int> modesB;
    auto s = p.B().OnObjectDestroyed.Subscribe([&](ObjectRoot const*, DestroyModes m) { modesB.push_back(int(m)); });
    p.A().SetWantOwner(a);
    ASSERT_TRUE(p.Until([&] { return p.A().IsOwner(a); }, 600));
    ASSERT_TRUE(p.A().DestroyObjectLocal(a));
    ASSERT_TRUE(p.Until([&] { return !p.A().FindObject(id, true) && !p.B().FindObject(id, true); }));
    EXPECT_EQ(modesB, (std::vector<int>{1}));
}
