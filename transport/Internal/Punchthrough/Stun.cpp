/*
 * Builds, checks and reads STUN messages as raw bytes and keeps no state between calls. The body
 * length in the message header acts as the write cursor: appending an attribute finds the end from
 * it, writes there and raises it by the padded block size. A received message goes through
 * qlstun_msg_verify, is walked attribute by attribute and is then decoded by the readers.
 * MESSAGE-INTEGRITY and FINGERPRINT cover that length field too, so they are appended last, in
 * this order.
 */
#include "transport/Internal/Punchthrough/Stun.h"

#include <cstring>

#include "common/Helpers/WireBytes.h"

namespace
{
    // The overloads let the code below address both header views as plain bytes. Offsets past the
    // struct's own array reach the attributes or the value that follow it in the caller's buffer.
    unsigned char* bytes(qlstun_msg_hdr* msg)
    {
        return msg->bytes;
    }

    const unsigned char* bytes(const qlstun_msg_hdr* msg)
    {
        return msg->bytes;
    }

    unsigned char* bytes(qlstun_attr_hdr* attr)
    {
        return attr->bytes;
    }

    const unsigned char* bytes(const qlstun_attr_hdr* attr)
    {
        return attr->bytes;
    }

    using Quarnel::Common::Helpers::WireBytes::getU16;
    using Quarnel::Common::Helpers::WireBytes::getU32;
    using Quarnel::Common::Helpers::WireBytes::putU16;
    using Quarnel::Common::Helpers::WireBytes::putU32;

    // Rounds up to the 4-byte boundary on which attributes start: 5 becomes 8, while 0 and 8 stay
    // as they are.
    size_t padded(size_t len)
    {
        return (len + 3) & ~size_t{3};
    }

    // Counts what follows the 20-byte header, attribute padding included.
    uint16_t bodyLen(const qlstun_msg_hdr* msg)
    {
        return getU16(bytes(msg) + 2);
    }

    // The length is narrowed to 16 bits, so a body has to stay below 65536 bytes.
    void setBodyLen(qlstun_msg_hdr* msg, size_t len)
    {
        putU16(bytes(msg) + 2, static_cast<uint16_t>(len));
    }

    // Drops const so that walkers and builders can share it; whether the result may be written to
    // depends on the buffer behind msg.
    qlstun_attr_hdr* attrAt(const qlstun_msg_hdr* msg, size_t offset)
    {
        return reinterpret_cast<qlstun_attr_hdr*>(const_cast<unsigned char*>(bytes(msg)) + offset);
    }

    // Both pointers must lie in the same message buffer.
    size_t offsetOf(const qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr)
    {
        return static_cast<size_t>(bytes(attr) - bytes(msg));
    }

    // Makes an attribute part of the message by counting its block. The attribute's own length
    // must be written before, since the block size is read from it: a 5-byte value adds 12, 4 for
    // the header and 8 for the padded value.
    void appendBlock(qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr)
    {
        setBodyLen(msg, bodyLen(msg) + qlstun_attr_block_len(attr));
    }

    // An empty range writes nothing, which is the case for a value that already ends on a
    // boundary.
    void fill(unsigned char* p, size_t from, size_t to, uint8_t pad)
    {
        if (to > from)
            std::memset(p + from, pad, to - from);
    }

    // Writes family, port and address of a socket address; returns the value length or 0.
    size_t writeAddress(unsigned char* value, const struct sockaddr* addr)
    {
        // The value buffer needs room for 20 bytes, the IPv6 size.
        if (addr->sa_family == AF_INET)
        {
            struct sockaddr_in in;
            std::memcpy(&in, addr, sizeof(in));
            value[0] = 0;
            // The wire has its own family codes, 1 for IPv4 and 2 for IPv6, independent of the
            // platform's AF_ constants.
            value[1] = 0x01;
            // A socket address already holds port and address in network order, so they are copied
            // without swapping.
            std::memcpy(value + 2, &in.sin_port, 2);
            std::memcpy(value + 4, &in.sin_addr, 4);
            return 8;
        }
        if (addr->sa_family == AF_INET6)
        {
            struct sockaddr_in6 in6;
            std::memcpy(&in6, addr, sizeof(in6));
            value[0] = 0;
            value[1] = 0x02;
            std::memcpy(value + 2, &in6.sin6_port, 2);
            std::memcpy(value + 4, &in6.sin6_addr, 16);
            return 20;
        }
        return 0;
    }

