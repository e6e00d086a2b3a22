// Networked objects, ownership and state packets on one client: hand-written packets both ways.
#include <gtest/gtest.h>

#include <cmath>

#include "SimRoomFixture.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A room of `players` with started clients; the plug-in's state role is off so packets are ours.
struct One {
    SimTestRoom room{3};
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Bytes> upstream;  // channel-1 messages the plug-in received

    explicit One(int players = 1) {
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        room.Plugin().SetStateRole(false);
        room.Plugin().OnMessage([this](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
            if (ch == 1) upstream.emplace_back(m.begin(), m.end());
        });
        for (int i = 1; i <= players; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions) {
            auto r = Client::Create(*s);
            clients.push_back(std::move(std::get<std::unique_ptr<Client>>(r)));
        }
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) EXPECT_TRUE(c->Start());
        room.Advance(0.01);
    }
    Client& C(int i = 0) { return *clients[static_cast<std::size_t>(i)]; }
    // One upstream packet of client i, as the plug-in receives it.
    Bytes Send(int i = 0) {
        upstream.clear();
        KestroCore::ClientTestAccess::PacketQueueState(C(i));
        KestroCore::ClientTestAccess::GetConnection(C(i))->Send();
        room.Advance(0.001);
        return upstream.empty() ? Bytes{} : upstream.back();
    }
    // The plug-in acknowledges what it received; the client reads the acknowledgement.
    void Ack(int i = 0) {
        room.Plugin().ConnectionOf(sessions[static_cast<std::size_t>(i)]->number)->Send();
        C(i).UpdateServiceOnly();
        C(i).UpdateFrameBegin(0.0);
    }
};

// Builds downstream packets for the cases below.
struct Down {
    WriteBuffer w;
    explicit Down(double base = 2.0) { w.TimeBase(base); }
    Down& Id(ObjectId id) {
        w.ULongVar(ZigZagEncode(id.origin));
        w.ULongVar(id.map);
        w.ULongVar(id.counter);
        return *this;
    }
    Down& Root(ObjectId id, std::uint8_t flags, PlayerId owner, int v1 = 1, int v2 = 1, double t = 1.5) {
        Id(id);
        w.Byte(flags);
        w.Time(t);
        w.ULongVar(ZigZagEncode(owner));
        w.ULongVar(ZigZagEncode(v1));
        w.ULongVar(ZigZagEncode(v2));
        return *this;
    }
    Down& RootHeader(std::uint64_t W, std::uint8_t mode = 0, std::vector<ObjectId> subs = {}) {
        w.ULongVar(mode);
        w.ULongVar(0);
        w.ULongVar(W);
        w.ULongVar(0);
        w.ULongVar(0);
        w.ULongVar(7);
        w.ULongVar(W >= 18 ? W - 18 : 0);
        w.ULongVar(subs.size());
        for (auto& s : subs) {
            w.ULongVar(ZigZagEncode(s.origin));
            w.ULongVar(s.map);
            w.ULongVar(s.counter);
        }
        return *this;
    }
    Down& Sub(ObjectId id, std::uint8_t flags) {
        Id(id);
        w.Byte(static_cast<std::uint8_t>(flags | 0x10));
        return *this;
    }
    Down& SubHeader(std::uint64_t W, ObjectId parent, std::uint64_t hash = 9) {
        w.ULongVar(W);
        w.ULongVar(0);
        w.ULongVar(0);
        Id(parent);
        w.ULongVar(hash);
        w.ULongVar(8);
        w.ULongVar(W - 18);
        return *this;
    }
    Down& Words(std::vector<std::pair<std::int64_t, std::int32_t>> pairs) {
        std::int64_t prev = -1;
        for (auto [i, v] : pairs) {
            w.ULongVar(static_cast<std::uint64_t>(i - prev));
            w.ULongVar(ZigZagEncode(v));
            prev = i;
        }
        w.ULongVar(0);
        return *this;
    }
    Bytes End() {
        w.ULongVar(0);
        w.ULongVar(0);
        w.ULongVar(0);
        return simtest::Bytes(w);
    }
};

void Feed(Client& c, Bytes const& b) { KestroCore::ClientTestAccess::StatePacketReceived(c, {b.data(), b.size()}); }

constexpr ObjectId R1{1, 5, 1};
constexpr ObjectId R9{9, 5, 1};
constexpr std::uint32_t DestroyedWord(std::uint32_t W) { return W - 18 + Tail::Destroyed; }

}  // namespace

