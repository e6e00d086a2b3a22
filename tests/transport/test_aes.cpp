// The built-in AES-256: FIPS-197 and SP 800-38A known answers, the S-box against its algebraic
// definition, and byte-identical output to libcrypto's EVP on random input, for both the AES
// instruction path and the constant-time software path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "transport/Internal/Encryption/Linux/Aes256Cipher.h"
#include "tests/testkit/Hex.h"

using Quarnel::Tarvex::Internal::Encryption::Aes256Cipher;
using Bytes = std::vector<unsigned char>;
using Implementation = Aes256Cipher::Implementation;

namespace
{
    using Kestro::Testkit::hex;

    // Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, straight from the definition.
    unsigned char gfMul(unsigned char a, unsigned char b)
    {
        // Shift-and-add product: for every set bit of b, the matching multiple of a by a power of
        // x is XORed in, since addition in this field is XOR.
        unsigned char p = 0;
        for (; b; b >>= 1)
        {
            if (b & 1)
                p ^= a;
            // Doubles a. The test of 0x80 reads a before the shift, and the cast drops the bit
            // shifted out of the byte, so the XOR with 0x1B completes the reduction: 0x80 becomes
            // 0x1B, while 0x57 simply becomes 0xAE.
            a = static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        }
        return p;
    }

    unsigned char referenceSbox(unsigned char x)
    {
        // Zero has no inverse. For x = 0 the loop condition fails at once, the inverse stays 0 and
        // the result is 0x63.
        unsigned char inverse = 0;
        // The search is exhaustive. y is an int because an unsigned char would wrap before
        // reaching 256 and the loop could run forever.
        for (int y = 1; x && y < 256; ++y)
            if (gfMul(x, static_cast<unsigned char>(y)) == 1)
                inverse = static_cast<unsigned char>(y);
        unsigned char s = inverse;
        // XORs the inverse with its rotations left by 1 to 4 bits; the cast cuts off what the int
        // shift leaves above bit 7. For x = 1 the inverse is 1, the XOR gives 0x1F, and 0x1F ^
        // 0x63 is 0x7C.
        for (int i = 1; i < 5; ++i)
            s ^= static_cast<unsigned char>((inverse << i) | (inverse >> (8 - i)));
        return static_cast<unsigned char>(s ^ 0x63);
    }

    Bytes evpCbc(bool encrypt, Bytes const& key, Bytes const& iv, Bytes const& in)
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // EVP may write up to one block more than it is given, so the buffer has 16 spare bytes
        // until the resize below trims it.
        Bytes out(in.size() + 16);
        int n = 0, m = 0;
        EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0));
        // With padding on, encryption would append a whole extra block and decryption would try to
        // strip one. With it off, the input has to be a multiple of 16 bytes.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
        EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<std::size_t>(n + m));
        return out;
    }

    std::vector<Implementation> implementations()
    {
        std::vector<Implementation> list{Implementation::SOFTWARE};
        // The hardware path is listed only where it can run, so on other machines the suite has
        // just the software entry instead of a failing one.
        if (Aes256Cipher::hardwareAvailable())
            list.push_back(Implementation::HARDWARE);
        return list;
    }
} // namespace

// The parameter is the implementation under test; each test passes it to setKey, so both paths
// must meet the same expectations.
class Aes256 : public ::testing::TestWithParam<Implementation>
{
};

INSTANTIATE_TEST_SUITE_P(Paths, Aes256, ::testing::ValuesIn(implementations()),
                         [](auto const& info)
                         { return info.param == Implementation::SOFTWARE ? "Software" : "Hardware"; });

