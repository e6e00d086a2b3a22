// The random source's platform-neutral part: the test override, the all-or-nothing fill and the
// 32-bit value. The system's source is the platform's body (Linux/, Windows/).

#include "transport/Internal/Encryption/NonDeterministicRand.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    std::atomic<qlRandomSource> overrideSource{nullptr};
} // namespace

bool qlnonDeterministicRandBytes(unsigned char* out, std::size_t count)
{
    if (!count)
        return true;
    if (!out)
        return false;
    bool ok;
    if (qlRandomSource source = overrideSource.load(std::memory_order_acquire))
        ok = source(out, count);
    else
        ok = qlnonDeterministicRandSystemBytes(out, count);
    if (!ok)
        std::memset(out, 0, count);
    return ok;
}

int qlnonDeterministicRand()
{
    unsigned char bytes[sizeof(int)];
    if (!qlnonDeterministicRandBytes(bytes, sizeof(bytes)))
    {
        std::fputs("qlnonDeterministicRand: the system's random source cannot be read\n", stderr);
        std::abort();
    }
    int value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void qlnonDeterministicRandSetSource(qlRandomSource source)
{
    overrideSource.store(source, std::memory_order_release);
}
