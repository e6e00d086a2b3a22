/*
 * Implements the AES-256 block cipher and its CBC mode twice, once with the x86 AES instructions
 * and once in portable code whose S-box is computed on bit planes. setKey must run first: it picks
 * the path, records it in the hardware flag and fills the round keys that the block and CBC calls
 * then read. The hardware path decrypts with a separate transformed schedule, while the software
 * path uses the encryption schedule in both directions. The CBC calls write the last ciphertext
 * block back to iv, so a long message can be processed in several calls. The key-step functions
 * move a 32-byte window of the key schedule forwards or backwards without needing the whole
 * schedule.
 */
#include "transport/Internal/Encryption/Linux/Aes256Cipher.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Guards both the intrinsics code and the dispatch to it; on other processors hardwareAvailable
// returns false and the software path is compiled alone.
#define KESTRO_AES_X86 1
#endif

namespace Quarnel::Tarvex::Internal::Encryption
{
    namespace
    {
        using std::uint32_t;
        using std::uint64_t;

        // Transposes an 8x8 bit matrix held in 64 bits (byte r = row r, bit c = column c):
        // afterwards byte c holds bit c of every input byte, input byte r at bit r.
        inline uint64_t transpose8x8(uint64_t x)
        {
            // Swaps bits across the diagonal inside 2x2 blocks; the next two steps do the same for
            // 2x2 groups within 4x4 blocks and then for 4x4 quarters. Example: input 0x02 (row 0,
            // column 1) becomes 0x100 (row 1, column 0) here, and the later masks leave it alone.
            // Transposing twice restores the input, which is why fromPlanes can use the same
            // function.
            uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
            x = x ^ t ^ (t << 7);
            t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
            x = x ^ t ^ (t << 14);
            t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
            x = x ^ t ^ (t << 28);
            return x;
        }

        // Up to 32 bytes into eight bit planes: bit j of plane i is bit i of byte j.
        inline void toPlanes(unsigned char const* bytes, std::size_t count, uint32_t* q)
        {
            // Zero padding lets short inputs, such as the 4-byte words of the key schedule, use
            // the same code. count must not exceed 32, or the copy overruns the buffer.
            unsigned char padded[32] = {};
            std::memcpy(padded, bytes, count);
            uint64_t w[4];
            std::memcpy(w, padded, sizeof(w));
            for (auto& word : w)
                word = transpose8x8(word);
            // After the transposition, byte i of w[k] holds bit i of input bytes 8k to 8k+7.
            // Gathering byte i of the four words gives plane i, so input byte 10 ends up at bit 10
            // of each plane.
            for (int i = 0; i < 8; ++i)
                q[i] = static_cast<uint32_t>((w[0] >> (8 * i)) & 0xFF) |
                       static_cast<uint32_t>(((w[1] >> (8 * i)) & 0xFF) << 8) |
                       static_cast<uint32_t>(((w[2] >> (8 * i)) & 0xFF) << 16) |
                       static_cast<uint32_t>(((w[3] >> (8 * i)) & 0xFF) << 24);
        }

        // Exact reverse of toPlanes: the plane bytes are scattered back to the four words and
        // transposed again. Both directions load and store words with memcpy, so the bytes return
        // to their own positions whatever the machine's byte order.
        inline void fromPlanes(uint32_t const* q, unsigned char* bytes, std::size_t count)
        {
            uint64_t w[4] = {};
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 4; ++k)
                    w[k] |= static_cast<uint64_t>((q[i] >> (8 * k)) & 0xFF) << (8 * i);
            for (auto& word : w)
                word = transpose8x8(word);
            unsigned char padded[32];
            std::memcpy(padded, w, sizeof(padded));
            // Lanes past count hold the S-box output of the zero padding and are dropped here.
            std::memcpy(bytes, padded, count);
        }

