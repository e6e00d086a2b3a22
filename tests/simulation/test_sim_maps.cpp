// Maps: sequences assigned by the master, tables from the room property and from the plug-in.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "SimTestSupport.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Captures the map calls a later layer would send.
struct MapClient : Client {
    // MapClient has no setup of its own; it only forwards the session, so Client::CreateAs can
    // build it in place of a plain Client.
    explicit MapClient(SessionSlice& s) : Client(s) {}
    std::vector<std::pair<std::uint16_t, Bytes>> rpcs;
    // The payload arrives by value and ends with this call, so its bytes are copied out. Calls
    // stay in rpcs in sending order, which lets a test compare the whole sequence at once.
    void QueueMapRpc(std::uint16_t id, ByteBuffer payload) override {
        rpcs.emplace_back(id, Bytes(payload.Data(), payload.Data() + payload.Length()));
    }
};

// Puts several clients in one simulated room. Members are destroyed in reverse order, so the
// clients go before the room whose sessions they were built on; keep room declared first.
struct Room {
    SimTestRoom room{3};
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<MapClient>> clients;

    // The steps run in separate loops on purpose: every session exists before the first client is
    // built, and every player has joined before the first client starts. Both room properties are
    // set before that, so a table in mapData is already there at Start. A null mapData leaves the
    // property unset.
    explicit Room(int players, char const* mapData = nullptr) {
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        if (mapData) room.properties.Set("kestro_map_data", std::string(mapData));
        room.Plugin().SetStateRole(false);
        for (int i = 1; i <= players; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions)
            clients.push_back(std::move(std::get<std::unique_ptr<MapClient>>(Client::CreateAs<MapClient>(*s))));
        for (auto* s : sessions) room.Join(*s);
        // EXPECT and not ASSERT, because the fatal GoogleTest macros return from the function and
        // cannot be used in a constructor.
        for (auto& c : clients) EXPECT_TRUE(c->Start());
        room.Advance(0.01);
    }
    // The index counts from zero while players count from one: C(0) is player 1, the master in
    // these tests, and C(1) is player 2.
    MapClient& C(int i) { return *clients[static_cast<std::size_t>(i)]; }
};

Bytes Text(std::string const& s) { return Bytes(s.begin(), s.end()); }

// Copies the client's table into an ordered map of plain byte vectors, so that it can be compared
// with a literal by ==.
std::map<std::uint16_t, Bytes> Table(Client const& c) {
    std::map<std::uint16_t, Bytes> out;
    for (auto const& [seq, data] : c.MapTable()) out[seq] = Bytes(data.Data(), data.Data() + data.Length());
    return out;
}

// Feeds a table in as if it had been received after the start; the false is what the OnMapsChanged
// handler below sees as its initial flag.
void Apply(Client& c, Bytes const& table) { KestroCore::ClientTestAccess::MapChange(c, ByteView{table.data(), table.size()}, false); }

}  // namespace

TEST(SimMaps, GoldenBase64TableAtStart) {
    // {sequence 5, map 5 = "res://a.tscn"}: 05 01 05 0C "res://a.tscn".
    Room r(2, "BQEFDHJlczovL2EudHNjbg==");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Table(r.C(i)), (std::map<std::uint16_t, Bytes>{{5, Text("res://a.tscn")}})) << i;
        EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(r.C(i)), 5u) << i;
    }
    // The master found its first sequence already in use, so it steps by one from there.
    EXPECT_TRUE(KestroCore::ClientTestAccess::MapSequenceStarted(r.C(0)));
    // The table left the sequence at 5, so the next map gets 5 + 1 = 6. The call goes out as RPC
    // 3, with the sequence in two bytes, low byte first, ahead of the map data.
    EXPECT_EQ(r.C(0).MapAdd(reinterpret_cast<std::uint8_t const*>("b"), 1), 6);
    ASSERT_EQ(r.C(0).rpcs.size(), 1u);
    EXPECT_EQ(r.C(0).rpcs[0], (std::pair<std::uint16_t, Bytes>{3, {0x06, 0x00, 'b'}}));
}

