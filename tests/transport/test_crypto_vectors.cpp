// One set of crypto vectors for every platform body of the payload and datagram encryptors: the
// Linux bodies run it natively, the CNG bodies under wine. The vectors were computed apart from
// this code (FIPS-197, Python's pow and hashlib, AES-GCM of the cryptography package); what the
// bodies produce is also opened again with OpenSSL's EVP interface, so the Windows output is
// proven readable by the other side's library.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/evp.h>

#include "common/BaseListener.h"
#include "common/Containers/JVector.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#include "transport/Internal/Encryption/NonDeterministicRand.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

using namespace Quarnel::Common;
using namespace Quarnel::Tarvex::Internal::Encryption;

namespace
{
    using Bytes = std::vector<unsigned char>;

    // Spaces may stand between the digits, so a vector can show its parts: "6f 1f" and "6f1f" both
    // give 2 bytes. An odd digit at the end is dropped by the i + 1 bound, and a character that
    // starts no number makes std::stoul throw, which fails the test.
    Bytes hex(std::string const& text)
    {
        Bytes out;
        std::string digits;
        for (char c : text)
            if (c != ' ')
                digits += c;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        return out;
    }

    // Both ends are included: range(0x41, 0x51) has 17 bytes, one more than an AES block.
    Bytes range(unsigned char first, unsigned char last)
    {
        Bytes out;
        // The counter is wider than a byte on purpose. With last at 0xFF an unsigned char would
        // wrap to 0 and the loop would not end.
        for (unsigned int b = first; b <= last; ++b)
            out.push_back(static_cast<unsigned char>(b));
        return out;
    }

    // An empty std::vector may return a null data(), so that case takes the default constructor
    // and no pointer is passed on.
    JVector<unsigned char> vec(Bytes const& b)
    {
        return b.empty() ? JVector<unsigned char>() : JVector<unsigned char>(b.data(), static_cast<unsigned int>(b.size()));
    }

    Bytes bytes(JVector<unsigned char> const& v)
    {
        return v.getSize() ? Bytes(v.getCArray(), v.getCArray() + v.getSize()) : Bytes();
    }

    // The 32 bytes 00 to 1f are the AES-256 key of FIPS-197 appendix C.3, which PayloadCipher
    // relies on for its single-block check.
    Bytes const KEY = range(0x00, 0x1F);