    // XOR undoes itself, so builders and readers share this. The message must already hold its
    // cookie and transaction id. Port 3478 is 0x0D96 and becomes 0x2C84 with the cookie's top half
    // 0x2112. An IPv4 address uses only the cookie as key, an IPv6 address also the 12 bytes of
    // the transaction id.
    void xorValue(unsigned char* value, size_t len, const qlstun_msg_hdr* msg)
    {
        // port with the top half of the cookie, then the cookie, then the transaction id
        const unsigned char* key = bytes(msg) + 4;
        // Bytes 0 and 1 stay as they are, so the family can be read before the XOR is undone.
        value[2] ^= key[0];
        value[3] ^= key[1];
        // An address value is at most 20 bytes: the family, the port and 16 address bytes.
        for (size_t i = 4; i < len && i < 20; ++i)
            value[i] ^= key[i - 4];
    }

    // A null xorWith reads a plain address. On failure the output storage is left untouched.
    int readAddress(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* xorWith, struct sockaddr_storage* addr)
    {
        const unsigned char* v = bytes(attr) + 4;
        const size_t len = qlstun_attr_len(attr);
        unsigned char value[20];
        // The length is tested before the family byte is read. A longer value is accepted, but
        // only its first 8 bytes count.
        if (len >= 8 && v[1] == 0x01)
        {
            // Decoding works on a copy, because the message must keep its received bytes for a
            // later digest or CRC check.
            std::memcpy(value, v, 8);
            if (xorWith)
                xorValue(value, 8, xorWith);
            struct sockaddr_in in;
            std::memset(&in, 0, sizeof(in));
            in.sin_family = AF_INET;
            std::memcpy(&in.sin_port, value + 2, 2);
            std::memcpy(&in.sin_addr, value + 4, 4);
            // Clearing the whole storage leaves zeros behind the smaller sockaddr_in.
            std::memset(addr, 0, sizeof(*addr));
            std::memcpy(addr, &in, sizeof(in));
            return 0;
        }
        if (len >= 20 && v[1] == 0x02)
        {
            std::memcpy(value, v, 20);
            if (xorWith)
                xorValue(value, 20, xorWith);
            struct sockaddr_in6 in6;
            std::memset(&in6, 0, sizeof(in6));
            in6.sin6_family = AF_INET6;
            std::memcpy(&in6.sin6_port, value + 2, 2);
            std::memcpy(&in6.sin6_addr, value + 4, 16);
            std::memset(addr, 0, sizeof(*addr));
            std::memcpy(addr, &in6, sizeof(in6));
            return 0;
        }
        // Reached for an unknown family and also for a value too short for its family.
        return QLSTUN_ERR_BAD_FAMILY;
    }

    // Computes the HMAC over the first end bytes as if the header's length field held lengthField.
    // The first four bytes are rebuilt in a local buffer, so the message itself stays unchanged.
    // end must be at least 4, or the size of the second part would wrap; the callers pass 20 or
    // more.
    void hmacOver(const qlstun_msg_hdr* msg, uint16_t lengthField, size_t end, const void* key, size_t keyLen,
                  unsigned char out[QLSHA1_DIGEST_LENGTH])
    {
        unsigned char head[4];
        std::memcpy(head, bytes(msg), 2);
        putU16(head + 2, lengthField);
        QLHMAC_SHA1_CTX ctx;
        QLHMAC_SHA1_Init(&ctx, key, keyLen);
        QLHMAC_SHA1_Update(&ctx, head, 4);
        QLHMAC_SHA1_Update(&ctx, bytes(msg) + 4, end - 4);
        QLHMAC_SHA1_Final(out, &ctx);
    }

    // The CRC includes the length field as it stands in the header, so the FINGERPRINT block must
    // be counted before this is called.
    uint32_t fingerprintOf(const qlstun_msg_hdr* msg, size_t end)
    {
        return qlcrc32(0, bytes(msg), end) ^ static_cast<uint32_t>(QLSTUN_FINGERPRINT_XOR);
    }

