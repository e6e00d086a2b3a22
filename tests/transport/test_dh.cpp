// The payload key exchange: Diffie-Hellman over the RFC 2409 group 1 prime with generator 22,
// keys as minimal big-endian bytes, the payload key as SHA-256 of the minimal shared secret.
// Known answers are checked against an independent computation with Python's big integers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/NonDeterministicRand.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"
#include "tests/testkit/Hex.h"

using Quarnel::Tarvex::Internal::Encryption::PayloadEncryptor;
using Bytes = std::vector<unsigned char>;
namespace Memory = Quarnel::Common::MemoryManagement;

namespace
{
    using Kestro::Testkit::hex;
    using Kestro::Testkit::toHex;

    // Runs the reference script and splits its one line of output at blanks.
    std::vector<std::string> reference(std::string const& args)
    {
        // The interpreter and the source directory are compile-time string macros. Both paths are
        // quoted so that blanks in them survive the shell, while args goes in unquoted and may
        // hold several words.
        std::string const command = std::string("\"") + KESTRO_PYTHON + "\" \"" + KESTRO_SOURCE_DIR +
                                    "/tests/reference/dh_reference.py\" " + args;
        std::vector<std::string> words;
        // The pipe carries standard output only. If the shell cannot be started the result is an
        // empty list, so callers assert the word count before they index into it.
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return words;
        std::string line;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            line += buffer;
        EXPECT_EQ(0, pclose(pipe)) << command;
        std::string word;
        for (char c : line)
        {
            if (c == ' ' || c == '\n')
            {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
            }
            else
                word += c;
        }
        // Output that does not end in a newline leaves its last word pending here.
        if (!word.empty())
            words.push_back(word);
        return words;
    }

    // Encrypts one fixed message, including its terminating zero, so results differ only through
    // the key. This relies on equal keys giving equal bytes. A failed encryption yields an empty
    // vector, and two of those would compare equal, so the return code is checked here as well.
    Bytes sealWith(PayloadEncryptor const& encryptor)
    {
        unsigned char const message[] = "the same message under the same key";
        unsigned char* out = nullptr;
        int size = 0;
        EXPECT_EQ(0, encryptor.encrypt(message, sizeof(message), &out, &size));
        Bytes result(out, out + (out ? size : 0));
        Memory::deallocateArray(out);
        return result;
    }

    // Two encryptors hold the same key exactly when they encrypt alike.
    void expectSameKey(PayloadEncryptor const& derived, Bytes const& key)
    {
        // An ASSERT leaves only this helper, not the calling test. The length check has to come
        // before the constructor below, which is told to read 32 bytes from the vector.
        ASSERT_TRUE(derived.getIsValid());
        ASSERT_EQ(32u, key.size());
        EXPECT_EQ(sealWith(PayloadEncryptor(key.data(), 32)), sealWith(derived));
    }

    struct KeyPair
    {
        Bytes privateKey, publicKey;
    };

    // Copies both keys into vectors before the buffers are released. The allocator's own element
    // count must match the reported size, and it has to be read while the buffers are still alive.
    KeyPair generate()
    {
        unsigned char *privateKey = nullptr, *publicKey = nullptr;
        int privateSize = 0, publicSize = 0;
        EXPECT_TRUE(PayloadEncryptor::generateClientKeys(&privateKey, &privateSize, &publicKey, &publicSize));
        KeyPair pair{Bytes(privateKey, privateKey + privateSize), Bytes(publicKey, publicKey + publicSize)};
        EXPECT_EQ(static_cast<std::size_t>(privateSize), Memory::getArrayCount(privateKey));
        EXPECT_EQ(static_cast<std::size_t>(publicSize), Memory::getArrayCount(publicKey));
        PayloadEncryptor::releaseKeyBuffer(privateKey);
        PayloadEncryptor::releaseKeyBuffer(publicKey);
        return pair;
    }

