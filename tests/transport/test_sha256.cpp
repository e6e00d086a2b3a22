// The built-in SHA-256: FIPS 180-4 examples, piecewise absorption, the padding boundaries against
// libcrypto, and the wiping finish forms, on both the SHA instruction and the portable path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "transport/Internal/Encryption/Linux/Sha256Context.h"
#include "tests/testkit/Hex.h"

using Quarnel::Tarvex::Internal::Encryption::Sha256Context;
using Bytes = std::vector<unsigned char>;

namespace
{
    using Kestro::Testkit::toHex;

    // Hashes through the one-shot static form and returns 64 lower-case hex digits, the form in
    // which the expected values are written.
    std::string digestOf(std::string const& message)
    {
        unsigned char digest[32];
        Sha256Context::hash(message.data(), message.size(), digest);
        return toHex(digest, 32);
    }

    // Reads the object's raw bytes, so padding and private members count as well. A size of zero
    // gives true.
    bool allZero(void const* p, std::size_t n)
    {
        auto const* b = static_cast<unsigned char const*>(p);
        for (std::size_t i = 0; i < n; ++i)
            if (b[i])
                return false;
        return true;
    }
} // namespace

// The parameter picks the code path: false leaves the SHA instruction usable, true forces the
// portable code. The switch is static and outlives the test object, so TearDown puts it back even
// after a portable run.
class Sha256 : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { Sha256Context::setSoftwareOnly(GetParam()); }
    void TearDown() override { Sha256Context::setSoftwareOnly(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha256, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Software" : "Native"; });

TEST_P(Sha256, Fips180Examples)
{
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digestOf(""));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digestOf("abc"));
    // These 56 bytes plus the 0x80 marker and the 8-byte length make 65, one more than a block, so
    // the padding spills into a second block.
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
    // One million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", digestOf(std::string(1000000, 'a')));
}

TEST_P(Sha256, PiecesOfAnySizeIncludingEmptyOnesGiveTheSameDigest)
{
    std::string const message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The fixed seed makes a failing split repeatable.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial)
    {
        Sha256Context context;
        context.reset();
        std::size_t offset = 0;
        while (offset < message.size())
        {
            // Pieces are 0 to 8 bytes long. A zero leaves the offset where it is and the loop
            // simply draws again, so empty absorbs occur between real ones.
            std::size_t piece = rng() % 9; // 0 included
            piece = std::min(piece, message.size() - offset);
            context.absorb(message.data() + offset, piece);
            offset += piece;
        }
        unsigned char digest[32];
        context.finish(digest);
        ASSERT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", toHex(digest, 32));
    }
}

TEST_P(Sha256, EveryLengthAroundThePaddingBoundariesMatchesLibcrypto)
{
    Bytes data(300);
    std::mt19937 rng(99);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    // Lengths 0 to 299 cross the padding edge several times: 55 bytes still fit one block with
    // marker and length (55 + 1 + 8 = 64), while 56 need two.
    for (std::size_t n = 0; n < data.size(); ++n)
    {
        unsigned char expected[32], digest[32];
        SHA256(data.data(), n, expected);
        Sha256Context::hash(data.data(), n, digest);
        ASSERT_EQ(toHex(expected, 32), toHex(digest, 32)) << "length " << n;
        // And split at the block boundary minus one.
        Sha256Context context;
        context.reset();
        // With n = 64 the first call leaves 63 bytes buffered and the second completes the block
        // with one. Up to n = 63 the second call gets length zero.
        std::size_t split = n > 63 ? 63 : n;
        context.absorb(data.data(), split);
        context.absorb(data.data() + split, n - split);
        context.finish(digest);
        ASSERT_EQ(toHex(expected, 32), toHex(digest, 32)) << "split length " << n;
    }
}

TEST_P(Sha256, FinishFormsWipeTheContext)
{
    Sha256Context context;
    context.reset();
    context.absorb("abc", 3);
    unsigned char out[40];
    // The filler differs from both the digest and the terminating zero, so it shows where writing
    // stopped.
    std::memset(out, 0xAA, sizeof(out));
    // The returned pointer addresses the zero byte after the digest, so a caller can go on writing
    // there.
    EXPECT_EQ(out + 32, context.finishInto(out));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", toHex(out, 32));
    EXPECT_EQ(0, out[32]);
    EXPECT_EQ(0xAA, out[33]) << "exactly 33 bytes are written";
    EXPECT_TRUE(allZero(&context, sizeof(context)));

    context.reset();
    context.absorb("abc", 3);
    EXPECT_EQ(nullptr, context.finishInto(nullptr));
    EXPECT_TRUE(allZero(&context, sizeof(context)));

    // A finished context is all zero, which is not the SHA-256 initial value, so it has to be
    // reset before it can absorb again.
    context.reset();
    context.absorb("abc", 3);
    context.finish(nullptr);
    EXPECT_TRUE(allZero(&context, sizeof(context)));
}

TEST_P(Sha256, CompressBlockIsTheFips180Compression)
{
    // One padded block of "abc" compressed into the initial value gives the digest words.
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // The message length is stored in bits, big-endian, in the last 8 bytes: 3 bytes are 24 bits,
    // which fit in the final byte.
    block[63] = 24;
    Sha256Context context;
    context.reset();
    context.compressBlock(block);
    EXPECT_EQ(0xba7816bfu, context.state[0]);
    EXPECT_EQ(0xf20015adu, context.state[7]);
}