    // Indexed by method number; the null entries are numbers without a name and must stay, or the
    // later names would shift.
    const char* const methodNames[] = {nullptr,
                                       "Binding",
                                       "SharedSecret",
                                       "Allocate",
                                       "Refresh",
                                       nullptr,
                                       "Send",
                                       "Data",
                                       "CreatePermission",
                                       "ChannelBind",
                                       "Connect",
                                       "ConnectionBind",
                                       "ConnectionAttempt"};
} // namespace

extern "C"
{

    // Starts a message with an empty body. It has to run before any attribute is added, since
    // appending reads the length field and XORed addresses read the cookie and transaction id.
    void qlstun_msg_hdr_init(qlstun_msg_hdr* msg, uint16_t type, const uint8_t tid[QLSTUN_TRANSACTION_ID_SIZE])
    {
        unsigned char* p = bytes(msg);
        putU16(p, type);
        putU16(p + 2, 0);
        putU32(p + 4, QLSTUN_MAGIC_COOKIE);
        std::memcpy(p + 8, tid, QLSTUN_TRANSACTION_ID_SIZE);
    }

    size_t qlstun_msg_len(const qlstun_msg_hdr* msg)
    {
        return size_t{bodyLen(msg)} + QLSTUN_HEADER_SIZE;
    }

    stun_msg_type qlstun_msg_type(const qlstun_msg_hdr* msg)
    {
        return static_cast<stun_msg_type>(getU16(bytes(msg)));
    }

    // Where the next attribute goes: 20 bytes in for a fresh message, 32 bytes in once a block of
    // 12 has been counted.
    qlstun_attr_hdr* qlstun_msg_end(qlstun_msg_hdr* msg)
    {
        return attrAt(msg, qlstun_msg_len(msg));
    }

    // Counts an attribute that an _init function has written at qlstun_msg_end. Nothing is copied,
    // so an attribute located elsewhere would make the message claim bytes that were not written.
    void qlstun_msg_add_attr(qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr)
    {
        appendBlock(msg, attr);
    }

    // Returns 1 if the attribute blocks exactly fill the body and a closing FINGERPRINT matches.
    // MESSAGE-INTEGRITY needs a key and is left to qlstun_attr_msgint_check.
    int qlstun_msg_verify(const qlstun_msg_hdr* msg, size_t len)
    {
        if (len < QLSTUN_HEADER_SIZE)
            return 0;
        const unsigned char* p = bytes(msg);
        // The class bit 0x0100 may be set in the first byte, but nothing above it. This turns away
        // other datagrams that begin with a larger byte, and also STUN methods from 0x80 up.
        if (p[0] > 1)
            return 0;
        const size_t body = bodyLen(msg);
        // The buffer may be longer than the message, and the surplus is ignored. The body must be
        // a multiple of 4 because each block is padded to one.
        if (body + QLSTUN_HEADER_SIZE > len || (body & 3))
            return 0;
        if (!body)
            return 1;

        const size_t end = body + QLSTUN_HEADER_SIZE;
        size_t offset = QLSTUN_HEADER_SIZE;
        // Remembers where the final attribute starts, for the FINGERPRINT test after the loop.
        size_t last = offset;
        while (offset < end)
        {
            if (end - offset < 4)
                return 0;
            const size_t block = 4 + padded(getU16(p + offset + 2));
            // A block may not reach past the body. With 12 bytes left, a claimed value length of 9
            // needs 4 + 12 = 16 and is refused.
            if (block > end - offset)
                return 0;
            last = offset;
            offset += block;
        }

        // Only a FINGERPRINT in last place is compared here; a message without one passes on its
        // structure alone.
        if (getU16(p + last) == QLSTUN_ATTR_FINGERPRINT)
        {
            // a FINGERPRINT that holds no 4-byte value cannot match
            if (getU16(p + last + 2) != 4)
                return 0;
            return getU32(p + last + 4) == fingerprintOf(msg, last) ? 1 : 0;
        }
        return 1;
    }

    // Steps by whole padded blocks: an attribute at offset 20 with length 5 is followed by the one
    // at offset 32. A null attr asks for the first attribute, and null comes back at the end of
    // the body, at once if the body is empty.
    qlstun_attr_hdr* qlstun_msg_next_attr(const qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr)
    {
        const size_t end = qlstun_msg_len(msg);
        const size_t offset = attr ? offsetOf(msg, attr) + qlstun_attr_block_len(attr) : size_t{QLSTUN_HEADER_SIZE};
        if (offset >= end)
            return nullptr;
        return attrAt(msg, offset);
    }

    // The first match wins, so a repeated attribute of the same type is not seen through this
    // function.
    qlstun_attr_hdr* qlstun_msg_find_attr(const qlstun_msg_hdr* msg, uint16_t type)
    {
        for (qlstun_attr_hdr* a = qlstun_msg_next_attr(msg, nullptr); a; a = qlstun_msg_next_attr(msg, a))
            if (qlstun_attr_type(a) == type)
                return a;
        return nullptr;
    }

    // len is the length of the value without padding. The value bytes are left for the caller to
    // write.
    void qlstun_attr_hdr_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t len)
    {
        putU16(bytes(attr), type);
        putU16(bytes(attr) + 2, len);
    }

    // Without a value the block is just the 4 header bytes.
    void qlstun_attr_empty_add(qlstun_msg_hdr* msg, uint16_t type)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_hdr_init(attr, type, 0);
        appendBlock(msg, attr);
    }

    // The value is built in a local buffer first, so nothing is written to attr when the family is
    // unsupported.
    int qlstun_attr_sockaddr_init(qlstun_attr_hdr* attr, uint16_t type, const struct sockaddr* addr)
    {
        unsigned char value[20];
        const size_t len = writeAddress(value, addr);
        if (!len)
            return -1;
        qlstun_attr_hdr_init(attr, type, static_cast<uint16_t>(len));
        std::memcpy(bytes(attr) + 4, value, len);
        return 0;
    }

    int qlstun_attr_sockaddr_add(qlstun_msg_hdr* msg, uint16_t type, const struct sockaddr* addr)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        // Returning before the block is counted leaves the message as it was.
        if (qlstun_attr_sockaddr_init(attr, type, addr))
            return -1;
        appendBlock(msg, attr);
        return 0;
    }

    // msg only supplies the key here. It must be the message that will carry the attribute, as the
    // receiver undoes the XOR with that message's header.
    int qlstun_attr_xor_sockaddr_init(qlstun_attr_hdr* attr, uint16_t type, const struct sockaddr* addr,
                                      const qlstun_msg_hdr* msg)
    {
        unsigned char value[20];
        const size_t len = writeAddress(value, addr);
        if (!len)
            return -1;
        xorValue(value, len, msg);
        qlstun_attr_hdr_init(attr, type, static_cast<uint16_t>(len));
        std::memcpy(bytes(attr) + 4, value, len);
        return 0;
    }

    int qlstun_attr_xor_sockaddr_add(qlstun_msg_hdr* msg, uint16_t type, const struct sockaddr* addr)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        if (qlstun_attr_xor_sockaddr_init(attr, type, addr, msg))
            return -1;
        appendBlock(msg, attr);
        return 0;
    }

    // Stores the true length and fills up to the boundary with pad: a 5-byte value is followed by
    // 3 pad bytes that the length does not count. len must fit in 16 bits; buf is not read when
    // len is 0.
    void qlstun_attr_varsize_init(qlstun_attr_hdr* attr, uint16_t type, const void* buf, size_t len, uint8_t pad)
    {
        qlstun_attr_hdr_init(attr, type, static_cast<uint16_t>(len));
        unsigned char* v = bytes(attr) + 4;
        if (len)
            std::memcpy(v, buf, len);
        fill(v, len, padded(len), pad);
    }

    void qlstun_attr_varsize_add(qlstun_msg_hdr* msg, uint16_t type, const void* buf, size_t len, uint8_t pad)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_varsize_init(attr, type, buf, len, pad);
        appendBlock(msg, attr);
    }

    // Declares a length of 4, so the three zeros are part of the value. The _pad_ variant declares
    // 1 and leaves its filler outside the length; both take a block of 8.
    void qlstun_attr_uint8_init(qlstun_attr_hdr* attr, uint16_t type, uint8_t value)
    {
        qlstun_attr_hdr_init(attr, type, 4);
        unsigned char* v = bytes(attr) + 4;
        v[0] = value;
        fill(v, 1, 4, 0);
    }

    void qlstun_attr_uint8_add(qlstun_msg_hdr* msg, uint16_t type, uint8_t value)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint8_init(attr, type, value);
        appendBlock(msg, attr);
    }

    // The length stays 1, yet three filler bytes are written because the block is counted with
    // padding.
    void qlstun_attr_uint8_pad_init(qlstun_attr_hdr* attr, uint16_t type, uint8_t value, uint8_t pad)
    {
        qlstun_attr_hdr_init(attr, type, 1);
        unsigned char* v = bytes(attr) + 4;
        v[0] = value;
        fill(v, 1, 4, pad);
    }

    void qlstun_attr_uint8_pad_add(qlstun_msg_hdr* msg, uint16_t type, uint8_t value, uint8_t pad)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint8_pad_init(attr, type, value, pad);
        appendBlock(msg, attr);
    }

    // As with the 8-bit form, the length is 4 and the two zeros behind the number belong to the
    // value.
    void qlstun_attr_uint16_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t value)
    {
        qlstun_attr_hdr_init(attr, type, 4);
        unsigned char* v = bytes(attr) + 4;
        putU16(v, value);
        fill(v, 2, 4, 0);
    }

    void qlstun_attr_uint16_add(qlstun_msg_hdr* msg, uint16_t type, uint16_t value)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint16_init(attr, type, value);
        appendBlock(msg, attr);
    }

    // The length is 2, so readers that go by it do not see the two pad bytes.
    void qlstun_attr_uint16_pad_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t value, uint8_t pad)
    {
        qlstun_attr_hdr_init(attr, type, 2);
        unsigned char* v = bytes(attr) + 4;
        putU16(v, value);
        fill(v, 2, 4, pad);
    }

    void qlstun_attr_uint16_pad_add(qlstun_msg_hdr* msg, uint16_t type, uint16_t value, uint8_t pad)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint16_pad_init(attr, type, value, pad);
        appendBlock(msg, attr);
    }

    void qlstun_attr_uint32_init(qlstun_attr_hdr* attr, uint16_t type, uint32_t value)
    {
        qlstun_attr_hdr_init(attr, type, 4);
        putU32(bytes(attr) + 4, value);
    }

    void qlstun_attr_uint32_add(qlstun_msg_hdr* msg, uint16_t type, uint32_t value)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint32_init(attr, type, value);
        appendBlock(msg, attr);
    }

    // Written as two 32-bit halves, the high one first; 8 bytes need no padding.
    void qlstun_attr_uint64_init(qlstun_attr_hdr* attr, uint16_t type, uint64_t value)
    {
        qlstun_attr_hdr_init(attr, type, 8);
        putU32(bytes(attr) + 4, static_cast<uint32_t>(value >> 32));
        putU32(bytes(attr) + 8, static_cast<uint32_t>(value));
    }

    void qlstun_attr_uint64_add(qlstun_msg_hdr* msg, uint16_t type, uint64_t value)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_uint64_init(attr, type, value);
        appendBlock(msg, attr);
    }

    // The code is split into hundreds and remainder, so 438 is stored as 4 and 38. A null reason
    // gives a value of just these four bytes.
    void qlstun_attr_errcode_init(qlstun_attr_hdr* attr, int code, const char* reason, uint8_t pad)
    {
        const size_t reasonLen = reason ? std::strlen(reason) : 0;
        const size_t len = reasonLen + 4;
        qlstun_attr_hdr_init(attr, QLSTUN_ATTR_ERROR_CODE, static_cast<uint16_t>(len));
        unsigned char* v = bytes(attr) + 4;
        v[0] = 0;
        v[1] = 0;
        v[2] = static_cast<unsigned char>(code / 100);
        v[3] = static_cast<unsigned char>(code % 100);
        if (reasonLen)
            std::memcpy(v + 4, reason, reasonLen);
        // len counts the four leading bytes as well: "Bad Request" has 11 characters, which makes
        // 15 and leaves one pad byte.
        fill(v, len, padded(len), pad);
    }

    void qlstun_attr_errcode_add(qlstun_msg_hdr* msg, int code, const char* reason, uint8_t pad)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_errcode_init(attr, code, reason, pad);
        appendBlock(msg, attr);
    }

    // Each type takes 2 bytes, so an odd count needs filler: 3 types give a length of 6, 2 pad
    // bytes and a block of 12.
    void qlstun_attr_unknown_init(qlstun_attr_hdr* attr, const uint16_t* types, size_t count, uint8_t pad)
    {
        const size_t len = 2 * count;
        qlstun_attr_hdr_init(attr, QLSTUN_ATTR_UNKNOWN_ATTRIBUTES, static_cast<uint16_t>(len));
        unsigned char* v = bytes(attr) + 4;
        for (size_t i = 0; i < count; ++i)
            putU16(v + 2 * i, types[i]);
        fill(v, len, padded(len), pad);
    }

    void qlstun_attr_unknown_add(qlstun_msg_hdr* msg, const uint16_t* types, size_t count, uint8_t pad)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        qlstun_attr_unknown_init(attr, types, count, pad);
        appendBlock(msg, attr);
    }

    // Computes the digest again for a message whose last block is an already counted
    // MESSAGE-INTEGRITY, which attr must point to. Only the 20 digest bytes are written; type and
    // length must be in place. A message too short for a header and this block of 24 is left
    // unchanged.
    void qlstun_attr_msgint_init(qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg, const void* key, size_t keyLen)
    {
        const size_t total = qlstun_msg_len(msg);
        if (total < QLSTUN_HEADER_SIZE + 24)
            return;
        const size_t end = total - 24;
        hmacOver(msg, bodyLen(msg), end, key, keyLen, bytes(attr) + 4);
    }

    void qlstun_attr_msgint_add(qlstun_msg_hdr* msg, const void* key, size_t keyLen)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        const size_t end = offsetOf(msg, attr);
        qlstun_attr_hdr_init(attr, QLSTUN_ATTR_MESSAGE_INTEGRITY, QLSHA1_DIGEST_LENGTH);
        // Counted before hashing, because the digest covers the length field with this attribute
        // included. A body of 12 becomes 36, while the hashed bytes still end at offset 32, where
        // the attribute starts.
        appendBlock(msg, attr);
        hmacOver(msg, bodyLen(msg), end, key, keyLen, bytes(attr) + 4);
    }

    // Counterpart of qlstun_attr_msgint_init for a closing FINGERPRINT: it writes only the CRC
    // value, over everything before the last 8 bytes, and does nothing if the message cannot hold
    // that block.
    void qlstun_attr_fingerprint_init(qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg)
    {
        const size_t total = qlstun_msg_len(msg);
        if (total < QLSTUN_HEADER_SIZE + 8)
            return;
        putU32(bytes(attr) + 4, fingerprintOf(msg, total - 8));
    }

    void qlstun_attr_fingerprint_add(qlstun_msg_hdr* msg)
    {
        qlstun_attr_hdr* attr = qlstun_msg_end(msg);
        const size_t end = offsetOf(msg, attr);
        qlstun_attr_hdr_init(attr, QLSTUN_ATTR_FINGERPRINT, 4);
        // The CRC covers the length field, so the block is counted first. Appending anything
        // afterwards changes that field and makes the stored CRC wrong.
        appendBlock(msg, attr);
        putU32(bytes(attr) + 4, fingerprintOf(msg, end));
    }

    uint16_t qlstun_attr_type(const qlstun_attr_hdr* attr)
    {
        return getU16(bytes(attr));
    }

    uint16_t qlstun_attr_len(const qlstun_attr_hdr* attr)
    {
        return getU16(bytes(attr) + 2);
    }

    // The first byte behind the padded block, where a following attribute would start.
    qlstun_attr_hdr* qlstun_attr_end(const qlstun_attr_hdr* attr)
    {
        return reinterpret_cast<qlstun_attr_hdr*>(const_cast<unsigned char*>(bytes(attr)) +
                                                  qlstun_attr_block_len(attr));
    }

    // Space taken in the message: a length of 0 gives 4, a length of 20 gives 24.
    size_t qlstun_attr_block_len(const qlstun_attr_hdr* attr)
    {
        return 4 + padded(qlstun_attr_len(attr));
    }

    int qlstun_attr_sockaddr_read(const qlstun_attr_hdr* attr, struct sockaddr_storage* addr)
    {
        // A null message means that no XOR is undone.
        return readAddress(attr, nullptr, addr);
    }

    int qlstun_attr_xor_sockaddr_read(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg,
                                      struct sockaddr_storage* addr)
    {
        return readAddress(attr, msg, addr);
    }

    // Points into the message, so it is valid only as long as that buffer. The bytes are not
    // terminated; qlstun_attr_len gives their number.
    const void* qlstun_attr_varsize_read(const qlstun_attr_hdr* attr)
    {
        return bytes(attr) + 4;
    }

    // The number comes first in both the plain and the padded form, so one reader serves both.
    // Like the other integer readers it does not look at the length, which is for the caller to
    // check.
    uint8_t qlstun_attr_uint8_read(const qlstun_attr_hdr* attr)
    {
        return bytes(attr)[4];
    }

    uint16_t qlstun_attr_uint16_read(const qlstun_attr_hdr* attr)
    {
        return getU16(bytes(attr) + 4);
    }

    uint32_t qlstun_attr_uint32_read(const qlstun_attr_hdr* attr)
    {
        return getU32(bytes(attr) + 4);
    }

    // Widening the high half before the shift keeps its bits.
    uint64_t qlstun_attr_uint64_read(const qlstun_attr_hdr* attr)
    {
        return (uint64_t{getU32(bytes(attr) + 4)} << 32) | getU32(bytes(attr) + 8);
    }

    // Reverses the split made by the builder: 4 and 38 give 438.
    int qlstun_attr_errcode_status(const qlstun_attr_hdr* attr)
    {
        const unsigned char* v = bytes(attr) + 4;
        return v[2] * 100 + v[3];
    }

    const char* qlstun_attr_errcode_reason(const qlstun_attr_hdr* attr)
    {
        return reinterpret_cast<const char*>(bytes(attr) + 8);
    }

    // The text length without the four leading bytes; it is negative for an attribute shorter than
    // those.
    int qlstun_attr_errcode_reason_len(const qlstun_attr_hdr* attr)
    {
        return static_cast<int>(qlstun_attr_len(attr)) - 4;
    }

    // An odd last byte is not counted.
    size_t qlstun_attr_unknown_count(const qlstun_attr_hdr* attr)
    {
        return qlstun_attr_len(attr) / 2;
    }

    // Returns 0 for an index past the end.
    uint16_t qlstun_attr_unknown_get(const qlstun_attr_hdr* attr, size_t index)
    {
        if (index >= qlstun_attr_unknown_count(attr))
            return 0;
        return getU16(bytes(attr) + 4 + 2 * index);
    }

    // Pass null to start, then the pointer returned last. The position is worked out from the
    // distance to the first entry, so previous must come from the same attribute.
    const uint16_t* stun_attr_unknown_next(const qlstun_attr_hdr* attr, const uint16_t* previous)
    {
        const unsigned char* first = bytes(attr) + 4;
        const unsigned char* next = previous ? reinterpret_cast<const unsigned char*>(previous) + 2 : first;
        if (static_cast<size_t>(next - first) / 2 >= qlstun_attr_unknown_count(attr))
            return nullptr;
        return reinterpret_cast<const uint16_t*>(next);
    }

    // Uses the header's length field as it stands, so it matches the builder's CRC only while the
    // FINGERPRINT is the last attribute counted.
    int qlstun_attr_fingerprint_check(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg)
    {
        if (qlstun_attr_len(attr) != 4)
            return 0;
        return getU32(bytes(attr) + 4) == fingerprintOf(msg, offsetOf(msg, attr)) ? 1 : 0;
    }

    // Recomputes the digest and compares it with the stored one, returning 1 on a match. The
    // hashed range is derived from the end of the message, not from attr, so MESSAGE-INTEGRITY has
    // to be the last attribute or stand directly before a final FINGERPRINT.
    int qlstun_attr_msgint_check(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg, const void* key, size_t keyLen)
    {
        if (qlstun_attr_len(attr) != QLSHA1_DIGEST_LENGTH)
            return 0;
        const size_t body = bodyLen(msg);
        const size_t total = body + QLSTUN_HEADER_SIZE;

        // Whether a FINGERPRINT is present decides how many bytes at the end are left out of the
        // hash.
        bool fingerprint = false;
        for (size_t offset = QLSTUN_HEADER_SIZE; offset + 4 <= total;)
        {
            if (getU16(bytes(msg) + offset) == QLSTUN_ATTR_FINGERPRINT)
            {
                fingerprint = true;
                break;
            }
            // Moves on by at least 4 bytes, so the loop ends even with empty attributes.
            offset += 4 + padded(getU16(bytes(msg) + offset + 2));
        }

        unsigned char digest[QLSHA1_DIGEST_LENGTH];
        if (fingerprint)
        {
            // MESSAGE-INTEGRITY directly before a final FINGERPRINT
            if (body < 32)
                return 0;
            // The digest was made before the FINGERPRINT existed, so its 8 bytes are taken off the
            // length. For a body of 44 the length field is hashed as 36 and the hash ends at
            // offset 32: 20 + 44 less 8 and 24.
            hmacOver(msg, static_cast<uint16_t>(body - 8), body - 12, key, keyLen, digest);
        }
        else
        {
            if (body < 24)
                return 0;
            // The attribute starts 24 bytes before the end, at 20 + body - 24. For a body of 36
            // that is offset 32, the same range the builder hashed.
            hmacOver(msg, static_cast<uint16_t>(body), body - 4, key, keyLen, digest);
        }
        return std::memcmp(digest, bytes(attr) + 4, QLSHA1_DIGEST_LENGTH) == 0 ? 1 : 0;
    }

    // Derives the key for long-term credentials as the MD5 of username, realm and password joined
    // by colons. The 16-byte result is what the MESSAGE-INTEGRITY functions take as key.
    void qlstun_genkey(const void* username, size_t usernameLen, const void* realm, size_t realmLen,
                       const void* password, size_t passwordLen, unsigned char key[QLMD5_DIGEST_LENGTH])
    {
        QLMD5_CTX ctx;
        QLMD5_Init(&ctx);
        QLMD5_Update(&ctx, username, usernameLen);
        QLMD5_Update(&ctx, ":", 1);
        QLMD5_Update(&ctx, realm, realmLen);
        QLMD5_Update(&ctx, ":", 1);
        QLMD5_Update(&ctx, password, passwordLen);
        QLMD5_Final(key, &ctx);
    }

    const char* qlstun_method_name(uint16_t type)
    {
        // Removing the class bits lets a request and its responses share a name: 0x0001, 0x0101
        // and 0x0111 all give method 1, "Binding".
        const unsigned method = type & QLSTUN_METHOD_MASK;
        if (method >= sizeof(methodNames) / sizeof(methodNames[0]) || !methodNames[method])
            return "???";
        return methodNames[method];
    }

    const char* qlstun_class_name(uint16_t type)
    {
        switch (type & QLSTUN_CLASS_MASK)
        {
        case QLSTUN_CLASS_REQUEST:
            return "Request";
        case QLSTUN_CLASS_INDICATION:
            return "Indication";
        case QLSTUN_CLASS_SUCCESS:
            return "Success Response";
        // The mask leaves four possible values, so only the error class arrives here.
        default:
            return "Error Response";
        }
    }

    const char* qlstun_err_reason(int code)
    {
        switch (code)
        {
        case 300:
            return "Try Alternate";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 420:
            return "Unknown Attribute";
        case 437:
            return "Allocation Mismatch";
        case 438:
            return "Stale Nonce";
        case 440:
            return "Address Family Not Supported";
        case 441:
            return "Wrong Credentials";
        case 442:
            return "Unsupported Transport Protocol";
        case 443:
            return "Peer Address Family Mismatch";
        case 446:
            return "Connection Already Exists";
        case 447:
            return "Connection Failure";
        case 486:
            return "Allocation Quota Reached";
        case 487:
            return "Role Conflict";
        case 500:
            return "Server Error";
        case 508:
            return "Insufficient Capacity";
        default:
            return "???";
        }
    }
}
