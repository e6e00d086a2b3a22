// Interest keys: the per-player sets, their payload, object keys and the new master's enter events.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "SimTestSupport.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Starts each client in one simulated room and records the upstream traffic. The message handler
// captures this, so a Room must stay at its address once built. clients is declared after room, so
// the clients are destroyed before the room whose sessions they were created on.
struct Room {
    SimTestRoom room{3};
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Bytes> upstream;

    explicit Room(int players) {
        // Set before Client::Create runs below, so the clients are created with the configuration
        // already in place.
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        room.Plugin().SetStateRole(false);
        room.Plugin().OnMessage([this](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
            // The span does not own its bytes, so each channel 1 message is copied to stay
            // readable after the handler returns.
            if (ch == 1) upstream.emplace_back(m.begin(), m.end());
        });
        for (int i = 1; i <= players; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions) clients.push_back(std::move(std::get<std::unique_ptr<Client>>(Client::Create(*s))));
        for (auto* s : sessions) room.Join(*s);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        for (auto& c : clients) EXPECT_TRUE(c->Start());
        room.Advance(0.01);
    }
    // The index is zero-based while players count from 1, so C(1) is the client of player 2.
    Client& C(int i) { return *clients[static_cast<std::size_t>(i)]; }
};

Bytes Payload(std::int32_t player, InterestKeySet const& set) {
    WriteBuffer w;
    WriteInterestKeyPayload(w, player, set);
    return simtest::Bytes(w);
}

// Joins the two tail words into the 64-bit key. Each word goes through uint32_t first, otherwise a
// negative low word would sign-extend and overwrite the high half.
std::uint64_t StoredKey(Object const* o) {
    return static_cast<std::uint32_t>(o->TailWord(Tail::InterestKeyLow)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(o->TailWord(Tail::InterestKeyHigh))) << 32);
}

}  // namespace

TEST(SimInterest, KeySetChangesAndKinds) {
    InterestKeySet s;
    EXPECT_FALSE(s.dirty);
    s.SetKey(7, 30);
    EXPECT_TRUE(s.dirty);
    s.dirty = false;
    s.SetKey(7, 30);  // same rate: stays clean
    EXPECT_FALSE(s.dirty);
    s.SetKey(7, 31);
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(s.keys.at(7), 31);

    // Resets the flag along with the keys, so the steps below start from an empty, clean set.
    s = {};
    s.SetKey(7, 1);
    s.SetKey(15, 2);
    s.dirty = false;
    s.ClearUserKeys();  // only area keys: nothing erased, stays clean
    EXPECT_FALSE(s.dirty);
    s.SetKey(8, 3);
    s.SetKey(0, 4);
    using KeyList = std::vector<std::pair<std::uint64_t, std::uint8_t>>;
    // Stored keys carry the kind in the lowest bit: area n is 2n+1 and user n is 2n. Stored 7 and
    // 15 therefore come back as areas 3 and 7, each paired with its rate.
    EXPECT_EQ(s.GetAreaKeys(), (KeyList{{3, 1}, {7, 2}}));
    // Stored 0 is listed as user key 0 although its kind is global. The list ascends by key, so 0
    // precedes 4 even though 8 was stored first.
    EXPECT_EQ(s.GetUserKeys(), (KeyList{{0, 4}, {4, 3}}));
    s.dirty = false;
    s.ClearAreaKeys();
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(s.GetAreaKeys(), KeyList{});
    EXPECT_EQ(s.keys.size(), 2u);

    // Zero is tested before the low bit counts: 0 is global (0), odd keys are area (1), and other
    // even keys are user (2).
    EXPECT_EQ(InterestKeyKind(0), 0);
    EXPECT_EQ(InterestKeyKind(11), 1);
    EXPECT_EQ(InterestKeyKind(8), 2);
    EXPECT_EQ(InterestKeyKind(UINT64_MAX), 1);
}

