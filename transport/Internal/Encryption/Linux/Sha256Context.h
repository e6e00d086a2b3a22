#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarnel::Tarvex::Internal::Encryption
{
    // SHA-256 (FIPS 180-4). Uses the SHA instructions when the CPU has them (checked once at run
    // time). Nothing here allocates or fails.
    struct Sha256Context
    {
        static constexpr std::size_t DIGEST_SIZE = 32;
        static constexpr std::size_t BLOCK_SIZE = 64;

        std::uint32_t state[8];
        std::uint64_t bitCount;
        // Bytes of the incomplete block; (bitCount / 8) mod 64 of them are waiting.
        unsigned char buffer[BLOCK_SIZE];

        static bool hardwareAvailable();
        // Tests and benchmarks: true makes every context use the portable compression.
        static void setSoftwareOnly(bool softwareOnly);

        void reset();
        void absorb(void const* data, std::size_t size);
        // Completes the digest into 32 bytes and wipes the context; a null digest only wipes.
        void finish(unsigned char* digest);
        // finish into a temporary, then 32 digest bytes and one zero byte to out (33 bytes);
        // returns out + 32. A null out only wipes and returns null.
        unsigned char* finishInto(unsigned char* out);
        // The compression of one 64-byte block into state.
        void compressBlock(unsigned char const* block);

        // One-shot digest of size bytes.
        static void hash(void const* data, std::size_t size, unsigned char* digest);

    private:
        void compressBlocks(unsigned char const* blocks, std::size_t count);
    };
} // namespace Quarnel::Tarvex::Internal::Encryption