    // The prime of the key agreement, written out from RFC 2409 (group 1) for the range checks.
    Bytes const PRIME = hex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
                            "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620"
                            "FFFFFFFFFFFFFFFF");

    // The encryptor allocates the output and the caller owns it, so the bytes are copied out and
    // the buffer goes back through MemoryManagement, not delete[]. The check is an EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    Bytes encryptPayload(PayloadEncryptor const& e, Bytes const& plain)
    {
        unsigned char* out = nullptr;
        int size = 0;
        EXPECT_EQ(e.encrypt(plain.data(), static_cast<int>(plain.size()), &out, &size), 0);
        Bytes result(out, out + size);
        MemoryManagement::deallocateArray(out);
        return result;
    }

    // The return code is handed back instead of checked, so the same helper serves good and
    // refused ciphers. On a refusal that leaves the size at 0, plain becomes empty, whatever it
    // held before.
    int decryptPayload(PayloadEncryptor const& e, Bytes const& cipher, Bytes& plain)
    {
        unsigned char* out = nullptr;
        int size = 0;
        int const rc = e.decrypt(cipher.data(), static_cast<int>(cipher.size()), &out, &size);
        plain.assign(out, out + size);
        MemoryManagement::deallocateArray(out);
        return rc;
    }

    // OpenSSL's side: AES-256-CBC from a zero IV with PKCS#7, and AES-256-GCM.
    bool opensslCbcDecrypt(Bytes const& key, Bytes const& cipher, Bytes& plain)
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char iv[16] = {};
        // EVP_DecryptUpdate may write up to one block more than it is given, hence the 16 spare
        // bytes. The real length is known after the final call, which checks and strips the
        // padding.
        plain.assign(cipher.size() + 16, 0);
        int n = 0, m = 0;
        bool const ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1 &&
                        EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                        EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // n counts the bytes from the update and m those from the final block. On failure the text
        // is cut to nothing, so a caller can't compare half-decrypted bytes.
        plain.resize(ok ? static_cast<std::size_t>(n + m) : 0);
        return ok;
    }

    bool opensslGcmOpen(Bytes const& key, Bytes const& body, Bytes const& header, Bytes& plain)
    {
        // 28 is the 12-byte IV plus the 16-byte tag. The check must come first, since the
        // iterators below step 12 from the front and 16 from the back.
        if (body.size() < 28)
            return false;
        Bytes const iv(body.begin(), body.begin() + 12);
        // The authenticated data is the header followed by the IV, in this order. The other order
        // would give another tag and refuse every datagram with a header that isn't made of the
        // same bytes.
        Bytes aad = header;
        aad.insert(aad.end(), iv.begin(), iv.end());
        Bytes tag(body.end() - 16, body.end());
        std::size_t const size = body.size() - 28;
        // One byte more than needed keeps data() a real pointer when the text is empty, as it is
        // also passed to the final call.
        plain.assign(size + 1, 0);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        // The order matters to EVP: choose the cipher, set the IV length, then give key and IV,
        // then the authenticated data, the ciphertext and the tag, and last the final call that
        // compares the tag. The && chain stops at the first step that fails.
        bool const ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
                        EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                        (size == 0 || EVP_DecryptUpdate(ctx, plain.data(), &n, body.data() + 12,
                                                        static_cast<int>(size)) == 1) &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                        EVP_DecryptFinal_ex(ctx, plain.data() + (size ? n : 0), &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // n can't serve as the length here: with an empty text it still holds the count from the
        // authenticated data. GCM adds no padding, so the plaintext is exactly as long as the
        // ciphertext.
        plain.resize(ok ? size : 0);
        return ok;
    }

    // Keeps what the logger reports in two parallel vectors: levels[i] belongs to texts[i]. Tests
    // that look at both must clear both, or the indexes drift apart.
    class Lines : public BaseListener
    {
    public:
        void debugReturn(int level, JString const& text) override
        {
            levels.push_back(level);
            texts.emplace_back(text.cstr(), text.length());
        }
        std::vector<int> levels;
        std::vector<std::wstring> texts;
    };

    // Switches off the date, level, file, function and line parts of the log format, so that tests
    // can compare a logged text as a whole instead of searching in it.
    struct QuietLogger
    {
        QuietLogger() : logger(DebugLevel::ALL)
        {
            LogFormatOptions options;
            options.setAddDateTime(false);
            options.setAddLevel(false);
            options.setAddFile(false);
            options.setAddFunction(false);
            options.setAddLine(false);
            logger.setFormatOptions(options);
            logger.setListener(lines);
        }
        // Declared before the logger, so it is built first and destroyed last. The logger refers
        // to this listener and must not outlive it.
        Lines lines;
        Logger logger;
    };

    // The bytes that fixedSource hands out. It must be filled before the source is used, because
    // the index is taken modulo its size and an empty vector would divide by zero.
    Bytes fixedPrivate;
    // Stands in for the random source with known bytes, repeated from the start when more are
    // asked for than there are. With 20 bytes set, a request for 20 gets them unchanged.
    bool fixedSource(unsigned char* out, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = fixedPrivate[i % fixedPrivate.size()];
        return true;
    }
} // namespace

