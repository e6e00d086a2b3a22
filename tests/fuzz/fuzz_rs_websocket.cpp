// The room service's WebSocket side over client bytes: the opening request (with a small and the
// real size cap) and then frames, fed in the pieces the input's first byte chooses, as a
// connection receives them.

#include <cstddef>
#include <cstdint>

#include "roomservice/WsProtocol.h"

using namespace Kestro::RoomService;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // A connection never holds more than a request and a few messages of this size at once.
    if (size < 1 || size > 1 << 16)
        return 0;
    std::size_t const piece = 1 + data[0] % 64;
    ++data, --size;
    Bytes in;
    bool open = false;
    std::size_t pos = 0;
    std::size_t sum = 0;
    Ws::FrameReader reader(size % 2 ? 4096 : 64);
    for (std::size_t at = 0; at < size; at += piece)
    {
        std::size_t const n = at + piece <= size ? piece : size - at;
        in.insert(in.end(), data + at, data + at + n);
        if (!open)
        {
            Ws::UpgradeRequest request;
            std::size_t consumed = 0;
            int status = 0;
            std::string why;
            Ws::HandshakeResult const r = Ws::parseUpgrade(in, 2048, request, consumed, status, why);
            if (r == Ws::HandshakeResult::BAD)
                return 0;
            if (r == Ws::HandshakeResult::INCOMPLETE)
                continue;
            sum += Ws::queryValue(request.path, "app").size() + Ws::acceptKey(request.key).size();
            pos = consumed;
            open = true;
        }
        Ws::Event e;
        while (reader.next(in, pos, e))
        {
            for (std::uint8_t b : e.payload)
                sum += b;
            if (e.kind == Ws::Event::FAILURE || e.kind == Ws::Event::CLOSE)
                return static_cast<int>(sum & 0);
        }
    }
    return static_cast<int>(sum & 0);
}
