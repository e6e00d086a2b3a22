#pragma once

// Digests that STUN needs: CRC-32 for FINGERPRINT, HMAC-SHA1 for MESSAGE-INTEGRITY,
// MD5 for the long-term credential key. SHA-1 and MD5 run on libcrypto's block
// functions; the contexts are plain storage so nothing here allocates.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // CRC-32 (ISO-HDLC / IEEE 802.3). Start with 0; pass the previous result to chain calls.
    uint32_t qlcrc32(uint32_t crc, const void* data, size_t len);

    typedef struct QLSHA1_CTX
    {
        uint64_t opaque[16];
    } QLSHA1_CTX;

    typedef struct QLMD5_CTX
    {
        uint64_t opaque[16];
    } QLMD5_CTX;

    typedef struct QLHMAC_SHA1_CTX
    {
        QLSHA1_CTX inner;
        QLSHA1_CTX outer;
    } QLHMAC_SHA1_CTX;

    enum
    {
        QLSHA1_DIGEST_LENGTH = 20,
        QLMD5_DIGEST_LENGTH = 16
    };

    void QLSHA1_Init(QLSHA1_CTX* ctx);
    void QLSHA1_Update(QLSHA1_CTX* ctx, const void* data, size_t len);
    void QLSHA1_Final(unsigned char digest[QLSHA1_DIGEST_LENGTH], QLSHA1_CTX* ctx);

    void QLMD5_Init(QLMD5_CTX* ctx);
    void QLMD5_Update(QLMD5_CTX* ctx, const void* data, size_t len);
    // Clears the context afterwards.
    void QLMD5_Final(unsigned char digest[QLMD5_DIGEST_LENGTH], QLMD5_CTX* ctx);

    // HMAC (RFC 2104) over SHA-1; keys above the 64-byte block are hashed first.
    void QLHMAC_SHA1_Init(QLHMAC_SHA1_CTX* ctx, const void* key, size_t keyLen);
    void QLHMAC_SHA1_Update(QLHMAC_SHA1_CTX* ctx, const void* data, size_t len);
    void QLHMAC_SHA1_Final(unsigned char digest[QLSHA1_DIGEST_LENGTH], QLHMAC_SHA1_CTX* ctx);

#ifdef __cplusplus
}
#endif
