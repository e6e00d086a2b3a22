// Calls through the room plug-in between two clients: the true sender, failures, maps, interest
// sets and ownership hand-overs, with loss on the datagrams both ways.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "roomservice/Simulation/SimRpc.h"
#include "roomservice/Simulation/SimState.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::RoomService::SimRpcRouter;
using Bytes = std::vector<std::uint8_t>;

namespace {
Bytes Encode(Rpc const& r) {
    WriteBuffer w;
    WriteRpc(w, r);
    return simtest::Bytes(w);
}
}  // namespace

TEST(SimRpcRoom, UserCallsFailuresAndOwnership) {
    simtest::SimPair p(11, 0.2);
    Client& a = p.A();  // player 1, the master
    Client& b = p.B();
    ObjectRoot* root = a.CreateObject(2, {3, 2}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(root, nullptr);
    ObjectId id = root->id;
    ASSERT_TRUE(p.Until([&] { return b.FindObjectRoot(id) && b.FindObjectRoot(id)->owner == 1; }));

    std::vector<Rpc> atA, failedAtB;
    std::vector<Bytes> payloads;
    auto s1 = a.OnRpc.Subscribe([&](Rpc const& r) {
        atA.push_back(r);
        payloads.emplace_back(r.payload.begin(), r.payload.end());
    });
    auto s2 = b.OnRpcFailed.Subscribe([&](Rpc const& r) { failedAtB.push_back(r); });
    std::uint8_t args[] = {1, 2, 3};
    Rpc toOwner = b.CreateUserRpc(2001, PlayerIds::ObjectOwner, id, 0, args, 3);
    Rpc forged = b.CreateUserRpc(2002, 0, {}, 0, args, 3);
    forged.source = 9;  // whatever the record says, the room names the sender
    Rpc missing = b.CreateUserRpc(2003, 7, {}, 0, nullptr, 0);
    ASSERT_TRUE(b.SendUserRpc(toOwner));
    ASSERT_TRUE(b.SendUserRpc(forged));
    ASSERT_TRUE(b.SendUserRpc(missing));
    ASSERT_TRUE(p.Until([&] { return atA.size() == 2 && failedAtB.size() == 1; }));
    EXPECT_EQ(atA[0].id, 2001u);
    EXPECT_EQ(atA[0].source, 2);
    EXPECT_EQ(atA[1].id, 2002u);
    EXPECT_EQ(atA[1].source, 2);
    EXPECT_EQ(payloads[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(failedAtB[0].id, 2003u);
    EXPECT_EQ(failedAtB[0].sequence, missing.sequence);
    EXPECT_TRUE(failedAtB[0].flags & RpcFlags::PlayerMissing);

    // A call for an object B never gets: parked, bounced, re-sent, and after the last attempt back
    // at the caller with MaxAttempts.
    std::vector<Rpc> failedAtA;
    auto s3 = a.OnRpcFailed.Subscribe([&](Rpc const& r) { failedAtA.push_back(r); });
    Rpc lost = a.CreateUserRpc(2004, 2, {1, 0, 999}, 0, nullptr, 0);
    ASSERT_TRUE(a.SendUserRpc(lost));
    ASSERT_TRUE(p.Until([&] { return !failedAtA.empty(); }, 60 * 12));
    EXPECT_EQ(failedAtA[0].id, 2004u);
    EXPECT_TRUE(failedAtA[0].flags & RpcFlags::MaxAttempts);
    EXPECT_EQ(failedAtA[0].attempts, SimRpcRouter::MaxAttempts);

    // B asks for the root: A is asked once, grants, and the room hands it over.
    int asked = 0;
    std::vector<bool> answers;
    auto s4 = a.OnOwnershipRequested.Subscribe([&](ObjectRoot* r, PlayerId requester) {
        ++asked;
        EXPECT_EQ(requester, 2);
        a.RespondToOwnershipRequest(r, requester, true);
    });
    auto s5 = b.OnOwnershipResponse.Subscribe([&](ObjectRoot*, bool granted) { answers.push_back(granted); });
    b.SetWantOwner(b.FindObjectRoot(id));
    ASSERT_TRUE(p.Until([&] { return !answers.empty() && b.IsOwner(b.FindObjectRoot(id)); }));
    p.Frames(30);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    EXPECT_EQ(p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id))->owner, 2);
}

TEST(SimRpcRoom, MapsInterestAndRefusedInternalCalls) {
    simtest::SimPair p(12, 0.2);
    Client& a = p.A();
    Client& b = p.B();
    std::vector<std::map<std::uint16_t, Bytes>> seenA, seenB;
    auto record = [](std::vector<std::map<std::uint16_t, Bytes>>& into) {
        return [&into](std::map<std::uint16_t, ByteBuffer> const& t, bool) {
            std::map<std::uint16_t, Bytes> m;
            for (auto const& [k, v] : t) m[k] = Bytes(v.Data(), v.Data() + v.Length());
            into.push_back(m);
        };
    };
    auto s1 = a.OnMapsChanged.Subscribe(record(seenA));
    auto s2 = b.OnMapsChanged.Subscribe(record(seenB));
    std::string scene = "res://a.tscn";
    ASSERT_EQ(a.MapAdd(reinterpret_cast<std::uint8_t const*>(scene.data()), scene.size()), 5);
    std::map<std::uint16_t, Bytes> want{{5, Bytes(scene.begin(), scene.end())}};
    ASSERT_TRUE(p.Until([&] { return !seenA.empty() && !seenB.empty(); }));
    EXPECT_EQ(seenA.back(), want);
    EXPECT_EQ(seenB.back(), want);
    EXPECT_TRUE(KestroCore::ClientTestAccess::PendingMapSequences(a).empty());  // the table confirmed it
    auto const* prop = std::get_if<std::string>(p.room.properties.Find("kestro_map_data"));
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(*prop, "BQEFDHJlczovL2EudHNjbg==");

    // The master removes it: the room's objects of map 5 go, both clients follow.
    ObjectRoot* onMap = a.CreateObject(1, {}, nullptr, 0, 5, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectId onMapId = onMap->id;
    ASSERT_TRUE(p.Until([&] { return p.room.Plugin().State().Find(Kestro::Testkit::RoomId(onMapId)) && b.FindObjectRoot(onMapId); }));
    a.MapRemove(5);
    ASSERT_TRUE(p.Until([&] { return seenB.size() == 2 && !b.FindObjectRoot(onMapId); }));
    EXPECT_TRUE(seenB.back().empty());
    EXPECT_EQ(p.room.Plugin().State().Find(Kestro::Testkit::RoomId(onMapId)), nullptr);

    // Internal calls the room refuses: maps from a non-master, keys for another player from a
    // non-master, an ownership answer for a root the sender does not own, ids it does not take.
    SimRpcRouter& router = p.room.Plugin().Rpc();
    std::uint64_t dropped = router.Dropped();
    Bytes seq6 = {6, 0};
    Rpc mapFromB;
    mapFromB.id = 3;
    mapFromB.target = -2;
    mapFromB.payload = {seq6.data(), seq6.size()};
    InterestKeySet keys;
    keys.SetKey(7, 30);
    WriteBuffer kw;
    WriteInterestKeyPayload(kw, 1, keys);
    Rpc keysForA;
    keysForA.id = 11;
    keysForA.target = -2;
    keysForA.payload = kw.View();
    ObjectRoot* mine = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectId mineId = mine->id;
    ASSERT_TRUE(p.Until([&] { return p.room.Plugin().State().Find(Kestro::Testkit::RoomId(mineId)) != nullptr; }));
    WriteBuffer gw;
    WriteRpcObjectId(gw, mineId);
    gw.Byte(1);
    Rpc grantByB;
    grantByB.id = 12;
    grantByB.target = 1;
    grantByB.payload = gw.View();
    Rpc five;
    five.id = 5;
    five.target = 1;
    Bytes group;
    for (Rpc const& r : {mapFromB, keysForA, grantByB, five}) {
        Bytes e = Encode(r);
        group.insert(group.end(), e.begin(), e.end());
    }
    router.Received(2, {group.data(), group.size()});
    EXPECT_EQ(router.Dropped(), dropped + 4);
    EXPECT_EQ(router.MapSequence(), 5);
    EXPECT_EQ(p.room.Plugin().State().Find(Kestro::Testkit::RoomId(mineId))->owner, 1);

    // B's own keys through the interest call.
    WriteBuffer own;
    WriteInterestKeyPayload(own, 2, keys);
    Rpc ownKeys;
    ownKeys.id = 11;
    ownKeys.payload = own.View();
    Bytes e = Encode(ownKeys);
    router.Received(2, {e.data(), e.size()});
    ASSERT_NE(p.room.Plugin().State().InterestOf(2), nullptr);
    EXPECT_EQ(*p.room.Plugin().State().InterestOf(2), (std::map<std::uint64_t, std::uint8_t>{{7, 30}}));
}

TEST(SimRpcRoom, SceneObjectDestroyedBeforeTheRoomsFirstRecordStaysDestroyed) {
    // The master destroys a scene object at once: the room's first (full) record about it is still on
    // its way and must not bring it back, and the destroy must reach the room.
    simtest::SimPair p(13, 0.0);
    Client& a = p.A();
    bool existed = false;
    ObjectRoot* scene = a.CreateMapObject(existed, 1, {}, nullptr, 0, 0, 0, 77, ObjectOwnerModes::MasterClient, 0, 0);
    ASSERT_NE(scene, nullptr);
    ObjectId id = scene->id;
    ASSERT_TRUE(p.Until([&] { return p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id)) != nullptr; }));
    ASSERT_TRUE(a.DestroyObjectLocal(scene));
    ASSERT_TRUE(p.Until([&] {
        auto const* o = p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id));
        return !o || o->destroyed;
    }));
    p.Frames(30);
    EXPECT_EQ(a.FindObjectRoot(id), nullptr);
    EXPECT_EQ(p.B().FindObjectRoot(id), nullptr);
}

