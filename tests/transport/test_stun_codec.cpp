// STUN codec against RFC 5769's sample messages (typed from the RFC) and hand-built layouts.

#include "transport/Internal/Punchthrough/Stun.h"
#include "tests/testkit/Hex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
    using Kestro::Testkit::toHex;

    using Bytes = std::vector<unsigned char>;

    // Views the vector's bytes as a message without copying. The pointer holds only while the
    // vector neither reallocates nor goes away.
    const qlstun_msg_hdr* asMsg(const Bytes& b)
    {
        return reinterpret_cast<const qlstun_msg_hdr*>(b.data());
    }

    // Overload for the builders, which write through the pointer. They cannot grow the vector, so
    // each test sizes its buffer for the whole message beforehand.
    qlstun_msg_hdr* asMsg(Bytes& b)
    {
        return reinterpret_cast<qlstun_msg_hdr*>(b.data());
    }

    // RFC 5769 2.1: sample request, short-term credentials
    const Bytes rfcRequest = {
        0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
        0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
        0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
        0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
        0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
        0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

    // RFC 5769 2.2: sample IPv4 response
    const Bytes rfcResponse4 = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                                0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                                0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                                0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

    // RFC 5769 2.3: sample IPv6 response
    const Bytes rfcResponse6 = {0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                                0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02,
                                0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5,
                                0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6,
                                0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
                                0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

    const std::string rfcPassword = "VOgYmcXo6WrTqBz/QlBxDz";
    // The same 12 bytes stand at offset 8 of all three samples, which lets the builder test
    // recreate a sample header.
    const uint8_t rfcTid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

    // Takes the port in host order. Zero-initialising also clears the unused tail of sockaddr_in,
    // which matters where whole structures are compared with memcmp.
    sockaddr_in ipv4(const char* addr, uint16_t port)
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, addr, &in.sin_addr);
        return in;
    }

} // namespace

TEST(StunRfc5769, SamplesVerifyAndCarryValidIntegrity)
{
    for (const Bytes* sample : {&rfcRequest, &rfcResponse4, &rfcResponse6})
    {
        // The sizes 108, 80 and 92 differ, so the trace tells which sample failed.
        SCOPED_TRACE(sample->size());
        const qlstun_msg_hdr* msg = asMsg(*sample);
        // The header's length field leaves out the 20 header bytes: the request carries 0x58 = 88,
        // and 88 + 20 = 108.
        EXPECT_EQ(qlstun_msg_len(msg), sample->size());
        EXPECT_EQ(qlstun_msg_verify(msg, sample->size()), 1);

        const qlstun_attr_hdr* fp = qlstun_msg_find_attr(msg, QLSTUN_ATTR_FINGERPRINT);
        ASSERT_NE(fp, nullptr);
        // The check needs the message as well as the attribute, because the CRC covers the bytes
        // that precede FINGERPRINT.
        EXPECT_EQ(qlstun_attr_fingerprint_check(fp, msg), 1);

        const qlstun_attr_hdr* mi = qlstun_msg_find_attr(msg, QLSTUN_ATTR_MESSAGE_INTEGRITY);
        ASSERT_NE(mi, nullptr);
        // With short-term credentials the password itself is the HMAC key. FINGERPRINT follows the
        // integrity attribute in these samples, so the header length is 8 larger than the one the
        // HMAC was computed with: 0x58 against 0x50 in the request. The check has to allow for
        // that.
        EXPECT_EQ(qlstun_attr_msgint_check(mi, msg, rfcPassword.data(), rfcPassword.size()), 1);
        // The same attribute under another key must give 0, which shows that the result above
        // depends on the password.
        EXPECT_EQ(qlstun_attr_msgint_check(mi, msg, "wrong", 5), 0);
    }
}