TEST(SimMaps, SequencesOfANewMaster) {
    Room r(2);
    MapClient& m = r.C(0);
    MapClient& other = r.C(1);
    Bytes a = Text("res://a.tscn");
    // With no table in the room, the first sequence a master hands out is 5.
    EXPECT_EQ(m.MapAdd(a.data(), a.size()), 5);
    EXPECT_TRUE(KestroCore::ClientTestAccess::IsMapKnown(m, 5));  // before the plug-in confirms it
    // A map without data is valid: it still uses up a sequence, and its RPC carries just the two
    // sequence bytes.
    EXPECT_EQ(m.MapAdd(nullptr, 0), 6);
    // A change takes the next sequence, 7, and replaces everything pending, so 5 and 6 are no
    // longer known although nothing confirmed or removed them.
    EXPECT_EQ(m.MapChange(a.data(), a.size()), 7);
    EXPECT_EQ(KestroCore::ClientTestAccess::PendingMapSequences(m), (std::set<std::uint16_t>{7}));
    EXPECT_FALSE(KestroCore::ClientTestAccess::IsMapKnown(m, 5));
    EXPECT_TRUE(KestroCore::ClientTestAccess::IsMapKnown(m, 0));  // the global map is always known
    m.MapRemove(7);
    EXPECT_TRUE(KestroCore::ClientTestAccess::PendingMapSequences(m).empty());
    Bytes withA{0x05, 0x00};
    withA.insert(withA.end(), a.begin(), a.end());
    Bytes changeA{0x07, 0x00};
    changeA.insert(changeA.end(), a.begin(), a.end());
    // Add is sent as RPC 3, change as 1 and remove as 4, each starting with the two-byte sequence.
    EXPECT_EQ(m.rpcs, (std::vector<std::pair<std::uint16_t, Bytes>>{
                          {3, withA}, {3, {0x06, 0x00}}, {1, changeA}, {4, {0x07, 0x00}}}));

    // Not the master: nothing, no line.
    simtest::LogCapture log;
    // 0 is the return value for a refused call, the same one the size limit gives.
    EXPECT_EQ(other.MapAdd(a.data(), a.size()), 0);
    EXPECT_EQ(other.MapChange(a.data(), a.size()), 0);
    other.MapRemove(5);
    EXPECT_TRUE(other.rpcs.empty());
    EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(other), 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(SimMaps, MapDataLimit) {
    Room r(1);
    MapClient& m = r.C(0);
    // One byte over the limit, so the refusals here and the accepted call below differ by a single
    // byte.
    Bytes big(Client::MaxMapDataBytes + 1, 0x41);
    simtest::LogCapture log;
    EXPECT_EQ(m.MapAdd(big.data(), big.size()), 0);
    EXPECT_EQ(m.MapChange(big.data(), big.size()), 0);
    EXPECT_EQ(log.Count("MapAdd rejected: map data of 1138614 bytes exceeds the RPC payload limit of 1138613 bytes"), 1u);
    EXPECT_EQ(log.Count("MapChange rejected: map data of 1138614 bytes exceeds the RPC payload limit of 1138613 bytes"),
              1u);
    EXPECT_TRUE(m.rpcs.empty());
    EXPECT_EQ(m.MapAdd(big.data(), big.size() - 1), 5);  // no sequence was consumed by the refusals
    ASSERT_EQ(m.rpcs.size(), 1u);
    // The limit counts map data alone: 1138613 bytes are accepted and the payload is 1138615 with
    // the sequence in front.
    EXPECT_EQ(m.rpcs[0].second.size(), Client::MaxMapDataBytes + 2);
}

TEST(SimMaps, ReceivedTablesDestroyRootsOfUnknownMaps) {
    Room r(2);
    MapClient& m = r.C(0);
    MapClient& other = r.C(1);
    ASSERT_EQ(m.MapAdd(nullptr, 0), 5);
    ASSERT_EQ(m.MapAdd(nullptr, 0), 6);
    std::map<std::uint16_t, ObjectId> roots;
    // One root for each kind of map: 0 is global, 5 will be confirmed, 6 stays pending and 9 was
    // never assigned.
    for (std::uint16_t map : {0, 5, 6, 9})
        roots[map] = m.CreateObject(2, {}, nullptr, 0, map, ObjectOwnerModes::Transaction, 0, 0, {})->id;
    ObjectId gone9 = m.CreateObject(2, {}, nullptr, 0, 9, ObjectOwnerModes::Transaction, 0, 0, {})->id;
    // The middle number of an ObjectId is its map. These two records differ only there, so the
    // table must purge the one for map 9 and keep the one for map 5.
    KestroCore::ClientTestAccess::RecentlyDestroyed(m)[{3, 9, 77}] = 0;
    KestroCore::ClientTestAccess::RecentlyDestroyed(m)[{3, 5, 77}] = 0;
    std::vector<std::pair<ObjectId, int>> destroyed;
    int changed = 0;
    auto s1 = m.OnObjectDestroyed.Subscribe([&](ObjectRoot const* root, DestroyModes mode) {
        destroyed.emplace_back(root->id, static_cast<int>(mode));
        // A handler destroying the next victim itself: it is not destroyed twice.
        if (root->id == roots[9]) KestroCore::ClientTestAccess::DestroyObjectFromRemote(m, m.FindObjectRoot(gone9), DestroyModes::Remote);
    });
    auto s2 = m.OnMapsChanged.Subscribe([&](auto const&, bool initial) {
        EXPECT_FALSE(initial);
        ++changed;
    });
    Bytes table{0x06, 0x01, 0x05, 0x01, 'a'};  // map 5 confirmed, 6 still pending, 9 unknown
    Apply(m, table);
    // The handler notes roots[9] before it destroys gone9, hence this order. Mode 1 on gone9 is
    // the handler's own Remote destroy; the sweep would have given 2.
    EXPECT_EQ(destroyed, (std::vector<std::pair<ObjectId, int>>{{roots[9], 2}, {gone9, 1}}));
    for (std::uint16_t map : {0, 5, 6}) EXPECT_NE(m.FindObjectRoot(roots[map]), nullptr) << map;
    EXPECT_EQ(KestroCore::ClientTestAccess::PendingMapSequences(m), (std::set<std::uint16_t>{6}));
    EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(m), 6u);  // the master keeps its higher sequence
    for (auto const& [id, t] : KestroCore::ClientTestAccess::RecentlyDestroyed(m)) EXPECT_NE(id.map, 9) << ToString(id);
    EXPECT_EQ(KestroCore::ClientTestAccess::RecentlyDestroyed(m).count({3, 5, 77}), 1u);
    EXPECT_EQ(changed, 1);
    Apply(m, table);  // identical: no event
    EXPECT_EQ(changed, 1);
    // Sequence and map numbers are unchanged here, so the comparison has to reach the data bytes
    // to notice the change.
    Apply(m, {0x06, 0x01, 0x05, 0x01, 'b'});  // one map's bytes differ
    EXPECT_EQ(changed, 2);
    Apply(m, {0x06, 0x02, 0x05, 0x01, 'b', 0x06, 0x00});  // 6 confirmed
    EXPECT_EQ(changed, 3);
    EXPECT_TRUE(KestroCore::ClientTestAccess::PendingMapSequences(m).empty());

    // A non-master takes the table's sequence, even a lower one.
    Apply(other, {0x09, 0x00});
    EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(other), 9u);
    Apply(other, {0x03, 0x00});
    EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(other), 3u);
}

