// The payload encryptor's key exchange, the same on every platform: Diffie-Hellman over the
// Oakley group with libcrypto's big numbers. The cipher, the hash and init are the platform's.

#include "transport/Internal/Encryption/PayloadEncryptor.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/NonDeterministicRand.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common::MemoryManagement;

    // RFC 2409, section 6.1: the First Oakley Default Group.
    unsigned char const PayloadEncryptor::M_OAKLEY_PRIME_768[PRIME_SIZE] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
        0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
        0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
        0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
        0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
        0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    namespace
    {
        void wipe(void* p, std::size_t size)
        {
            if (p && size)
                OPENSSL_cleanse(p, size);
        }

#ifdef OPENSSL_IS_BORINGSSL
        // BoringSSL (Apple builds) has no secure heap and no constant-time flag: its constant-time
        // exponentiation is a function of its own.
        BN_CTX* newContext() { return BN_CTX_new(); }
        int secretExponent(BIGNUM* r, BIGNUM const* base, BIGNUM* secret, BIGNUM const* m, BN_CTX* ctx)
        {
            return BN_mod_exp_mont_consttime(r, base, secret, m, ctx, nullptr);
        }
#else
        BN_CTX* newContext() { return BN_CTX_secure_new(); } // its temporaries are cleared when freed
        int secretExponent(BIGNUM* r, BIGNUM const* base, BIGNUM* secret, BIGNUM const* m, BN_CTX* ctx)
        {
            BN_set_flags(secret, BN_FLG_CONSTTIME);
            return BN_mod_exp(r, base, secret, m, ctx);
        }
#endif

        // Owns the big numbers of one computation; secrets are cleared when freed.
        struct BigNumbers
        {
            BN_CTX* ctx = newContext();
            BIGNUM* prime = BN_bin2bn(PayloadEncryptor::M_OAKLEY_PRIME_768, PayloadEncryptor::PRIME_SIZE, nullptr);
            BIGNUM* secretA = BN_new();
            BIGNUM* secretB = BN_new();
            BIGNUM* value = BN_new();

            ~BigNumbers()
            {
                BN_clear_free(secretA);
                BN_clear_free(secretB);
                BN_free(value);
                BN_free(prime);
                BN_CTX_free(ctx);
            }
            bool ok() const { return ctx && prime && secretA && secretB && value; }
        };

        // A new count-prefixed array with the minimal big-endian form of n.
        unsigned char* toMinimalBytes(BIGNUM const* n, int* size)
        {
            int const length = static_cast<int>(BN_num_bytes(n));
            auto* bytes = allocateArray<unsigned char>(static_cast<std::size_t>(length));
            if (length && static_cast<int>(BN_bn2bin(n, bytes)) != length)
            {
                PayloadEncryptor::releaseKeyBuffer(bytes);
                return nullptr;
            }
            *size = length;
            return bytes;
        }
    } // namespace

    PayloadEncryptor::PayloadEncryptor(unsigned char const* key) : mpContext(nullptr), mValid(false)
    {
        if (key)
            init(key);
    }

    PayloadEncryptor::PayloadEncryptor(unsigned char const* key, int keySize) : mpContext(nullptr), mValid(false)
    {
        if (key && keySize == KEY_SIZE)
            init(key);
    }

    PayloadEncryptor::PayloadEncryptor(unsigned char const* privateKey, int privateKeySize,
                                       unsigned char const* serverPublicKey, int serverPublicKeySize)
        : mpContext(nullptr), mValid(false)
    {
        if (!privateKey || !serverPublicKey || privateKeySize <= 0 || privateKeySize > PRIME_SIZE ||
            serverPublicKeySize <= 0 || serverPublicKeySize > PRIME_SIZE)
            return;
        BigNumbers bn;
        if (!bn.ok())
            return;
        BIGNUM* const x = bn.secretA;
        BIGNUM* const shared = bn.secretB;
        BIGNUM* const serverKey = bn.value;
        if (!BN_bin2bn(privateKey, privateKeySize, x) || !BN_bin2bn(serverPublicKey, serverPublicKeySize, serverKey))
            return;
        // 0, 1 and p-1 (and anything outside the group) would give a secret an observer knows.
        BIGNUM* const limit = BN_dup(bn.prime);
        bool const inRange =
            limit && BN_sub_word(limit, 2) && BN_cmp(serverKey, BN_value_one()) > 0 && BN_cmp(serverKey, limit) <= 0;
        BN_free(limit);
        if (!inRange || BN_is_zero(x))
            return;
        if (!secretExponent(shared, serverKey, x, bn.prime, bn.ctx) || BN_is_zero(shared) || BN_is_one(shared))
            return;
        // The secret is hashed in its minimal length: a leading zero byte is not part of it.
        unsigned char secret[PRIME_SIZE];
        int const length = static_cast<int>(BN_num_bytes(shared));
        if (static_cast<int>(BN_bn2bin(shared, secret)) == length)
        {
            unsigned char key[SHA256_SIZE];
            calculateSHA256Hash(secret, length, key);
            init(key);
            wipe(key, sizeof(key));
        }
        wipe(secret, sizeof(secret));
    }

    bool PayloadEncryptor::generateClientKeys(unsigned char** privateKey, int* privateKeySize,
                                              unsigned char** publicKey, int* publicKeySize)
    {
        if (!privateKey || !privateKeySize || !publicKey || !publicKeySize)
            return false;
        *privateKey = *publicKey = nullptr;
        *privateKeySize = *publicKeySize = 0;

        BigNumbers bn;
        if (!bn.ok())
            return false;
        BIGNUM* const x = bn.secretA;
        BIGNUM* const y = bn.value;
        unsigned char random[PRIVATE_KEY_SIZE];
        // No bit is forced, so the key may be shorter than 160 bits; 0 and 1 are drawn again.
        do
        {
            if (!qlnonDeterministicRandBytes(random, sizeof(random)) || !BN_bin2bn(random, sizeof(random), x))
            {
                wipe(random, sizeof(random));
                return false;
            }
        } while (BN_is_zero(x) || BN_is_one(x));
        wipe(random, sizeof(random));

        BIGNUM* const generator = bn.secretB;
        if (!BN_set_word(generator, GENERATOR) || !secretExponent(y, generator, x, bn.prime, bn.ctx))
            return false;

        int privateSize = 0, publicSize = 0;
        unsigned char* privateBytes = toMinimalBytes(x, &privateSize);
        unsigned char* publicBytes = privateBytes ? toMinimalBytes(y, &publicSize) : nullptr;
        if (!publicBytes)
        {
            releaseKeyBuffer(privateBytes);
            return false;
        }
        *privateKey = privateBytes;
        *privateKeySize = privateSize;
        *publicKey = publicBytes;
        *publicKeySize = publicSize;
        return true;
    }

    void PayloadEncryptor::releaseKeyBuffer(unsigned char* buffer)
    {
        if (!buffer)
            return;
        wipe(buffer, getArrayCount(buffer));
        deallocateArray(buffer);
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
