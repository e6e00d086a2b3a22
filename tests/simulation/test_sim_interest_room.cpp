// Interest keys through the room plug-in and the fault shim: who receives which root, and the
// enter and exit events a player's changing key set produces.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "simulation/Client.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;

namespace {

struct Pair : simtest::SimPair {
    explicit Pair(double loss) : SimPair(31, loss) {}
};

}  // namespace

TEST(SimInterestRoom, OnlyPlayersHoldingTheKeyReceiveTheRoot) {
    Pair p(0.2);
    p.Frames(10);
    auto make = [&](std::function<void(ObjectRoot*)> key, std::int32_t word) {
        ObjectRoot* r = p.A().CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        key(r);
        r->words[0] = word;
        return r->id;
    };
    ObjectId global = make([&](ObjectRoot* r) { p.A().SetGlobalInterestKey(r); }, 1);
    ObjectId user = make([&](ObjectRoot* r) { p.A().SetUserInterestKey(r, 4); }, 2);   // stored 8
    ObjectId area = make([&](ObjectRoot* r) { p.A().SetAreaInterestKey(r, 1); }, 3);   // stored 3
    ObjectId unkeyed = make([](ObjectRoot*) {}, 4);  // no key set: global
    p.B().GetLocalInterestKeys().SetKey(8, 30);

    std::vector<std::pair<std::string, ObjectId>> events;
    auto s1 = p.B().OnInterestEnter.Subscribe([&](ObjectRoot* r) { events.emplace_back("enter", r->id); });
    auto s2 = p.B().OnInterestExit.Subscribe([&](ObjectRoot* r) { events.emplace_back("exit", r->id); });

    ASSERT_TRUE(p.Until([&] {
        auto* u = p.B().FindObjectRoot(user);
        auto* g = p.B().FindObjectRoot(global);
        auto* n = p.B().FindObjectRoot(unkeyed);
        return u && g && n && u->words[0] == 2 && g->words[0] == 1 && n->words[0] == 4;
    }));
    p.Frames(60);
    EXPECT_EQ(p.B().FindObjectRoot(area), nullptr);  // B holds no key 3
    EXPECT_TRUE(events.empty());  // full records raise nothing on a non-master
    // The writer itself keeps receiving the owner and versions of its roots whatever its keys.
    EXPECT_EQ(p.A().FindObjectRoot(area)->owner, 1);

    // B moves to the area key: the area root arrives, the user root exits once.
    p.B().GetLocalInterestKeys().ClearUserKeys();
    p.B().GetLocalInterestKeys().SetKey(3, 30);
    ASSERT_TRUE(p.Until([&] {
        auto* a = p.B().FindObjectRoot(area);
        return a && a->words[0] == 3 && !events.empty();
    }));
    p.Frames(60);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, ObjectId>>{{"exit", user}}));
    ASSERT_NE(p.B().FindObjectRoot(user), nullptr);  // left interest, still held

    // Changes made while B is outside arrive when it comes back, with one enter.
    p.A().FindObjectRoot(user)->words[0] = 22;
    p.Frames(60);
    EXPECT_EQ(p.B().FindObjectRoot(user)->words[0], 2);
    events.clear();
    p.B().GetLocalInterestKeys().SetKey(8, 30);
    ASSERT_TRUE(p.Until([&] { return p.B().FindObjectRoot(user)->words[0] == 22 && !events.empty(); }));
    p.Frames(60);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, ObjectId>>{{"enter", user}}));

    // A destroy reaches a holder that is outside the root's interest.
    p.B().GetLocalInterestKeys().ClearUserKeys();
    p.Frames(60);
    ASSERT_TRUE(p.A().DestroyObjectLocal(p.A().FindObjectRoot(user)));
    ASSERT_TRUE(p.Until([&] { return p.B().FindObjectRoot(user) == nullptr; }));
}
