// The Windows WebSocket body's receive loop over a scripted WinHTTP: the input is a sequence of
// receive results (buffer type, payload size, error), cut further by the body's own buffer. Every
// sequence ends the connection exactly once (a close, an error, an unknown type or the script's
// end), delivers only whole binary messages, and leaves no handle open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "tests/transport/winhttp/FakeWinHttp.h"
#include "transport/WebSocket/Windows/WebSocketConnect.h"

using namespace Quarnel::Tarvex::Internal;
using namespace KestroWinHttpTest;

namespace
{
    struct Listener : Quarnel::Common::Helpers::Retainable<TarvexConnectListener>
    {
        int connects = 0, ends = 0, messages = 0;
        std::size_t bytes = 0;
        void onConnect(int) override { ++connects; }
        void onReceiveData(unsigned char* data, int size, int error) override
        {
            if (error)
                ++ends;
            else
                ++messages;
            for (int i = 0; i < size; ++i)
                bytes += data[i];
        }
        void onSendCommands(int) override {}
    };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // A few dozen receive results: what one connection can be made to read between two services.
    if (size > 4096)
        return 0;
    FakeWinHttp api;
    api.receiveEndsWhenEmpty = true;
    std::size_t at = 0;
    while (at + 3 <= size)
    {
        Received r;
        r.type = data[at] % 6; // 5 is no buffer type
        std::size_t const n = (std::size_t{data[at + 1]} << 8 | data[at + 2]) % 9000;
        if (data[at] >= 0xF0)
            r.error = 12030;
        at += 3;
        r.bytes.assign(n, static_cast<unsigned char>(n));
        api.push(std::move(r));
    }
    static Quarnel::Common::Logger logger(0);
    static VersionInfo const version(17, 1);
    Listener listener;
    auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(listener, logger, version, api);
    if (!t->startConnection(Quarnel::Common::JString(L"ws://h:1"), Quarnel::Common::JString(L"a")))
        __builtin_trap();
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listener.ends && std::chrono::steady_clock::now() < end)
    {
        t->service();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t->service();
    if (listener.connects != 1 || listener.ends != 1)
        __builtin_trap();
    t->stopConnection(true);
    t->release();
    if (api.liveHandles() != 0 || api.misuses() != 0)
        __builtin_trap();
    return 0;
}