TEST(SimInterest, PayloadGoldenVectorsAndReader) {
    // Area keys 3 and 7 and user key 4 of player 2: stored 7, 8, 15 sent as deltas 7, 1, 7; the count is zigzag.
    InterestKeySet s;
    s.SetKey(7, 30);
    s.SetKey(8, 10);
    s.SetKey(15, 5);
    // Player 2 zigzags to 0x04 and the count 3 to 0x06. Each key delta is followed by its rate as
    // one raw byte.
    EXPECT_EQ(Payload(2, s), (Bytes{0x04, 0x06, 0x07, 0x1E, 0x01, 0x0A, 0x07, 0x05}));
    EXPECT_EQ(Payload(-1, InterestKeySet{}), (Bytes{0x01, 0x00}));
    InterestKeySet big;
    big.SetKey(1ull << 40, 0xFF);
    // 2^40 takes six varint bytes: five empty 7-bit groups with the continuation bit, then 0x20
    // for bit 5 of the sixth group. The rate 0xFF stays a single byte, so it is not a varint.
    EXPECT_EQ(Payload(1, big), (Bytes{0x02, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0xFF}));

    // A zero delta is valid for the first key, where it means key 0, but later it would repeat the
    // previous key and is rejected. In the wrapping case the first key is UINT64_MAX, so a delta
    // of 2 would overflow to 1.
    struct Case {
        char const* name;
        Bytes bytes;
        bool ok;
        std::map<std::uint64_t, std::uint8_t> keys;
    } cases[] = {
        {"golden", {0x04, 0x06, 0x07, 0x1E, 0x01, 0x0A, 0x07, 0x05}, true, {{7, 30}, {8, 10}, {15, 5}}},
        {"empty set", {0x04, 0x00}, true, {}},
        {"global key first", {0x04, 0x02, 0x00, 0x09}, true, {{0, 9}}},
        {"truncated rate", {0x04, 0x06, 0x07, 0x1E, 0x01, 0x0A, 0x07}, false, {}},
        {"count beyond the bytes", {0x04, 0xFE, 0x7F, 0x07, 0x01}, false, {}},
        {"negative count", {0x04, 0x01}, false, {}},
        {"repeated key", {0x04, 0x04, 0x07, 0x01, 0x00, 0x02}, false, {}},
        {"wrapping key", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x02, 0x01}, false, {}},
        {"player beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x20, 0x00}, false, {}},
        {"nothing", {}, false, {}},
    };
    for (auto& c : cases) {
        std::int32_t player = 77;
        // The outputs start with values no payload here contains. A successful read must replace
        // the map rather than merge into it, and a failed read must leave both outputs as they
        // were.
        std::map<std::uint64_t, std::uint8_t> keys{{1, 1}};
        bool ok = ReadInterestKeyPayload({c.bytes.data(), c.bytes.size()}, player, keys);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok) {
            EXPECT_EQ(player, 2) << c.name;
            EXPECT_EQ(keys, c.keys) << c.name;
        } else {
            EXPECT_EQ(player, 77) << c.name;  // nothing stored
            EXPECT_EQ(keys.size(), 1u) << c.name;
        }
    }
}