TEST(StunRfc5769, XorMappedAddressesDecode)
{
    sockaddr_storage ss{};
    const qlstun_attr_hdr* a = qlstun_msg_find_attr(asMsg(rfcResponse4), QLSTUN_ATTR_XOR_MAPPED_ADDRESS);
    ASSERT_NE(a, nullptr);
    // The message is passed along because its header supplies the mask: the magic cookie for IPv4,
    // the cookie followed by the transaction ID for IPv6.
    ASSERT_EQ(qlstun_attr_xor_sockaddr_read(a, asMsg(rfcResponse4), &ss), 0);
    ASSERT_EQ(ss.ss_family, AF_INET);
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&ss);
    // The port is masked with the upper half of the cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853.
    EXPECT_EQ(ntohs(in->sin_port), 32853);
    // The address is masked with the whole cookie: 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is
    // 192.0.2.1.
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000201u);

    a = qlstun_msg_find_attr(asMsg(rfcResponse6), QLSTUN_ATTR_XOR_MAPPED_ADDRESS);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(qlstun_attr_xor_sockaddr_read(a, asMsg(rfcResponse6), &ss), 0);
    ASSERT_EQ(ss.ss_family, AF_INET6);
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    EXPECT_EQ(ntohs(in6->sin6_port), 32853);
    char text[INET6_ADDRSTRLEN];
    // The first four address bytes use the cookie, 0x0113a9fa ^ 0x2112a442 = 0x20010db8. The other
    // twelve use the transaction ID, so a wrong ID would spoil the text after "2001:db8".
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    EXPECT_STREQ(text, "2001:db8:1234:5678:11:2233:4455:6677");
}

// Rebuilding the IPv4 response with the builders reproduces the RFC bytes exactly,
// integrity and fingerprint included.
TEST(StunRfc5769, BuildersReproduceIpv4Response)
{
    // The non-zero filler makes a byte that a builder forgets to write, such as a reserved or
    // padding byte, show up in the final comparison.
    Bytes out(256, 0xEE);
    qlstun_msg_hdr* msg = asMsg(out);
    qlstun_msg_hdr_init(msg, STUN_BINDING_RESPONSE, rfcTid);
    // Eleven bytes are padded to twelve with the given 0x20. The attribute's length field stays
    // 0x0b, since padding is not counted there.
    qlstun_attr_varsize_add(msg, QLSTUN_ATTR_SOFTWARE, "test vector", 11, 0x20);
    sockaddr_in mapped = ipv4("192.0.2.1", 32853);
    ASSERT_EQ(qlstun_attr_xor_sockaddr_add(msg, QLSTUN_ATTR_XOR_MAPPED_ADDRESS, reinterpret_cast<sockaddr*>(&mapped)),
              0);
    // The order is fixed: the integrity value covers the attributes before it, and the fingerprint
    // covers the integrity attribute too, so anything added later would not be covered.
    qlstun_attr_msgint_add(msg, rfcPassword.data(), rfcPassword.size());
    qlstun_attr_fingerprint_add(msg);
    ASSERT_EQ(qlstun_msg_len(msg), rfcResponse4.size());
    EXPECT_EQ(toHex(out.data(), rfcResponse4.size()), toHex(rfcResponse4.data(), rfcResponse4.size()));
}