TEST(SimObjects, UpstreamGoldenVectorAndDeltas) {
    One one;
    Client& c = one.C();
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 5);
    KestroCore::ClientTestAccess::ServerTimeReceived(c, 1.5);
    ASSERT_DOUBLE_EQ(c.NetworkTime(), 1.5);
    ObjectRoot* r = c.CreateObject(3, {7, 3}, nullptr, 0, 5, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, R1);
    EXPECT_EQ(r->WordCount(), 21u);
    // Request-only record of a new Transaction root: full header, no words, no heap.
    Bytes want = {0xB0, 0xEA, 0x01, 0x00, 0x02, 0x05, 0x01, 0x01, 0x02, 0x02, 0x02, 0x00,
                  0x00, 0x00, 0x15, 0x00, 0x00, 0x07, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(one.Send(), want);

    // Once the server granted it and a packet carrying it was delivered, unchanged costs nothing.
    Feed(c, Down(1.5).Root(R1, 0x08, 1).Words({}).End());
    EXPECT_TRUE(c.IsOwner(r));
    one.Send();
    one.Ack();
    EXPECT_NE(r->ackedTick, 0u);
    Bytes empty = {0xB0, 0xEA, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(one.Send(), empty);
    // Word 5 after delivery: exactly the pair (6, zz) and the end of the list.
    r->words[5] = -1;
    Bytes changed = one.Send();
    Bytes tailWant = {0x02, 0x05, 0x01, 0x00, 0x02, 0x02, 0x02, 0x02, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_GE(changed.size(), tailWant.size());
    EXPECT_EQ(Bytes(changed.end() - static_cast<std::ptrdiff_t>(tailWant.size()), changed.end()), tailWant);
    // That packet is lost (never acknowledged): the next still carries the word.
    Bytes again = one.Send();
    EXPECT_EQ(Bytes(again.end() - 6, again.end()), (Bytes{0x06, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(SimObjects, DownstreamGoldenVectorCreatesTheRoot) {
    One one(2);
    Client& b = one.C(1);
    simtest::LogCapture log;
    int ready = 0;
    auto sub = b.OnObjectReady.Subscribe([&](ObjectRoot* r) { ready += r->id == R1; });
    Bytes packet = {0xC0, 0xB8, 0x02, 0x02, 0x05, 0x01, 0x09, 0x8D, 0x4E, 0x02, 0x02, 0x02, 0x00,
                    0x00, 0x15, 0x00, 0x00, 0x07, 0x03, 0x00, 0x01, 0x54, 0x00, 0x00, 0x00, 0x00};
    Feed(b, packet);
    ObjectRoot* r = b.FindObjectRoot(R1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->WordCount(), 21u);
    EXPECT_EQ(r->words[0], 42);
    EXPECT_EQ(r->owner, 1);
    EXPECT_EQ(r->typeRef.typeId, 7u);
    EXPECT_NEAR(r->lastRemoteTime, 1.5, 2e-4);
    EXPECT_TRUE(r->ready);
    EXPECT_FALSE(r->createdLocally);
    EXPECT_EQ(ready, 1);  // a remote root, fired at the end of the packet
    EXPECT_EQ(log.Count("Allocated Object First Seen From Remote: [1:1]"), 1u);
}

TEST(SimObjects, ObjectIdHash) {
    EXPECT_EQ((ObjectId{0, 0, 0}).Hash(), 506447u);
    EXPECT_EQ((ObjectId{1, 5, 1}).Hash(), 1u + 961u + 155u + 506447u);
    EXPECT_EQ((ObjectId{-1, 0, 0}).Hash(), 4294967295ull * 961u + 506447u);
}

TEST(SimObjects, CreationTable) {
    One one(2);
    Client& master = one.C(0);
    Client& other = one.C(1);
    simtest::LogCapture log;
    std::string const mcMsg =
        "Can't spawn object with owner mode 'MasterClient' when you are not master client, changing owner mode to transaction";
    for (std::uint8_t mode : {3, 4, 5}) {
        ObjectRoot* r = other.CreateObject(2, {}, nullptr, 0, 0, static_cast<ObjectOwnerModes>(mode), 0, 0, {});
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ownerMode, 0);
        EXPECT_EQ(r->wantOwner, 1);
    }
    EXPECT_EQ(log.Count(mcMsg), 3u);
    ObjectRoot* nine = master.CreateObject(2, {}, nullptr, 0, 0, static_cast<ObjectOwnerModes>(9), 0, 0, {});
    EXPECT_EQ(nine->ownerMode, 5);
    EXPECT_EQ(nine->wantOwner, 0);
    // Counters n and n + 1 from the local number.
    ObjectId a = other.GetNewObjectId(4), b = other.GetNewObjectId(4);
    EXPECT_EQ(a.origin, 2);
    EXPECT_EQ(b.counter, a.counter + 1);
    // Replacing under an id in use.
    ObjectRoot* first = other.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {2, 0, 77});
    ObjectRoot* second = other.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {2, 0, 77});
    EXPECT_NE(first, second);
    EXPECT_EQ(other.FindObjectRoot({2, 0, 77}), second);
    EXPECT_EQ(log.Count("Object id is already in use, replacing the object mapped under it: [2:77]"), 1u);
    // Map objects: the second call returns the first.
    bool existed = false;
    ObjectRoot* m1 = other.CreateMapObject(existed, 1, {}, nullptr, 0, 3, 0, 11, ObjectOwnerModes::Transaction, 0, 0);
    EXPECT_FALSE(existed);
    ObjectRoot* m2 = other.CreateMapObject(existed, 1, {}, nullptr, 0, 3, 0, 11, ObjectOwnerModes::Transaction, 0, 0);
    EXPECT_TRUE(existed);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(m1->wantOwner, 0);
    ObjectRoot* g = other.CreateGlobalInstanceObject(existed = false, 1, {}, nullptr, 0, 0, 12,
                                                     static_cast<ObjectOwnerModes>(200), 0, 0);
    EXPECT_EQ(g->ownerMode, 5);  // clamped as every other creation path
    // Required count 3 needs 30 words.
    ObjectRoot* req = other.CreateObject(0, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 3, {});
    EXPECT_EQ(req->WordCount(), 30u);
    EXPECT_EQ(req->RequiredObjectsCount(), 3u);
    ObjectRoot* low = other.CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    low->GetTail()[Tail::RequiredCount] = 3;
    EXPECT_EQ(low->RequiredObjectsCount(), 0u);
    EXPECT_EQ(low->RequiredObject(0), ObjectId{});
    // What no receiver would accept is refused.
    EXPECT_EQ(other.CreateObject(65536 - 17, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {}), nullptr);
    EXPECT_NE(other.CreateObject(65536 - 18, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {}), nullptr);
    EXPECT_EQ(other.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, -1, {}), nullptr);
    EXPECT_EQ(other.CreateSubObject(R1, 70000, {}, nullptr, 0, 1, {2, 0, 900}, 0), nullptr);
    EXPECT_EQ(log.At(LogLevel::Error).size(), 3u + 1u + 3u);
}

TEST(SimObjects, RemoteMutatedWordsAndLocalDestroy) {
    One one;
    Client& c = one.C();
    ObjectRoot* r = c.CreateObject(70, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    for (unsigned i : {1u, 3u, 63u, 64u, 69u}) r->remoteMutated[i / 64] |= 1ull << (i % 64);
    unsigned out[2] = {};
    EXPECT_EQ(Client::GetRemoteMutatedWords(r, out, 2), 5u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 3u);
    EXPECT_EQ(Client::GetRemoteMutatedWords(r, out, 2), 0u);

    ObjectChild* child = c.CreateSubObject(r->id, 2, {}, nullptr, 0, 5, {1, 0, 500}, 0);
    ASSERT_TRUE(c.AddSubObject(r, child));
    EXPECT_FALSE(c.AddSubObject(r, child));
    EXPECT_EQ(c.FindSubObjectWithHash(r, 5), child);
    std::vector<int> events;
    auto s1 = c.OnSubObjectDestroyed.Subscribe([&](ObjectChild*, DestroyModes m) { events.push_back(10 + int(m)); });
    auto s2 = c.OnObjectDestroyed.Subscribe([&](ObjectRoot const*, DestroyModes m) { events.push_back(int(m)); });
    ASSERT_TRUE(c.DestroyObjectLocal(r));
    EXPECT_EQ(events, (std::vector<int>{10, 0}));
    EXPECT_EQ(c.FindObject(r->id, false), nullptr);
    EXPECT_EQ(c.FindObject(r->id, true), r);
    EXPECT_EQ(r->TailWord(Tail::Destroyed), 1);
    EXPECT_EQ(c.FindSubObjectWithHash(r, 5), nullptr);
    // A full record for the locally destroyed id is ignored until the server confirms.
    simtest::LogCapture log;
    Feed(c, Down().Root(r->id, 0x09, 1).RootHeader(88).Words({{0, 5}}).End());
    EXPECT_EQ(log.Count("Ignoring create for locally destroyed object awaiting destroy confirmation: [1:1] (root), destroyed=1"), 1u);
    EXPECT_EQ(r->words[0], 0);
    // The confirmation: a non-full record with the mark removes root and sub-object (mode 1).
    events.clear();
    Feed(c, Down().Root(r->id, 0x08, 1).Words({{DestroyedWord(88), 1}}).End());
    EXPECT_EQ(events, (std::vector<int>{11, 1}));
    EXPECT_EQ(c.FindObject({1, 0, 1}, true), nullptr);
    EXPECT_EQ(c.FindObject({1, 0, 500}, true), nullptr);
}

TEST(SimObjects, DownstreamEdges) {
    One one(2);
    Client& c = one.C(1);
    simtest::LogCapture log;
    // W 17 and 65537 create nothing, their bodies are consumed and the next record applies.
    Feed(c, Down()
                .Root({9, 0, 1}, 0x09, 9).RootHeader(17).Words({{0, 1}})
                .Root({9, 0, 2}, 0x09, 9).RootHeader(65537).Words({{0, 1}})
                .Root({9, 0, 3}, 0x09, 9).RootHeader(20).Words({{0, 1}, {25, 3}, {26, 4}})
                .End());
    EXPECT_EQ(c.FindObjectRoot({9, 0, 1}), nullptr);
    EXPECT_EQ(c.FindObjectRoot({9, 0, 2}), nullptr);
    ObjectRoot* r = c.FindObjectRoot({9, 0, 3});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->WordCount(), 20u);
    EXPECT_EQ(r->words[0], 1);
    EXPECT_EQ(log.Count("ReadObjectData: word index out of bounds: 25, max: 20"), 1u);
    EXPECT_EQ(log.Count("ReadObjectData: word index out of bounds: 26, max: 20"), 1u);
    // Owner modes above 5 from the wire are limited to 5.
    Feed(c, Down().Root({9, 0, 4}, 0x09, 0).RootHeader(18, 77).Words({}).End());
    EXPECT_EQ(c.FindObjectRoot({9, 0, 4})->ownerMode, 5);
    // A truncated packet ends at its zero id without harm.
    Bytes cut = Down().Root({9, 0, 5}, 0x09, 9).RootHeader(30).End();
    cut.resize(cut.size() - 6);
    Feed(c, cut);
}

TEST(SimObjects, ObjectsOtherPlayersCreateHaveABudget) {
    One one(2);
    Client& c = one.C(1);
    auto words = [&] {
        std::uint64_t n = 0;
        for (auto const& [id, o] : KestroCore::ClientTestAccess::Objects(c)) n += o->WordCount();
        return n;
    };
    // An object of the room's before the flood; its state keeps arriving throughout.
    Feed(c, Down().Root(R9, 0x09, 9).RootHeader(20).Words({{0, 1}}).End());
    simtest::LogCapture log;
    // Short records asking for the largest objects: the words stop them.
    std::uint64_t const large = MaxClientWords / MaxObjectWords;
    for (std::uint64_t i = 1; i <= large + 10; ++i) {
        Feed(c, Down().Root({8, 0, i}, 0x09, 8).RootHeader(MaxObjectWords).Words({{0, 1}}).End());
        Feed(c, Down().Root(R9, 0x08, 9).Words({{0, static_cast<std::int32_t>(i)}}).End());
    }
    EXPECT_EQ(c.FindObjectRoot(R9)->words[0], static_cast<std::int32_t>(large + 10));
    EXPECT_LE(words(), MaxClientWords);
    EXPECT_EQ(KestroCore::ClientTestAccess::Objects(c).size(), large);  // the first one and large - 1 of the flood
    EXPECT_NE(c.FindObjectRoot({8, 0, large - 1}), nullptr);
    EXPECT_EQ(c.FindObjectRoot({8, 0, large}), nullptr);
    std::vector<std::string> errors = log.At(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);  // once, then every 1000th
    EXPECT_EQ(errors[0], "Object [8:" + std::to_string(large) +
                             "] of 65536 words not created: the client holds 64 objects of 4128788 words, the limits "
                             "are 65536 objects and 4194304 words (1 refused so far)");

    // Destroyed from remote, they give their room back, counted exactly: as many fit again.
    for (std::uint64_t i = 1; i < large; ++i)
        Feed(c, Down().Root({8, 0, i}, 0x00, 8).Words({{DestroyedWord(MaxObjectWords), 1}}).End());
    ASSERT_EQ(KestroCore::ClientTestAccess::Objects(c).size(), 1u);
    for (std::uint64_t i = 1; i < large; ++i)
        Feed(c, Down().Root({7, 0, i}, 0x09, 7).RootHeader(MaxObjectWords).Words({}).End());
    EXPECT_EQ(KestroCore::ClientTestAccess::Objects(c).size(), large);

    // Many small objects: the count stops them (in packets of many records, as a flood comes).
    simtest::LogCapture quiet(24);  // no info line per object
    for (auto i = KestroCore::ClientTestAccess::Objects(c).begin(); i != KestroCore::ClientTestAccess::Objects(c).end();)
        i = i->first == R9 ? std::next(i) : (KestroCore::ClientTestAccess::Roots(c).erase(i->first), KestroCore::ClientTestAccess::Objects(c).erase(i));
    std::uint64_t made = 0;
    constexpr std::uint64_t perPacket = 8192;
    for (std::uint64_t packet = 0; packet < MaxClientObjects / perPacket + 2; ++packet) {
        Down d;
        for (std::uint64_t k = 0; k < perPacket; ++k) d.Root({6, 0, ++made}, 0x09, 6).RootHeader(18).Words({});
        d.Root(R9, 0x08, 9).Words({{0, -static_cast<std::int32_t>(packet)}});
        Feed(c, d.End());
    }
    EXPECT_EQ(KestroCore::ClientTestAccess::Objects(c).size(), MaxClientObjects);
    EXPECT_EQ(c.FindObjectRoot(R9)->words[0], -static_cast<std::int32_t>(MaxClientObjects / perPacket + 1));
}

TEST(SimObjects, StringHeapsRemoteStateGrowsHaveABudget) {
    One one(2);
    Client& c = one.C(1);
    // A root record whose string heap segment has no entries and announces a heap of `size` bytes.
    auto withHeap = [](ObjectId id, std::uint32_t size, bool full) {
        Down d;
        d.Root(id, full ? 0x0B : 0x0A, id.origin);
        if (full) d.RootHeader(18);
        d.Words({});
        d.w.ULongVar(0);
        for (int b = 0; b < 4; ++b) d.w.Byte(static_cast<std::uint8_t>(size >> (8 * b)));
        return d.End();
    };
    auto heaps = [&] {
        std::uint64_t n = 0;
        for (auto const& [id, o] : KestroCore::ClientTestAccess::Objects(c)) n += o->stringHeap.Footprint();
        return n;
    };
    Feed(c, Down().Root(R9, 0x09, 9).RootHeader(18).Words({}).End());
    simtest::LogCapture log;
    std::uint32_t const largest = NetworkedStringHeap::MaxHeapSize;
    std::uint64_t const fit = MaxClientHeapBytes / NetworkedStringHeap::FootprintOf(largest, 0);
    for (std::uint64_t i = 1; i <= fit + 4; ++i) Feed(c, withHeap({8, 0, i}, largest, true));
    EXPECT_LE(heaps(), MaxClientHeapBytes);
    EXPECT_EQ(c.FindObjectRoot({8, 0, fit})->stringHeap.Capacity(), largest);
    EXPECT_EQ(c.FindObjectRoot({8, 0, fit + 1})->stringHeap.Capacity(), 0u);  // the object, without its heap
    EXPECT_EQ(log.Count("ReadStringHeap: rejecting a heap of 4194304 bytes and 0 entries beyond the client's budget"), 4u);
    // The room's small heap still fits.
    Feed(c, withHeap(R9, 64, false));
    EXPECT_EQ(c.FindObjectRoot(R9)->stringHeap.Capacity(), 64u);
    // A heap destroyed from remote gives its room back.
    Feed(c, Down().Root({8, 0, 1}, 0x00, 8).Words({{DestroyedWord(18), 1}}).End());
    Feed(c, withHeap({8, 0, fit + 1}, largest, false));
    EXPECT_EQ(c.FindObjectRoot({8, 0, fit + 1})->stringHeap.Capacity(), largest);
    EXPECT_LE(heaps(), MaxClientHeapBytes);
}

TEST(SimObjects, SubObjectsOfRemotelyDestroyedRootsAndTheTenSecondWindow) {
    One one(2);
    Client& c = one.C(1);
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 100);
    Feed(c, Down().Root(R9, 0x09, 9).RootHeader(18).Words({}).End());
    ASSERT_NE(c.FindObjectRoot(R9), nullptr);
    int interest = 0;
    auto s1 = c.OnInterestEnter.Subscribe([&](ObjectRoot*) { ++interest; });
    auto s2 = c.OnInterestExit.Subscribe([&](ObjectRoot*) { ++interest; });
    Feed(c, Down().Root(R9, 0x00, 9).Words({{DestroyedWord(18), 1}}).End());
    EXPECT_EQ(c.FindObjectRoot(R9), nullptr);
    EXPECT_EQ(interest, 0);  // a destroyed root raises no interest event
    simtest::LogCapture log;
    struct Step {
        double at;
        bool created;
    } steps[] = {{103, false}, {111, true}};
    std::uint64_t counter = 600;
    for (auto& s : steps) {
        KestroCore::ClientTestAccess::SetElapsedForTest(c, s.at);
        ObjectId sid{9, 5, ++counter};
        int created = 0;
        auto sc = c.OnSubObjectCreated.Subscribe([&](ObjectChild*) { ++created; });
        Feed(c, Down().Sub(sid, 0x01).SubHeader(19, R9).Words({{0, 4}}).End());
        EXPECT_EQ(c.FindObject(sid, true) != nullptr, s.created) << s.at;
        EXPECT_EQ(created, 0);  // its root is not here
    }
    EXPECT_EQ(log.Count("Ignoring create for sub-object of remotely destroyed root: [9:601], parent=[9:1]"), 1u);
}

TEST(SimObjects, SubObjectsFollowTheirRootAndReadiness) {
    One one(2);
    Client& c = one.C(1);
    ObjectId sid{9, 5, 2};
    std::vector<ObjectId> ready, created;
    auto s1 = c.OnObjectReady.Subscribe([&](ObjectRoot* r) { ready.push_back(r->id); });
    auto s2 = c.OnSubObjectCreated.Subscribe([&](ObjectChild* ch) { created.push_back(ch->id); });
    // A root requiring {9,5,3} (no user words, the id in words 0..3): ready once that root is here.
    Down d2;
    d2.Root(R9, 0x09, 9).RootHeader(22, 0, {sid}).Words({{0, 9}, {1, 5}, {2, 3}, {4 + Tail::RequiredCount, 1}});
    d2.Sub(sid, 0x01).SubHeader(19, R9).Words({{0, 7}});
    Feed(c, d2.End());
    ObjectRoot* r = c.FindObjectRoot(R9);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RequiredObject(0), (ObjectId{9, 5, 3}));
    EXPECT_EQ(created, (std::vector<ObjectId>{sid}));
    EXPECT_EQ(r->subObjects, (std::vector<ObjectId>{sid}));
    EXPECT_TRUE(ready.empty());
    Feed(c, Down().Root({9, 5, 3}, 0x09, 9).RootHeader(18).Words({}).End());
    EXPECT_EQ(ready, (std::vector<ObjectId>{R9, ObjectId{9, 5, 3}}));
}