// AES-256-CBC from a zero IV: the FIPS-197 block, the empty text and a text over one block.
TEST(CryptoVectors, PayloadCipher)
{
    PayloadEncryptor const e(KEY.data());
    ASSERT_TRUE(e.getIsValid());
    // The empty text still yields one block, made of padding alone. The 17-byte text spills one
    // byte into a second block, so its cipher has 32 bytes and the second block depends on the
    // first.
    struct Case
    {
        Bytes plain;
        Bytes cipher;
    } const cases[] = {
        {{}, hex("9f3b7504926f8bd36e3118e903a4cd4a")},
        {range(0x41, 0x51), hex("6f1f246238c9fa96a36c4e2f59508506 86a359e637a4461f3edf6cf72311d7b5")},
    };
    for (auto const& c : cases)
    {
        // Encryption is compared with a fixed vector before decryption is tried. A round trip
        // alone would also pass if both directions had the same error.
        EXPECT_EQ(encryptPayload(e, c.plain), c.cipher);
        Bytes plain;
        EXPECT_EQ(decryptPayload(e, c.cipher, plain), 0);
        EXPECT_EQ(plain, c.plain);
    }
    // The first block is the plain block cipher (FIPS-197, appendix C.3), as the IV is zero.
    Bytes const block = encryptPayload(e, hex("00112233445566778899aabbccddeeff"));
    // A text of exactly 16 bytes gets a whole block of padding, hence 32. This is an ASSERT
    // because the next line reads the first 16 bytes.
    ASSERT_EQ(block.size(), 32u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16), hex("8ea2b7ca516745bfeafc49904b496089"));

    // PKCS#7 adds 1 to 16 bytes, so the size is (n / 16 + 1) * 16: for 15 that is 16, for 16 it is
    // 32, and for 1199 it is 75 * 16 = 1200.
    for (auto [n, size] : {std::pair{0, 16}, {15, 16}, {16, 32}, {17, 32}, {1199, 1200}})
        EXPECT_EQ(encryptPayload(e, Bytes(static_cast<std::size_t>(n), 0x61)).size(), static_cast<std::size_t>(size));
    // Deterministic: no chaining from one payload to the next.
    EXPECT_EQ(encryptPayload(e, range(1, 40)), encryptPayload(e, range(1, 40)));
}

TEST(CryptoVectors, PayloadRefusals)
{
    PayloadEncryptor const e(KEY.data());
    // 15, 17 and 33 are no multiple of the block size, and 0 holds no block at all, though even an
    // empty text encrypts to 16 bytes.
    for (std::size_t size : {std::size_t{15}, std::size_t{17}, std::size_t{0}, std::size_t{33}})
    {
        Bytes plain;
        EXPECT_EQ(decryptPayload(e, Bytes(size, 0x11), plain), -1) << size;
        EXPECT_TRUE(plain.empty());
    }
    // A damaged last block fails its padding check; nothing of it is handed on.
    Bytes cipher = encryptPayload(e, range(0x41, 0x51));
    // The 17-byte text leaves 1 byte and 15 bytes of padding in the last block. One changed cipher
    // bit garbles that whole block. Key and IV are fixed, so the outcome is the same on each run.
    cipher.back() ^= 0x01;
    unsigned char* out = nullptr;
    // A value decrypt would not produce by itself, so the check for 0 below proves that size is
    // written on the failure path too.
    int size = -5;
    EXPECT_EQ(e.decrypt(cipher.data(), static_cast<int>(cipher.size()), &out, &size), -1);
    ASSERT_NE(out, nullptr); // the caller's to free
    EXPECT_EQ(size, 0);
    // The first block of this cipher decrypts well, so its 16 bytes could have been left in the
    // buffer. The buffer must be as long as the cipher and zeroed throughout.
    EXPECT_EQ(Bytes(out, out + cipher.size()), Bytes(cipher.size(), 0));
    MemoryManagement::deallocateArray(out);

    // The second argument is the key length. Sixteen bytes would do for AES-128, but here they
    // leave the encryptor invalid.
    PayloadEncryptor const shortKey(KEY.data(), 16);
    EXPECT_FALSE(shortKey.getIsValid());
    // out still holds the pointer freed above, so the null check after this call shows that a
    // refused encrypt overwrites it. Otherwise a caller could free the old buffer twice.
    EXPECT_EQ(shortKey.encrypt(KEY.data(), 4, &out, &size), -1);
    EXPECT_EQ(out, nullptr);
}