TEST(StunRfc5769, InitFormsMatchAddForms)
{
    // The caller writes each header and counts the block, then the _init forms fill the value.
    Bytes out(rfcRequest.begin(), rfcRequest.end());
    qlstun_msg_hdr* msg = asMsg(out);
    // Offsets in the request: a 20-byte header, then attributes of 20, 8, 12 and 16 bytes, put the
    // MESSAGE-INTEGRITY header at 76 and its value at 80 to 99. FINGERPRINT starts at 100 with its
    // value at 104.
    std::memset(out.data() + 80, 0, 20); // MI value
    std::memset(out.data() + 104, 0, 4); // FP value
    // 0x50 = 80 body bytes end at offset 100, right behind MESSAGE-INTEGRITY. The HMAC includes
    // the header, so with the final length in place it would come out different.
    out[3] = 0x50;                       // counted up to MESSAGE-INTEGRITY
    qlstun_attr_msgint_init(reinterpret_cast<qlstun_attr_hdr*>(out.data() + 76), msg, rfcPassword.data(),
                            rfcPassword.size());
    // 0x58 = 88 body bytes end at offset 108. The CRC is computed over a header that already
    // counts FINGERPRINT, so the length has to be raised before the next call.
    out[3] = 0x58; // FINGERPRINT counted
    qlstun_attr_fingerprint_init(reinterpret_cast<qlstun_attr_hdr*>(out.data() + 100), msg);
    EXPECT_EQ(toHex(out.data(), out.size()), toHex(rfcRequest.data(), rfcRequest.size()));
}

