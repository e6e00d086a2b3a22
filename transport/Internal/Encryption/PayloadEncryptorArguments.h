#pragma once

// The checks every body of the payload encryptor makes before its cipher runs, so that all of them
// refuse the same calls and hand out the same outputs when they do.

#include <climits>
#include <cstddef>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

namespace Quarnel::Tarvex::Internal::Encryption::PayloadArguments
{
    // Clears *out and *outSize and answers the ciphertext's length: whole blocks, with 1 to 16
    // bytes of padding. 0 refuses the call: an invalid encryptor, a null output, a negative size,
    // null data of a positive size, or a ciphertext that would not fit an int.
    inline std::size_t encryptedSize(bool valid, unsigned char const* data, int size, unsigned char** out, int* outSize)
    {
        if (out)
            *out = nullptr;
        if (outSize)
            *outSize = 0;
        if (!valid || !out || !outSize || size < 0 || (!data && size) || size > INT_MAX - PayloadEncryptor::BLOCK_SIZE)
            return 0;
        return (static_cast<std::size_t>(size) / PayloadEncryptor::BLOCK_SIZE + 1) * PayloadEncryptor::BLOCK_SIZE;
    }

    // Clears *out and *outSize and, unless an output is null, the size negative or the data null
    // with a positive size, hands out a new zero-filled array of size bytes as *out. True when the
    // cipher may run: the encryptor is valid and the size a positive multiple of the block, so
    // nothing is handed to the cipher that cannot be whole blocks.
    inline bool openPlaintext(bool valid, unsigned char const* data, int size, unsigned char** out, int* outSize)
    {
        if (out)
            *out = nullptr;
        if (outSize)
            *outSize = 0;
        if (!out || !outSize || size < 0 || (!data && size))
            return false;
        *out = Common::MemoryManagement::allocateArray<unsigned char>(static_cast<std::size_t>(size));
        return valid && size > 0 && size % PayloadEncryptor::BLOCK_SIZE == 0;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption::PayloadArguments