TEST(SimMaps, TruncatedTablesKeepWhatWasRead) {
    Room r(2);
    MapClient& c = r.C(1);
    using T = std::map<std::uint16_t, Bytes>;
    // Layout is sequence, count, then number, length and data for each map, with the integers in
    // groups of seven bits, lowest first. In the last case 80 80 04 is 4 x 16384 = 65536, whose
    // low 16 bits are 0, and 85 80 04 is 65541, which becomes map 5. An entry cut short is dropped
    // whole, while the sequence and the entries before it stand.
    struct Case {
        char const* name;
        Bytes bytes;
        T table;
        std::uint32_t sequence;
    } cases[] = {
        {"whole", {0x07, 0x02, 0x05, 0x01, 'A', 0x07, 0x01, 'B'}, {{5, {'A'}}, {7, {'B'}}}, 7},
        {"second data cut", {0x07, 0x02, 0x05, 0x01, 'A', 0x07, 0x02, 'B'}, {{5, {'A'}}}, 7},
        {"second entry missing", {0x07, 0x02, 0x05, 0x01, 'A'}, {{5, {'A'}}}, 7},
        {"count missing", {0x07}, {}, 0},
        {"nothing", {}, {}, 0},
        {"repeated sequence keeps the last", {0x05, 0x02, 0x05, 0x01, 'A', 0x05, 0x01, 'B'}, {{5, {'B'}}}, 5},
        {"low 16 bits", {0x80, 0x80, 0x04, 0x01, 0x85, 0x80, 0x04, 0x00}, {{5, {}}}, 0},
    };
    for (auto& k : cases) {
        // Resets to sequence 0 and no maps, so that no case can pass or fail on what the one
        // before it left behind.
        Apply(c, {0x00, 0x00});
        simtest::LogCapture log;
        Apply(c, k.bytes);
        EXPECT_EQ(Table(c), k.table) << k.name;
        // Map 0 would appear if reading past the end gave zeros that were then stored as an entry.
        EXPECT_EQ(c.MapTable().count(0), 0u) << k.name;  // never a made-up entry
        EXPECT_EQ(KestroCore::ClientTestAccess::MapSequence(c), k.sequence) << k.name;
    }
}

