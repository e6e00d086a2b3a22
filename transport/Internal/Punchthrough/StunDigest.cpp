// The block functions are deprecated in OpenSSL 3 in favour of EVP, but EVP contexts live on
// the heap and this codec promises not to allocate.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "transport/Internal/Punchthrough/StunDigest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

// The cast helpers below use the opaque arrays directly as libcrypto's structs, so a library whose
// structs were larger must fail to compile here instead of writing past the storage.
static_assert(sizeof(SHA_CTX) <= sizeof(QLSHA1_CTX::opaque));
static_assert(sizeof(MD5_CTX) <= sizeof(QLMD5_CTX::opaque));

namespace
{
    constexpr std::array<uint32_t, 256> makeCrcTable()
    {
        std::array<uint32_t, 256> table{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            // Eight reflected steps, lowest bit first. For i = 128 seven shifts bring c down to 1,
            // and the eighth finds the low bit set, so table[128] becomes 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            table[i] = c;
        }
        return table;
    }

    constexpr std::array<uint32_t, 256> crcTable = makeCrcTable();

    SHA_CTX* sha(QLSHA1_CTX* ctx)
    {
        return reinterpret_cast<SHA_CTX*>(ctx->opaque);
    }

    MD5_CTX* md5(QLMD5_CTX* ctx)
    {
        return reinterpret_cast<MD5_CTX*>(ctx->opaque);
    }

    constexpr size_t HMAC_BLOCK = 64;
} // namespace

extern "C"
{

    uint32_t qlcrc32(uint32_t crc, const void* data, size_t len)
    {
        if (!len)
            return crc;
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // The result is inverted on return, so inverting it again here restores the running
        // remainder and lets calls chain. A first call with 0 starts from 0xFFFFFFFF.
        crc = ~crc;
        for (size_t i = 0; i < len; ++i)
            crc = crcTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
        return ~crc;
    }

    void QLSHA1_Init(QLSHA1_CTX* ctx)
    {
        SHA1_Init(sha(ctx));
    }

    void QLSHA1_Update(QLSHA1_CTX* ctx, const void* data, size_t len)
    {
        // An empty update never reaches the library, so data may be null when len is 0.
        if (len)
            SHA1_Update(sha(ctx), data, len);
    }

    void QLSHA1_Final(unsigned char digest[QLSHA1_DIGEST_LENGTH], QLSHA1_CTX* ctx)
    {
        SHA1_Final(digest, sha(ctx));
    }

    void QLMD5_Init(QLMD5_CTX* ctx)
    {
        MD5_Init(md5(ctx));
    }

    void QLMD5_Update(QLMD5_CTX* ctx, const void* data, size_t len)
    {
        if (len)
            MD5_Update(md5(ctx), data, len);
    }

    void QLMD5_Final(unsigned char digest[QLMD5_DIGEST_LENGTH], QLMD5_CTX* ctx)
    {
        MD5_Final(digest, md5(ctx));
        std::memset(ctx, 0, sizeof(*ctx));
    }

    void QLHMAC_SHA1_Init(QLHMAC_SHA1_CTX* ctx, const void* key, size_t keyLen)
    {
        // The zero fill is part of the result: a shorter key counts as padded to 64 bytes, and a
        // hashed long key fills 20 bytes and leaves 44 zeros.
        unsigned char block[HMAC_BLOCK] = {};
        if (keyLen > HMAC_BLOCK)
        {
            QLSHA1_CTX k;
            QLSHA1_Init(&k);
            QLSHA1_Update(&k, key, keyLen);
            QLSHA1_Final(block, &k);
        }
        else if (keyLen)
            std::memcpy(block, key, keyLen);

        unsigned char pad[HMAC_BLOCK];
        for (size_t i = 0; i < HMAC_BLOCK; ++i)
            pad[i] = block[i] ^ 0x36u;
        // Each context absorbs one full padded block here, so later calls need neither the key nor
        // the block.
        QLSHA1_Init(&ctx->inner);
        QLSHA1_Update(&ctx->inner, pad, HMAC_BLOCK);
        for (size_t i = 0; i < HMAC_BLOCK; ++i)
            pad[i] = block[i] ^ 0x5Cu;
        QLSHA1_Init(&ctx->outer);
        QLSHA1_Update(&ctx->outer, pad, HMAC_BLOCK);
        std::memset(block, 0, sizeof(block));
        std::memset(pad, 0, sizeof(pad));
    }

    void QLHMAC_SHA1_Update(QLHMAC_SHA1_CTX* ctx, const void* data, size_t len)
    {
        QLSHA1_Update(&ctx->inner, data, len);
    }

    void QLHMAC_SHA1_Final(unsigned char digest[QLSHA1_DIGEST_LENGTH], QLHMAC_SHA1_CTX* ctx)
    {
        unsigned char innerDigest[QLSHA1_DIGEST_LENGTH];
        QLSHA1_Final(innerDigest, &ctx->inner);
        // The outer hash covers its 64-byte pad and then these 20 bytes, so the inner digest must
        // be finished first.
        QLSHA1_Update(&ctx->outer, innerDigest, sizeof(innerDigest));
        QLSHA1_Final(digest, &ctx->outer);
        // Both keyed states are gone after this, so another message needs QLHMAC_SHA1_Init again.
        std::memset(ctx, 0, sizeof(*ctx));
    }
}