TEST_P(Aes256, Fips197AppendixC3RoundTrips)
{
    Aes256Cipher cipher;
    cipher.setKey(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data(), GetParam());
    // Confirms that setKey took the requested path. Without this, a fallback to software would let
    // the hardware run pass without testing it.
    EXPECT_EQ(GetParam() == Implementation::HARDWARE, cipher.hardware);
    Bytes block = hex("00112233445566778899aabbccddeeff");
    cipher.encryptBlock(block.data());
    EXPECT_EQ(hex("8ea2b7ca516745bfeafc49904b496089"), block);
    cipher.decryptBlock(block.data());
    EXPECT_EQ(hex("00112233445566778899aabbccddeeff"), block);
}

TEST_P(Aes256, Sp80038aCbcEncryptAndDecrypt)
{
    Bytes const key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Bytes const plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Bytes const cipherText = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                 "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    Aes256Cipher cipher;
    cipher.setKey(key.data(), GetParam());

    Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    Bytes out(plain.size());
    // The length is counted in blocks, here 64 / 16 = 4, and the iv buffer is updated by the call.
    cipher.encryptCbc(plain.data(), out.data(), 4, iv.data());
    EXPECT_EQ(cipherText, out);
    EXPECT_EQ(Bytes(cipherText.end() - 16, cipherText.end()), iv) << "iv carries the last ciphertext block";

    // Encryption left the last ciphertext block in iv, so the starting value has to be loaded
    // again or the first decrypted block would come out wrong.
    iv = hex("000102030405060708090a0b0c0d0e0f");
    cipher.decryptCbc(cipherText.data(), out.data(), 4, iv.data());
    EXPECT_EQ(plain, out);

    // The ECB example's first block is the CBC result with a zero IV.
    Bytes block(plain.begin(), plain.begin() + 16);
    cipher.encryptBlock(block.data());
    EXPECT_EQ(hex("f3eed1bdb5d2a03c064b5a7e3db181f8"), block);
}

TEST_P(Aes256, MatchesEvpOnRandomInputInPlaceAndAcrossTheDecryptPipeline)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    // The block count runs from 1 to 19, so 40 rounds use each count at least twice, including 8,
    // 16 and the counts on either side.
    for (int round = 0; round < 40; ++round)
    {
        Bytes key(32), iv(16);
        for (auto& b : key)
            b = static_cast<unsigned char>(rng());
        for (auto& b : iv)
            b = static_cast<unsigned char>(rng());
        // Block counts around the 8-block pipeline of the hardware decryption.
        std::size_t const blocks = 1 + static_cast<std::size_t>(round % 19);
        Bytes plain(blocks * 16);
        for (auto& b : plain)
            b = static_cast<unsigned char>(rng());

        Aes256Cipher cipher;
        cipher.setKey(key.data(), GetParam());
        // Source and destination are the same buffer in both directions. In decryption each
        // ciphertext block is still needed for the XOR of the following block, so it must not be
        // lost when plaintext is written over it.
        Bytes buffer = plain;
        // The cipher advances the chaining value, so it works on a copy; iv itself is needed again
        // for the EVP reference and for decryption.
        Bytes chain = iv;
        cipher.encryptCbc(buffer.data(), buffer.data(), blocks, chain.data());
        ASSERT_EQ(evpCbc(true, key, iv, plain), buffer) << "round " << round;

        chain = iv;
        cipher.decryptCbc(buffer.data(), buffer.data(), blocks, chain.data());
        ASSERT_EQ(plain, buffer) << "round " << round;
        cipher.clear();
    }
}

TEST_P(Aes256, ContextEncryptsAnyNumberOfBlocksAndClearWipesIt)
{
    Bytes const key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Aes256Cipher cipher;
    cipher.setKey(key.data(), GetParam());
    // Repeating both directions on one object shows that using the cipher does not alter its key
    // schedules.
    for (int i = 0; i < 3; ++i)
    {
        Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");
        cipher.encryptBlock(block.data());
        EXPECT_EQ(hex("f3eed1bdb5d2a03c064b5a7e3db181f8"), block);
        cipher.decryptBlock(block.data());
        EXPECT_EQ(hex("6bc1bee22e409f96e93d7e117393172a"), block);
    }
    cipher.clear();
    Aes256Cipher zero;
    // Filling the object bytewise gives a known all-zero reference for both key arrays, whatever
    // the constructor does.
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, std::memcmp(cipher.encryptionKeys, zero.encryptionKeys, sizeof(zero.encryptionKeys)));
    EXPECT_EQ(0, std::memcmp(cipher.decryptionKeys, zero.decryptionKeys, sizeof(zero.decryptionKeys)));
}

