// Datagram encryption over libcrypto's EVP: the GCM core against the published GCM test vectors,
// the sealed layout IV || ciphertext || tag with header || IV authenticated, the nonce counter,
// tampering, short input, bad secrets and the log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/BaseListener.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#include "transport/Internal/Encryption/GcmCipherOpenSSL.h"
#include "tests/testkit/Hex.h"

using namespace Quarnel::Tarvex::Internal::Encryption;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Logger;
using Bytes = std::vector<unsigned char>;

namespace
{
    using Kestro::Testkit::hex;

    // Pointer and length are passed on as they are, also for an empty vector, whose data() may be
    // null. JVector must therefore accept a length of 0 without using the pointer.
    JVector<unsigned char> vec(Bytes const& b)
    {
        return JVector<unsigned char>(b.data(), static_cast<unsigned int>(b.size()));
    }

    Bytes bytes(JVector<unsigned char> const& v)
    {
        return Bytes(v.getCArray(), v.getCArray() + v.getSize());
    }

    // Keeps level and text together as one pair per logged line. Nothing is cleared, so the lines
    // add up over a test.
    struct Lines : Quarnel::Common::BaseListener
    {
        std::vector<std::pair<int, std::wstring>> lines;
        void debugReturn(int level, JString const& text) override { lines.emplace_back(level, std::wstring(text)); }
        // Looks for a fragment and not the whole text, as the logger keeps its default format here
        // and may put other parts around the message.
        int count(int level, wchar_t const* fragment) const
        {
            int n = 0;
            for (auto const& [l, t] : lines)
                if (l == level && t.find(fragment) != std::wstring::npos)
                    ++n;
            return n;
        }
    };

    // The listener is declared before the logger and so outlives it. ALL lets lines up to level 3
    // through, which the tests need to see the start message as well as errors and warnings.
    struct Fixture
    {
        Lines lines;
        Logger logger{Quarnel::Common::DebugLevel::ALL};
        Fixture() { logger.setListener(lines); }
    };

    Bytes const KEY = hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");

    // Frees the context in its destructor, so it isn't leaked when an ASSERT leaves the test
    // early.
    struct Ctx
    {
        EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
        ~Ctx() { EVP_CIPHER_CTX_free(p); }
    };
} // namespace