    // Does not check the outcome, because some tests pass keys that must be refused. Callers look
    // at getIsValid themselves.
    PayloadEncryptor derive(Bytes const& privateKey, Bytes const& serverPublicKey)
    {
        return PayloadEncryptor(privateKey.data(), static_cast<int>(privateKey.size()), serverPublicKey.data(),
                                static_cast<int>(serverPublicKey.size()));
    }

    // A random source that replays fixed bytes, to steer the private key.
    Bytes scripted;
    // Each call consumes the front of the script, so successive draws see successive chunks: 60
    // scripted bytes serve three draws of 20, and a fourth fails. A script that is too short is
    // left unconsumed.
    bool scriptedSource(unsigned char* out, std::size_t count)
    {
        if (scripted.size() < count)
            return false;
        std::memcpy(out, scripted.data(), count);
        scripted.erase(scripted.begin(), scripted.begin() + static_cast<long>(count));
        return true;
    }
    bool failingSource(unsigned char*, std::size_t)
    {
        return false;
    }

    // The random source is shared by the whole process. Resetting it in the destructor keeps a
    // scripted or failing source from reaching later tests, even when an ASSERT returns early.
    struct SourceGuard
    {
        explicit SourceGuard(qlRandomSource source) { qlnonDeterministicRandSetSource(source); }
        ~SourceGuard() { qlnonDeterministicRandSetSource(nullptr); }
    };

    // k = 0 gives the prime itself. The prime starts with FF bytes, so subtracting 1 or 2 changes
    // only its low end and the result stays 96 bytes long.
    Bytes primeMinus(unsigned long k)
    {
        BIGNUM* p = BN_bin2bn(PayloadEncryptor::M_OAKLEY_PRIME_768, 96, nullptr);
        if (k)
            BN_sub_word(p, k);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(p)));
        BN_bn2bin(p, out.data());
        BN_free(p);
        return out;
    }
} // namespace

TEST(DiffieHellman, PrimeIsRfc2409Group1)
{
    // Typed from RFC 2409, section 6.1.
    Bytes const rfc = hex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
                          "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
                          "F44C42E9A63A3620FFFFFFFFFFFFFFFF");
    ASSERT_EQ(96u, rfc.size());
    EXPECT_EQ(rfc, Bytes(PayloadEncryptor::M_OAKLEY_PRIME_768, PayloadEncryptor::M_OAKLEY_PRIME_768 + 96));

    // Given a null argument, the library allocates the number and the caller must free it. The top
    // bit of the prime is set, so it fills the 96 bytes exactly.
    BIGNUM* fromLibrary = BN_get_rfc2409_prime_768(nullptr);
    Bytes library(96);
    BN_bn2bin(fromLibrary, library.data());
    BN_free(fromLibrary);
    EXPECT_EQ(rfc, library);
}

// Tiny exponents keep the power below the prime, so no reduction takes place and the secret can be
// worked by hand: 5^1 = 5, and 0x16 is 22, so 22^2 = 484 = 1 * 256 + 228.
TEST(DiffieHellman, SmallKnownAnswersHashTheMinimalSecret)
{
    // secret 5: SHA-256 of the one byte 05.
    expectSameKey(derive({0x01}, {0x05}), hex("e77b9a9ae9e30b0dbdb6f510a264ef9de781501d7b6b92ae89eb059c5ab743db"));
    // secret 22^2 = 484 = 01 E4: two bytes, not 96.
    expectSameKey(derive({0x02}, {0x16}), hex("02ade456c41ac7683aebd9ab7dc6bf6aa0e1fd7a8111f8e63e8ccbb892ac8545"));
    // Leading zero bytes of the inputs do not matter.
    expectSameKey(derive({0x00, 0x00, 0x02}, {0x00, 0x16}),
                  hex("02ade456c41ac7683aebd9ab7dc6bf6aa0e1fd7a8111f8e63e8ccbb892ac8545"));
}

