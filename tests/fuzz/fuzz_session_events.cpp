// Room events of every code, as another player or a server could send them, into the session
// client's event path: the raw-event filters (bytes and values, overlapping code ranges), and the
// matchmaking client's event handling beneath with the session callbacks it reaches (room lists,
// statistics, players, properties). The input: the event code, the sender's number (4 bytes), then
// values in protocol 18: the content, and further parameters as (byte key, value) pairs.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Base.h"
#include "common/Deserializer.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "session/Logger.h"
#include "session/SorvicClient.h"
#include "session/SorvicClientImpl.h"
#include "transport/EventData.h"

namespace SorvicCore::Matchmaking
{
    struct SorvicClientTestAccess
    {
        static SorvicClient::Impl& impl(SorvicClient& client) { return *client.mImpl; }
    };
} // namespace SorvicCore::Matchmaking

namespace
{
    using namespace SorvicCore::Matchmaking;
    using Quarnel::Common::Deserializer;
    using Quarnel::Common::Object;

    struct Harness
    {
        Harness()
        {
            Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::OFF);
            SorvicCore::Common::GlobalLogger->SetLogLevelsFromBitmask(0);
            ClientConstructOptions options;
            options.AppId = u8"fuzz";
            options.AppVersion = u8"1";
            client = new SorvicClient(options);
            subscribe();
        }
        // What the events of many inputs leave behind (listed rooms, players) is dropped now and
        // then with the client, so memory stays bounded in long runs.
        void renew()
        {
            subscriptions = SorvicCore::Common::SubscriptionBag();
            delete client;
            ClientConstructOptions options;
            options.AppId = u8"fuzz";
            options.AppVersion = u8"1";
            client = new SorvicClient(options);
            subscribe();
        }
        void subscribe()
        {
            subscriptions += client->SubscribeEventBytes(0, 255,
                                                         [this](std::uint8_t, int, std::span<std::uint8_t const> b)
                                                         {
                                                             // Every byte of the span must be readable.
                                                             for (std::uint8_t v : b)
                                                                 sum += v;
                                                         });
            subscriptions += client->SubscribeEventBytes(10, 20, [this](std::uint8_t, int, std::span<std::uint8_t const> b)
                                                         { sum += b.size(); });
            subscriptions += client->SubscribeEventValues(0, 255, [this](std::uint8_t, int, SorvicValue const& v)
                                                          { sum += v.index(); });
            subscriptions += client->OnError.Subscribe([this](ClientError, std::u8string_view t) { sum += t.size(); });
            subscriptions += client->OnRoomListUpdated.Subscribe(
                [this](std::vector<RoomListing> const& list)
                {
                    for (RoomListing const& r : list)
                        sum += r.Name.size() + r.CustomProperties.Keys.size();
                });
        }
        // Kept for the process: the harness is the client every input goes through.
        SorvicClient* client;
        SorvicCore::Common::SubscriptionBag subscriptions;
        std::size_t sum = 0;
        unsigned int inputs = 0;
    };

    Harness& harness()
    {
        static Harness* h = new Harness();
        return *h;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 5)
        return 0;
    Harness& h = harness();
    if (++h.inputs % 256 == 0)
        h.renew();
    std::uint8_t const code = data[0];
    std::int32_t sender = 0;
    std::memcpy(&sender, data + 1, sizeof sender);
    Deserializer reader(data + 5, static_cast<unsigned int>(size - 5), 1);
    Object content;
    if (!reader.pop(content))
        content = Object();
    SorvicClient::Impl& impl = SorvicClientTestAccess::impl(*h.client);
    impl.customEventAction(sender, code, content);

    // The same content as a whole server event, with whatever parameters follow.
    Quarnel::Tarvex::Parameters parameters;
    parameters.put(245, content);
    parameters.put(254, Object(&sender, 'i', 0, true));
    for (int i = 0; i < 16; ++i)
    {
        Object key, value;
        if (!reader.pop(key) || !reader.pop(value))
            break;
        if (key.getType() == 'b' && key.getDimensions() == 0 && key.getData())
            parameters.put(*static_cast<unsigned char const*>(key.getData()), value);
    }
    impl.client.onEvent(Quarnel::Tarvex::EventData(code, parameters));
    return 0;
}
