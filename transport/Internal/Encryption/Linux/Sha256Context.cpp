/*
 * Computes SHA-256 incrementally: reset loads the initial state, absorb takes input of any length
 * in any number of calls, and finish pads, writes the digest and wipes the context. Whole blocks
 * go through compressBlocks, which picks the SHA instructions or the portable loop; both read and
 * leave the state in the same word order, so they are interchangeable between calls. The bit count
 * doubles as the fill level of the buffer, so the two must change together. A finished context
 * needs reset before it can be used again.
 */
#include "transport/Internal/Encryption/Linux/Sha256Context.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KESTRO_SHA_X86 1
#endif

namespace Quarnel::Tarvex::Internal::Encryption
{
    namespace
    {
        using std::uint32_t;
        using std::uint64_t;

        // The alignment is required: hardwareCompress reads four constants at a time with an
        // aligned load.
        alignas(16) constexpr uint32_t K[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

        constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

        // Shared by all contexts in the process. Relaxed order is enough because the flag guards
        // no other data.
        std::atomic<bool> softwareOnly{false};

        // n must be 1 to 31, since a shift by 32 is undefined.
        inline uint32_t rotr(uint32_t x, int n)
        {
            return (x >> n) | (x << (32 - n));
        }

        // Works byte by byte, so neither the alignment of p nor the byte order of the CPU matters.
        inline uint32_t loadBigEndian(unsigned char const* p)
        {
            return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
        }

        inline void storeBigEndian(unsigned char* p, uint32_t v)
        {
            p[0] = static_cast<unsigned char>(v >> 24);
            p[1] = static_cast<unsigned char>(v >> 16);
            p[2] = static_cast<unsigned char>(v >> 8);
            p[3] = static_cast<unsigned char>(v);
        }

        void wipe(void* p, std::size_t size)
        {
            volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
            while (size--)
                *v++ = 0;
        }

        // Portable compression of count consecutive 64-byte blocks; a count of 0 leaves the state
        // unchanged.
        void softwareCompress(uint32_t* state, unsigned char const* blocks, std::size_t count)
        {
            for (; count; --count, blocks += 64)
            {
                uint32_t w[64];
                for (int i = 0; i < 16; ++i)
                    w[i] = loadBigEndian(blocks + 4 * i);
                // Each further word depends on those 2, 7, 15 and 16 places back, so the schedule
                // must be filled in ascending order.
                for (int i = 16; i < 64; ++i)
                {
                    uint32_t const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
                    uint32_t const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
                    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
                }
                uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
                uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
                for (int i = 0; i < 64; ++i)
                {
                    uint32_t const t1 =
                        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
                    uint32_t const t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
                    // The variables shift down one place from h to a; in another order a value
                    // would be overwritten before it is copied.
                    h = g;
                    g = f;
                    f = e;
                    e = d + t1;
                    d = c;
                    c = b;
                    b = a;
                    a = t1 + t2;
                }
                // Adding the working variables to the old state, modulo 2^32, chains this block to
                // those before it.
                state[0] += a;
                state[1] += b;
                state[2] += c;
                state[3] += d;
                state[4] += e;
                state[5] += f;
                state[6] += g;
                state[7] += h;
            }
        }

#if defined(KESTRO_SHA_X86)
        bool cpuHasSha()
        {
            unsigned int a = 0, b = 0, c = 0, d = 0;
            if (!__get_cpuid(1, &a, &b, &c, &d))
                return false;
            // hardwareCompress also uses byte shuffles and alignr (SSSE3) and a blend (SSE4.1), so
            // the SHA bit alone is not enough.
            if (!(c & bit_SSSE3) || !(c & bit_SSE4_1))
                return false;
            if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
                return false;
            return (b & bit_SHA) != 0;
        }

        // The SHA instructions keep the state as the two halves ABEF and CDGH and run two rounds
        // per sha256rnds2; the message schedule advances four words at a time.
        __attribute__((target("sha,sse4.1,ssse3"))) void hardwareCompress(uint32_t* state, unsigned char const* blocks,
                                                                          std::size_t count)
        {
            // Reverses the bytes within each 32-bit lane, turning the big-endian message words
            // into native ones.
            __m128i const byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
            __m128i tmp = _mm_loadu_si128(reinterpret_cast<__m128i const*>(state));
            __m128i state1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(state + 4));
            // Rearranges a to d and e to h into the instructions' layout: state0 becomes ABEF and
            // state1 CDGH, named from the highest lane down.
            tmp = _mm_shuffle_epi32(tmp, 0xB1);
            state1 = _mm_shuffle_epi32(state1, 0x1B);
            __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
            state1 = _mm_blend_epi16(state1, tmp, 0xF0);

            for (; count; --count, blocks += 64)
            {
                __m128i const savedAbef = state0;
                __m128i const savedCdgh = state1;
                __m128i w[4];
                // Fully unrolled, the schedule indices are constants and w stays in registers.
#pragma GCC unroll 16
                for (int g = 0; g < 16; ++g)
                {
                    // Groups 0 to 3 take their words from the message; later groups use words that
                    // earlier passes left in the ring w.
                    if (g < 4)
                        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(blocks + 16 * g)),
                                                byteSwap);
                    __m128i msg = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<__m128i const*>(K + 4 * g)));
                    // Uses the two low words of msg. The result is the new ABEF while the old ABEF
                    // serves as the new CDGH, so the second call below swaps the roles back.
                    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
                    // Completes the four words of group g + 1. At g = 3, carry holds words 9 to
                    // 12, the terms seven places back for words 16 to 19, and msg2 adds the part
                    // from two places back. After g = 14 no group is left to prepare.
                    if (g >= 3 && g <= 14)
                    {
                        __m128i const carry = _mm_alignr_epi8(w[g & 3], w[(g + 3) & 3], 4);
                        w[(g + 1) & 3] = _mm_add_epi32(w[(g + 1) & 3], carry);
                        w[(g + 1) & 3] = _mm_sha256msg2_epu32(w[(g + 1) & 3], w[g & 3]);
                    }
                    // Moves the two high words down for the second pair of rounds.
                    msg = _mm_shuffle_epi32(msg, 0x0E);
                    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
                    // Starts group g + 3 by adding the terms 16 and 15 places back; at g = 1 this
                    // prepares words 16 to 19, finished at g = 3. The last start is g = 12, for
                    // group 15.
                    if (g >= 1 && g <= 12)
                        w[(g + 3) & 3] = _mm_sha256msg1_epu32(w[(g + 3) & 3], w[g & 3]);
                }
                state0 = _mm_add_epi32(state0, savedAbef);
                state1 = _mm_add_epi32(state1, savedCdgh);
            }

            // Undoes the rearrangement, so that state again holds a to h in memory order.
            tmp = _mm_shuffle_epi32(state0, 0x1B);
            state1 = _mm_shuffle_epi32(state1, 0xB1);
            state0 = _mm_blend_epi16(tmp, state1, 0xF0);
            state1 = _mm_alignr_epi8(state1, tmp, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
        }
