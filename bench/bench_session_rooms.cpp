// The session client's room side: a room-list delta applied to the cached list against the full
// rebuild the list would otherwise need on every delta, with 1000 listed rooms.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/PropertyKeys.h"
#include "matchmaking/Room.h"
#include "session/RoomListCache.h"

namespace
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using Quarnel::Common::Object;

    // The parameter whose address is passed ends with this call, so the Object must not rely on it
    // later; code has to match T.
    template <typename T> Object scalar(T value, unsigned char code) { return Object(&value, code, 0, true); }

    // One room's properties: three under byte keys and four under text keys. Only the player count
    // and the level vary between calls.
    Hashtable listed(int players, int level)
    {
        Hashtable t;
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::PLAYER_COUNT),
              scalar(static_cast<unsigned char>(players), 'b'));
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::MAX_PLAYERS), scalar<unsigned char>(16, 'b'));
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::IS_OPEN), scalar(true, 'o'));
        JString const map(L"harbour_night");
        t.put(L"map", Object(&map, 's', 0, true));
        t.put(L"mode", scalar(2, 'i'));
        t.put(L"level", scalar(level, 'i'));
        JString const region(L"eu-west");
        t.put(L"region", Object(&region, 's', 0, true));
        return t;
    }

    // A lobby of 1000 rooms; each step changes one room's listing in place, as a delta event does.
    struct Lobby
    {
        // Owns the rooms, while list holds plain pointers to them in the same order. Each room has
        // its own heap block, so growth of this vector moves the owners and leaves the pointers in
        // list valid.
        std::vector<std::unique_ptr<Quarnel::Brannic::Room>> owned;
        Quarnel::Common::JVector<Quarnel::Brannic::Room*> list;
        int step = 0;

        Lobby()
        {
            for (int i = 0; i < 1000; ++i)
            {
                // Room i starts with i % 16 players, which stays below the maximum of 16, and with
                // level i.
                owned.push_back(std::make_unique<Quarnel::Brannic::Room>(JString(L"room-") + i, listed(i % 16, i)));
                list.addElement(owned.back().get());
            }
        }
        void delta()
        {
            ++step;
            // Walks the rooms in turn, wrapping after 1000. The step is raised first, so room 1
            // comes first and room 0 at step 1000. Step 1003 gives room 3 a count of 1003 % 16 =
            // 11 and level 1003.
            Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*list[static_cast<unsigned int>(step % 1000)],
                                                                     listed(step % 16, step));
        }
    };

    void BM_RoomList_Delta(benchmark::State& state)
    {
        Lobby lobby;
        SorvicCore::Matchmaking::RoomListCache cache;
        std::vector<SorvicCore::Matchmaking::RoomListing> listings;
        // Fills the cache and the listings before timing starts, so the loop measures updates to a
        // known list and not the first build.
        cache.Refresh(lobby.list, listings);
        for (auto _ : state)
        {
            // Making the change is timed too. The full build does the same work in its loop, so it
            // adds equally to both sides and draws the ratio somewhat towards 1.
            lobby.delta();
            benchmark::DoNotOptimize(cache.Refresh(lobby.list, listings));
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_RoomList_FullBuild(benchmark::State& state)
    {
        Lobby lobby;
        SorvicCore::Matchmaking::RoomListCache cache;
        std::vector<SorvicCore::Matchmaking::RoomListing> listings;
        for (auto _ : state)
        {
            lobby.delta();
            // Goes over the whole list although one room changed, using the same cache and
            // listings objects in each round.
            benchmark::DoNotOptimize(cache.Rebuild(lobby.list, listings));
        }
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_RoomList_Delta);
BENCHMARK(BM_RoomList_FullBuild);

int main(int argc, char** argv)
{
    // The ratio is our time over the yardstick's.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            // The full build is the yardstick, so a ratio below 1 means that applying the delta is
            // cheaper. Both strings must equal the registered names.
            if (name == "BM_RoomList_FullBuild")
                return std::string("BM_RoomList_Delta");
            return std::string();
        },
        "time ours/yardstick", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