TEST(SimInterest, ObjectKeysTable) {
    Room r(1);
    Client& c = r.C(0);
    ObjectRoot* root = c.CreateObject(2, {}, nullptr, 0, 5, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(c.HasSetInterestKey(root));
    struct Case {
        char const* name;
        std::function<void()> set;
        std::uint64_t stored;
        std::uint8_t kind;
        bool has;
    } cases[] = {
        {"area 5", [&] { c.SetAreaInterestKey(root, 5); }, 11, 1, true},
        {"user 4", [&] { c.SetUserInterestKey(root, 4); }, 8, 2, true},
        {"user 0 is global", [&] { c.SetUserInterestKey(root, 0); }, 0, 0, true},
        {"stored unchanged", [&] { KestroCore::ClientTestAccess::SetInterestKey(c, root, 0x1234567890ull); }, 0x1234567890ull, 2, true},
        {"high area", [&] { c.SetAreaInterestKey(root, 0x7FFFFFFFFFFFFFFFull); }, UINT64_MAX, 1, true},
        {"global", [&] { c.SetGlobalInterestKey(root); }, 0, 0, true},
        {"clear", [&] { c.ClearInterestKey(root); }, 0, 0, false},
    };
    for (auto& k : cases) {
        // Presets a nonzero key so that the cases expecting 0 pass only if the call really writes
        // the words.
        KestroCore::ClientTestAccess::SetInterestKey(c, root, 99);
        k.set();
        EXPECT_EQ(StoredKey(root), k.stored) << k.name;
        EXPECT_EQ(Client::GetInterestKeyType(root), k.kind) << k.name;
        // Global and cleared roots both store 0 and differ only here, so whether a key was set
        // cannot be worked out from the key words alone.
        EXPECT_EQ(c.HasSetInterestKey(root), k.has) << k.name;
    }

    ObjectChild* child = c.CreateSubObject(root->id, 2, {}, nullptr, 0, 3, {}, 0);
    ASSERT_NE(child, nullptr);
    simtest::LogCapture log;
    // The setters accept roots only. A child or a null pointer is logged and ignored, which is why
    // the child's key words are still 0 below.
    c.SetUserInterestKey(child, 4);
    c.SetAreaInterestKey(nullptr, 1);
    c.ClearInterestKey(child);
    EXPECT_FALSE(c.HasSetInterestKey(child));
    EXPECT_EQ(StoredKey(child), 0u);
    EXPECT_EQ(log.Count("Object is not a root, ignoring SetUserInterestKey"), 1u);
    EXPECT_EQ(log.Count("Object is not a root, ignoring SetAreaInterestKey"), 1u);
    EXPECT_EQ(log.Count("Object is not a root, ignoring ClearInterestKey"), 1u);
    EXPECT_EQ(log.Count("Object is not a root, ignoring HasSetInterestKey"), 1u);
    // The kind is read from the words without a root test.
    child->GetTail()[Tail::InterestKeyLow] = 3;
    EXPECT_EQ(Client::GetInterestKeyType(child), 1);
}

TEST(SimInterest, UpstreamHeaderCarriesTheLocalSet) {
    Room r(2);
    Client& c = r.C(1);  // player 2
    // Compares addresses: the local set is the very entry kept for the client's own player number,
    // not a copy.
    EXPECT_EQ(&c.GetLocalInterestKeys(), &c.GetPlayerInterestKeys(2));
    c.GetLocalInterestKeys().SetKey(7, 30);
    c.GetLocalInterestKeys().SetKey(15, 5);
    // Set out of order on purpose, since the deltas on the wire need ascending keys: 7, 8, 15.
    c.GetLocalInterestKeys().SetKey(8, 10);
    c.GetPlayerInterestKeys(1).SetKey(2, 2);  // another player's set never enters the header
    // Drops the messages from start-up, so that back() below is the packet queued here.
    r.upstream.clear();
    KestroCore::ClientTestAccess::PacketQueueState(c);
    KestroCore::ClientTestAccess::GetConnection(c)->Send();
    r.room.Advance(0.001);
    ASSERT_FALSE(r.upstream.empty());
    Bytes const& p = r.upstream.back();
    // Time base (one varint), then the keys, then the end of the records.
    std::size_t at = 0;
    while (p[at] & 0x80) ++at;
    // Steps over the last varint byte, the one without the continuation bit.
    ++at;
    Bytes rest(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    // Same layout as the payload but without the leading player number. Had player 1's key 2
    // leaked in, the count would be 0x08 and the first delta 0x02.
    EXPECT_EQ(rest, (Bytes{0x06, 0x07, 0x1E, 0x01, 0x0A, 0x07, 0x05, 0x00, 0x00, 0x00}));

    c.Shutdown();
    EXPECT_TRUE(KestroCore::ClientTestAccess::InterestKeySets(c).empty());
}

TEST(SimInterest, NewMasterAnnouncesTheObjectsItOwns) {
    Room r(2);
    Client& c = r.C(1);  // player 2, not master yet
    std::vector<ObjectRoot*> roots;
    for (int mode = 0; mode <= 5; ++mode) {
        // As held from the old master's state: a non-master creates only its own modes.
        roots.push_back(c.CreateObject(2, {}, nullptr, 0, 5, ObjectOwnerModes::Transaction, 0, 0, {}));
        roots.back()->ownerMode = static_cast<std::uint8_t>(mode);
    }
    std::vector<ObjectId> entered;
    auto sub = c.OnInterestEnter.Subscribe([&](ObjectRoot* root) {
        entered.push_back(root->id);
        // A handler destroying a root still to come: that root is skipped, not touched.
        if (root == roots[3]) KestroCore::ClientTestAccess::DestroyObjectFromRemote(c, roots[4], DestroyModes::Remote);
    });
    // Baseline frame while player 1 is still master: holding the roots alone raises no enter
    // event.
    c.UpdateFrameBegin(0.01);
    c.UpdateFrameEnd();
    EXPECT_TRUE(entered.empty());
    // Ids are copied before the handler destroys roots[4] during the next frames, after which that
    // pointer must not be used.
    ObjectId id5 = roots[5]->id, id3 = roots[3]->id;

    r.room.masterClient = 2;
    c.UpdateFrameBegin(0.01);

    c.UpdateFrameEnd();
    ASSERT_TRUE(c.IsMasterClient());
    // Events follow creation order. Modes 0 to 2 raise nothing, and the root with mode 4 is
    // missing because the handler for mode 3 destroyed it first.
    EXPECT_EQ(entered, (std::vector<ObjectId>{id3, id5}));
    // The announced root also has bit 0x08 set in its received flags, while the mode 0 root, which
    // was not announced, does not.
    EXPECT_EQ(c.FindObjectRoot(id5)->lastRecvFlags & 0x08, 0x08);
    EXPECT_EQ(roots[0]->lastRecvFlags & 0x08, 0);

    entered.clear();
    c.UpdateFrameBegin(0.01);  // stays master: nothing again
    c.UpdateFrameEnd();
    EXPECT_TRUE(entered.empty());
}