        // The AES S-box as the Boolean circuit of Boyar and Peralta (a top linear layer, the
        // inversion in GF(2^8) through subfields, a bottom linear layer): no table, no branch.
        // q[i] is the plane of bit i; the circuit numbers its inputs from the top bit down.
        void sboxPlanes(uint32_t* q)
        {
            // Copying the planes to locals first allows q to be overwritten with the result. Each
            // operation below acts on 32 independent bytes, one per bit position.
            uint32_t const x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

            // Top linear layer: XOR sums of the input bits. They are used twice, as factors of the
            // first products and again in the z products after the inversion; y12 and y15, for
            // example, feed both t2 and z9 and z0.
            uint32_t const y14 = x3 ^ x5;
            uint32_t const y13 = x0 ^ x6;
            uint32_t const y9 = x0 ^ x3;
            uint32_t const y8 = x0 ^ x5;
            uint32_t const t0 = x1 ^ x2;
            uint32_t const y1 = t0 ^ x7;
            uint32_t const y4 = y1 ^ x3;
            uint32_t const y12 = y13 ^ y14;
            uint32_t const y2 = y1 ^ x0;
            uint32_t const y5 = y1 ^ x6;
            uint32_t const y3 = y5 ^ y8;
            uint32_t const t1 = x4 ^ y12;
            uint32_t const y15 = t1 ^ x5;
            uint32_t const y20 = t1 ^ x1;
            uint32_t const y6 = y15 ^ x7;
            uint32_t const y10 = y15 ^ t0;
            uint32_t const y11 = y20 ^ y9;
            uint32_t const y7 = x7 ^ y11;
            uint32_t const y17 = y10 ^ y11;
            uint32_t const y19 = y10 ^ y8;
            uint32_t const y16 = t0 ^ y11;
            uint32_t const y21 = y13 ^ y16;
            uint32_t const y18 = x0 ^ y16;

            // Nine ANDs, combined by XOR, reduce the inversion in GF(2^8) to one in the 4-bit
            // subfield, whose operand is t21 to t24.
            uint32_t const t2 = y12 & y15;
            uint32_t const t3 = y3 & y6;
            uint32_t const t4 = t3 ^ t2;
            uint32_t const t5 = y4 & x7;
            uint32_t const t6 = t5 ^ t2;
            uint32_t const t7 = y13 & y16;
            uint32_t const t8 = y5 & y1;
            uint32_t const t9 = t8 ^ t7;
            uint32_t const t10 = y2 & y7;
            uint32_t const t11 = t10 ^ t7;
            uint32_t const t12 = y9 & y11;
            uint32_t const t13 = y14 & y17;
            uint32_t const t14 = t13 ^ t12;
            uint32_t const t15 = y8 & y10;
            uint32_t const t16 = t15 ^ t12;
            uint32_t const t17 = t4 ^ t14;
            uint32_t const t18 = t6 ^ t16;
            uint32_t const t19 = t9 ^ t14;
            uint32_t const t20 = t11 ^ t16;
            uint32_t const t21 = t17 ^ y20;
            uint32_t const t22 = t18 ^ y19;
            uint32_t const t23 = t19 ^ y21;
            uint32_t const t24 = t20 ^ y18;

            // Inversion in the subfield, with five ANDs. Its result is t29, t33, t37 and t40; zero
            // maps to zero, as the S-box definition requires.
            uint32_t const t25 = t21 ^ t22;
            uint32_t const t26 = t21 & t23;
            uint32_t const t27 = t24 ^ t26;
            uint32_t const t28 = t25 & t27;
            uint32_t const t29 = t28 ^ t22;
            uint32_t const t30 = t23 ^ t24;
            uint32_t const t31 = t22 ^ t26;
            uint32_t const t32 = t31 & t30;
            uint32_t const t33 = t32 ^ t24;
            uint32_t const t34 = t23 ^ t33;
            uint32_t const t35 = t27 ^ t33;
            uint32_t const t36 = t24 & t35;
            uint32_t const t37 = t36 ^ t34;
            uint32_t const t38 = t27 ^ t36;
            uint32_t const t39 = t29 & t38;
            uint32_t const t40 = t25 ^ t39;

            // Sums of the inverted bits are multiplied by the y values from the top layer, which
            // lifts the subfield inverse back to the full field in 18 ANDs.
            uint32_t const t41 = t40 ^ t37;
            uint32_t const t42 = t29 ^ t33;
            uint32_t const t43 = t29 ^ t40;
            uint32_t const t44 = t33 ^ t37;
            uint32_t const t45 = t42 ^ t41;
            uint32_t const z0 = t44 & y15;
            uint32_t const z1 = t37 & y6;
            uint32_t const z2 = t33 & x7;
            uint32_t const z3 = t43 & y16;
            uint32_t const z4 = t40 & y1;
            uint32_t const z5 = t29 & y7;
            uint32_t const z6 = t42 & y11;
            uint32_t const z7 = t45 & y17;
            uint32_t const z8 = t41 & y10;
            uint32_t const z9 = t44 & y12;
            uint32_t const z10 = t37 & y3;
            uint32_t const z11 = t33 & y4;
            uint32_t const z12 = t43 & y13;
            uint32_t const z13 = t40 & y5;
            uint32_t const z14 = t29 & y2;
            uint32_t const z15 = t42 & y9;
            uint32_t const z16 = t45 & y14;
            uint32_t const z17 = t41 & y8;

            // Bottom linear layer, which merges the map back from the subfields with the S-box's
            // affine map. The four complements at s6, s7, s1 and s2 add the constant 0x63: for
            // input 0 the products vanish and just these planes come out set, giving S(0) = 0x63.
            uint32_t const t46 = z15 ^ z16;
            uint32_t const t47 = z10 ^ z11;
            uint32_t const t48 = z5 ^ z13;
            uint32_t const t49 = z9 ^ z10;
            uint32_t const t50 = z2 ^ z12;
            uint32_t const t51 = z2 ^ z5;
            uint32_t const t52 = z7 ^ z8;
            uint32_t const t53 = z0 ^ z3;
            uint32_t const t54 = z6 ^ z7;
            uint32_t const t55 = z16 ^ z17;
            uint32_t const t56 = z12 ^ t48;
            uint32_t const t57 = t50 ^ t53;
            uint32_t const t58 = z4 ^ t46;
            uint32_t const t59 = z3 ^ t54;
            uint32_t const t60 = t46 ^ t57;
            uint32_t const t61 = z14 ^ t57;
            uint32_t const t62 = t52 ^ t58;
            uint32_t const t63 = t49 ^ t58;
            uint32_t const t64 = z4 ^ t59;
            uint32_t const t65 = t61 ^ t62;
            uint32_t const t66 = z1 ^ t63;
            uint32_t const s0 = t59 ^ t63;
            uint32_t const s6 = t56 ^ ~t62;
            uint32_t const s7 = t48 ^ ~t60;
            uint32_t const t67 = t64 ^ t65;
            uint32_t const s3 = t53 ^ t66;
            uint32_t const s4 = t51 ^ t66;
            uint32_t const s5 = t47 ^ t65;
            uint32_t const s1 = t64 ^ ~s3;
            uint32_t const s2 = t55 ^ ~t67;

            // s0 is the top bit, so the order is reversed again to match the plane numbering of q.
            q[7] = s0;
            q[6] = s1;
            q[5] = s2;
            q[4] = s3;
            q[3] = s4;
            q[2] = s5;
            q[1] = s6;
            q[0] = s7;
        }