// The public values 0, 1 and p-1 confine the secret to 0, 1 or p-1 whatever the private key is,
// and p is 0 again modulo p. The accepted cases 2 and p-2 are the two ends of the permitted range.
TEST(DiffieHellman, ServerKeysOutsideTwoToPMinusTwoAreRefused)
{
    struct Case
    {
        char const* name;
        Bytes key;
        bool accepted;
    };
    // The leading byte is 01, not padding, so the value itself exceeds the prime.
    Bytes tooLong(97, 0x01);
    std::vector<Case> cases = {
        {"empty", {}, false},          {"zero", {0x00}, false},
        {"one", {0x01}, false},        {"one, padded", {0x00, 0x00, 0x01}, false},
        {"p-1", primeMinus(1), false}, {"p", primeMinus(0), false},
        {"97 bytes", tooLong, false},  {"two", {0x02}, true},
        {"p-2", primeMinus(2), true},
    };
    for (auto const& c : cases)
    {
        PayloadEncryptor encryptor = derive({0x12, 0x34, 0x56}, c.key);
        EXPECT_EQ(c.accepted, encryptor.getIsValid()) << c.name;
        if (!c.accepted)
        {
            // The input is a valid single byte, so the -1 can only come from the refused key. The
            // output pointer must stay null.
            unsigned char* out = nullptr;
            int size = 0;
            unsigned char byte = 7;
            EXPECT_EQ(-1, encryptor.encrypt(&byte, 1, &out, &size)) << c.name;
            EXPECT_EQ(nullptr, out) << c.name;
        }
    }
    // Any server key raised to the power 0 is 1, so a zero private key would give the same secret
    // with everyone.
    EXPECT_FALSE(derive({0x00}, {0x05}).getIsValid()) << "a zero private key";
    EXPECT_FALSE(derive({}, {0x05}).getIsValid()) << "an empty private key";
}

TEST(DiffieHellman, GeneratedPairsAgreeAndMatchTheReference)
{
    KeyPair const a = generate();
    KeyPair const b = generate();
    // These are upper bounds, not exact sizes, since minimal form drops leading zero bytes.
    EXPECT_LE(a.privateKey.size(), 20u);
    EXPECT_LE(a.publicKey.size(), 96u);
    ASSERT_FALSE(a.privateKey.empty());
    ASSERT_FALSE(a.publicKey.empty());
    EXPECT_NE(0, a.privateKey[0]) << "minimal form";
    EXPECT_NE(0, a.publicKey[0]) << "minimal form";
    EXPECT_NE(a.privateKey, b.privateKey);

    // Both sides reach the same secret because (22^b)^a = (22^a)^b modulo p. Agreement alone would
    // not reveal an error common to both sides, hence the comparison with the reference below.
    PayloadEncryptor const clientSide = derive(a.privateKey, b.publicKey);
    PayloadEncryptor const serverSide = derive(b.privateKey, a.publicKey);
    EXPECT_EQ(sealWith(clientSide), sealWith(serverSide));

    auto publicWords = reference("public " + toHex(a.privateKey));
    ASSERT_EQ(1u, publicWords.size());
    EXPECT_EQ(publicWords[0], toHex(a.publicKey));
    auto sharedWords = reference("shared " + toHex(a.privateKey) + " " + toHex(b.publicKey));
    ASSERT_EQ(1u, sharedWords.size());
    expectSameKey(clientSide, hex(sharedWords[0]));
}

TEST(DiffieHellman, ShortKeysComeBackInMinimalLength)
{
    // The reference picks a private key of 19 significant bytes whose public key is below 2^760.
    auto words = reference("short-public");
    ASSERT_EQ(2u, words.size());
    Bytes const raw = hex(words[0]);
    ASSERT_EQ(20u, raw.size());
    ASSERT_EQ(0, raw[0]);

    KeyPair pair;
    {
        // The inner scope ends the guard as soon as the pair exists. The 20 scripted bytes are
        // enough for exactly one draw of that size.
        scripted = raw;
        SourceGuard guard(scriptedSource);
        pair = generate();
    }
    // The leading zero byte must be gone, leaving 19 of the 20 bytes.
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.end()), pair.privateKey);
    EXPECT_EQ(words[1], toHex(pair.publicKey));
    EXPECT_LT(pair.publicKey.size(), 96u);
    EXPECT_NE(0, pair.publicKey[0]);
}

