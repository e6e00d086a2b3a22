// Windows body of the random source: the system-preferred generator of CNG.

#include "transport/Internal/Encryption/NonDeterministicRand.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include <bcrypt.h>

namespace
{
    std::atomic<qlRandomSource> overrideSource{nullptr};

    bool readSystem(unsigned char* out, std::size_t count)
    {
        while (count)
        {
            ULONG const chunk = count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(count);
            if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
                return false;
            out += chunk;
            count -= chunk;
        }
        return true;
    }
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
        ok = readSystem(out, count);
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