        // The linear part of the inverse affine map, b_i = y_(i+2) ^ y_(i+5) ^ y_(i+7).
        inline void inverseAffineLinear(uint32_t* q)
        {
            // A copy is needed because each output plane reads three input planes, some of which
            // the loop has already replaced. The index wraps modulo 8.
            uint32_t y[8];
            std::memcpy(y, q, sizeof(y));
            for (int i = 0; i < 8; ++i)
                q[i] = y[(i + 2) & 7] ^ y[(i + 5) & 7] ^ y[(i + 7) & 7];
        }

        // S(x) = A(inv(x)) ^ 0x63 gives inv(x) = B(S(x) ^ 0x63) with B the inverse of A, so the
        // inverse S-box B(y) ^ 0x05 -> inv -> is B(S(B(y) ^ 0x05) ^ 0x63).
        void invSboxPlanes(uint32_t* q)
        {
            // Traced for y = 0x63: B gives 0x05, the complements of planes 0 and 2 turn it into 0,
            // the S-box returns 0x63, the next four complements clear that to 0, and B(0) is 0. So
            // 0x63 maps back to 0.
            inverseAffineLinear(q);
            q[0] = ~q[0];
            q[2] = ~q[2];
            sboxPlanes(q);
            // Complementing planes 0, 1, 5 and 6 XORs 0x63 into each byte and so cancels the
            // S-box's affine constant before B is applied.
            q[0] = ~q[0];
            q[1] = ~q[1];
            q[5] = ~q[5];
            q[6] = ~q[6];
            inverseAffineLinear(q);
        }

