// Payload encryption: AES-256-CBC with a zero IV and PKCS#7 over the built-in cipher. Sizes, round
// trips, equality with libcrypto's EVP, refusal of bad padding and bad keys, and concurrent use
// of one encryptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"
#include "tests/testkit/Hex.h"

using Quarnel::Tarvex::Internal::Encryption::PayloadEncryptor;
using Bytes = std::vector<unsigned char>;
namespace Memory = Quarnel::Common::MemoryManagement;

namespace
{
    using Kestro::Testkit::hex;

    Bytes const KEY = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    // What one call left behind, copied out so that a test can compare it after the array has been
    // freed.
    struct Result
    {
        int code;
        Bytes bytes;       // the whole output array
        int size;          // *outSize
        std::size_t count; // element count of the output array
        bool null;
    };

    Result run(bool encrypt, PayloadEncryptor const& encryptor, Bytes const& in)
    {
        // Both outputs start at values a correct call would not leave, so a null pointer or a size
        // of 0 afterwards shows that the encryptor wrote it.
        unsigned char* out = reinterpret_cast<unsigned char*>(1);
        int outSize = -7;
        Result r{};
        r.code = encrypt ? encryptor.encrypt(in.data(), static_cast<int>(in.size()), &out, &outSize)
                         : encryptor.decrypt(in.data(), static_cast<int>(in.size()), &out, &outSize);
        r.size = outSize;
        r.null = out == nullptr;
        if (out)
        {
            // The allocator knows the element count of the array, which may be larger than
            // outSize: a decrypted message is shorter than the array that holds it.
            r.count = Memory::getArrayCount(out);
            // Copies the whole array and not just outSize bytes, so a test can see whether
            // plaintext was left beyond the reported size.
            r.bytes.assign(out, out + r.count);
            // The output array belongs to the caller and has to go back through the matching
            // deallocateArray.
            Memory::deallocateArray(out);
        }
        return r;
    }

    // AES-256-CBC, zero IV; padding as asked.
    Bytes evp(bool encrypt, Bytes const& key, Bytes const& in, bool padding)
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char const iv[16] = {};
        // Padding adds at most one block of 16, so 32 extra bytes are ample.
        Bytes out(in.size() + 32);
        int n = 0, m = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
        // With padding off, the input must be a multiple of 16 bytes. The tests use this to choose
        // the final block themselves.
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
        EVP_CIPHER_CTX_free(ctx);
        // Final writes behind the n bytes of Update, and the buffer is cut to what both produced.
        out.resize(static_cast<std::size_t>(n + m));
        return out;
    }

    bool allZero(Bytes const& b)
    {
        for (unsigned char c : b)
            if (c)
                return false;
        return true;
    }
} // namespace

TEST(PayloadEncryptor, EncryptSizesAndRoundTripForEveryLengthUpTo64)
{
    // One encryptor serves all lengths, so a call that left state behind would spoil the next
    // round trip.
    PayloadEncryptor encryptor(KEY.data());
    ASSERT_TRUE(encryptor.getIsValid());
    for (int n = 0; n <= 64; ++n)
    {
        Bytes plain(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            plain[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 37 + n);
        Result sealed = run(true, encryptor, plain);
        ASSERT_EQ(0, sealed.code);
        // Padding always adds 1 to 16 bytes: 15 bytes give 16, 16 give 32, and an empty message
        // gives 16.
        int const expectedSize = 16 * (n / 16 + 1);
        ASSERT_EQ(expectedSize, sealed.size) << n;
        ASSERT_EQ(static_cast<std::size_t>(expectedSize), sealed.count) << "the array is exactly the ciphertext";

        Result opened = run(false, encryptor, sealed.bytes);
        ASSERT_EQ(0, opened.code) << n;
        ASSERT_EQ(n, opened.size);
        // The plaintext is shorter than its array: for n = 5 the array has 16 elements and the
        // size is 5. Callers must go by the size.
        ASSERT_EQ(static_cast<std::size_t>(expectedSize), opened.count) << "the array has the ciphertext's length";
        ASSERT_EQ(plain, Bytes(opened.bytes.begin(), opened.bytes.begin() + n));
    }
}

TEST(PayloadEncryptor, KnownAnswersWithZeroIvAndPkcs7)
{
    // Sixteen padding bytes 0x10 under the FIPS-197 key.
    EXPECT_EQ(hex("9f3b7504926f8bd36e3118e903a4cd4a"), run(true, PayloadEncryptor(KEY.data()), {}).bytes);

    // SP 800-38A: the ECB example block is the first CBC block under a zero IV.
    Bytes const nistKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Result r = run(true, PayloadEncryptor(nistKey.data()), hex("6bc1bee22e409f96e93d7e117393172a"));
    // A full block of plaintext is followed by a block of padding, hence 32 bytes. The published
    // value covers just the first half.
    ASSERT_EQ(32, r.size);
    EXPECT_EQ(hex("f3eed1bdb5d2a03c064b5a7e3db181f8"), Bytes(r.bytes.begin(), r.bytes.begin() + 16));
}

TEST(PayloadEncryptor, EqualsEvpOnRandomKeysAndMessages)
{
    // The fixed seed repeats the same keys and messages on each run, so a failing trial number can
    // be reproduced.
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 60; ++trial)
    {
        Bytes key(32);
        for (auto& b : key)
            b = static_cast<unsigned char>(rng());
        // Lengths run from 0 to 299, with and without a partial last block.
        Bytes plain(rng() % 300);
        for (auto& b : plain)
            b = static_cast<unsigned char>(rng());
        PayloadEncryptor encryptor(key.data(), 32);
        Result sealed = run(true, encryptor, plain);
        ASSERT_EQ(evp(true, key, plain, true), sealed.bytes) << trial;
        // EVP's ciphertext opens with ours, and the same message always gives the same bytes.
        Result opened = run(false, encryptor, evp(true, key, plain, true));
        ASSERT_EQ(0, opened.code);
        ASSERT_EQ(plain, Bytes(opened.bytes.begin(), opened.bytes.begin() + opened.size));
        // Holds because the IV is fixed at zero: equal messages under one key give equal
        // ciphertext, and nothing in the encryptor may change from call to call.
        ASSERT_EQ(sealed.bytes, run(true, encryptor, plain).bytes);
    }
}

