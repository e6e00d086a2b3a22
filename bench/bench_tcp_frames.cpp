// The TCP de-framer cutting a 64 KiB segment of many small frames, as one service round reads it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/TConnect.h"
#include "transport/Internal/VersionInfo.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;

namespace
{
    using Kestro::Testkit::NullConnectListener;

    // An in-memory byte source behind the transport's reader callback. Setting pos back to 0
    // replays the same bytes without building them again.
    struct Stream
    {
        std::vector<unsigned char> bytes;
        std::size_t pos = 0;

        static int read(void* ctx, unsigned char* buffer, int wanted, int* got)
        {
            auto& s = *static_cast<Stream*>(ctx);
            // At the end nothing is copied and *got stays as it was; the non-zero return tells the
            // caller that no bytes came.
            if (s.pos == s.bytes.size())
                return 32;
            // The last read may be shorter than asked: with 10 bytes left and 64 wanted, 10 are
            // copied and *got becomes 10.
            std::size_t n = std::min(static_cast<std::size_t>(wanted), s.bytes.size() - s.pos);
            std::memcpy(buffer, s.bytes.data() + s.pos, n);
            s.pos += n;
            *got = static_cast<int>(n);
            return 0;
        }
    };

    // Builds as many whole frames as fit into total bytes and never a partial one, so the result
    // can be shorter than total.
    std::vector<unsigned char> frames(std::size_t messageSize, std::size_t total)
    {
        std::vector<unsigned char> out;
        // The length field counts its own 7-byte header. A 16384-byte message gives 16391, written
        // high byte first as 00 00 40 07; three such frames fit into 65536 bytes and take 49173.
        std::uint32_t const length = static_cast<std::uint32_t>(messageSize + 7);
        while (out.size() + length <= total)
        {
            unsigned char header[7] = {0xFB,
                                       static_cast<unsigned char>(length >> 24),
                                       static_cast<unsigned char>(length >> 16),
                                       static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length),
                                       0,
                                       0};
            out.insert(out.end(), header, header + 7);
            out.push_back(0xF3);
            out.push_back(0x04);
            // The two bytes pushed above belong to the message, so only messageSize - 2 filler
            // bytes follow.
            out.resize(out.size() + messageSize - 2, 0x2A);
        }
        return out;
    }
} // namespace

static void BM_DeframeSegment(benchmark::State& state)
{
    // The listener and the stream are locals that outlive the transport's use of them:
    // transport->release() comes at the end of this function, before either is destroyed.
    NullConnectListener listener;
    VersionInfo version(21, 1);
    TConnect* transport = allocate<TConnect>(listener, version, false);
    Stream stream;
    stream.bytes = frames(static_cast<std::size_t>(state.range(0)), 65536);
    transport->setReaderForTests(&Stream::read, &stream);
    std::size_t delivered = 0;
    for (auto _ : state)
    {
        // The bytes end on a frame boundary, so starting over does not join the rest of one frame
        // to the start of another.
        stream.pos = 0;
        for (;;)
        {
            Quarnel::Common::Helpers::SharedPointer<unsigned char[]> out;
            int size = 0;
            int result = transport->recvBuffer(out, &size);
            if (result != 0)
                break;
            // Adds 1 for a call that succeeded with a non-empty message and 0 for one that
            // succeeded without.
            delivered += size > 0;
        }
    }
    // Uses the real stream size, since whole frames rarely fill the 65536 bytes exactly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    transport->release();
}
BENCHMARK(BM_DeframeSegment)->Arg(16)->Arg(128)->Arg(1200)->Arg(16384);

BENCHMARK_MAIN();