        // Four GF(2^8) doublings at once, one per byte.
        inline uint32_t xtime4(uint32_t w)
        {
            // Bit 7 is masked off before the shift so that it cannot spill into the next byte; it
            // returns as the reduction value 0x1B instead. A byte 0x80 becomes 0x1B, and 0x01
            // becomes 0x02. The multiplication replaces a branch on the data, and no product
            // carries into a neighbouring byte.
            return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1Bu);
        }
        inline uint32_t rotr8(uint32_t w, int bytes)
        {
            // bytes must be 1 to 3; with 0 the left shift would be by 32, which is undefined for a
            // 32-bit value.
            return (w >> (8 * bytes)) | (w << (32 - 8 * bytes));
        }

        // The AES state in column order: row r of column c is b[4 * c + r], so a block is copied
        // in and out without rearranging, and a column is four adjacent bytes.
        struct State
        {
            unsigned char b[16];
        };

        inline void addRoundKey(State& s, unsigned char const* key)
        {
            for (int i = 0; i < 16; ++i)
                s.b[i] ^= key[i];
        }

        inline void shiftRows(State& s)
        {
            // The copy keeps the source intact, since a row is rotated in place. Row r moves left
            // by r columns: b[1] takes the old b[5], and b[13] wraps round to the old b[1].
            State t = s;
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r)
                    s.b[4 * c + r] = t.b[4 * ((c + r) & 3) + r];
        }

        inline void invShiftRows(State& s)
        {
            // Same index pairs as shiftRows with source and target exchanged, so the old b[1]
            // returns to b[5].
            State t = s;
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r)
                    s.b[4 * ((c + r) & 3) + r] = t.b[4 * c + r];
        }

        inline uint32_t mixColumn(uint32_t w)
        {
            // With row 0 in the lowest byte, rotating by one byte lines up a_(r+1) with a_r. The
            // result 2a_r ^ 3a_(r+1) ^ a_(r+2) ^ a_(r+3) is rewritten as 2(a_r ^ a_(r+1)) ^
            // a_(r+1) ^ a_(r+2) ^ a_(r+3), which needs one doubling. Column db 13 53 45 gives 8e
            // as its first byte: 2 * c8 = 8b, then 8b ^ 13 ^ 53 ^ 45.
            uint32_t const r1 = rotr8(w, 1);
            return xtime4(w ^ r1) ^ r1 ^ rotr8(w, 2) ^ rotr8(w, 3);
        }

        inline void mixColumns(State& s)
        {
            for (int c = 0; c < 4; ++c)
            {
                uint32_t w;
                std::memcpy(&w, s.b + 4 * c, 4);
                w = mixColumn(w);
                std::memcpy(s.b + 4 * c, &w, 4);
            }
        }

        // InvMixColumns = MixColumns after a_r ^= 4 (a_r ^ a_(r+2)).
        inline void invMixColumns(State& s)
        {
            for (int c = 0; c < 4; ++c)
            {
                uint32_t w;
                std::memcpy(&w, s.b + 4 * c, 4);
                // The two nested doublings multiply by 4. For column 8e 4d a1 bc the first byte
                // becomes 8e ^ 4 * 2f = 8e ^ bc = 32, and after mixColumn the column starts with
                // db again.
                w ^= xtime4(xtime4(w ^ rotr8(w, 2)));
                w = mixColumn(w);
                std::memcpy(s.b + 4 * c, &w, 4);
            }
        }

        inline void subState(State& s)
        {
            uint32_t q[8];
            // The state fills 16 of the 32 lanes; the rest carry padding.
            toPlanes(s.b, 16, q);
            sboxPlanes(q);
            fromPlanes(q, s.b, 16);
        }

        inline void invSubState(State& s)
        {
            uint32_t q[8];
            toPlanes(s.b, 16, q);
            invSboxPlanes(q);
            fromPlanes(q, s.b, 16);
        }

        void softwareEncrypt(unsigned char const* roundKeys, unsigned char* block)
        {
            State s;
            std::memcpy(s.b, block, 16);
            // Key 0 is mixed in before the first substitution, so ROUNDS rounds consume ROUNDS + 1
            // round keys of 16 bytes.
            addRoundKey(s, roundKeys);
            for (int round = 1; round < Aes256Cipher::ROUNDS; ++round)
            {
                subState(s);
                shiftRows(s);
                mixColumns(s);
                addRoundKey(s, roundKeys + 16 * round);
            }
            // The last round leaves out mixColumns, as AES defines it; softwareDecrypt depends on
            // this when it starts without invMixColumns.
            subState(s);
            shiftRows(s);
            addRoundKey(s, roundKeys + 16 * Aes256Cipher::ROUNDS);
            std::memcpy(block, s.b, 16);
        }

        void softwareDecrypt(unsigned char const* roundKeys, unsigned char* block)
        {
            State s;
            std::memcpy(s.b, block, 16);
            // Walks the encryption schedule from its last key to its first, undoing the steps of
            // softwareEncrypt in reverse order.
            addRoundKey(s, roundKeys + 16 * Aes256Cipher::ROUNDS);
            for (int round = Aes256Cipher::ROUNDS - 1; round > 0; --round)
            {
                invShiftRows(s);
                invSubState(s);
                // The key is removed before invMixColumns, so the plain encryption keys fit. The
                // hardware instructions use the opposite order and therefore need the transformed
                // keys made in hardwareExpand.
                addRoundKey(s, roundKeys + 16 * round);
                invMixColumns(s);
            }
            invShiftRows(s);
            invSubState(s);
            addRoundKey(s, roundKeys);
            std::memcpy(block, s.b, 16);
        }

        inline void xorBlock(unsigned char* dst, unsigned char const* src)
        {
            for (int i = 0; i < 16; ++i)
                dst[i] ^= src[i];
        }

        void wipe(void* p, std::size_t size)
        {
            // Writing through a volatile pointer keeps the compiler from dropping the stores when
            // the buffer is about to go out of scope.
            volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
            while (size--)
                *v++ = 0;
        }