TEST(StunCrc32, CheckValueAndChaining)
{
    const char* digits = "123456789";
    // 0xCBF43926 is the customary check value of CRC-32 over these nine digits.
    EXPECT_EQ(qlcrc32(0, digits, 9), 0xCBF43926u);
    // The result for "1234" goes in as the start value for "56789" and must give the same as one
    // call over the whole text. Callers can therefore feed a message in parts.
    EXPECT_EQ(qlcrc32(qlcrc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
    // Without data the start value comes back unchanged, so an empty part in a chain does no harm.
    EXPECT_EQ(qlcrc32(0x12345678u, digits, 0), 0x12345678u);
    EXPECT_EQ(qlcrc32(0, "", 0), 0u);
}

TEST(StunDigest, PublishedVectors)
{
    // The buffer is shared by the digests below. SHA-1 fills all 20 bytes, MD5 only the first 16,
    // hence the different lengths given to toHex.
    unsigned char d[20];
    QLSHA1_CTX s;
    QLSHA1_Init(&s);
    QLSHA1_Update(&s, "abc", 3);
    QLSHA1_Final(d, &s);
    EXPECT_EQ(toHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    struct Md5Case
    {
        const char* in;
        const char* out;
    } md5Cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const Md5Case& c : md5Cases)
    {
        QLMD5_CTX m;
        QLMD5_Init(&m);
        QLMD5_Update(&m, c.in, std::strlen(c.in));
        QLMD5_Final(d, &m);
        EXPECT_EQ(toHex(d, 16), c.out) << c.in;
    }

    // RFC 2202 HMAC-SHA1 cases 1, 2 and 6 (key longer than one block)
    struct HmacCase
    {
        // Key and data travel with explicit sizes. The 80-byte key exceeds SHA-1's 64-byte block,
        // so HMAC must replace it by its own 20-byte digest first; the 20-byte and 4-byte keys are
        // used as they are.
        std::string key;
        std::string data;
        const char* out;
    } hmacCases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const HmacCase& c : hmacCases)
    {
        QLHMAC_SHA1_CTX h;
        QLHMAC_SHA1_Init(&h, c.key.data(), c.key.size());
        QLHMAC_SHA1_Update(&h, c.data.data(), c.data.size());
        QLHMAC_SHA1_Final(d, &h);
        EXPECT_EQ(toHex(d, 20), c.out) << c.data;
    }
}

TEST(StunCodec, HeaderAndAttributeLayouts)
{
    // The message grows to 108 bytes in this 128-byte buffer. Each offset below is the sum of the
    // attribute sizes before it, so a builder that advances wrongly also upsets the checks that
    // follow.
    Bytes out(128, 0);
    qlstun_msg_hdr* msg = asMsg(out);
    const uint8_t tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    qlstun_msg_hdr_init(msg, STUN_BINDING_REQUEST, tid);
    EXPECT_EQ(qlstun_msg_len(msg), 20u);
    EXPECT_EQ(toHex(out.data(), 20), "000100002112a442"
                                   "0102030405060708090a0b0c");
    EXPECT_EQ(qlstun_msg_verify(msg, 20), 1);

    // Five value bytes take eight with padding, so the attribute occupies 12 and the message grows
    // from 20 to 32. The length field keeps 5, and the three added bytes carry the caller's 0xAB.
    qlstun_attr_varsize_add(msg, 0x0006, "abcde", 5, 0xAB);
    EXPECT_EQ(qlstun_msg_len(msg), 32u);
    EXPECT_EQ(toHex(out.data() + 20, 12), "000600056162636465ababab");

    sockaddr_in a = ipv4("192.0.2.1", 32853);
    // The plain form stores port 32853 as 8055 and the address as c0000201.
    ASSERT_EQ(qlstun_attr_sockaddr_add(msg, 0x802C, reinterpret_cast<sockaddr*>(&a)), 0);
    EXPECT_EQ(toHex(out.data() + 32, 12), "802c00080001"
                                        "8055"
                                        "c0000201");
    // The same endpoint in masked form: 0x8055 ^ 0x2112 = 0xa147, and 0xc0000201 ^ 0x2112a442 =
    // 0xe112a643.
    ASSERT_EQ(qlstun_attr_xor_sockaddr_add(msg, 0x0020, reinterpret_cast<sockaddr*>(&a)), 0);
    EXPECT_EQ(toHex(out.data() + 44, 12), "002000080001"
                                        "a147"
                                        "e112a643");
    qlstun_attr_uint32_add(msg, 0x002A, 0x01020304);
    EXPECT_EQ(toHex(out.data() + 56, 8), "002a000401020304");
    // Two layouts for small values: the plain form declares length 4 and writes zeros after the
    // value, while the pad form declares the true length, 1 or 2, and fills up with the caller's
    // byte. Both take 8 bytes in the message.
    qlstun_attr_uint8_add(msg, 0x0011, 7);
    qlstun_attr_uint8_pad_add(msg, 0x0012, 7, 0xFF);
    qlstun_attr_uint16_add(msg, 0x0013, 0xBEEF);
    qlstun_attr_uint16_pad_add(msg, 0x0014, 0xBEEF, 0x55);
    EXPECT_EQ(toHex(out.data() + 64, 32), "0011000407000000"
                                        "0012000107ffffff"
                                        "00130004beef0000"
                                        "00140002beef5555");
    // The header is at offset 96, so the value starts at 100, a multiple of 4 but not of 8. Writer
    // and reader must not depend on 8-byte alignment within the message.
    qlstun_attr_uint64_add(msg, 0x0015, 0x0102030405060708ull);
    EXPECT_EQ(toHex(out.data() + 96, 12), "001500080102030405060708");
    EXPECT_EQ(qlstun_msg_len(msg), 108u);
    EXPECT_EQ(qlstun_msg_verify(msg, 108), 1);

    // read back
    const qlstun_attr_hdr* at = qlstun_msg_find_attr(msg, 0x0015);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(qlstun_attr_uint64_read(at), 0x0102030405060708ull);
    // 0x0013 was written with length 4 and 0x0012 with length 1, so the readers are tried on one
    // attribute of each layout.
    EXPECT_EQ(qlstun_attr_uint16_read(qlstun_msg_find_attr(msg, 0x0013)), 0xBEEF);
    EXPECT_EQ(qlstun_attr_uint8_read(qlstun_msg_find_attr(msg, 0x0012)), 7);
    EXPECT_EQ(qlstun_attr_uint32_read(qlstun_msg_find_attr(msg, 0x002A)), 0x01020304u);
    EXPECT_EQ(std::memcmp(qlstun_attr_varsize_read(qlstun_msg_find_attr(msg, 0x0006)), "abcde", 5), 0);
    sockaddr_storage ss{};
    // Comparing the whole sockaddr_in works because both structures started zeroed, which makes
    // their unused tails equal.
    ASSERT_EQ(qlstun_attr_xor_sockaddr_read(qlstun_msg_find_attr(msg, 0x0020), msg, &ss), 0);
    EXPECT_EQ(std::memcmp(&ss, &a, sizeof(a)), 0);
    ASSERT_EQ(qlstun_attr_sockaddr_read(qlstun_msg_find_attr(msg, 0x802C), &ss), 0);
    EXPECT_EQ(std::memcmp(&ss, &a, sizeof(a)), 0);
    EXPECT_EQ(qlstun_msg_find_attr(msg, 0x7777), nullptr);

    int count = 0;
    // Passing null asks for the first attribute, and null comes back after the last. The nine
    // types added above must each turn up once, so a wrong padding step would change the count or
    // lose the way.
    for (qlstun_attr_hdr* it = qlstun_msg_next_attr(msg, nullptr); it; it = qlstun_msg_next_attr(msg, it))
        ++count;
    EXPECT_EQ(count, 9);
    // The end pointer is one past the last attribute, the place where the next one would be
    // appended.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(qlstun_msg_end(msg)), out.data() + 108);
}

TEST(StunCodec, AddressBuildersRefuseOtherFamiliesAndReadersShortValues)
{
    Bytes out(64, 0);
    qlstun_msg_hdr* msg = asMsg(out);
    const uint8_t tid[12] = {};
    qlstun_msg_hdr_init(msg, STUN_BINDING_RESPONSE, tid);
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    // Only IPv4 and IPv6 have a STUN address form, so a Unix-domain address is refused with -1.
    EXPECT_EQ(qlstun_attr_sockaddr_add(msg, 1, reinterpret_cast<sockaddr*>(&unix)), -1);
    EXPECT_EQ(qlstun_attr_xor_sockaddr_add(msg, 0x20, reinterpret_cast<sockaddr*>(&unix)), -1);
    // The length is still the bare header, so a refused address leaves no half-counted attribute
    // behind.
    EXPECT_EQ(qlstun_msg_len(msg), 20u);

    // Each row is a 12-byte attribute: type, length, a reserved byte, family, port and four
    // address bytes. An IPv4 value needs 8 bytes and an IPv6 value 20, so lengths 4 and 8 in the
    // middle rows are too short for the family they name.
    struct Case
    {
        Bytes attr;
        int result;
    } cases[] = {
        {{0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x12, 0x34, 1, 2, 3, 4}, -11}, // family 3
        {{0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4}, -11}, // IPv4, 4 bytes
        {{0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x12, 0x34, 1, 2, 3, 4}, -11}, // IPv6, 8 bytes
        {{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4}, 0},   // IPv4
    };
    for (const Case& c : cases)
    {
        sockaddr_storage ss;
        // The pattern lets the check below tell a refused read that left the output alone from one
        // that had begun to fill it.
        std::memset(&ss, 0x5A, sizeof(ss));
        const int r = qlstun_attr_sockaddr_read(reinterpret_cast<const qlstun_attr_hdr*>(c.attr.data()), &ss);
        EXPECT_EQ(r, c.result);
        if (r)
        {
            EXPECT_EQ(reinterpret_cast<unsigned char*>(&ss)[0], 0x5A); // untouched
        }
    }
}

TEST(StunCodec, ErrorCodeAndUnknownAttributes)
{
    Bytes out(128, 0);
    qlstun_msg_hdr* msg = asMsg(out);
    const uint8_t tid[12] = {};
    qlstun_msg_hdr_init(msg, STUN_BINDING_ERROR_RESPONSE, tid);
    // The code is split into hundreds and remainder: 420 becomes 04 and 0x14 (20). The length is 4
    // + 7 = 11 = 0x0b, and one 0x20 pads the reason to a multiple of four.
    qlstun_attr_errcode_add(msg, 420, "Unknown", 0x20);
    EXPECT_EQ(toHex(out.data() + 20, 16), "0009000b00000414556e6b6e6f776e20");
    const uint16_t unknown[3] = {0x0031, 0x0032, 0x8033};
    // Three 16-bit codes give length 6 and are padded to 8 with two zero bytes. The codes are
    // passed in host order and stored big-endian.
    qlstun_attr_unknown_add(msg, unknown, 3, 0x00);
    EXPECT_EQ(toHex(out.data() + 36, 12), "000a0006003100328033"
                                        "0000");
    EXPECT_EQ(qlstun_msg_verify(msg, qlstun_msg_len(msg)), 1);

    const qlstun_attr_hdr* e = qlstun_msg_find_attr(msg, QLSTUN_ATTR_ERROR_CODE);
    EXPECT_EQ(qlstun_attr_errcode_status(e), 420);
    // The reason length is the attribute length less the four bytes in front of the text, 11 - 4 =
    // 7, so the padding space is left out.
    EXPECT_EQ(qlstun_attr_errcode_reason_len(e), 7);
    // The text has no terminating zero in the message, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(qlstun_attr_errcode_reason(e), 7), "Unknown");

    const qlstun_attr_hdr* u = qlstun_msg_find_attr(msg, QLSTUN_ATTR_UNKNOWN_ATTRIBUTES);
    EXPECT_EQ(qlstun_attr_unknown_count(u), 3u);
    EXPECT_EQ(qlstun_attr_unknown_get(u, 2), 0x8033);
    // Index 3 is one past the last code and gives 0.
    EXPECT_EQ(qlstun_attr_unknown_get(u, 3), 0);
    int n = 0;
    // The walk starts and ends with null. It must stop after three codes although the padding
    // occupies the space of a fourth.
    for (const uint16_t* p = stun_attr_unknown_next(u, nullptr); p; p = stun_attr_unknown_next(u, p))
        ++n;
    EXPECT_EQ(n, 3);
}

TEST(StunCodec, Names)
{
    // 0x0101 is a success response, yet it is named by its method alone: the class bits 0x0100 and
    // 0x0010 have to be masked out before the lookup.
    EXPECT_STREQ(qlstun_method_name(0x0101), "Binding");
    EXPECT_STREQ(qlstun_method_name(0x000C), "ConnectionAttempt");
    // A gap in the numbering, zero, and the value just above the highest named method tested here
    // give the placeholder, not a null pointer.
    EXPECT_STREQ(qlstun_method_name(0x0005), "???");
    EXPECT_STREQ(qlstun_method_name(0x0000), "???");
    EXPECT_STREQ(qlstun_method_name(0x000D), "???");
    // The class lies in bits 0x0100 and 0x0010 of the type. Neither set is a request, 0x0010 an
    // indication, 0x0100 a success and both an error.
    EXPECT_STREQ(qlstun_class_name(0x0001), "Request");
    EXPECT_STREQ(qlstun_class_name(0x0011), "Indication");
    EXPECT_STREQ(qlstun_class_name(0x0101), "Success Response");
    EXPECT_STREQ(qlstun_class_name(0x0111), "Error Response");
    EXPECT_STREQ(qlstun_err_reason(420), "Unknown Attribute");
    EXPECT_STREQ(qlstun_err_reason(508), "Insufficient Capacity");
    EXPECT_STREQ(qlstun_err_reason(499), "???");
}

TEST(StunCodec, GenkeyIsMd5OfJoinedCredentials)
{
    unsigned char key[16];
    // The long-term credential key is the MD5 of the three parts joined by colons, 4 + 1 + 5 + 1 +
    // 4 = 15 bytes. The parts come with lengths, so they need no terminator.
    qlstun_genkey("user", 4, "realm", 5, "pass", 4, key);
    unsigned char expect[16];
    QLMD5_CTX m;
    QLMD5_Init(&m);
    QLMD5_Update(&m, "user:realm:pass", 15);
    QLMD5_Final(expect, &m);
    EXPECT_EQ(toHex(key, 16), toHex(expect, 16));
}

// The verify table: each row is a received buffer and whether it is accepted.
TEST(StunCodec, VerifyTable)
{
    Bytes header = {0x00, 0x01, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes withAttr = header;
    // The body is now 8 bytes, a 4-byte attribute header and a 4-byte value, so the whole message
    // takes 28.
    withAttr[3] = 8;
    withAttr.insert(withAttr.end(), {0x00, 0x2A, 0x00, 0x04, 0, 0, 0, 7});

    // Takes the buffer by value, so the row gets a changed copy and the shared original stays
    // intact for later rows.
    auto modified = [](Bytes b, size_t i, unsigned char v)
    {
        b[i] = v;
        return b;
    };
    Bytes fpFlipped = rfcResponse4;
    // The last byte belongs to the stored CRC, so here the message is intact and the fingerprint
    // is wrong.
    fpFlipped.back() ^= 0x01;
    Bytes bodyFlipped = rfcResponse4;
    // Byte 25 lies in the SOFTWARE text, which starts at 24. The layout stays valid, so only the
    // CRC can reveal the change.
    bodyFlipped[25] ^= 0x40;
    Bytes overrun = withAttr;
    // The attribute would end at 20 + 4 + 8 = 32, past the message's 28 bytes.
    overrun[23] = 8; // attribute claims 8 bytes, the body holds 4
    Bytes fpShort = header;
    // The lengths agree here, 20 + 4 = 24, so the row can only be refused because the fingerprint
    // has no four bytes to compare.
    fpShort[3] = 4;
    fpShort.insert(fpShort.end(), {0x80, 0x28, 0x00, 0x00}); // FINGERPRINT without value
    // Leaves 24 bytes while the header still announces 28.
    Bytes truncated(withAttr.begin(), withAttr.end() - 4);

    // The size is separate from the vector, so a row can claim fewer bytes than it holds: "19
    // bytes" passes the full 20-byte header but says 19.
    struct Row
    {
        const char* name;
        Bytes data;
        size_t size;
        int ok;
    } rows[] = {
        {"header only, any cookie", header, 20, 1},
        {"19 bytes", header, 19, 0},
        {"first byte 2", modified(header, 0, 0x02), 20, 0},
        {"first byte 1", modified(header, 0, 0x01), 20, 1},
        {"length not a multiple of 4", modified(withAttr, 3, 6), 28, 0},
        {"length 4 beyond data", withAttr, 24, 0},
        {"truncated attribute", truncated, truncated.size(), 0},
        {"one attribute", withAttr, 28, 1},
        {"larger buffer than message", withAttr, 28, 1},
        {"block overruns message", overrun, 28, 0},
        {"rfc response", rfcResponse4, rfcResponse4.size(), 1},
        {"fingerprint bit flipped", fpFlipped, fpFlipped.size(), 0},
        {"body bit flipped under fingerprint", bodyFlipped, bodyFlipped.size(), 0},
        {"fingerprint without value", fpShort, fpShort.size(), 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qlstun_msg_verify(reinterpret_cast<const qlstun_msg_hdr*>(r.data.data()), r.size), r.ok) << r.name;
}

TEST(StunCodec, IntegrityCheckNeedsRoomForItsAttribute)
{
    // a 20-byte MESSAGE-INTEGRITY value claimed in a message too short to hold one
    Bytes b = {0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42, 0,    0,    0, 0, 0, 0,
               0,    0,    0,    0,    0,    0,    0x00, 0x08, 0x00, 0x04, 0, 0, 0, 0};
    // Grown to 44 bytes so that the buffer agrees with the header's length field, 20 + 0x18 = 44.
    b.resize(44, 0);
    EXPECT_EQ(qlstun_attr_msgint_check(reinterpret_cast<const qlstun_attr_hdr*>(b.data() + 20), asMsg(b), "k", 1), 0);
}
