// The room snapshot the simulation core asks for every frame: a session client in a real room of our
// room service (in process, loopback), its room model holding 16 players with 20 custom properties each
// (and 20 of the room's own), against a plain deep copy of the same 17 property tables. The ratio line
// is the snapshot's time over the copy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Hashtable.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/MutableRoom.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    // The matchmaking client inside the session client, to enter the room below it.
    struct SorvicClientTestAccess
    {
        static Quarnel::Brannic::Client& client(SorvicClient& c) { return c.mImpl->client; }
    };
} // namespace SorvicCore::Matchmaking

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

    template <typename Done> bool pump(SorvicCore::Matchmaking::SorvicClient& client, Done const& done)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            client.Service(true);
        }
        return true;
    }

    // One session client in a room of the room service, its room model filled to 16 players; made once.
    struct Scene
    {
        Scene()
        {
            Kestro::RoomService::Match::HostConfig config;
            config.lifetimeMs = 600000;
            host = std::make_unique<Kestro::RoomService::Match::Host>(config);
            if (!host->start())
                return;
            SorvicCore::Matchmaking::ClientConstructOptions construct;
            construct.AppId = std::u8string(u8"bench");
            construct.AppVersion = std::u8string(u8"1");
            client = std::make_unique<SorvicCore::Matchmaking::SorvicClient>(construct);
            SorvicCore::Matchmaking::ConnectOptions options;
            options.Username = std::u8string(u8"local");
            std::string const address = host->nameServerAddress().udp;
            options.ServerAddress.assign(reinterpret_cast<char8_t const*>(address.data()), address.size());
            options.UseBackgroundSendReceiveThread = false;
            auto connected = client->Connect(options);
            if (!pump(*client, [&] { return connected.IsReady(); }) || connected.GetResult().has_value())
                return;
            // The session's own room operations are not what is measured: the room is entered below it.
            auto& mm = SorvicCore::Matchmaking::SorvicClientTestAccess::client(*client);
            if (!mm.opCreateRoom(L"bench") || !pump(*client, [&] { return mm.getIsInGameRoom(); }))
                return;
            auto& room = mm.getCurrentlyJoinedRoom();
            namespace Informant = Quarnel::Brannic::Internal;
            Informant::RoomPropertiesCacher::cache(room, properties(0));
            int const local = mm.getLocalPlayer().getNumber();
            Informant::PlayerPropertiesUpdateInformant::onUpdate(room, local, properties(local));
            for (int number = local + 1; room.getPlayerCount() < Players; ++number)
            {
                Hashtable p = properties(number);
                p.put(static_cast<unsigned char>(255), ValueObject<JString>(JString(L"player ") + number));
                Informant::PlayerMovementInformant::onEnterRemote(room, number, p);
            }
            ready = client->GetCurrentRoom().has_value();
        }

        std::unique_ptr<Kestro::RoomService::Match::Host> host;
        std::unique_ptr<SorvicCore::Matchmaking::SorvicClient> client;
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
            std::optional<SorvicCore::Matchmaking::Room> room = s.client->GetCurrentRoom();
            benchmark::DoNotOptimize(room);
            players = room->GetPlayers().size();
            properties = room->GetCustomProperties().Keys.size();
            for (auto const& player : room->GetPlayers())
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
        auto const& room = SorvicCore::Matchmaking::SorvicClientTestAccess::client(*s.client).getCurrentlyJoinedRoom();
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