namespace
{
    // One 16-byte block of `fill` with some bytes set: {index, value}.
    Bytes block(unsigned char fill, std::initializer_list<std::pair<int, unsigned char>> set)
    {
        // Round brackets matter here: this is 16 copies of fill, while braces would make a vector
        // of two elements.
        Bytes b(16, fill);
        for (auto const& [at, value] : set)
            b[static_cast<std::size_t>(at)] = value;
        return b;
    }
} // namespace

TEST(PayloadEncryptor, BadPaddingIsRefusedAndNothingOfTheMessageIsHandedOn)
{
    PayloadEncryptor encryptor(KEY.data());
    struct Case
    {
        char const* name;
        Bytes lastBlock; // plaintext of the final block, encrypted without padding
    };
    // Valid padding ends in a value from 1 to 16, repeated that many times. The first three cases
    // are outside that range. The fourth claims 3 but has a 2 at byte 13, and the fifth claims 16
    // but has a 15 at byte 0, the last place a check would reach going backwards.
    std::vector<Case> cases = {
        {"last byte 0", block(0x41, {{15, 0}})},
        {"last byte 17", block(0x41, {{15, 17}})},
        {"last byte 255", block(0x41, {{15, 255}})},
        {"run does not match", block(0x41, {{15, 3}, {14, 3}, {13, 2}})},
        {"16 claimed, 15 present", block(16, {{0, 15}})},
    };
    for (auto const& c : cases)
    {
        // A good first block, so earlier plaintext would exist.
        Bytes plain(32, 0x55);
        std::copy(c.lastBlock.begin(), c.lastBlock.end(), plain.begin() + 16);
        // Encrypted without padding, so the chosen bytes arrive at the decryptor exactly as
        // written, in the place where it expects its padding.
        Result r = run(false, encryptor, evp(true, KEY, plain, false));
        EXPECT_EQ(-1, r.code) << c.name;
        EXPECT_EQ(0, r.size) << c.name;
        // A refusal still hands back an array of the ciphertext's length; it has to be freed, and
        // it holds zeros instead of the first block's plaintext.
        EXPECT_EQ(32u, r.count) << c.name;
        EXPECT_TRUE(allZero(r.bytes)) << c.name;
    }
    // Valid paddings of 1 and 16 pass.
    EXPECT_EQ(15, run(false, encryptor, evp(true, KEY, block(0x41, {{15, 1}}), false)).size);
    EXPECT_EQ(0, run(false, encryptor, evp(true, KEY, Bytes(16, 16), false)).size);
    // Size 0 is reported for refused input too, so it takes the code to tell a valid empty message
    // from a refusal.
    EXPECT_EQ(0, run(false, encryptor, evp(true, KEY, Bytes(16, 16), false)).code);

    // A flipped bit in the next-to-last block turns the last padding byte 0x10 into 0x11.
    Result sealed = run(true, encryptor, Bytes(16, 0x77));
    // In CBC each ciphertext block is XORed into the plaintext of the next one. Flipping the low
    // bit of byte 15 therefore changes the last padding byte from 16 to 17, which is out of range.
    sealed.bytes[15] ^= 0x01;
    EXPECT_EQ(-1, run(false, encryptor, sealed.bytes).code);
}