TEST(DiffieHellman, SecretWithALeadingZeroByteIsHashedWithoutIt)
{
    KeyPair const client = generate();
    auto words = reference("short-secret " + toHex(client.publicKey));
    ASSERT_EQ(3u, words.size());
    Bytes const serverPublic = hex(words[0]);
    Bytes const key = hex(words[1]);
    // This also protects the unsigned subtraction that sizes the padding below, which would wrap
    // for a secret longer than 96 bytes.
    ASSERT_LT(hex(words[2]).size(), 96u) << "the reference found a short secret";
    expectSameKey(derive(client.privateKey, serverPublic), key);

    // Hashing the 96-byte form instead would give another key.
    Bytes padded(96 - hex(words[2]).size(), 0);
    Bytes secret = hex(words[2]);
    padded.insert(padded.end(), secret.begin(), secret.end());
    unsigned char wrong[32];
    PayloadEncryptor::calculateSHA256Hash(padded.data(), 96, wrong);
    EXPECT_NE(key, Bytes(wrong, wrong + 32));
}

TEST(DiffieHellman, AFailingRandomSourceIsAnError)
{
    SourceGuard guard(failingSource);
    // The outputs start with non-null pointers and non-zero sizes, so the checks below prove that
    // the failing call resets them.
    unsigned char* privateKey = reinterpret_cast<unsigned char*>(1);
    unsigned char* publicKey = reinterpret_cast<unsigned char*>(1);
    int privateSize = 5, publicSize = 5;
    EXPECT_FALSE(PayloadEncryptor::generateClientKeys(&privateKey, &privateSize, &publicKey, &publicSize));
    EXPECT_EQ(nullptr, privateKey);
    EXPECT_EQ(nullptr, publicKey);
    EXPECT_EQ(0, privateSize);
    EXPECT_EQ(0, publicSize);
    // Non-zero starting bytes show that a failed draw clears the buffer. The combined OR is 0 only
    // if all four bytes are.
    unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(qlnonDeterministicRandBytes(bytes, 4));
    EXPECT_EQ(0, bytes[0] | bytes[1] | bytes[2] | bytes[3]);
}

// Three draws of 20 bytes hold the big-endian values 0, 1 and 3, so the last byte of each carries
// the number. The first two must be rejected and the third kept. The public key is then 0x2998 =
// 41 * 256 + 152 = 10648.
TEST(DiffieHellman, PrivateKeysOfZeroOrOneAreDrawnAgain)
{
    scripted = Bytes(20, 0);
    Bytes one(20, 0);
    one[19] = 1;
    scripted.insert(scripted.end(), one.begin(), one.end());
    Bytes three(20, 0);
    three[19] = 3;
    scripted.insert(scripted.end(), three.begin(), three.end());
    SourceGuard guard(scriptedSource);
    KeyPair pair = generate();
    EXPECT_EQ(Bytes{0x03}, pair.privateKey);
    EXPECT_EQ(hex("2998"), pair.publicKey); // 22^3 = 10648
}

TEST(DiffieHellman, SystemRandomSourceDelivers)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(qlnonDeterministicRandBytes(a, sizeof(a)));
    ASSERT_TRUE(qlnonDeterministicRandBytes(b, sizeof(b)));
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
    int values[4];
    for (int& v : values)
        v = qlnonDeterministicRand();
    // Two equal values may occur by chance, so only four identical ones count as a failure.
    EXPECT_FALSE(values[0] == values[1] && values[1] == values[2] && values[2] == values[3]);
}