#endif
    } // namespace

    bool Sha256Context::hardwareAvailable()
    {
#if defined(KESTRO_SHA_X86)
        // The static local runs the CPU query once, and its initialisation is thread-safe.
        static bool const available = cpuHasSha();
        return available;
#else
        return false;
#endif
    }

    void Sha256Context::setSoftwareOnly(bool only)
    {
        softwareOnly.store(only, std::memory_order_relaxed);
    }

    void Sha256Context::compressBlocks(unsigned char const* blocks, std::size_t count)
    {
#if defined(KESTRO_SHA_X86)
        // The flag is read on each call, so a change takes effect even in the middle of a message.
        if (hardwareAvailable() && !softwareOnly.load(std::memory_order_relaxed))
            return hardwareCompress(state, blocks, count);
#endif
        softwareCompress(state, blocks, count);
    }

    void Sha256Context::compressBlock(unsigned char const* block)
    {
        compressBlocks(block, 1);
    }

    void Sha256Context::reset()
    {
        // Must come before the first absorb, as the struct does not initialise its members.
        std::memcpy(state, INITIAL_STATE, sizeof(state));
        bitCount = 0;
        std::memset(buffer, 0, sizeof(buffer));
    }

    void Sha256Context::absorb(void const* data, std::size_t size)
    {
        // Returns before data is looked at, so null is allowed with size 0.
        if (!size)
            return;
        auto const* bytes = static_cast<unsigned char const*>(data);
        // Taken before bitCount grows: after 70 bytes, 6 are waiting.
        std::size_t waiting = static_cast<std::size_t>((bitCount / 8) % BLOCK_SIZE);
        bitCount += static_cast<uint64_t>(size) * 8;
        if (waiting)
        {
            // Tops up the waiting block first. With 60 waiting and 10 new bytes, 4 complete the
            // block and 6 go on to the code below.
            std::size_t const take = BLOCK_SIZE - waiting < size ? BLOCK_SIZE - waiting : size;
            std::memcpy(buffer + waiting, bytes, take);
            bytes += take;
            size -= take;
            // The block is still incomplete and must not be compressed yet.
            if (waiting + take < BLOCK_SIZE)
                return;
            compressBlocks(buffer, 1);
        }
        if (size >= BLOCK_SIZE)
        {
            // Whole blocks are compressed straight from the input without passing through the
            // buffer.
            compressBlocks(bytes, size / BLOCK_SIZE);
            bytes += size - size % BLOCK_SIZE;
            size %= BLOCK_SIZE;
        }
        // The tail of under 64 bytes starts at the front of the buffer, which holds nothing
        // pending at this point.
        if (size)
            std::memcpy(buffer, bytes, size);
    }

    void Sha256Context::finish(unsigned char* digest)
    {
        if (digest)
        {
            std::size_t waiting = static_cast<std::size_t>((bitCount / 8) % BLOCK_SIZE);
            // At most 63 bytes are waiting, so the marker byte always fits.
            buffer[waiting++] = 0x80;
            // The length needs the last 8 bytes. After 55 message bytes the marker makes 56 and
            // one block suffices; after 56 it makes 57, so this block is closed and the length
            // goes into another.
            if (waiting > BLOCK_SIZE - 8)
            {
                std::memset(buffer + waiting, 0, BLOCK_SIZE - waiting);
                compressBlocks(buffer, 1);
                waiting = 0;
            }
            std::memset(buffer + waiting, 0, BLOCK_SIZE - 8 - waiting);
            // Stores the message length in bits, big-endian. Padding is written straight to the
            // buffer and never counted in bitCount.
            for (int i = 0; i < 8; ++i)
                buffer[BLOCK_SIZE - 1 - i] = static_cast<unsigned char>(bitCount >> (8 * i));
            compressBlocks(buffer, 1);
            for (int i = 0; i < 8; ++i)
                storeBigEndian(digest + 4 * i, state[i]);
        }
        // Also reached with a null digest, so abandoning a computation still clears its data.
        wipe(state, sizeof(state));
        wipe(&bitCount, sizeof(bitCount));
        wipe(buffer, sizeof(buffer));
    }

    unsigned char* Sha256Context::finishInto(unsigned char* out)
    {
        if (!out)
        {
            finish(nullptr);
            return nullptr;
        }
        // The digest passes through a local array, which is wiped once copied.
        unsigned char digest[DIGEST_SIZE];
        finish(digest);
        std::memcpy(out, digest, DIGEST_SIZE);
        out[DIGEST_SIZE] = 0;
        wipe(digest, sizeof(digest));
        return out + DIGEST_SIZE;
    }

    // The context needs no cleanup here because finish wipes it.
    void Sha256Context::hash(void const* data, std::size_t size, unsigned char* digest)
    {
        Sha256Context context;
        context.reset();
        context.absorb(data, size);
        context.finish(digest);
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