TEST(Aes256Sbox, CircuitEqualsTheAlgebraicDefinitionForAllBytes)
{
    unsigned char expected[256];
    unsigned char inverse[256];
    for (int x = 0; x < 256; ++x)
    {
        expected[x] = referenceSbox(static_cast<unsigned char>(x));
        // The S-box maps no two bytes to the same value, so this fills every slot of the inverse
        // table; for example inverse[0xED] becomes 0x53.
        inverse[expected[x]] = static_cast<unsigned char>(x);
    }
    EXPECT_EQ(0x63, expected[0x00]);
    EXPECT_EQ(0xED, expected[0x53]); // FIPS-197 section 5.1.1 example
    // Every batch size the cipher and the key schedule use, and odd ones.
    for (std::size_t count : {1u, 4u, 5u, 16u, 31u, 32u})
        for (int start = 0; start < 256; start += static_cast<int>(count))
        {
            unsigned char bytes[32];
            // The last batch is cut at 256: with a count of 31 the batch starting at 248 has only
            // 8 bytes.
            std::size_t n = std::min<std::size_t>(count, 256 - static_cast<std::size_t>(start));
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(start + static_cast<int>(i));
            Aes256Cipher::subBytes(bytes, n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(expected[start + static_cast<int>(i)], bytes[i]) << "x=" << start + static_cast<int>(i);
            Aes256Cipher::invSubBytes(bytes, n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(start + static_cast<int>(i), bytes[i]);
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(start + static_cast<int>(i));
            // Here the inverse gets consecutive bytes rather than S-box output, so it is checked
            // against the table and not only as an undo of subBytes.
            Aes256Cipher::invSubBytes(bytes, n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(inverse[start + static_cast<int>(i)], bytes[i]);
        }
}

TEST(Aes256KeySchedule, SevenStepsGiveRoundKey14AndTheInverseStepsGoBack)
{
    Bytes const key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Aes256Cipher cipher;
    cipher.setKey(key.data(), Implementation::SOFTWARE);

    Bytes k = key;
    unsigned char rcon = 1;
    for (int step = 1; step <= 7; ++step)
    {
        Aes256Cipher::nextKeyStep(k.data(), rcon);
        // After step s, k holds round keys 2s and 2s + 1, found at offset 32 * s. AES-256 has 15
        // round keys, 240 bytes, so step 7 starts at 224 and only 16 bytes are left to compare.
        EXPECT_EQ(0, std::memcmp(k.data(), cipher.encryptionKeys + 32 * step, step < 7 ? 32 : 16)) << step;
    }
    // The constant doubles with each step, from 1 to 0x80 after seven. The inverse steps below
    // start from this value and must bring it back to 1.
    EXPECT_EQ(0x80, rcon);
    // FIPS-197 A.3 lists w[56..59] for this key.
    EXPECT_EQ(hex("fe4890d1e6188d0b046df344706c631e"), Bytes(k.begin(), k.begin() + 16));

    for (int step = 0; step < 7; ++step)
        Aes256Cipher::inverseKeyStep(k.data(), rcon);
    EXPECT_EQ(1, rcon);
    EXPECT_EQ(key, k);

    if (Aes256Cipher::hardwareAvailable())
    {
        Aes256Cipher hardware;
        hardware.setKey(key.data(), Implementation::HARDWARE);
        EXPECT_EQ(0, std::memcmp(cipher.encryptionKeys, hardware.encryptionKeys, sizeof(cipher.encryptionKeys)));
    }
}