// What OpenSSL reads from the body's output: the plaintext, for random texts of many lengths.
TEST(CryptoVectors, PayloadOutputOpensWithOpenSSL)
{
    PayloadEncryptor const e(KEY.data());
    // The fixed seed gives the same texts on each run, so a failing length can be reproduced from
    // the n in the message.
    std::mt19937 rng(7);
    for (int n = 0; n < 70; ++n)
    {
        // The lengths run from 0 to 207 in steps of 3. As 3 and 16 share no factor, each remainder
        // modulo the block size turns up, and with it each padding length from 1 to 16.
        Bytes plain(static_cast<std::size_t>(n * 3));
        for (auto& b : plain)
            b = static_cast<unsigned char>(rng());
        Bytes opened;
        ASSERT_TRUE(opensslCbcDecrypt(KEY, encryptPayload(e, plain), opened)) << n;
        EXPECT_EQ(opened, plain);
    }
}

TEST(CryptoVectors, Sha256)
{
    // The caller provides the buffer, which must hold the full 32 bytes of the digest.
    unsigned char digest[32];
    PayloadEncryptor::calculateSHA256Hash(reinterpret_cast<unsigned char const*>("abc"), 3, digest);
    EXPECT_EQ(Bytes(digest, digest + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    unsigned char const two[] = {1, 2};
    PayloadEncryptor::calculateSHA256Hash(two, 2, digest);
    EXPECT_EQ(Bytes(digest, digest + 32), hex("a12871fee210fb8619291eaea194581cbd2531e4b23759d225f6806923f63222"));
}

// Diffie-Hellman over group 1 with generator 22: a fixed private key gives the public key
// 22^x mod p, and the key of an agreement is SHA-256 of the shared secret's minimal bytes.
TEST(CryptoVectors, KeyAgreement)
{
    fixedPrivate = hex("0123456789abcdef0123456789abcdef01234567");
    // generateClientKeys is static and takes no source of its own, so the known bytes reach it
    // through this global hook. It has to be set before the call and is taken out again right
    // after it.
    qlnonDeterministicRandSetSource(&fixedSource);
    unsigned char *privateKey = nullptr, *publicKey = nullptr;
    int privateSize = 0, publicSize = 0;
    ASSERT_TRUE(PayloadEncryptor::generateClientKeys(&privateKey, &privateSize, &publicKey, &publicSize));
    qlnonDeterministicRandSetSource(nullptr);
    // The drawn bytes are the private key as they stand, with no masking or reduction. The public
    // key expected below depends on this.
    EXPECT_EQ(Bytes(privateKey, privateKey + privateSize), fixedPrivate);
    EXPECT_EQ(Bytes(publicKey, publicKey + publicSize),
              hex("67c1b75b32e20e199f3cc1797dea258feff285f9e260f05730be83e7c367602ab58804960f9ced451cb51dcc068bfb610c"
                  "f205dd1fc9f98d17d5ed60b92d4c8e1274292a03e775d8d3d782804e3d0f01a163a7b783ec17c13cec8897c233f7de"));
    // The public key isn't needed again, but the private key is used for the agreements below and
    // released at the end. Key buffers go back through releaseKeyBuffer, not through
    // deallocateArray as the payload buffers do.
    PayloadEncryptor::releaseKeyBuffer(publicKey);

    // Here the peer sends 22^92 itself, which is smaller than p and so isn't reduced. It takes 411
    // bits, or 52 bytes, so this case also shows that a public key shorter than 96 bytes is
    // accepted.
    struct Case
    {
        char const* name;
        Bytes serverPublic;
        Bytes key; // SHA-256 of the minimal shared secret
    } const cases[] = {
        {"96-byte secret",
         hex("d30c76784d2b26f2955eeff0c6be3b69a0dca1fc40afcc6076e1d4b6f55e0550849837c497e7850e32a328fcd72791eba1c8"
             "2162819f75216c37e7e871e5744a0daf97d8be1a10ab2bfe41b2297b0686f62f0d5202b528d4d51d5de1d4411be7"),
         hex("9c14370c966a278ffbd16c56742f61bb12f94c81ea59a80e5d4bb9315dd8d9c1")},
        // 22^92: the secret has 95 bytes and is hashed so, not padded to 96 (that would give 9f085fbd...).
        {"95-byte secret",
         hex("04d0c9b51d27b42a09a9bbfaac1fbee342125f7b0ae23aa2bd9337d842a82bb3e1c2ce54633ef785100000000000000000000000"),
         hex("e47d06ade619e964c46e768d4dc2ccb7fa17e44f44ef04ba49d7290bfbf84dff")},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The encryptor doesn't show its key, so the agreed key is checked through its effect:
        // from a zero IV, the same text under the same key must give the same cipher as an
        // encryptor built from the expected hash.
        PayloadEncryptor const agreed(privateKey, privateSize, c.serverPublic.data(), static_cast<int>(c.serverPublic.size()));
        PayloadEncryptor const direct(c.key.data());
        ASSERT_TRUE(agreed.getIsValid());
        EXPECT_EQ(encryptPayload(agreed, range(1, 33)), encryptPayload(direct, range(1, 33)));
    }
    PayloadEncryptor::releaseKeyBuffer(privateKey);
}

TEST(CryptoVectors, KeyAgreementBothWaysAndRefusedPeerKeys)
{
    unsigned char *privA = nullptr, *pubA = nullptr, *privB = nullptr, *pubB = nullptr;
    int privASize = 0, pubASize = 0, privBSize = 0, pubBSize = 0;
    ASSERT_TRUE(PayloadEncryptor::generateClientKeys(&privA, &privASize, &pubA, &pubASize));
    ASSERT_TRUE(PayloadEncryptor::generateClientKeys(&privB, &privBSize, &pubB, &pubBSize));
    // Upper bounds, not equalities: the sizes are what the generator reports, and the code below
    // passes them on instead of assuming 20 and 96.
    EXPECT_LE(privASize, 20);
    EXPECT_LE(pubASize, 96);
    // Each side combines its own private key with the other's public key. Both reach 22^(ab) mod
    // p, so equal ciphers show equal keys.
    PayloadEncryptor const a(privA, privASize, pubB, pubBSize);
    PayloadEncryptor const b(privB, privBSize, pubA, pubASize);
    ASSERT_TRUE(a.getIsValid());
    EXPECT_EQ(encryptPayload(a, range(5, 60)), encryptPayload(b, range(5, 60)));

    // Peer keys outside [2, p-2] force a secret anyone knows: refused.
    Bytes pMinus1 = PRIME, pMinus2 = PRIME;
    // The prime ends in FF, so taking 1 or 2 from the last byte gives FE or FD with no borrow from
    // the bytes before it.
    pMinus1.back() -= 1;
    pMinus2.back() -= 2;
    // 0 and p lead to the secret 0, and 1 leads to 1. With p-1, which is -1 modulo p, the secret
    // is 1 for an even private key and p-1 for an odd one. The entries 2 and p-2 are the nearest
    // accepted values, so an off-by-one in either bound shows.
    for (auto const& [name, key, valid] : std::vector<std::tuple<char const*, Bytes, bool>>{
             {"0", {0x00}, false},
             {"1", {0x01}, false},
             {"p-1", pMinus1, false},
             {"p", PRIME, false},
             {"above p", hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
              false},
             {"97 bytes", Bytes(97, 0x01), false},
             {"2", {0x02}, true},
             {"p-2", pMinus2, true},
         })
    {
        PayloadEncryptor const e(privA, privASize, key.data(), static_cast<int>(key.size()));
        EXPECT_EQ(e.getIsValid(), valid) << name;
    }
    // Private keys are needed until the last encryptor above is built, so the four buffers are
    // released together here.
    for (unsigned char* k : {privA, pubA, privB, pubB})
        PayloadEncryptor::releaseKeyBuffer(k);
}

// AES-256-GCM datagrams: IV || ciphertext || tag, the header and the IV authenticated.
TEST(CryptoVectors, DatagramVectorsAndSizes)
{
    QuietLogger log;
    DatagramEncryptor const e(log.logger, vec(KEY), ChainingMode::GCM, 1200);
    ASSERT_TRUE(e.getIsValid());
    // With 1200 as the limit and 28 bytes of IV and tag, 1172 are left. The three lengths stay
    // below that, and the argument 6 or 7 alone moves the result by 4 bytes.
    EXPECT_EQ(e.getFragmentLength(), 1128);
    EXPECT_EQ(e.getMaxUnfragmentedLength(6), 1148);
    EXPECT_EQ(e.getMaxUnfragmentedLength(7), 1144);
    EXPECT_EQ(e.calculateEncryptedSize(0), 28u);

    Bytes const header = {1, 2, 3, 4};
    // 12 bytes of IV, 17 of ciphertext and 16 of tag, 45 in all. The spaces mark the first and the
    // last part.
    Bytes const body = hex("a0a1a2a3a4a5a6a7a8a9aaab a75a3f69008d45f72b2fcc9f4a348f8e21 48ec7964824e748ac731311552013fa3");
    EXPECT_EQ(bytes(e.decrypt(vec(body), vec(header))), range(0x41, 0x51));
    Bytes const empty = hex("a0a1a2a3a4a5a6a7a8a9aaab e60e15b270774b8f4485fffe0bbfc185");
    // Cleared because the constructor has logged already. An empty result can mean an empty text
    // or a refusal, and the log is what tells them apart.
    log.lines.texts.clear();
    EXPECT_TRUE(bytes(e.decrypt(vec(empty), vec(header))).empty());
    EXPECT_TRUE(log.lines.texts.empty()); // a valid empty datagram is no failure
    // An empty datagram's tag is checked all the same.
    for (std::size_t at : {std::size_t{3}, std::size_t{20}})
    {
        Bytes forged = empty;
        forged[at] ^= 0x01;
        log.lines.texts.clear();
        EXPECT_TRUE(bytes(e.decrypt(vec(forged), vec(header))).empty());
        EXPECT_EQ(log.lines.texts.size(), 1u) << at;
    }
}

TEST(CryptoVectors, DatagramTamperingIsRefusedWithOneWarning)
{
    QuietLogger log;
    DatagramEncryptor const e(log.logger, vec(KEY), ChainingMode::GCM, 1200);
    Bytes const header = {1, 2, 3, 4};
    Bytes const body = hex("a0a1a2a3a4a5a6a7a8a9aaab a75a3f69008d45f72b2fcc9f4a348f8e21 48ec7964824e748ac731311552013fa3");
    struct Case
    {
        char const* name;
        Bytes body;
        Bytes header;
    };
    std::vector<Case> cases;
    Bytes h = header;
    h[2] ^= 1;
    cases.push_back({"header byte", body, h});
    // With 17 bytes of ciphertext these are the first IV byte, the first and last ciphertext bytes
    // (12 and 12 + 17 - 1 = 28) and the last tag byte (44).
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{28}, body.size() - 1})
    {
        Bytes b = body;
        b[at] ^= 0x80;
        cases.push_back({"body byte", b, header});
    }
    for (auto const& c : cases)
    {
        log.lines.texts.clear();
        log.lines.levels.clear();
        EXPECT_TRUE(bytes(e.decrypt(vec(c.body), vec(c.header))).empty()) << c.name;
        // An ASSERT, since the next check reads levels[0]. Exactly one line is expected, so a body
        // that warns twice for one datagram fails here.
        ASSERT_EQ(log.lines.texts.size(), 1u) << c.name;
        EXPECT_EQ(log.lines.levels[0], DebugLevel::WARNINGS);
#if defined(_WIN32)
        EXPECT_EQ(log.lines.texts[0], L"decryption failed with bcrypt error 0xc000a002 - The computed authentication tag "
                                      L"did not match the input authentication tag");
#endif
    }
    // Too short to hold an IV and a tag: empty, no byte read.
    log.lines.texts.clear();
    // 27 is one byte short of the smallest datagram, which has an IV, a tag and no text.
    EXPECT_TRUE(bytes(e.decrypt(vec(Bytes(27, 0)), vec(header))).empty());
    EXPECT_EQ(log.lines.texts.size(), 1u);
    // The encryptor stays usable.
    EXPECT_EQ(bytes(e.decrypt(vec(body), vec(header))), range(0x41, 0x51));
}

