// Any bytes as a sequence of received reliable-UDP datagrams for a client peer: the datagram checks,
// command reader, execution, ordering, reassembly and dispatch, with no socket behind the peer.
//
// Input: one mode byte (bit 0: the peer is still connecting, bit 1: CRC on, bit 2: limit of two
// unreliable commands, bit 3: every log line formatted, bit 4: a live connection), then datagrams,
// each preceded by its length in two bytes (big-endian).
// A live connection starts the way a real one does, with its CT_CONNECT sent and unacknowledged,
// queues and sends one reliable message before each datagram and lets the clock run fast, so the
// datagrams' acknowledgements meet commands in flight: round-trip samples, resend timeouts, resends
// and the age timeout are reached.
// The peer's challenge is 0x1234ABCD.

#include <cstdint>
#include <vector>

#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpChannel.h"
#include "transport/Internal/RudpDatagram.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;

namespace
{
    struct QuietListener : TarvexListener
    {
        void debugReturn(int, Quarnel::Common::JString const&) override {}
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(EventData const&) override {}
    };

    struct FuzzPeer : RudpPeer
    {
        using RudpPeer::RudpPeer;
        void prepare(bool connecting, bool live)
        {
            reset();
            mConnectionState = connecting || live ? ConnectionState::CONNECTING : ConnectionState::CONNECTED;
            mChallenge = 0x1234ABCD;
            if (live)
            {
                onConnect(0); // queues CT_CONNECT
                sendOutgoingCommands();
            }
        }
    };

    unsigned int clockStep = 7;

    unsigned int fixedClock()
    {
        static unsigned int t = 1000;
        return t += clockStep;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static QuietListener listener;
    static Quarnel::Common::Logger logger(Quarnel::Common::DebugLevel::WARNINGS);
    logger.setListener(listener);
    // With every line formatted a bad format argument shows up too, at some cost in speed.
    logger.setDebugOutputLevel((data[0] & 8) ? Quarnel::Common::DebugLevel::ALL
                                             : Quarnel::Common::DebugLevel::WARNINGS);
    Quarnel::Common::Helpers::SharedPointer<PeerData> peerData(
        Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(1)));
    unsigned char mode = data[0];
    peerData->setCRCEnabled((mode & 2) != 0);
    if (mode & 4)
        peerData->setLimitOfUnreliableCommands(2);
    FuzzPeer* peer =
        Quarnel::Common::MemoryManagement::allocate<FuzzPeer>(peerData, logger, static_cast<unsigned char>(0));
    bool const live = (mode & 16) != 0;
    clockStep = live ? 97 : 7;
    peer->setTimeSource(&fixedClock);
    peer->prepare((mode & 1) != 0, live);

    std::size_t at = 1;
    while (at + 2 <= size)
    {
        std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        // own copy, so a read past the datagram is a read past a heap block
        std::vector<unsigned char> datagram(data + at, data + at + length);
        at += length;
        if (live)
        {
            unsigned char message[8] = {0xF3, 2, 1, 0, 0, 0, 0, static_cast<unsigned char>(at)};
            peer->send(RudpCommandType::SENDRELIABLE, message, sizeof message, 0);
            peer->sendOutgoingCommands();
        }
        peer->onReceiveData(datagram.empty() ? nullptr : datagram.data(), static_cast<int>(datagram.size()), 0);
        for (int i = 0; i < 10000 && peer->dispatchIncomingCommands(); ++i)
        {
        }
        peer->sendOutgoingCommands();
    }
    peer->release();
    return 0;
}
