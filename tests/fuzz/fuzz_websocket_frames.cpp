// The WebSocket client's parsers of server bytes: the frame reader (with a small and the default
// size cap, fed in pieces) and the handshake response check.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/WebSocket/WebSocketFrames.h"
#include "transport/WebSocket/WebSocketHandshake.h"

using namespace Quarnel::Tarvex::Internal;

namespace
{
    struct Sink : WebSocketFrameSink
    {
        std::size_t bytes = 0;
        void onMessage(bool, WebSocketMessagePointer const& message) override
        {
            WebSocketMessage const& m = *message.operator->();
            // Touch every byte so a short buffer shows.
            for (std::size_t i = 0; i < m.getSize(); ++i)
                bytes += m.getData()[i];
        }
        void onPing(unsigned char const* p, std::size_t n) override { bytes += n ? p[n - 1] : 0; }
        void onPong(unsigned char const* p, std::size_t n) override { bytes += n ? p[0] : 0; }
        void onClose(int code, char const* reason, std::size_t n) override
        {
            bytes += static_cast<std::size_t>(code) + (n ? static_cast<unsigned char>(reason[n - 1]) : 0);
        }
    };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // First byte: the piece size and which cap.
    std::size_t const piece = (data[0] & 0x3F) + 1;
    std::size_t const cap = (data[0] & 0x40) ? 64 : WebSocketFrameReader::DEFAULT_MAX_MESSAGE_SIZE;
    ++data;
    --size;

    Sink sink;
    WebSocketFrameReader reader(cap);
    for (std::size_t at = 0; at < size; at += piece)
    {
        std::size_t const n = size - at < piece ? size - at : piece;
        if (!reader.feed(data + at, n, sink))
            break;
    }

    char const* protocols[] = {"GpBinaryV18", "GpBinaryV16"};
    std::size_t headSize = 0;
    int chosen = -1;
    char const* error = nullptr;
    if (WebSocketHandshake::checkResponse(reinterpret_cast<char const*>(data), size,
                                          "dGhlIHNhbXBsZSBub25jZQ==", protocols, 2, headSize, chosen,
                                          error) == WebSocketHandshake::Result::ACCEPTED)
    {
        if (headSize > size || chosen < 0 || chosen > 1)
            __builtin_trap();
    }
    return 0;
}