TEST(SimRpcRoom, LateJoinerLearnsDestroyedSceneObjects) {
    simtest::SimPair p(13, 0.0);
    Client& a = p.A();
    bool existed = false;
    ObjectRoot* scene = a.CreateMapObject(existed, 1, {}, nullptr, 0, 0, 0, 77, ObjectOwnerModes::MasterClient, 0, 0);
    ASSERT_NE(scene, nullptr);
    ObjectId id = scene->id;
    ASSERT_TRUE(p.Until([&] { return p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id)) != nullptr; }));
    ASSERT_TRUE(a.DestroyObjectLocal(scene));
    ASSERT_TRUE(p.Until([&] {
        auto const* o = p.room.Plugin().State().Find(Kestro::Testkit::RoomId(id));
        return !o || o->destroyed;
    }));

    // Player 3 joins later and loads the same scene: the room tells it the object is gone.
    auto& s = p.room.AddPlayer(3);
    auto made = Client::Create(s);
    auto& c = std::get<std::unique_ptr<Client>>(made);
    p.room.Join(s);
    std::vector<ObjectId> gone;
    auto sub = c->OnObjectIdDestroyed.Subscribe([&](ObjectId x) { gone.push_back(x); });
    ASSERT_TRUE(c->Start());
    ObjectRoot* local = c->CreateMapObject(existed, 1, {}, nullptr, 0, 0, 0, 77, ObjectOwnerModes::MasterClient, 0, 0);
    ASSERT_NE(local, nullptr);
    p.clients.push_back(std::move(c));
    ASSERT_TRUE(p.Until([&] { return !gone.empty(); }));
    EXPECT_EQ(gone, (std::vector<ObjectId>{id}));
    EXPECT_EQ(p.clients.back()->FindObjectRoot(id), nullptr);
    sub.Unsubscribe();
}