#if defined(KESTRO_AES_X86)
        bool cpuHasAes()
        {
            // __get_cpuid returns 0 when the processor does not offer leaf 1. Otherwise ecx
            // reports the AES instructions and edx reports SSE2; the functions below need both.
            unsigned int a = 0, b = 0, c = 0, d = 0;
            if (!__get_cpuid(1, &a, &b, &c, &d))
                return false;
            return (c & bit_AES) != 0 && (d & bit_SSE2) != 0;
        }

        // The target attribute enables the AES instructions for this function alone, so the rest
        // of the file can still run on processors without them. Such functions must be reached
        // only after hardwareAvailable has returned true.
        __attribute__((target("aes,sse2"))) inline __m128i expandStepA(__m128i key, __m128i assist)
        {
            // Word 3 of assist is the last word of the preceding key half, substituted, rotated
            // and XORed with the round constant; 0xFF copies it to the four lanes.
            assist = _mm_shuffle_epi32(assist, 0xFF);
            // Three shifts by one word, each XORed in, build running sums: words a, b, c, d become
            // a, a^b, a^b^c, a^b^c^d. This is the schedule's chain, in which each new word
            // includes the new word before it.
            __m128i t = _mm_slli_si128(key, 4);
            key = _mm_xor_si128(key, t);
            t = _mm_slli_si128(t, 4);
            key = _mm_xor_si128(key, t);
            t = _mm_slli_si128(t, 4);
            key = _mm_xor_si128(key, t);
            return _mm_xor_si128(key, assist);
        }

        __attribute__((target("aes,sse2"))) inline __m128i expandStepB(__m128i previous, __m128i key)
        {
            // The middle of an AES-256 step substitutes the last word without rotation or round
            // constant. That value is in word 2 of the assist result, hence 0xAA and a constant of
            // 0.
            __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, 0x00), 0xAA);
            __m128i t = _mm_slli_si128(key, 4);
            key = _mm_xor_si128(key, t);
            t = _mm_slli_si128(t, 4);
            key = _mm_xor_si128(key, t);
            t = _mm_slli_si128(t, 4);
            key = _mm_xor_si128(key, t);
            return _mm_xor_si128(key, assist);
        }

        __attribute__((target("aes,sse2"))) void hardwareExpand(unsigned char const* key, unsigned char* enc,
                                                                unsigned char* dec)
        {
            __m128i rk[15];
            __m128i k0 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(key));
            __m128i k1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(key + 16));
            rk[0] = k0;
            rk[1] = k1;
// A macro, because the round constant must be a compile-time immediate of the instruction. One use
// makes two round keys, and k1 must come after k0 since it depends on the new k0.
#define KESTRO_AES_EXPAND(i, rcon)                                                                                     \
    k0 = expandStepA(k0, _mm_aeskeygenassist_si128(k1, rcon));                                                         \
    rk[i] = k0;                                                                                                        \
    k1 = expandStepB(k0, k1);                                                                                          \
    rk[i + 1] = k1;
            KESTRO_AES_EXPAND(2, 0x01)
            KESTRO_AES_EXPAND(4, 0x02)
            KESTRO_AES_EXPAND(6, 0x04)
            KESTRO_AES_EXPAND(8, 0x08)
            KESTRO_AES_EXPAND(10, 0x10)
            KESTRO_AES_EXPAND(12, 0x20)
