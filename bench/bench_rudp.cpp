// Reliable-UDP peer costs without a socket: packing a large message into datagrams, reassembling
// one from its fragment datagrams, and a service round with idle channels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;

namespace
{
    // Swallows the callbacks and adds up the bytes of raw messages, which gives the reassembly
    // benchmark a visible result.
    struct NullListener : TarvexListener
    {
        std::size_t delivered = 0;
        void debugReturn(int, Quarnel::Common::JString const&) override {}
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(EventData const&) override {}
        void onRawMessage(unsigned char*, int size) override { delivered += static_cast<std::size_t>(size); }
    };

    struct BenchPeer : RudpPeer
    {
        using RudpPeer::RudpPeer;
        // Puts the peer straight into the connected state without a handshake. The assignments
        // come after reset() so that they are what holds on return.
        void prepare()
        {
            reset();
            mConnectionState = ConnectionState::CONNECTED;
            // Has to equal the second 32-bit field that fragmentDatagrams writes into each
            // datagram header.
            mChallenge = 0x1234ABCD;
        }
    };

    struct Setup
    {
        NullListener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::WARNINGS};
        BenchPeer* peer;
        Setup()
        {
            Quarnel::Common::Helpers::SharedPointer<PeerData> data(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(1)));
            peer = Quarnel::Common::MemoryManagement::allocate<BenchPeer>(data, logger, static_cast<unsigned char>(0));
            peer->prepare();
        }
        // Runs before the members are destroyed, so the peer is released while the listener and
        // the logger still exist.
        ~Setup() { peer->release(); }
    };

    void put32(std::vector<unsigned char>& b, std::uint32_t v)
    {
        // Most significant byte first: 0x1234ABCD is appended as 12 34 AB CD.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
    }

    // The fragment datagrams of one raw message of the given size, one fragment per datagram.
    std::vector<std::vector<unsigned char>> fragmentDatagrams(std::uint32_t size, std::uint32_t firstSequence)
    {
        std::vector<unsigned char> message(size, 0x5A);
        message[0] = 0xF3;
        message[1] = 0x09;
        constexpr std::uint32_t piece = 1152;
        // Rounds up: 65536 bytes need 57 fragments, 56 full ones (64512 bytes) and a last one of
        // 1024.
        std::uint32_t count = (size + piece - 1) / piece;
        std::vector<std::vector<unsigned char>> datagrams;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            std::uint32_t offset = i * piece;
            std::uint32_t length = size - offset < piece ? size - offset : piece;
            std::vector<unsigned char> d = {0x00, 0x07, 0x00, 0x01};
            put32(d, 100);
            put32(d, 0x1234ABCD);
            d.insert(d.end(), {8, 0, 1, 4});
            // The command's length counts its own 32 header bytes as well: the four just inserted,
            // this length, the sequence number and the five fields below (4 + 4 + 4 + 20).
            put32(d, 32 + length);
            put32(d, firstSequence + i);
            // In order: the message's first sequence number, the fragment count, this fragment's
            // index, the whole message's size and this fragment's offset in it.
            for (std::uint32_t v : {firstSequence, count, i, size, offset})
                put32(d, v);
            d.insert(d.end(), message.begin() + offset, message.begin() + offset + length);
            datagrams.push_back(std::move(d));
        }
        return datagrams;
    }
} // namespace

static void BM_PackLargeMessage(benchmark::State& state)
{
    Setup setup;
    std::vector<unsigned char> message(static_cast<std::size_t>(state.range(0)), 0x42);
    message[0] = 0xF3;
    message[1] = 0x02;
    for (auto _ : state)
    {
        setup.peer->send(6, message.data(), static_cast<unsigned int>(message.size()), 0);
        // One call need not empty the queue, so it is repeated until it reports nothing more to
        // send.
        while (setup.peer->sendOutgoingCommands())
        {
        }
        // Nothing acknowledges here: drop the sent list so each round starts alike.
        setup.peer->clearAllQueues();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PackLargeMessage)->Arg(64 << 10)->Arg(1 << 20);

static void BM_ReassembleLargeMessage(benchmark::State& state)
{
    Setup setup;
    std::uint32_t size = static_cast<std::uint32_t>(state.range(0));
    // The same rounding up as in fragmentDatagrams. Both must agree, because sequence advances by
    // this count and the next message has to continue exactly where the last one ended.
    std::uint32_t count = (size + 1151) / 1152;
    std::uint32_t sequence = 1;
    for (auto _ : state)
    {
        // Building the datagrams stands for the sender's work and stays out of the time.
        state.PauseTiming();
        auto datagrams = fragmentDatagrams(size, sequence);
        sequence += count;
        state.ResumeTiming();
        for (auto& d : datagrams)
            setup.peer->onReceiveData(d.data(), static_cast<int>(d.size()), 0);
        // Delivery to the listener happens here, so dispatching belongs to the measured part.
        while (setup.peer->dispatchIncomingCommands())
        {
        }
        state.PauseTiming();
        setup.peer->clearAllQueues(); // the acknowledgements
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(setup.listener.delivered);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReassembleLargeMessage)->Arg(64 << 10)->Arg(1 << 20);

static void BM_IdleService(benchmark::State& state)
{
    Setup setup;
    // Nothing is queued or received, so this is the bare cost of one service round.
    for (auto _ : state)
        setup.peer->service(true);
}
BENCHMARK(BM_IdleService);

BENCHMARK_MAIN();