TEST(CryptoVectors, DatagramOutputOpensWithOpenSSL)
{
    QuietLogger log;
    // The log isn't cleared after this line, as the lines from the constructor are what is checked
    // next: first the override, then the start message.
    DatagramEncryptor const e(log.logger, vec(KEY), 0, 1200); // mode 0: overridden to GCM, once
    ASSERT_EQ(log.lines.texts.size(), 2u);
    EXPECT_EQ(log.lines.texts[0],
              L"An unsupported chaining mode has been specified - overriding the specified mode with ChainingMode::GCM.");
    EXPECT_EQ(log.lines.texts[1], L"Encryptor initialized");

    Bytes const header = {0xAA, 0x00, 0x10};
    Bytes previous;
    // 1172 + 28 = 1200, so the last size fills the datagram to the limit given to the constructor.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{1172}})
    {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i)
            plain[i] = static_cast<unsigned char>(i * 7);
        // Must be read before encrypt, which moves the counter on. getIV itself leaves it alone:
        // two reads in successive rounds are checked to be just one apart.
        Bytes const iv = bytes(e.getIV());
        Bytes const sealed = bytes(e.encrypt(vec(plain), vec(header)));
        ASSERT_EQ(sealed.size(), n + 28);
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), iv);
        Bytes opened;
        ASSERT_TRUE(opensslGcmOpen(KEY, sealed, header, opened)) << n;
        EXPECT_EQ(opened, plain);
        EXPECT_EQ(bytes(e.decrypt(vec(sealed), vec(header))), plain);
        // Successive IVs are one apart as 96-bit big-endian numbers.
        if (!previous.empty())
        {
            Bytes next = previous;
            // ctr96Inc changes the 12 bytes in place, so it works on a copy. The first round is
            // skipped because there is no earlier IV to compare with.
            DatagramEncryptor::ctr96Inc(next.data());
            EXPECT_EQ(iv, next);
        }
        previous = iv;
    }
}

