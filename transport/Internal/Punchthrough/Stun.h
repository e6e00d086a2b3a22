/*
 * Declares the C interface for composing and parsing STUN messages, with the constants and the two
 * header views it works on. To send, a caller initialises the header, appends attributes, then
 * MESSAGE-INTEGRITY if a key is in use and FINGERPRINT at the very end; qlstun_msg_len then gives
 * the number of bytes to send. To receive, it verifies the datagram, checks type and transaction
 * id, looks up attributes and reads them with the reader that fits their type.
 */
#pragma once

// RFC 5389 message codec, working in place in a buffer the caller owns and sizes.
// Builders do not check capacity: a message with n attributes needs 20 bytes plus
// the sum of their block lengths. Walkers trust the length fields, so apply them only
// to a message that qlstun_msg_verify accepted for the size of the received buffer.

#include "transport/Internal/Punchthrough/StunDigest.h"

#if defined(_WIN32)
// Neither min/max nor the GDI's ERROR macro: the transport has names of its own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// The functions have unmangled names, so none of them can be overloaded; this is why each value
// type has its own name.
extern "C"
{
#endif

    // The fixed 16-bit base lets the enum hold any type field from the wire, so a value from
    // qlstun_msg_type may be none of those listed and a switch needs a default.
    enum stun_msg_type : uint16_t
    {
        STUN_BINDING_REQUEST = 0x0001,
        STUN_BINDING_RESPONSE = 0x0101,
        STUN_BINDING_ERROR_RESPONSE = 0x0111,
        STUN_BINDING_INDICATION = 0x0011
    };

    // Sizes are in bytes. The attribute types are the numbers found in the first two bytes of an
    // attribute.
    enum
    {
        QLSTUN_HEADER_SIZE = 20,
        QLSTUN_TRANSACTION_ID_SIZE = 12,
        QLSTUN_MAGIC_COOKIE = 0x2112A442,
        QLSTUN_FINGERPRINT_XOR = 0x5354554E,

        QLSTUN_ATTR_MAPPED_ADDRESS = 0x0001,
        QLSTUN_ATTR_USERNAME = 0x0006,
        QLSTUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
        QLSTUN_ATTR_ERROR_CODE = 0x0009,
        QLSTUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
        QLSTUN_ATTR_REALM = 0x0014,
        QLSTUN_ATTR_NONCE = 0x0015,
        QLSTUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
        QLSTUN_ATTR_SOFTWARE = 0x8022,
        QLSTUN_ATTR_FINGERPRINT = 0x8028,

        // The class bits sit in the middle of the type field, between method bits. The two masks
        // are complements, so 0x0111 splits into class 0x0110 and method 0x0001.
        QLSTUN_CLASS_MASK = 0x0110,
        QLSTUN_CLASS_REQUEST = 0x0000,
        QLSTUN_CLASS_INDICATION = 0x0010,
        QLSTUN_CLASS_SUCCESS = 0x0100,
        QLSTUN_CLASS_ERROR = 0x0110,
        QLSTUN_METHOD_MASK = 0xFEEF,

        // Returned by the address readers; the address builders report an unsupported family with
        // -1 instead.
        QLSTUN_ERR_BAD_FAMILY = -11
    };

    // Byte views of the wire layouts; alignment 1, read and written byte by byte.
    typedef struct qlstun_msg_hdr
    {
        // Type in bytes 0 and 1, body length in 2 and 3, cookie in 4 to 7, transaction id in 8 to
        // 19. The attributes follow directly behind the struct.
        unsigned char bytes[QLSTUN_HEADER_SIZE];
    } qlstun_msg_hdr;

    typedef struct qlstun_attr_hdr
    {
        // Type, then value length. The value lies behind the struct in the buffer, so copying a
        // qlstun_attr_hdr does not copy the value, and a lone one has no room for it.
        unsigned char bytes[4];
    } qlstun_attr_hdr;

    // Message level.
    void qlstun_msg_hdr_init(qlstun_msg_hdr* msg, uint16_t type, const uint8_t tid[QLSTUN_TRANSACTION_ID_SIZE]);
    // Header included, unlike the length stored in the message.
    size_t qlstun_msg_len(const qlstun_msg_hdr* msg);
    stun_msg_type qlstun_msg_type(const qlstun_msg_hdr* msg);
    qlstun_attr_hdr* qlstun_msg_end(qlstun_msg_hdr* msg);
    void qlstun_msg_add_attr(qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr);
    // len is the number of bytes received, not the length the message claims. The result is 1 for
    // accepted and 0 for refused, whereas the address functions return 0 for success.
    int qlstun_msg_verify(const qlstun_msg_hdr* msg, size_t len);
    // The result may be passed back as attr to continue; start with null.
    qlstun_attr_hdr* qlstun_msg_next_attr(const qlstun_msg_hdr* msg, const qlstun_attr_hdr* attr);
    qlstun_attr_hdr* qlstun_msg_find_attr(const qlstun_msg_hdr* msg, uint16_t type);

    // Attribute builders: _init writes at the given place, _add appends and counts the block.
    void qlstun_attr_hdr_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t len);
    void qlstun_attr_empty_add(qlstun_msg_hdr* msg, uint16_t type);
    int qlstun_attr_sockaddr_init(qlstun_attr_hdr* attr, uint16_t type, const struct sockaddr* addr);
    int qlstun_attr_sockaddr_add(qlstun_msg_hdr* msg, uint16_t type, const struct sockaddr* addr);
    int qlstun_attr_xor_sockaddr_init(qlstun_attr_hdr* attr, uint16_t type, const struct sockaddr* addr,
                                      const qlstun_msg_hdr* msg);
    // The usual form for QLSTUN_ATTR_XOR_MAPPED_ADDRESS; QLSTUN_ATTR_MAPPED_ADDRESS takes the
    // plain one.
    int qlstun_attr_xor_sockaddr_add(qlstun_msg_hdr* msg, uint16_t type, const struct sockaddr* addr);
    // pad is the filler byte behind a value that does not end on a 4-byte boundary.
    void qlstun_attr_varsize_init(qlstun_attr_hdr* attr, uint16_t type, const void* buf, size_t len, uint8_t pad);
    void qlstun_attr_varsize_add(qlstun_msg_hdr* msg, uint16_t type, const void* buf, size_t len, uint8_t pad);
    void qlstun_attr_uint8_init(qlstun_attr_hdr* attr, uint16_t type, uint8_t value);
    void qlstun_attr_uint8_add(qlstun_msg_hdr* msg, uint16_t type, uint8_t value);
    void qlstun_attr_uint8_pad_init(qlstun_attr_hdr* attr, uint16_t type, uint8_t value, uint8_t pad);
    void qlstun_attr_uint8_pad_add(qlstun_msg_hdr* msg, uint16_t type, uint8_t value, uint8_t pad);
    void qlstun_attr_uint16_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t value);
    void qlstun_attr_uint16_add(qlstun_msg_hdr* msg, uint16_t type, uint16_t value);
    void qlstun_attr_uint16_pad_init(qlstun_attr_hdr* attr, uint16_t type, uint16_t value, uint8_t pad);
    void qlstun_attr_uint16_pad_add(qlstun_msg_hdr* msg, uint16_t type, uint16_t value, uint8_t pad);
    void qlstun_attr_uint32_init(qlstun_attr_hdr* attr, uint16_t type, uint32_t value);
    void qlstun_attr_uint32_add(qlstun_msg_hdr* msg, uint16_t type, uint32_t value);
    void qlstun_attr_uint64_init(qlstun_attr_hdr* attr, uint16_t type, uint64_t value);
    void qlstun_attr_uint64_add(qlstun_msg_hdr* msg, uint16_t type, uint64_t value);
    void qlstun_attr_errcode_init(qlstun_attr_hdr* attr, int code, const char* reason, uint8_t pad);
    void qlstun_attr_errcode_add(qlstun_msg_hdr* msg, int code, const char* reason, uint8_t pad);
    void qlstun_attr_unknown_init(qlstun_attr_hdr* attr, const uint16_t* types, size_t count, uint8_t pad);
    void qlstun_attr_unknown_add(qlstun_msg_hdr* msg, const uint16_t* types, size_t count, uint8_t pad);
    // The two digest _init functions expect the block to be in the message and counted already. To
    // append a new one, use the _add form.
    void qlstun_attr_msgint_init(qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg, const void* key, size_t keyLen);
    void qlstun_attr_msgint_add(qlstun_msg_hdr* msg, const void* key, size_t keyLen);
    void qlstun_attr_fingerprint_init(qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg);
    // Has to be the last call that changes the message.
    void qlstun_attr_fingerprint_add(qlstun_msg_hdr* msg);

    // Attribute readers. Socket addresses are read into storage large enough for IPv6.
    uint16_t qlstun_attr_type(const qlstun_attr_hdr* attr);
    uint16_t qlstun_attr_len(const qlstun_attr_hdr* attr);
    qlstun_attr_hdr* qlstun_attr_end(const qlstun_attr_hdr* attr);
    size_t qlstun_attr_block_len(const qlstun_attr_hdr* attr);
    // The storage's ss_family tells which kind of address was read, valid only when the result is
    // 0.
    int qlstun_attr_sockaddr_read(const qlstun_attr_hdr* attr, struct sockaddr_storage* addr);
    int qlstun_attr_xor_sockaddr_read(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg,
                                      struct sockaddr_storage* addr);
    // The readers from here on trust the attribute's type, so compare qlstun_attr_type or use
    // qlstun_msg_find_attr first.
    const void* qlstun_attr_varsize_read(const qlstun_attr_hdr* attr);
    uint8_t qlstun_attr_uint8_read(const qlstun_attr_hdr* attr);
    uint16_t qlstun_attr_uint16_read(const qlstun_attr_hdr* attr);
    uint32_t qlstun_attr_uint32_read(const qlstun_attr_hdr* attr);
    uint64_t qlstun_attr_uint64_read(const qlstun_attr_hdr* attr);
    int qlstun_attr_errcode_status(const qlstun_attr_hdr* attr);
    // Not null-terminated; take the size from qlstun_attr_errcode_reason_len.
    const char* qlstun_attr_errcode_reason(const qlstun_attr_hdr* attr);
    int qlstun_attr_errcode_reason_len(const qlstun_attr_hdr* attr);
    size_t qlstun_attr_unknown_count(const qlstun_attr_hdr* attr);
    // Returns the entry as a number, while stun_attr_unknown_next hands out pointers to the
    // unconverted bytes.
    uint16_t qlstun_attr_unknown_get(const qlstun_attr_hdr* attr, size_t index);
    // Raw network-order entries; null after the last of the counted ones.
    const uint16_t* stun_attr_unknown_next(const qlstun_attr_hdr* attr, const uint16_t* previous);
    // Both checks return 1 for a match and 0 otherwise, also when the attribute has the wrong
    // length.
    int qlstun_attr_fingerprint_check(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg);
    int qlstun_attr_msgint_check(const qlstun_attr_hdr* attr, const qlstun_msg_hdr* msg, const void* key,
                                 size_t keyLen);

    // Keys and names.
    void qlstun_genkey(const void* username, size_t usernameLen, const void* realm, size_t realmLen,
                       const void* password, size_t passwordLen, unsigned char key[QLMD5_DIGEST_LENGTH]);
    const char* qlstun_method_name(uint16_t type);
    const char* qlstun_class_name(uint16_t type);
    const char* qlstun_err_reason(int code);

#ifdef __cplusplus
}
#endif