#undef KESTRO_AES_EXPAND
            rk[14] = expandStepA(k0, _mm_aeskeygenassist_si128(k1, 0x40));
            // rk[0] to rk[14] are complete here: two keys from the input, twelve from the six
            // macro uses and a final one that needs just the first half of a step.
            for (int i = 0; i < 15; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(enc + 16 * i), rk[i]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dec), rk[14]);
            // aesdec applies the inverse column mix before it XORs the key, so the thirteen inner
            // keys must pass through the same mix. The outer two stay as they are, and the order
            // is reversed: dec key 1 comes from rk[13].
            for (int i = 1; i < 14; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * i), _mm_aesimc_si128(rk[14 - i]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * 14), rk[0]);
            wipe(rk, sizeof(rk));
        }

        __attribute__((target("aes,sse2"))) inline __m128i hardwareEncryptOne(__m128i const* rk, __m128i x)
        {
            x = _mm_xor_si128(x, rk[0]);
            // Thirteen full rounds, then aesenclast, which omits the column mix.
            for (int r = 1; r < 14; ++r)
                x = _mm_aesenc_si128(x, rk[r]);
            return _mm_aesenclast_si128(x, rk[14]);
        }

        // dk must be the reversed and transformed schedule from hardwareExpand, not the encryption
        // keys.
        __attribute__((target("aes,sse2"))) inline __m128i hardwareDecryptOne(__m128i const* dk, __m128i x)
        {
            x = _mm_xor_si128(x, dk[0]);
            for (int r = 1; r < 14; ++r)
                x = _mm_aesdec_si128(x, dk[r]);
            return _mm_aesdeclast_si128(x, dk[14]);
        }

        __attribute__((target("aes,sse2"))) void hardwareEncryptCbc(unsigned char const* keys, unsigned char const* in,
                                                                    unsigned char* out, std::size_t blocks,
                                                                    unsigned char* ivBytes)
        {
            __m128i rk[15];
            for (int i = 0; i < 15; ++i)
                rk[i] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(keys + 16 * i));
            __m128i iv = _mm_loadu_si128(reinterpret_cast<__m128i const*>(ivBytes));
            for (std::size_t i = 0; i < blocks; ++i)
            {
                // Every block depends on the ciphertext before it, so encryption cannot be
                // interleaved as decryption is. The input block is loaded before its output is
                // stored, which allows in and out to be the same buffer.
                __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + 16 * i)), iv);
                iv = hardwareEncryptOne(rk, x);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), iv);
            }
            // iv now holds the last ciphertext block, ready for a following call; with blocks
            // equal to 0 it is written back unchanged.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ivBytes), iv);
        }

        // Decryption has no chain between the block operations, so eight blocks run interleaved
        // to fill the AES unit's pipeline. The round keys are read from memory each round so that
        // the eight states stay in registers; results are stored last block first, so in-place
        // decryption still finds every ciphertext block it chains with.
        __attribute__((target("aes,sse2"))) void hardwareDecryptCbc(unsigned char const* keys, unsigned char const* in,
                                                                    unsigned char* out, std::size_t blocks,
                                                                    unsigned char* ivBytes)
        {
            auto const* dk = reinterpret_cast<__m128i const*>(keys);
            auto load = [](unsigned char const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); };
            auto store = [](unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
            __m128i iv = load(ivBytes);
            std::size_t i = 0;
            // Written as i + 8 <= blocks because blocks - 8 would wrap for short inputs. With 19
            // blocks this loop handles 16 and the single-block loop the other 3.
            for (; i + 8 <= blocks; i += 8)
            {
                unsigned char const* c = in + 16 * i;
                __m128i const k0 = _mm_loadu_si128(dk);
                __m128i x0 = _mm_xor_si128(load(c), k0);
                __m128i x1 = _mm_xor_si128(load(c + 16), k0);
                __m128i x2 = _mm_xor_si128(load(c + 32), k0);
                __m128i x3 = _mm_xor_si128(load(c + 48), k0);
                __m128i x4 = _mm_xor_si128(load(c + 64), k0);
                __m128i x5 = _mm_xor_si128(load(c + 80), k0);
                __m128i x6 = _mm_xor_si128(load(c + 96), k0);
                __m128i x7 = _mm_xor_si128(load(c + 112), k0);
                for (int r = 1; r < 14; ++r)
                {
                    __m128i const k = _mm_loadu_si128(dk + r);
                    x0 = _mm_aesdec_si128(x0, k);
                    x1 = _mm_aesdec_si128(x1, k);
                    x2 = _mm_aesdec_si128(x2, k);
                    x3 = _mm_aesdec_si128(x3, k);
                    x4 = _mm_aesdec_si128(x4, k);
                    x5 = _mm_aesdec_si128(x5, k);
                    x6 = _mm_aesdec_si128(x6, k);
                    x7 = _mm_aesdec_si128(x7, k);
                }
                __m128i const k14 = _mm_loadu_si128(dk + 14);
                // Saved before the stores, because in-place output overwrites this ciphertext
                // first, and the next group needs it as its chaining value.
                __m128i const nextIv = load(c + 112);
                unsigned char* o = out + 16 * i;
                store(o + 112, _mm_xor_si128(_mm_aesdeclast_si128(x7, k14), load(c + 96)));
                store(o + 96, _mm_xor_si128(_mm_aesdeclast_si128(x6, k14), load(c + 80)));
                store(o + 80, _mm_xor_si128(_mm_aesdeclast_si128(x5, k14), load(c + 64)));
                store(o + 64, _mm_xor_si128(_mm_aesdeclast_si128(x4, k14), load(c + 48)));
                store(o + 48, _mm_xor_si128(_mm_aesdeclast_si128(x3, k14), load(c + 32)));
                store(o + 32, _mm_xor_si128(_mm_aesdeclast_si128(x2, k14), load(c + 16)));
                store(o + 16, _mm_xor_si128(_mm_aesdeclast_si128(x1, k14), load(c)));
                // The first block of the group chains with the ciphertext carried over from the
                // previous group, or with the caller's iv at the start.
                store(o, _mm_xor_si128(_mm_aesdeclast_si128(x0, k14), iv));
                iv = nextIv;
            }
            __m128i rk[15];
            for (int r = 0; r < 15; ++r)
                rk[r] = _mm_loadu_si128(dk + r);
            for (; i < blocks; ++i)
            {
                // Held in a register, so the ciphertext survives the store below when in and out
                // are the same buffer.
                __m128i const c = load(in + 16 * i);
                store(out + 16 * i, _mm_xor_si128(hardwareDecryptOne(rk, c), iv));
                iv = c;
            }
            store(ivBytes, iv);
        }

        __attribute__((target("aes,sse2"))) void hardwareEncryptBlock(unsigned char const* keys, unsigned char* block)
        {
            __m128i rk[15];
            for (int i = 0; i < 15; ++i)
                rk[i] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(keys + 16 * i));
            __m128i x = _mm_loadu_si128(reinterpret_cast<__m128i const*>(block));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block), hardwareEncryptOne(rk, x));
        }

        __attribute__((target("aes,sse2"))) void hardwareDecryptBlock(unsigned char const* keys, unsigned char* block)
        {
            __m128i dk[15];
            for (int i = 0; i < 15; ++i)
                dk[i] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(keys + 16 * i));
            __m128i x = _mm_loadu_si128(reinterpret_cast<__m128i const*>(block));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block), hardwareDecryptOne(dk, x));
        }