TEST(PayloadEncryptor, LengthsThatCannotBeCiphertextAreRefused)
{
    PayloadEncryptor encryptor(KEY.data());
    // Twenty bytes are one block and a quarter. The refusal has the same form as bad padding: code
    // -1, size 0 and a zeroed array of the input's length.
    Result twenty = run(false, encryptor, Bytes(20, 0x33));
    EXPECT_EQ(-1, twenty.code);
    EXPECT_EQ(0, twenty.size);
    EXPECT_EQ(20u, twenty.count);
    EXPECT_TRUE(allZero(twenty.bytes));

    // No ciphertext is empty: PKCS#7 always adds a block.
    Result empty = run(false, encryptor, {});
    EXPECT_EQ(-1, empty.code);
    EXPECT_EQ(0, empty.size);
    // Even here an array is returned, one with no elements, and not a null pointer.
    EXPECT_FALSE(empty.null);
    EXPECT_EQ(0u, empty.count);

    unsigned char* out = nullptr;
    int outSize = 5;
    unsigned char byte = 0;
    EXPECT_EQ(-1, encryptor.decrypt(&byte, -1, &out, &outSize));
    EXPECT_EQ(nullptr, out);
    // -16 is a multiple of 16, so a check for whole blocks alone would not catch it.
    EXPECT_EQ(-1, encryptor.encrypt(&byte, -16, &out, &outSize));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, outSize);
    // A null input is refused when the length says there are bytes to read.
    EXPECT_EQ(-1, encryptor.encrypt(nullptr, 4, &out, &outSize));
}

TEST(PayloadEncryptor, KeysThatAreNot32BytesAreRefused)
{
    // The buffer is as long as the largest size tried, so none of the sizes below claims bytes
    // that do not exist.
    Bytes const long33(33, 1);
    for (int size : {0, 16, 31, 33, -1})
    {
        PayloadEncryptor encryptor(long33.data(), size);
        EXPECT_FALSE(encryptor.getIsValid()) << size;
        Result r = run(true, encryptor, Bytes(5, 1));
        EXPECT_EQ(-1, r.code) << size;
        // Unlike bad ciphertext, an invalid key gives no output array at all.
        EXPECT_TRUE(r.null) << "no ciphertext of zeros, no plaintext";
        EXPECT_EQ(-1, run(false, encryptor, Bytes(16, 1)).code);
    }
    EXPECT_FALSE(PayloadEncryptor(static_cast<unsigned char const*>(nullptr)).getIsValid());
    // The same buffer is accepted once the size says 32.
    EXPECT_TRUE(PayloadEncryptor(long33.data(), 32).getIsValid());
}

TEST(PayloadEncryptor, Sha256HelperHashesTheEmptyMessage)
{
    unsigned char digest[32];
    // A null pointer is allowed together with length 0.
    PayloadEncryptor::calculateSHA256Hash(nullptr, 0, digest);
    EXPECT_EQ(hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), Bytes(digest, digest + 32));
    unsigned char const abc[] = {'a', 'b', 'c'};
    PayloadEncryptor::calculateSHA256Hash(abc, 3, digest);
    EXPECT_EQ(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), Bytes(digest, digest + 32));
}

TEST(PayloadEncryptorConcurrency, OneEncryptorServesSeveralThreads)
{
    // The encryptor is const and shared without a lock, so its calls must not keep working state
    // in the object.
    PayloadEncryptor const encryptor(KEY.data());
    Bytes plain(100, 0x5A);
    Bytes const expected = evp(true, KEY, plain, true);
    std::vector<std::thread> threads;
    // One counter per thread: no two threads write the same element, and the main thread reads
    // them after the join.
    std::vector<int> failures(4, 0);
    // The lambda takes t by value, because the loop changes it while the threads are already
    // running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 200; ++i)
                {
                    Result sealed = run(true, encryptor, plain);
                    Result opened = run(false, encryptor, sealed.bytes);
                    if (sealed.bytes != expected || opened.size != 100)
                        ++failures[static_cast<std::size_t>(t)];
                }
            });
    // Joining comes before the counters are read, and before the locals the threads refer to go
    // out of scope.
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(0, f);
}
