// Windows body of the payload encryptor: AES-256-CBC and SHA-256 from CNG, big numbers from libcrypto.

#include "transport/Internal/Encryption/PayloadEncryptor.h"

#include <climits>
#include <cstring>

#include <openssl/bn.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/NonDeterministicRand.h"
#include "transport/Internal/Encryption/Windows/CngKey.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common::MemoryManagement;
    using Windows::wipe;

    // RFC 2409, section 6.1: the First Oakley Default Group.
    unsigned char const PayloadEncryptor::M_OAKLEY_PRIME_768[PRIME_SIZE] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
        0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
        0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
        0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
        0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
        0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    struct PayloadEncryptor::Context
    {
        Windows::CngKey key;
    };

    namespace
    {
        // Owns the big numbers of one computation; secrets are cleared when freed.
        struct BigNumbers
        {
            BN_CTX* ctx = BN_CTX_secure_new();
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

        unsigned char* toMinimalBytes(BIGNUM const* n, int* size)
        {
            int const length = BN_num_bytes(n);
            auto* bytes = allocateArray<unsigned char>(static_cast<std::size_t>(length));
            if (length && BN_bn2bin(n, bytes) != length)
            {
                PayloadEncryptor::releaseKeyBuffer(bytes);
                return nullptr;
            }
            *size = length;
            return bytes;
        }

        // CBC from an all-zero IV on every call: each payload stands alone. CNG writes the last
        // ciphertext block back into the IV buffer, so every call gets a fresh one.
        NTSTATUS crypt(bool encrypting, BCRYPT_KEY_HANDLE key, unsigned char const* in, ULONG size, unsigned char* out,
                       ULONG capacity, ULONG* written)
        {
            unsigned char iv[PayloadEncryptor::BLOCK_SIZE] = {};
            // CNG takes no null input, even for 0 bytes.
            unsigned char none = 0;
            PUCHAR const input = const_cast<PUCHAR>(in ? in : &none);
            return encrypting ? BCryptEncrypt(key, input, size, nullptr, iv, sizeof iv, out, capacity, written,
                                              BCRYPT_BLOCK_PADDING)
                              : BCryptDecrypt(key, input, size, nullptr, iv, sizeof iv, out, capacity, written,
                                              BCRYPT_BLOCK_PADDING);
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
        BN_set_flags(x, BN_FLG_CONSTTIME);
        if (!BN_mod_exp(shared, serverKey, x, bn.prime, bn.ctx) || BN_is_zero(shared) || BN_is_one(shared))
            return;
        // The secret is hashed in its minimal length: a leading zero byte is not part of it.
        unsigned char secret[PRIME_SIZE];
        int const length = BN_num_bytes(shared);
        if (BN_bn2bin(shared, secret) == length)
        {
            unsigned char key[SHA256_SIZE];
            calculateSHA256Hash(secret, length, key);
            init(key);
            wipe(key, sizeof(key));
        }
        wipe(secret, sizeof(secret));
    }

    PayloadEncryptor::~PayloadEncryptor()
    {
        deallocate(mpContext);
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
        BN_set_flags(x, BN_FLG_CONSTTIME);
        if (!BN_set_word(generator, GENERATOR) || !BN_mod_exp(y, generator, x, bn.prime, bn.ctx))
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

    void PayloadEncryptor::init(unsigned char const* key)
    {
        mValid = false;
        if (!key)
            return;
        if (!mpContext)
            mpContext = allocate<Context>();
        // A key CNG does not take leaves the encryptor refusing every call.
        mValid = BCRYPT_SUCCESS(mpContext->key.open(BCRYPT_CHAIN_MODE_CBC, key, KEY_SIZE));
    }

    void PayloadEncryptor::calculateSHA256Hash(unsigned char const* data, int size, unsigned char* digest)
    {
        if (!digest)
            return;
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        BCRYPT_HASH_HANDLE hash = nullptr;
        unsigned char* object = nullptr;
        DWORD objectSize = 0;
        ULONG got = 0;
        unsigned char none = 0;
        bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        ok = ok && BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                                    reinterpret_cast<PUCHAR>(&objectSize), sizeof(objectSize), &got, 0));
        if (ok)
            object = allocateArray<unsigned char>(objectSize ? objectSize : 1);
        ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, object, objectSize, nullptr, 0, 0));
        ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data && size > 0 ? data : &none),
                                                 data && size > 0 ? static_cast<ULONG>(size) : 0, 0));
        ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, SHA256_SIZE, 0));
        if (!ok)
            std::memset(digest, 0, SHA256_SIZE); // never a partial or stale digest
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
        if (object)
        {
            wipe(object, objectSize);
            deallocateArray(object);
        }
    }

    int PayloadEncryptor::encrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const
    {
        if (out)
            *out = nullptr;
        if (outSize)
            *outSize = 0;
        if (!mValid || !out || !outSize || size < 0 || (!data && size) || size > INT_MAX - BLOCK_SIZE)
            return -1;
        std::size_t const total = (static_cast<std::size_t>(size) / BLOCK_SIZE + 1) * BLOCK_SIZE;
        auto* buffer = allocateArray<unsigned char>(total);
        ULONG written = 0;
        NTSTATUS const status = crypt(true, mpContext->key.get(), data, static_cast<ULONG>(size), buffer,
                                      static_cast<ULONG>(total), &written);
        if (!BCRYPT_SUCCESS(status) || written != total)
        {
            // Nothing that might pass for ciphertext leaves a failed call.
            wipe(buffer, total);
            deallocateArray(buffer);
            return -1;
        }
        *out = buffer;
        *outSize = static_cast<int>(total);
        return 0;
    }

    int PayloadEncryptor::decrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const
    {
        if (out)
            *out = nullptr;
        if (outSize)
            *outSize = 0;
        if (!out || !outSize || size < 0 || (!data && size))
            return -1;
        auto* buffer = allocateArray<unsigned char>(static_cast<std::size_t>(size));
        *out = buffer;
        // The length first: nothing is handed to the cipher that cannot be whole blocks.
        if (!mValid || size == 0 || size % BLOCK_SIZE)
            return -1;
        ULONG written = 0;
        NTSTATUS const status = crypt(false, mpContext->key.get(), data, static_cast<ULONG>(size), buffer,
                                      static_cast<ULONG>(size), &written);
        if (!BCRYPT_SUCCESS(status) || written > static_cast<ULONG>(size) ||
            static_cast<int>(written) <= size - BLOCK_SIZE - 1)
        {
            wipe(buffer, static_cast<std::size_t>(size));
            return -1;
        }
        *outSize = static_cast<int>(written);
        return 0;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
