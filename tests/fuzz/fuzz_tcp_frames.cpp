// Any bytes as a TCP receive stream, cut into reads of sizes taken from the input: the de-framer,
// then every delivered unit through the stream peer's receive and dispatch.

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TConnect.h"
#include "transport/Internal/TPeer.h"
#include "transport/TarvexListener.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;

namespace
{
    using Kestro::Testkit::freePeerData;
    using Kestro::Testkit::NullConnectListener;
    using Kestro::Testkit::QuietListener;

    // Replays the input as a TCP stream that arrives in small pieces, and passes each unit the
    // transport frames to a peer. Stream stands in for the socket: its read grants a few bytes at
    // a time, returns 32 between grants and 540 once all bytes are consumed. The entry point
    // splits the input into grant sizes and stream bytes, receives until 540, and then dispatches
    // what the peer has queued.
    struct Stream
    {
        std::vector<unsigned char> bytes;
        std::size_t pos = 0;
        unsigned char const* sizes = nullptr;
        std::size_t sizeCount = 0;
        std::size_t sizeIndex = 0;
        std::size_t available = 0;

        static int read(void* ctx, unsigned char* buffer, int wanted, int* got)
        {
            auto& s = *static_cast<Stream*>(ctx);
            if (s.pos == s.bytes.size())
                return 540;
            if (s.available == 0)
            {
                // A size byte of 37 grants 37 % 16 + 1 = 6 bytes; the sizes are reused in a
                // circle. Without sizes, each grant is a single byte.
                s.available = s.sizeCount ? (s.sizes[s.sizeIndex++ % s.sizeCount] % 16) + 1 : 1;
                return 32;
            }
            // A caller wanting less than the grant leaves the rest for its next read, with no 32
            // in between.
            std::size_t n = std::min({static_cast<std::size_t>(wanted), s.available, s.bytes.size() - s.pos});
            std::memcpy(buffer, s.bytes.data() + s.pos, n);
            s.pos += n;
            s.available -= n;
            *got = static_cast<int>(n);
            return 0;
        }
    };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    // With a first byte of 10, sizeCount is 2: the next two bytes are sizes and the stream starts
    // at the fourth.
    std::size_t sizeCount = data[0] % 8;
    if (size < 1 + sizeCount)
        return 0;
    Stream stream;
    stream.sizes = data + 1;
    stream.sizeCount = sizeCount;
    stream.bytes.assign(data + 1 + sizeCount, data + size);

    static QuietListener listener;
    static Quarnel::Common::Logger logger(Quarnel::Common::DebugLevel::OFF);
    Quarnel::Common::Helpers::SharedPointer<PeerData> peerData(allocate<PeerData>(listener, 1, false), &freePeerData);
    TPeer* peer = allocate<TPeer>(peerData, logger, 1);
    NullConnectListener transportListener;
    TConnect* transport = allocate<TConnect>(transportListener, peerData->getVersionInfo(), false);
    transport->setMaxFrameLength(1u << 16);
    transport->setReaderForTests(&Stream::read, &stream);

    // The bound stops a receive loop that never reaches 540. At worst, 8191 stream bytes take two
    // reader calls each, 16382 in all.
    for (int guard = 0; guard < 100000; ++guard)
    {
        Quarnel::Common::Helpers::SharedPointer<unsigned char[]> out;
        int outSize = 0;
        int result = transport->recvBuffer(out, &outSize);
        if (result == 0 && out && outSize > 0)
        {
            // own copy, so a read past the unit is a read past a heap block
            std::vector<unsigned char> unit(out.get(), out.get() + outSize);
            peer->onReceiveData(unit.data(), outSize, 0);
        }
        if (result == 540)
            break;
    }
    while (peer->dispatchIncomingCommands())
        ;
    // Both were given references to locals of this function, so they are released before those go
    // out of scope.
    transport->release();
    peer->release();
    return 0;
}
