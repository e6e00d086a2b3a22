// The room snapshot the simulation core asks for every frame: a client in a real room of our room
// service (in process, loopback), its room model holding 16 players with 20 custom properties each
// (and 20 of the room's own), against a plain deep copy of the same 17 property tables. The ratio line
// is the snapshot's time over the copy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Hashtable.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/MutableRoom.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/Room.h"

namespace
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using Quarnel::Common::Object;
    using Quarnel::Common::ValueObject;

    constexpr int Players = 16;
    constexpr int Properties = 20;

    // Twenty custom properties: numbers, texts, flags, doubles, small arrays.
    Hashtable properties(int seed)
    {
        Hashtable t;
        for (int i = 0; i < Properties; ++i)
        {
            JString const key((L"property_" + std::to_wstring(i)).c_str());
            switch (i % 5)
            {
            case 0:
                t.put(key, ValueObject<int>(seed * 1000 + i));
                break;
            case 1:
                t.put(key, ValueObject<JString>(L"some text value"));
                break;
            case 2:
                t.put(key, ValueObject<bool>(i % 2 == 0));
                break;
            case 3:
                t.put(key, ValueObject<double>(i * 0.25));
                break;
            default:
            {
                int const values[] = {1, 2, 3, seed};
                t.put(key, Object(values, 'i', 0, 4, true));
                break;
            }
            }
        }
        return t;
    }

    struct Listener : Quarnel::Brannic::Listener
    {
        bool connected = false;
        bool joined = false;
        void debugReturn(int, JString const&) override {}
        void connectionErrorReturn(int) override {}
        void clientErrorReturn(int) override {}
        void warningReturn(int) override {}
        void serverErrorReturn(int) override {}
        void joinRoomEventAction(int, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override {}
        void leaveRoomEventAction(int, bool) override {}
        void customEventAction(int, unsigned char, Object const&) override {}
        void disconnectReturn() override {}
        void leaveRoomReturn(int, JString const&) override {}
        void connectReturn(int code, JString const&, JString const&, JString const&) override { connected = code == 0; }
        void createRoomReturn(int, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            joined = code == 0;
        }
    };

    template <typename Done> bool pump(Quarnel::Brannic::Client& client, Done const& done)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            client.service();
        }
        return true;
    }

    // One client in a room of the room service, its model filled to 16 players; made once.
    struct Scene
    {
        Scene()
        {
            Kestro::RoomService::Match::HostConfig config;
            config.lifetimeMs = 600000;
            host = std::make_unique<Kestro::RoomService::Match::Host>(config);
            if (!host->start())
                return;
            client = std::make_unique<Quarnel::Brannic::Client>(listener, L"bench", L"1");
            Quarnel::Brannic::ConnectOptions options(Quarnel::Brannic::AuthenticationValues(), L"local",
                                                     JString(host->nameServerAddress().udp.c_str()));
            if (!client->connect(options) || !pump(*client, [&] { return listener.connected; }))
                return;
            if (!client->opCreateRoom(L"bench") || !pump(*client, [&] { return listener.joined; }))
                return;
            auto& room = client->getCurrentlyJoinedRoom();
            namespace Informant = Quarnel::Brannic::Internal;
            Informant::RoomPropertiesCacher::cache(room, properties(0));
            int const local = client->getLocalPlayer().getNumber();
            Informant::PlayerPropertiesUpdateInformant::onUpdate(room, local, properties(local));
            for (int number = local + 1; room.getPlayerCount() < Players; ++number)
            {
                Hashtable p = properties(number);
                p.put(static_cast<unsigned char>(255), ValueObject<JString>(JString(L"player ") + number));
                Informant::PlayerMovementInformant::onEnterRemote(room, number, p);
            }
            link = std::make_shared<SorvicCore::Matchmaking::RoomLink>(
                this, [](void const* o) { return static_cast<Scene const*>(o)->epoch; },
                [](void const* o) { return static_cast<Scene const*>(o)->recorded; });
            ready = true;
        }

        std::unique_ptr<Kestro::RoomService::Match::Host> host;
        Listener listener;
        std::unique_ptr<Quarnel::Brannic::Client> client;
        Quarnel::Brannic::MutableRoom* recorded = nullptr;
        std::uint64_t epoch = 0;
        std::shared_ptr<SorvicCore::Matchmaking::RoomLink> link;
        bool ready = false;
    };

    Scene& scene()
    {
        static Scene instance;
        return instance;
    }

    void BM_GetCurrentRoom(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("no room");
            return;
        }
        std::size_t properties = 0;
        std::size_t players = 0;
        for (auto _ : state)
        {
            SorvicCore::Matchmaking::Room room = SorvicCore::Matchmaking::BuildRoom(*s.client, s.recorded, s.epoch, s.link);
            benchmark::DoNotOptimize(room);
            players = room.GetPlayers().size();
            properties = room.GetCustomProperties().Keys.size();
            for (auto const& player : room.GetPlayers())
                properties += player.CustomProperties.Keys.size();
        }
        // What one snapshot held, to show the scene is the one described above.
        state.counters["players"] = static_cast<double>(players);
        state.counters["properties"] = static_cast<double>(properties);
        state.SetItemsProcessed(state.iterations());
    }

    void BM_PlainTableCopy(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("no room");
            return;
        }
        auto const& room = s.client->getCurrentlyJoinedRoom();
        for (auto _ : state)
        {
            std::vector<Hashtable> copies;
            copies.reserve(Players + 1);
            copies.push_back(room.getCustomProperties());
            for (unsigned int i = 0; i < room.getPlayers().getSize(); ++i)
                copies.push_back(room.getPlayers()[i]->getCustomProperties());
            benchmark::DoNotOptimize(copies);
        }
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_GetCurrentRoom);
BENCHMARK(BM_PlainTableCopy);

int main(int argc, char** argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const& name) {
            return name == "BM_PlainTableCopy" ? std::string("BM_GetCurrentRoom") : std::string();
        },
        "time ours/yardstick", 20);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