#endif
    } // namespace

    bool Aes256Cipher::hardwareAvailable()
    {
#if defined(KESTRO_AES_X86)
        // The static is initialised once, and thread-safely by the language rules, so cpuid is not
        // queried on each setKey.
        static bool const available = cpuHasAes();
        return available;
#else
        return false;
#endif
    }

    void Aes256Cipher::subBytes(unsigned char* bytes, std::size_t count)
    {
        uint32_t q[8];
        // count may be at most 32, the number of lanes in a plane; bytes is replaced in place.
        toPlanes(bytes, count, q);
        sboxPlanes(q);
        fromPlanes(q, bytes, count);
    }

    void Aes256Cipher::invSubBytes(unsigned char* bytes, std::size_t count)
    {
        uint32_t q[8];
        toPlanes(bytes, count, q);
        invSboxPlanes(q);
        fromPlanes(q, bytes, count);
    }

    void Aes256Cipher::nextKeyStep(unsigned char* k, unsigned char& rcon)
    {
        // k is a window of eight schedule words, replaced here by the next eight. t is the last
        // word rotated by one byte: bytes 29, 30, 31, 28.
        unsigned char t[4] = {k[29], k[30], k[31], k[28]};
        subBytes(t, 4);
        k[0] ^= static_cast<unsigned char>(t[0] ^ rcon);
        k[1] ^= t[1];
        k[2] ^= t[2];
        k[3] ^= t[3];
        // Doubles the constant in GF(2^8) for the next step: 0x01 becomes 0x02, and 0x80 would
        // become 0x1B.
        rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon >> 7) * 0x1B));
        // Ascending order matters: k[i - 4] must already be the new word, because the words chain.
        for (int i = 4; i < 16; ++i)
            k[i] ^= k[i - 4];
        // Word 4 takes the substituted new word 3, without rotation or constant; this is the extra
        // substitution of the 256-bit schedule.
        unsigned char u[4] = {k[12], k[13], k[14], k[15]};
        subBytes(u, 4);
        for (int i = 16; i < 20; ++i)
            k[i] ^= u[i - 16];
        for (int i = 20; i < 32; ++i)
            k[i] ^= k[i - 4];
        wipe(t, sizeof(t));
        wipe(u, sizeof(u));
    }

    void Aes256Cipher::inverseKeyStep(unsigned char* k, unsigned char& rcon)
    {
        // Steps the constant back first, because nextKeyStep left it one doubling ahead of the
        // value it used. For example 0x02 becomes 0x01, and 0x1B becomes 0x0D ^ 0x8D = 0x80.
        rcon = static_cast<unsigned char>((rcon >> 1) ^ ((rcon & 1) * 0x8D));
        // Descending order keeps k[i - 4] at its newer value until it has been used; an ascending
        // loop would XOR with words already undone.
        for (int i = 31; i >= 20; --i)
            k[i] ^= k[i - 4];
        // Must be read before the loop below restores bytes 12 to 15, since the forward step
        // substituted the newer word 3.
        unsigned char u[4] = {k[12], k[13], k[14], k[15]};
        subBytes(u, 4);
        for (int i = 16; i < 20; ++i)
            k[i] ^= u[i - 16];
        for (int i = 15; i >= 4; --i)
            k[i] ^= k[i - 4];
        // Bytes 28 to 31 were restored by the first loop, so this is the same input the forward
        // step used and the XORs cancel.
        unsigned char t[4] = {k[29], k[30], k[31], k[28]};
        subBytes(t, 4);
        k[0] ^= static_cast<unsigned char>(t[0] ^ rcon);
        k[1] ^= t[1];
        k[2] ^= t[2];
        k[3] ^= t[3];
        wipe(t, sizeof(t));
        wipe(u, sizeof(u));
    }

    void Aes256Cipher::setKey(unsigned char const* key, Implementation implementation)
    {
        // Any choice other than SOFTWARE is a preference: without processor support the software
        // path is taken, and no error is reported.
        hardware = implementation != Implementation::SOFTWARE && hardwareAvailable();
#if defined(KESTRO_AES_X86)
        if (hardware)
        {
            hardwareExpand(key, encryptionKeys, decryptionKeys);
            return;
        }
#endif
        // The window is stepped in place, so a copy protects the caller's key.
        unsigned char k[32];
        std::memcpy(k, key, 32);
        std::memcpy(encryptionKeys, k, 32);
        unsigned char rcon = 1;
        for (int step = 1; step <= 7; ++step)
        {
            nextKeyStep(k, rcon);
            // The last step contributes half a window: 7 * 32 + 16 = 240 bytes, which is fifteen
            // round keys.
            std::memcpy(encryptionKeys + 32 * step, k, step < 7 ? 32 : 16);
        }
        // Software decryption reads encryptionKeys, so this array is unused on this path; zeroing
        // it also removes the schedule of an earlier hardware key.
        std::memset(decryptionKeys, 0, sizeof(decryptionKeys));
        wipe(k, sizeof(k));
    }

    void Aes256Cipher::encryptBlock(unsigned char* block) const
    {
#if defined(KESTRO_AES_X86)
        if (hardware)
            return hardwareEncryptBlock(encryptionKeys, block);
#endif
        softwareEncrypt(encryptionKeys, block);
    }

    void Aes256Cipher::decryptBlock(unsigned char* block) const
    {
#if defined(KESTRO_AES_X86)
        if (hardware)
            return hardwareDecryptBlock(decryptionKeys, block);
#endif
        // Passes the encryption schedule, unlike the hardware branch, because decryptionKeys is
        // filled only by hardwareExpand.
        softwareDecrypt(encryptionKeys, block);
    }

    void Aes256Cipher::encryptCbc(unsigned char const* in, unsigned char* out, std::size_t blocks,
                                  unsigned char* iv) const
    {
#if defined(KESTRO_AES_X86)
        if (hardware)
            return hardwareEncryptCbc(encryptionKeys, in, out, blocks, iv);
#endif
        for (std::size_t i = 0; i < blocks; ++i)
        {
            // Working on a local block allows in and out to be the same buffer. iv is then
            // replaced by the new ciphertext, which chains to the next block or the next call.
            unsigned char block[16];
            std::memcpy(block, in + 16 * i, 16);
            xorBlock(block, iv);
            softwareEncrypt(encryptionKeys, block);
            std::memcpy(out + 16 * i, block, 16);
            std::memcpy(iv, block, 16);
        }
    }

    void Aes256Cipher::decryptCbc(unsigned char const* in, unsigned char* out, std::size_t blocks,
                                  unsigned char* iv) const
    {
#if defined(KESTRO_AES_X86)
        if (hardware)
            return hardwareDecryptCbc(decryptionKeys, in, out, blocks, iv);
#endif
        for (std::size_t i = 0; i < blocks; ++i)
        {
            unsigned char cipher[16];
            unsigned char block[16];
            // The ciphertext is kept aside because the write to out may replace it, and it is
            // still needed as the next chaining value.
            std::memcpy(cipher, in + 16 * i, 16);
            std::memcpy(block, cipher, 16);
            softwareDecrypt(encryptionKeys, block);
            xorBlock(block, iv);
            std::memcpy(out + 16 * i, block, 16);
            std::memcpy(iv, cipher, 16);
            // The local copy holds plaintext, so it is cleared in each iteration.
            wipe(block, sizeof(block));
        }
    }

    // Erases both schedules and resets the path flag; setKey must be called again before further
    // use.
    void Aes256Cipher::clear()
    {
        wipe(encryptionKeys, sizeof(encryptionKeys));
        wipe(decryptionKeys, sizeof(decryptionKeys));
        hardware = false;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