TEST(SimMaps, LosingTheMasterRoleEmptiesThePendingSet) {
    Room r(2);
    MapClient& m = r.C(0);
    ASSERT_EQ(m.MapAdd(nullptr, 0), 5);
    // A full frame as master comes first, to show that a frame by itself does not clear the
    // pending set; only the one after the role has moved does.
    m.UpdateFrameBegin(0.01);
    m.UpdateFrameEnd();
    EXPECT_EQ(KestroCore::ClientTestAccess::PendingMapSequences(m).size(), 1u);
    r.room.masterClient = 2;
    m.UpdateFrameBegin(0.01);
    m.UpdateFrameEnd();
    EXPECT_FALSE(m.IsMasterClient());
    EXPECT_TRUE(KestroCore::ClientTestAccess::PendingMapSequences(m).empty());
}

TEST(SimMaps, DestroyedMapObjectsFromTheRoom) {
    Room r(2);
    MapClient& c = r.C(1);
    bool existed = false;
    ObjectRoot* placed = c.CreateMapObject(existed, 2, {}, nullptr, 0, 5, 0, 3, ObjectOwnerModes::MasterClient, 0, 0);
    ASSERT_NE(placed, nullptr);
    // The id is copied now because the event destroys the root, after which placed must not be
    // used.
    ObjectId id = placed->id;
    std::vector<int> modes;
    std::vector<ObjectId> ids;
    auto s1 = c.OnObjectDestroyed.Subscribe([&](ObjectRoot const*, DestroyModes m) { modes.push_back(int(m)); });
    auto s2 = c.OnObjectIdDestroyed.Subscribe([&](ObjectId const& i) { ids.push_back(i); });
    // Event 102: the placed object and an id nobody holds, then the end marker.
    Bytes list{0x00, 0x05, 0x03, 0x00, 0x05, 0x04, 0x00, 0x00, 0x00};
    // Each entry is three numbers, in the order of ObjectId's fields: 0 5 3 is the placed object,
    // 0 5 4 has no object here, and 0 0 0 ends the list without being reported.
    KestroCore::ClientTestAccess::OnDataEvent(c, RoomEvents::DestroyedMapObjects, {list.data(), list.size()});
    // The root event fires once, for the object that existed, with mode 1 (Remote). The id event
    // below fires for both entries in list order, so a listener also learns of objects this client
    // never created.
    EXPECT_EQ(modes, std::vector<int>{1});
    EXPECT_EQ(c.FindObjectRoot(id), nullptr);
    EXPECT_EQ(ids, (std::vector<ObjectId>{id, ObjectId{0, 5, 4}}));
}
