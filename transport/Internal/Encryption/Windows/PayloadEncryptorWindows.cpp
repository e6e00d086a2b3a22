// Windows body of the payload encryptor: AES-256-CBC and SHA-256 from CNG (the key exchange is shared).

#include "transport/Internal/Encryption/PayloadEncryptor.h"

#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/PayloadEncryptorArguments.h"
#include "transport/Internal/Encryption/Windows/CngKey.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common::MemoryManagement;
    using Windows::wipe;

    // Keeps the CNG key out of the shared header; destroying the context destroys the key with it.
    struct PayloadEncryptor::Context
    {
        Windows::CngKey key;
    };

    namespace
    {
        // CBC from an all-zero IV on every call: each payload stands alone. CNG writes the last
        // ciphertext block back into the IV buffer, so every call gets a fresh one.
        NTSTATUS crypt(bool encrypting, BCRYPT_KEY_HANDLE key, unsigned char const* in, ULONG size, unsigned char* out,
                       ULONG capacity, ULONG* written)
        {
            unsigned char iv[PayloadEncryptor::BLOCK_SIZE] = {};
            // CNG takes no null input, even for 0 bytes.
            unsigned char none = 0;
            PUCHAR const input = const_cast<PUCHAR>(in ? in : &none);
            // Block padding adds 1 to 16 bytes when encrypting, so input that already fills its
            // blocks grows by a whole one: 0 bytes become 16, 16 become 32 and 20 become 32.
            // Decrypting strips the padding, and written then holds the shorter plaintext length.
            return encrypting ? BCryptEncrypt(key, input, size, nullptr, iv, sizeof iv, out, capacity, written,
                                              BCRYPT_BLOCK_PADDING)
                              : BCryptDecrypt(key, input, size, nullptr, iv, sizeof iv, out, capacity, written,
                                              BCRYPT_BLOCK_PADDING);
        }
    } // namespace

    PayloadEncryptor::~PayloadEncryptor()
    {
        deallocate(mpContext);
    }

    void PayloadEncryptor::init(unsigned char const* key)
    {
        // Cleared first, so a null key or a failed open() leaves the encryptor invalid even if an
        // earlier init() had succeeded.
        mValid = false;
        if (!key)
            return;
        // A later init() reuses the context, since CngKey::open() clears the previous key before
        // making the new one.
        if (!mpContext)
            mpContext = allocate<Context>();
        // A key CNG does not take leaves the encryptor refusing every call.
        mValid = BCRYPT_SUCCESS(mpContext->key.open(BCRYPT_CHAIN_MODE_CBC, key, KEY_SIZE));
    }

    // Each step runs only while ok holds, and a handle that is still null marks a step that was
    // not reached, so the cleanup at the end serves success and failure alike. Null data or a size
    // of zero or less gives the hash of the empty message. digest must have room for SHA256_SIZE
    // bytes.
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
        // The hash is destroyed before its provider is closed and before object is freed, because
        // it keeps its state in that memory.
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
        // Zero means refused. A valid empty payload cannot be mistaken for that, because padding
        // turns it into one full block.
        std::size_t const total = PayloadArguments::encryptedSize(mValid, data, size, out, outSize);
        if (!total)
            return -1;
        auto* buffer = allocateArray<unsigned char>(total);
        ULONG written = 0;
        NTSTATUS const status = crypt(true, mpContext->key.get(), data, static_cast<ULONG>(size), buffer,
                                      static_cast<ULONG>(total), &written);
        // total was computed before encrypting, so any other length means the result does not
        // match what the caller will be told.
        if (!BCRYPT_SUCCESS(status) || written != total)
        {
            // Nothing that might pass for ciphertext leaves a failed call.
            wipe(buffer, total);
            deallocateArray(buffer);
            return -1;
        }
        *out = buffer;
        *outSize = static_cast<int>(total);
        // The caller now owns the buffer and frees it with deallocateArray().
        return 0;
    }

    int PayloadEncryptor::decrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const
    {
        if (!PayloadArguments::openPlaintext(mValid, data, size, out, outSize))
            return -1;
        // openPlaintext() has already stored this buffer in *out. It stays there when decryption
        // fails, so the caller frees *out after a failure as well.
        unsigned char* const buffer = *out;
        ULONG written = 0;
        NTSTATUS const status = crypt(false, mpContext->key.get(), data, static_cast<ULONG>(size), buffer,
                                      static_cast<ULONG>(size), &written);
        // Padding takes off at most one block, so a much shorter result cannot be right: with
        // 16-byte blocks and 32 bytes of input, 15 or fewer are refused.
        if (!BCRYPT_SUCCESS(status) || written > static_cast<ULONG>(size) ||
            static_cast<int>(written) <= size - BLOCK_SIZE - 1)
        {
            // A failed call may have written part of the plaintext, so the whole buffer is wiped.
            wipe(buffer, static_cast<std::size_t>(size));
            return -1;
        }
        *outSize = static_cast<int>(written);
        return 0;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
