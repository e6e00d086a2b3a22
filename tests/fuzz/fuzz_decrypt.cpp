// Outside input to the encryption layer: message payloads, sealed datagrams and the server's
// public key of the key exchange. First byte: which one; the rest is the input.
#include <cstddef>
#include <cstdint>

#include "common/Containers/JVector.h"
#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

using namespace Quarnel::Tarvex::Internal::Encryption;
using Quarnel::Common::JVector;

namespace
{
    // A fixed key keeps a saved input reproducible from run to run.
    unsigned char const KEY[32] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a,
                                   0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,
                                   0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The selector byte must exist, and the cap keeps the narrowing to int below exact.
    if (size < 1 || size > 1 << 16)
        return 0;
    static PayloadEncryptor const payload(KEY);
    static Quarnel::Common::Logger const logger(Quarnel::Common::DebugLevel::OFF);
    static DatagramEncryptor const datagram(logger, JVector<unsigned char>(KEY, 32), ChainingMode::GCM, 1200);
    unsigned char const* in = data + 1;
    int const n = static_cast<int>(size - 1);
    switch (data[0] % 3)
    {
    case 0:
    {
        // Starts null because the deallocation below runs whatever decrypt returned.
        unsigned char* out = nullptr;
        int outSize = 0;
        int const result = payload.decrypt(in, n, &out, &outSize);
        // A successful decrypt may not report a negative size or more bytes than it was given.
        if (result == 0 && (outSize < 0 || outSize > n))
            __builtin_trap();
        Quarnel::Common::MemoryManagement::deallocateArray(out);
        break;
    }
    case 1:
    {
        // The first 7 bytes serve as the header and the rest as the sealed part; with 5 bytes the
        // header takes them all and the sealed part is empty.
        int const headerSize = n < 7 ? n : 7;
        JVector<unsigned char> header(in, static_cast<unsigned int>(headerSize));
        JVector<unsigned char> sealed(in + headerSize, static_cast<unsigned int>(n - headerSize));
        JVector<unsigned char> plain = datagram.decrypt(sealed, header);
        // Any non-empty plaintext must be exactly 28 bytes shorter than its sealed form, so 40
        // sealed bytes may only give 12. An empty result is accepted for any size.
        if (plain.getSize() && plain.getSize() + 28 != sealed.getSize())
            __builtin_trap();
        break;
    }
    default:
    {
        // The first byte sets the private part's length, 0 to 23. With n = 10 and a first byte of
        // 30, the private part is in[1] to in[6] and the public part the last 3 bytes.
        int const privateSize = n ? in[0] % 24 : 0;
        // Also covers n = 0, where not even the length byte exists.
        if (privateSize + 1 > n)
            break;
        PayloadEncryptor derived(in + 1, privateSize, in + 1 + privateSize, n - 1 - privateSize);
        (void)derived.getIsValid();
        break;
    }
    }
    return 0;
}