TEST(SimObjects, InterestFollowsTheFlagOfNonFullRecords) {
    One one(2);
    Client& c = one.C(1);
    std::vector<std::string> ev;
    auto s1 = c.OnInterestEnter.Subscribe([&](ObjectRoot*) { ev.push_back("enter"); });
    auto s2 = c.OnInterestExit.Subscribe([&](ObjectRoot*) { ev.push_back("exit"); });
    Feed(c, Down().Root(R9, 0x09, 9).RootHeader(18).Words({}).End());  // full: no event on a non-master
    struct Step {
        std::uint8_t flags;
        char const* event;
    } steps[] = {{0x08, ""}, {0x00, "exit"}, {0x00, ""}, {0x08, "enter"}, {0x08, ""}};
    for (auto& s : steps) {
        ev.clear();
        Feed(c, Down().Root(R9, s.flags, 9).Words({}).End());
        EXPECT_EQ(ev.empty() ? std::string() : ev[0], s.event) << int(s.flags);
    }
}

TEST(SimObjects, OwnershipTable) {
    One one(2);
    Client& m = one.C(0);
    Client& c = one.C(1);
    // Provisional Transaction owner until a record is applied; owner 0 ends it.
    ObjectRoot* t = c.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    EXPECT_TRUE(c.IsOwner(t));
    EXPECT_FALSE(c.HasOwner(t));
    Feed(c, Down().Root(t->id, 0x08, 0).Words({}).End());
    EXPECT_FALSE(c.IsOwner(t));
    // A master-owned root: master owns, others do not; GetOwner names the master.
    ObjectRoot* mc = m.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::MasterClient, 0, 0, {});
    EXPECT_TRUE(m.IsOwner(mc));
    EXPECT_EQ(m.GetOwner(mc), 1);
    // Dynamic root owned by another player: claim by writing once the cooldown ran out.
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10);
    Feed(c, Down().Root(R9, 0x09, 9).RootHeader(18, 2).Words({}).End());
    ObjectRoot* d = c.FindObjectRoot(R9);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(c.CanModify(d));
    c.SetWantOwner(d);
    EXPECT_FALSE(c.CanModify(d));  // the record just pushed the cooldown
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10.5);
    EXPECT_TRUE(c.CanModify(d));
    int changed = 0, overridden = 0;
    auto s1 = c.OnStateAuthorityChanged.Subscribe([&](ObjectRoot*) { ++changed; });
    auto s2 = c.OnStateOverride.Subscribe([&](ObjectRoot*) { ++overridden; });
    one.Send(1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(d->owner, 2);
    EXPECT_EQ(d->TailWord(Tail::OwnershipCounter), 1);
    // Answered 0.2 s later with owner 0 and changed versions: re-claimed at once.
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10.7);
    Feed(c, Down().Root(R9, 0x08, 0, 2, 1).Words({}).End());
    EXPECT_EQ(d->owner, 2);
    EXPECT_EQ(d->TailWord(Tail::OwnershipCounter), 2);
    EXPECT_EQ(overridden, 0);
    // The same answer 0.5 s after the claim: an override, wantOwner kept (nobody else took it).
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10.9);
    d->lastClaimTime = 10.4;
    Feed(c, Down().Root(R9, 0x08, 0, 3, 1).Words({}).End());
    EXPECT_EQ(overridden, 1);
    EXPECT_EQ(d->wantOwner, 1);
    // Another player takes it with changed versions: this client gives up.
    d->owner = 2;
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 12);
    Feed(c, Down().Root(R9, 0x08, 7, 4, 1, 3.0).Words({}).End());
    EXPECT_EQ(d->wantOwner, 0);
    EXPECT_EQ(d->owner, 7);
    // A passive client owns nothing.
    c.Stop();
    EXPECT_FALSE(c.IsOwner(d));
    EXPECT_FALSE(m.IsOwner(nullptr));
    simtest::LogCapture log;
    ObjectChild* ch = m.CreateSubObject(mc->id, 1, {}, nullptr, 0, 3, {1, 0, 999}, 0);
    m.SetRoomSendInterval(ch, 3);
    EXPECT_EQ(log.Count("Object is not a root, ignoring SetRoomSendInterval"), 1u);
}

