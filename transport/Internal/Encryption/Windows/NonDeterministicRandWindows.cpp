// Windows body of the random source: the system-preferred generator of CNG.

#include "transport/Internal/Encryption/NonDeterministicRand.h"

#include <climits>

#include <windows.h>

#include <bcrypt.h>

bool qlnonDeterministicRandSystemBytes(unsigned char* out, std::size_t count)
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
