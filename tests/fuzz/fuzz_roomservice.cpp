// Our room service's handling of outside datagrams: the parsers on their own, then a whole
// service fed a sequence of datagrams from a few source ports.
// Input: records of [port selector (1)] [length (2, big-endian)] [bytes].

#include <cstddef>
#include <cstdint>
#include <string>

#include "roomservice/Message.h"
#include "roomservice/RoomService.h"
#include "roomservice/Values.h"
#include "roomservice/Wire.h"

using namespace Kestro::RoomService;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    {
        Wire::Datagram d;
        std::string why;
        Wire::parseDatagram(data, size, d, &why);
        Bytes const b(data, data + size);
        for (Protocol p : {Protocol::P16, Protocol::P18})
        {
            OperationRequest req;
            parseOperationBody(b, p, req, &why);
            std::size_t pos = 0;
            while (pos < b.size() && readValue(b, pos, p))
            {
            }
        }
        InitRequest init;
        parseInit(b, init, &why);
    }

    Config config;
    config.maxStoredBytes = 1u << 20;
    config.maxMessageSize = 256u << 10;
    RoomService service(config);
    std::size_t pos = 0;
    while (pos + 3 <= size)
    {
        std::uint16_t const port = static_cast<std::uint16_t>(40000 + (data[pos] & 3));
        std::size_t const len = std::min<std::size_t>((data[pos + 1] << 8) | data[pos + 2], size - pos - 3);
        service.feed(data + pos + 3, len, port);
        pos += 3 + len;
    }
    return 0;
}