TEST(CryptoVectors, DatagramCounterAndRefusedSecrets)
{
    // The low byte overflows and carries: 0a ff becomes 0b 00. Further down, twelve bytes of FF
    // wrap round to zero without touching anything beyond them.
    Bytes iv = hex("000000000000000000000aff");
    DatagramEncryptor::ctr96Inc(iv.data());
    EXPECT_EQ(iv, hex("000000000000000000000b00"));
    iv = Bytes(12, 0xFF);
    DatagramEncryptor::ctr96Inc(iv.data());
    EXPECT_EQ(iv, Bytes(12, 0x00));

    // 31 and 33 lie one byte either side of the required 32, and 16 is a valid AES length but not
    // for AES-256. A secret is neither padded nor cut to fit.
    for (Bytes const& secret : {Bytes{}, Bytes(16, 1), Bytes(31, 1), Bytes(33, 1)})
    {
        // A new log for each secret, so that levels[0] is the first line of this constructor and
        // not of an earlier one.
        QuietLogger log;
        DatagramEncryptor const e(log.logger, vec(secret), ChainingMode::GCM, 1200);
        EXPECT_FALSE(e.getIsValid()) << secret.size();
        ASSERT_FALSE(log.lines.levels.empty());
        EXPECT_EQ(log.lines.levels[0], DebugLevel::ERRORS);
        EXPECT_TRUE(bytes(e.encrypt(vec(range(1, 9)), vec({1}))).empty()); // "do not send", never a fake seal
    }
}