TEST(SimObjects, AuthorityWritesSurviveOwnerOnlyRecords) {
    One one(2);
    Client& c = one.C(1);
    Feed(c, Down().Root(R9, 0x09, 2).RootHeader(20).Words({{0, 5}, {1, 6}}).End());
    ObjectRoot* r = c.FindObjectRoot(R9);
    ASSERT_TRUE(c.IsOwner(r));
    r->words[0] = 100;
    r->words[1] = 101;
    Feed(c, Down().Root(R9, 0x08, 2).Words({}).End());  // owner and versions only
    EXPECT_EQ(r->words[0], 100);
    EXPECT_EQ(r->words[1], 101);
    // An override (a word pair) reapplies every word ever received: that is its purpose.
    Feed(c, Down().Root(R9, 0x08, 2).Words({{1, 7}}).End());
    EXPECT_EQ(r->words[0], 5);
    EXPECT_EQ(r->words[1], 7);
}

TEST(SimObjects, RoundRobinAndEngineAttached) {
    One one;
    Client& c = one.C();
    std::vector<ObjectRoot*> roots;
    for (int i = 0; i < 10; ++i) {
        ObjectRoot* r = c.CreateObject(200, {}, nullptr, 0, 0, ObjectOwnerModes::Dynamic, 0, 0, {});
        for (int w = 0; w < 200; ++w) r->words[static_cast<std::size_t>(w)] = 1000 + w;
        roots.push_back(r);
    }
    // Roots of 200 three-byte words pass the 2224-byte budget after a few; the next packet
    // starts where this one stopped.
    KestroCore::ClientTestAccess::PacketQueueState(c);
    std::uint64_t firstCursor = KestroCore::ClientTestAccess::StateWriteCursor(c);
    EXPECT_GT(firstCursor, 0u);
    EXPECT_LT(firstCursor, 10u);
    std::size_t written = 0;
    for (auto* r : roots) written += r->lastSentTick == 1;
    EXPECT_EQ(written, firstCursor);
    for (int i = 0; i < 3; ++i) KestroCore::ClientTestAccess::GetConnection(c)->Send();  // two state fragments per send
    KestroCore::ClientTestAccess::PacketQueueState(c);
    EXPECT_EQ(roots[firstCursor]->lastSentTick, 2u);
    // A root the engine has not attached yet stays out of state packets.
    ObjectRoot* detached = c.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Dynamic, 0, 0, {});
    detached->engineAttached = false;
    WriteBuffer w;
    w.TimeBase(0);
    EXPECT_FALSE(KestroCore::ClientTestAccess::WriteObjectRoot(c, w, nullptr, detached, false));
    // Local send interval 3: written only into packets whose counter is a multiple of 3.
    detached->engineAttached = true;
    detached->localSendInterval = 3;
    for (std::uint32_t tick = 10; tick < 16; ++tick) {
        c.StatePacketCounter = tick;
        EXPECT_EQ(KestroCore::ClientTestAccess::WriteObjectRoot(c, w, nullptr, detached, false), tick % 3 == 0) << tick;
    }
}

