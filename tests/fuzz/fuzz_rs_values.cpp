// Feeds arbitrary bytes to the room service's own value reader: the first byte picks the protocol,
// the rest is read value after value. Reading must never fail unsafely; every value it accepts is
// written back (when the protocol has a form for it), and that reads back equal and writes to the
// same bytes again. Inputs are bounded by the largest UDP datagram.

#include <cstddef>
#include <cstdint>

#include "roomservice/MatchCodec.h"

using namespace Kestro::RoomService;

namespace
{
    // Only values that contain no NaN compare equal to themselves.
    bool selfEqual(MatchValue const& v)
    {
        return v == v;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 65507)
        return 0;
    Protocol const p = (data[0] & 1) ? Protocol::P18 : Protocol::P16;
    MatchReader reader(data + 1, size - 1, p);
    for (int i = 0; i < 64 && !reader.atEnd(); ++i)
    {
        MatchValue v;
        if (!reader.read(v))
            break;
        Bytes once;
        if (!writeMatchValue(once, p, v))
            continue;
        MatchValue back;
        if (!readMatchValue(once, p, back))
            __builtin_trap();
        if (selfEqual(v) && !(back == v))
            __builtin_trap();
        Bytes twice;
        if (!writeMatchValue(twice, p, back) || twice != once)
            __builtin_trap();
        // The other protocol reads what it writes, too.
        Protocol const other = p == Protocol::P18 ? Protocol::P16 : Protocol::P18;
        Bytes across;
        if (writeMatchValue(across, other, v) && !readMatchValue(across, other, back))
            __builtin_trap();
    }
    return 0;
}
