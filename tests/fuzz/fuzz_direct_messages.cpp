// Direct messages from other players: the bytes as a received direct datagram's payload (decoded into
// one value by the client's reader), as relayed punch data handed to a live engine, and inside a room
// event 220 as the server relays it.
// Input: [flags (1): bit 0 protocol 18, bit 1 relayed] [sender (1)] [bytes].

#include <cstddef>
#include <cstdint>

#include "common/Logger.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/Internal/PuncherClient.h"
#include "transport/EventData.h"
#include "tests/fuzz/FuzzListener.h"

namespace
{
    using namespace Quarnel;

    struct QuietListener : FuzzSupport::QuietListener
    {
        void onDirectMessage(Common::Object const& message, int, bool) override
        {
            // Walk what was read, as an application would.
            volatile auto length = message.toString(true).length();
            (void)length;
        }
    };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    unsigned char const protocol = data[0] & 1;
    bool const relay = (data[0] & 2) != 0;
    int const sender = data[1];
    Common::JVector<unsigned char> packet;
    if (size > 2)
        packet = Common::JVector<unsigned char>(data + 2, static_cast<unsigned int>(size - 2));

    static QuietListener listener;
    static Common::Logger logger(Common::DebugLevel::OFF);
    Brannic::Client client(listener, L"app", L"1", Brannic::ClientConstructOptions().setSerializationProtocol(protocol));
    Brannic::Internal::PuncherClient bridge(client, listener, logger, protocol);
    bridge.onReceiveDirect(packet, sender, relay);
    // A fresh engine per input, so the connections one input makes do not pile up; it never sends,
    // since nobody services it.
    if (bridge.initPuncher())
        bridge.processRelayPackage(packet, sender);

    Tarvex::Parameters parameters;
    parameters.put(254, Common::ValueObject<int>(sender));
    if (packet.getSize())
        parameters.put(245, Common::ValueObject<unsigned char const*>(packet.getCArray(),
                                                                      static_cast<int>(packet.getSize())));
    client.onEvent(Tarvex::EventData(220, parameters));
    return 0;
}