TEST(SimObjects, TrafficReportSamples) {
    TrafficReport t;
    t.Sample(100, 1'000'000'000);
    EXPECT_EQ(t.smoothed, 100);
    EXPECT_EQ(t.rate, 0);
    t.Sample(300, 1'500'000'000);  // dt 0.5 s = the window: m = 1 - e^-1
    double m = 1 - std::exp(-1.0);
    EXPECT_NEAR(t.smoothed, m * 300 + (1 - m) * 100, 1e-9);
    EXPECT_NEAR(t.rate, m * 600, 1e-9);
    t.Sample(50, 1'500'000'000);  // dt 0: the rate stays
    EXPECT_NEAR(t.rate, m * 600, 1e-9);
    EXPECT_EQ(t.minimum, 50);
    EXPECT_EQ(t.maximum, 300);
    EXPECT_EQ(t.CurrentRate(2'100'000'000), 0);  // older than the window
}

// Two reports sampled together end as two sampled one after the other, whether or not they were
// last sampled together.
TEST(SimObjects, TrafficReportsSampledTogetherMatchSeparateSamples) {
    struct Case {
        char const* name;
        std::int64_t lastA, lastB;  // 0: not started
        double windowB;
    };
    Case const cases[] = {
        {"same last", 1'000'000'000, 1'000'000'000, 0.5},
        {"different last", 1'000'000'000, 1'200'000'000, 0.5},
        {"one not started", 1'000'000'000, 0, 0.5},
        {"neither started", 0, 0, 0.5},
        {"other window", 1'000'000'000, 1'000'000'000, 2.0},
        {"same reading again", 1'400'000'000, 1'400'000'000, 0.5},
    };
    for (Case const& c : cases) {
        TrafficReport a, b;
        b.window = c.windowB;
        if (c.lastA) a.Sample(80, c.lastA);
        if (c.lastB) b.Sample(20, c.lastB);
        TrafficReport sa = a, sb = b;
        sa.Sample(300, 1'400'000'000);
        sb.Sample(300, 1'400'000'000);
        TrafficReport::SampleBoth(a, b, 300, 1'400'000'000);
        for (auto [got, want] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
            EXPECT_EQ(got->smoothed, want->smoothed) << c.name;
            EXPECT_EQ(got->rate, want->rate) << c.name;
            EXPECT_EQ(got->last, want->last) << c.name;
            EXPECT_EQ(got->minimum, want->minimum) << c.name;
            EXPECT_EQ(got->maximum, want->maximum) << c.name;
            EXPECT_EQ(got->started, want->started) << c.name;
        }
    }
}

TEST(SimObjects, RevertSubObjectCreation) {
    One one;
    Client& c = one.C();
    simtest::LogCapture log;
    ObjectRoot* r = c.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectChild* kept = c.CreateSubObject(r->id, 1, {}, nullptr, 0, 1, {1, 0, 100}, 0);
    ObjectChild* sent = c.CreateSubObject(r->id, 1, {}, nullptr, 0, 2, {1, 0, 101}, 0);
    sent->lastSentTick = 4;
    EXPECT_FALSE(c.RevertSubObjectCreation(nullptr));
    EXPECT_FALSE(c.RevertSubObjectCreation(sent));
    // The same id asked again while live returns the existing sub-object.
    EXPECT_EQ(c.CreateSubObject(r->id, 1, {}, nullptr, 0, 1, {1, 0, 100}, 0), kept);
    EXPECT_TRUE(c.RevertSubObjectCreation(kept));
    EXPECT_EQ(c.FindObject({1, 0, 100}, true), nullptr);
    EXPECT_TRUE(log.lines.empty());
}