TEST(GcmCore, PublishedGcmTestVectors)
{
    // Plain pointers, so the strings built below (k15, p15, c15, p16, c16) must live as long as
    // the cases that point into them.
    struct Case
    {
        char const* name;
        char const *key, *iv, *aad, *plain, *cipher, *tag;
    };
    std::string const k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    std::string const p15 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    std::string const c15 = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
    std::vector<Case> cases = {
        {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", k15.c_str(), "cafebabefacedbaddecaf888", "", p15.c_str(), c15.c_str(),
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    // 120 hex digits are 60 bytes, three full blocks and 12 bytes more, so this case ends in a
    // partial block. GCM encrypts with a key stream, so under the same key and IV the ciphertext
    // is just the start of the longer one.
    std::string const p16 = p15.substr(0, 120), c16 = c15.substr(0, 120);
    cases.push_back({"16", k15.c_str(), "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
                     p16.c_str(), c16.c_str(), "76fc6ece0f4e1768cddf8853bb2d551b"});

    // One context serves the whole loop, so seal and open must set up key and IV afresh at each
    // call and may not depend on what the call before left behind, a refused tag included.
    Ctx ctx;
    for (auto const& c : cases)
    {
        Bytes const key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), plain = hex(c.plain);
        Bytes out(plain.size()), tag(16);
        // The authenticated data split in two pieces, as the datagram encryptor feeds it.
        std::size_t const half = aad.size() / 2;
        ASSERT_TRUE(Gcm::seal(ctx.p, key.data(), iv.data(), aad.data(), half, aad.data() + half, aad.size() - half,
                              plain.data(), plain.size(), out.data(), tag.data()))
            << c.name;
        EXPECT_EQ(hex(c.cipher), out) << c.name;
        EXPECT_EQ(hex(c.tag), tag) << c.name;

        Bytes opened(plain.size());
        // Starts as true so that the check after a good open proves the flag was cleared and not
        // merely left alone.
        bool mismatch = true;
        ASSERT_TRUE(Gcm::open(ctx.p, key.data(), iv.data(), aad.data(), aad.size(), nullptr, 0, out.data(), out.size(),
                              tag.data(), opened.data(), &mismatch))
            << c.name;
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(plain, opened) << c.name;

        // One flipped bit is enough. The flag is false from the good open before, so finding it
        // true shows that open set it, which tells a wrong tag from some other failure.
        tag[0] ^= 0x80;
        EXPECT_FALSE(Gcm::open(ctx.p, key.data(), iv.data(), aad.data(), aad.size(), nullptr, 0, out.data(), out.size(),
                               tag.data(), opened.data(), &mismatch));
        EXPECT_TRUE(mismatch) << c.name;
    }
}

TEST(DatagramEncryptor, LengthsFollowTheMtu)
{
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    // The getters and the calculate methods are both checked, as they must agree for the MTU given
    // to the constructor.
    EXPECT_EQ(1128, encryptor.getFragmentLength());
    EXPECT_EQ(1128, encryptor.calculateFragmentLength());
    EXPECT_EQ(1148, encryptor.getMaxUnfragmentedLength(6));
    EXPECT_EQ(1144, encryptor.getMaxUnfragmentedLength(7));
    // 6 and 8 give the same 1148 while 7 gives 1144, so a larger argument doesn't simply mean a
    // smaller result.
    EXPECT_EQ(1148, encryptor.calculateMaxUnfragmentedLength(8));
    EXPECT_EQ(1144, encryptor.calculateMaxUnfragmentedLength(7));
    // 5 bytes of text, 12 of IV and 16 of tag.
    EXPECT_EQ(33u, encryptor.calculateEncryptedSize(5));
    EXPECT_EQ(1, f.lines.count(3, L"Encryptor initialized"));
    EXPECT_EQ(0, f.lines.count(1, L"unsupported chaining mode"));
}

TEST(DatagramEncryptor, OpensADatagramSealedByAnIndependentImplementation)
{
    // Computed once with python3-cryptography's AESGCM: key 40..5f, header = peer 0001, flag 01,
    // challenge 12345678; IV 0f0e..04; AAD = header || IV; plaintext = count 01, sent time 1000, a ping.
    Bytes const sealed =
        hex("0f0e0d0c0b0a090807060504e686e11f435cc7e83f171881b39e65340434beb5c848a8edc291890b61d18b9331");
    Bytes const header = hex("00010112345678");
    Bytes const plain = hex("01000003e805ff01040000000c00000002");
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    // The IV is taken from the front of the datagram. The encryptor's own counter plays no part in
    // opening, or a datagram sealed elsewhere could not be read.
    EXPECT_EQ(plain, bytes(encryptor.decrypt(vec(sealed), vec(header))));
}

TEST(DatagramEncryptor, SealedLayoutIsIvCiphertextTagWithHeaderAndIvAuthenticated)
{
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    Bytes const header = hex("00010112345678");
    Bytes const plain = hex("01000003e805ff01040000000c00000002");
    // Read before encrypt, since sealing uses this value and then moves on to the next.
    Bytes const iv = bytes(encryptor.getIV());
    ASSERT_EQ(12u, iv.size());

    Bytes const sealed = bytes(encryptor.encrypt(vec(plain), vec(header)));
    ASSERT_EQ(plain.size() + 28, sealed.size());
    EXPECT_EQ(iv, Bytes(sealed.begin(), sealed.begin() + 12));

    Ctx ctx;
    Bytes cipher(plain.size()), tag(16);
    // Seals the same text again through the core alone, with the header and the IV as the two
    // pieces of authenticated data. A layout or order that encrypt and decrypt merely agreed on
    // between themselves would not match this.
    ASSERT_TRUE(Gcm::seal(ctx.p, KEY.data(), iv.data(), header.data(), header.size(), iv.data(), iv.size(),
                          plain.data(), plain.size(), cipher.data(), tag.data()));
    // For the 17-byte text this gives 12 + 17 + 16 = 45 bytes, compared in full.
    Bytes expected = iv;
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(expected, sealed);
    EXPECT_EQ(plain, bytes(encryptor.decrypt(vec(sealed), vec(header))));
}

TEST(DatagramEncryptor, SuccessiveDatagramsUseTheNextNonce)
{
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    // Both calls get the same text and header, so the nonce is the one thing that can make the
    // results differ. Using a nonce twice under one GCM key would expose how the texts relate and
    // weaken the tag.
    Bytes const a = bytes(encryptor.encrypt(vec(Bytes(5, 1)), vec(Bytes(7, 0))));
    Bytes const b = bytes(encryptor.encrypt(vec(Bytes(5, 1)), vec(Bytes(7, 0))));
    Bytes next(a.begin(), a.begin() + 12);
    DatagramEncryptor::ctr96Inc(next.data());
    EXPECT_EQ(next, Bytes(b.begin(), b.begin() + 12));
    EXPECT_NE(a, b);

    struct Case
    {
        char const *before, *after;
    };
    // The number is big-endian, with the last byte counting first. The cases cover no carry, a
    // carry of one byte (ff to 01 00), one through eleven bytes up to the first, and the wrap from
    // all ones to zero.
    for (auto const& c : {Case{"ffffffffffffffffffffffff", "000000000000000000000000"},
                          Case{"000000000000000000000000", "000000000000000000000001"},
                          Case{"0000000000000000000000ff", "000000000000000000000100"},
                          Case{"00ffffffffffffffffffffff", "010000000000000000000000"}})
    {
        Bytes iv = hex(c.before);
        DatagramEncryptor::ctr96Inc(iv.data());
        EXPECT_EQ(hex(c.after), iv) << c.before;
    }
}

TEST(DatagramEncryptor, AnyChangedByteIsRefusedWithTheWarning)
{
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    Bytes const header = hex("00010112345678");
    Bytes const sealed = bytes(encryptor.encrypt(vec(hex("01000003e805ff01040000000c00000002")), vec(header)));
    struct Case
    {
        char const* name;
        bool inHeader;
        std::size_t index;
    };
    // Here n is 45: 17 bytes of text and 28 of IV and tag. So n - 17 = 28 is the last ciphertext
    // byte and n - 16 = 29 the first byte of the tag.
    std::size_t const n = sealed.size();
    for (auto const& c :
         {Case{"header", true, 0}, Case{"header end", true, 6}, Case{"iv", false, 0}, Case{"iv end", false, 11},
          Case{"ciphertext", false, 12}, Case{"ciphertext end", false, n - 17}, Case{"tag", false, n - 16},
          Case{"tag end", false, n - 1}})
    {
        // Fresh copies for each case, so that exactly one byte differs from the good datagram and
        // no earlier change can be the cause of a refusal.
        Bytes h = header, s = sealed;
        (c.inHeader ? h : s)[c.index] ^= 0x01;
        // The log keeps the lines of earlier cases, so the count is taken before and after, and
        // has to rise by exactly one.
        int const before = f.lines.count(2, L"decrypt: Ignored package due to verify failed");
        EXPECT_EQ(0u, encryptor.decrypt(vec(s), vec(h)).getSize()) << c.name;
        EXPECT_EQ(before + 1, f.lines.count(2, L"decrypt: Ignored package due to verify failed")) << c.name;
    }
    // A shorter header is a different header.
    EXPECT_EQ(0u, encryptor.decrypt(vec(sealed), vec(Bytes(header.begin(), header.end() - 1))).getSize());
    // And the untouched datagram still opens.
    EXPECT_EQ(17u, encryptor.decrypt(vec(sealed), vec(header)).getSize());
}

TEST(DatagramEncryptor, InputShorterThanIvAndTagIsRefusedWithoutReadingPastIt)
{
    Fixture f;
    DatagramEncryptor encryptor(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    // 12 bytes hold an IV but no tag, and 27 is one short of both.
    for (std::size_t size : {0u, 1u, 12u, 27u})
    {
        EXPECT_EQ(0u, encryptor.decrypt(vec(Bytes(size, 0xAB)), vec(Bytes(7, 0))).getSize()) << size;
    }
    // One line for each of the four sizes. The wording differs from that of a failed tag, so this
    // also shows that the length check refused them before any decryption.
    EXPECT_EQ(4, f.lines.count(2, L"shorter than IV and tag"));
    // 28 bytes of noise: long enough to be tried, and refused by the tag.
    EXPECT_EQ(0u, encryptor.decrypt(vec(Bytes(28, 0xAB)), vec(Bytes(7, 0))).getSize());
    EXPECT_EQ(1, f.lines.count(2, L"verify failed"));
}

TEST(DatagramEncryptor, SecretsThatAreNotAnAes256KeyAreRefused)
{
    for (std::size_t size : {0u, 16u, 31u, 33u, 64u})
    {
        // A fixture for each size, so that the counts below belong to one encryptor.
        Fixture f;
        DatagramEncryptor encryptor(f.logger, vec(Bytes(size, 0x11)), ChainingMode::GCM, 1200);
        EXPECT_FALSE(encryptor.getIsValid()) << size;
        EXPECT_EQ(0u, encryptor.encrypt(vec(Bytes(10, 1)), vec(Bytes(7, 0))).getSize()) << "nothing to send";
        // 40 bytes are enough for an IV and a tag, so the missing key is the reason for the
        // refusal and not the length.
        EXPECT_EQ(0u, encryptor.decrypt(vec(Bytes(40, 1)), vec(Bytes(7, 0))).getSize());
        EXPECT_EQ(0, f.lines.count(3, L"Encryptor initialized"));
        // At least one error, not exactly one: encrypt and decrypt have run by now and may have
        // logged as well.
        EXPECT_LE(1, f.lines.count(1, L"AES-256 key")) << size;
    }
}

TEST(DatagramEncryptor, AnotherChainingModeIsLoggedAndGcmIsUsed)
{
    Fixture f;
    // The unsupported mode 0 is reported as an error, yet the encryptor goes on to work, unlike
    // one that is given a bad secret.
    DatagramEncryptor encryptor(f.logger, vec(KEY), 0, 1200);
    EXPECT_EQ(1, f.lines.count(1, L"An unsupported chaining mode has been specified - overriding the specified mode "
                                  L"with ChainingMode::GCM."));
    Bytes const plain = hex("0102030405");
    Bytes const sealed = bytes(encryptor.encrypt(vec(plain), vec(Bytes(7, 9))));
    ASSERT_EQ(33u, sealed.size());
    // A second encryptor asked for GCM outright opens the datagram, which shows that the override
    // took effect and wasn't just logged. The two share nothing but the key and the log.
    DatagramEncryptor other(f.logger, vec(KEY), ChainingMode::GCM, 1200);
    EXPECT_EQ(plain, bytes(other.decrypt(vec(sealed), vec(Bytes(7, 9)))));
}
