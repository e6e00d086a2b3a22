// Datagram encryptor over libcrypto's EVP interface (AES-256-GCM).

#include "transport/Internal/Encryption/DatagramEncryptor.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/GcmCipherOpenSSL.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common;
    using namespace Common::MemoryManagement;

    // Every seal and open call resets and reuses this one cipher context. It is changed through
    // the pointer even in the const encrypt and decrypt.
    struct DatagramEncryptor::Context
    {
        EVP_CIPHER_CTX* cipher = nullptr;
    };

    namespace
    {
        // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
        // optimized away. Null and size 0 are accepted.
        void wipe(void* p, std::size_t size)
        {
            if (p && size)
                OPENSSL_cleanse(p, size);
        }
    } // namespace

    namespace Gcm
    {
        // Encrypts size bytes from in to out and writes a 16-byte tag. The two aad parts are
        // authenticated as one run of bytes, first aad1 and then aad2, so open must get them in
        // the same order. When a cipher step fails, out and tag are wiped and the result is false.
        bool seal(evp_cipher_ctx_st* ctx, unsigned char const* key, unsigned char const* iv, unsigned char const* aad1,
                  std::size_t aad1Size, unsigned char const* aad2, std::size_t aad2Size, unsigned char const* in,
                  std::size_t size, unsigned char* out, unsigned char* tag)
        {
            // EVP takes lengths as int, so larger values are refused before the casts below could
            // cut them short.
            if (!ctx || aad1Size > INT_MAX || aad2Size > INT_MAX || size > INT_MAX)
                return false;
            int length = 0;
            int produced = 0;
            int finalLength = 0;
            // The order is fixed by EVP: cipher, IV length, key and IV, authenticated data (null
            // output), plaintext, final, and only then the tag. Empty parts are skipped. GCM does
            // not pad, so the output must be exactly as long as the input.
            bool const ok =
                EVP_CIPHER_CTX_reset(ctx) == 1 &&
                EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, DatagramEncryptor::IV_SIZE, nullptr) == 1 &&
                EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
                (!aad1Size || EVP_EncryptUpdate(ctx, nullptr, &length, aad1, static_cast<int>(aad1Size)) == 1) &&
                (!aad2Size || EVP_EncryptUpdate(ctx, nullptr, &length, aad2, static_cast<int>(aad2Size)) == 1) &&
                (!size || EVP_EncryptUpdate(ctx, out, &produced, in, static_cast<int>(size)) == 1) &&
                EVP_EncryptFinal_ex(ctx, out + produced, &finalLength) == 1 &&
                static_cast<std::size_t>(produced + finalLength) == size &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, DatagramEncryptor::TAG_SIZE, tag) == 1;
            if (!ok)
            {
                wipe(out, size);
                wipe(tag, DatagramEncryptor::TAG_SIZE);
            }
            return ok;
        }

        // Reverses seal. A false result with tagMismatch set means the final check failed; with it
        // clear, the arguments or the cipher set-up did. tagMismatch may be null when the caller
        // does not need the difference.
        bool open(evp_cipher_ctx_st* ctx, unsigned char const* key, unsigned char const* iv, unsigned char const* aad1,
                  std::size_t aad1Size, unsigned char const* aad2, std::size_t aad2Size, unsigned char const* in,
                  std::size_t size, unsigned char const* tag, unsigned char* out, bool* tagMismatch)
        {
            if (tagMismatch)
                *tagMismatch = false;
            if (!ctx || aad1Size > INT_MAX || aad2Size > INT_MAX || size > INT_MAX)
                return false;
            // EVP takes the expected tag through a non-const pointer.
            unsigned char expected[DatagramEncryptor::TAG_SIZE];
            std::memcpy(expected, tag, sizeof(expected));
            int length = 0;
            int produced = 0;
            // The expected tag has to be set before the final call, which does the comparison. By
            // then the plaintext is already in out although nothing has vouched for it yet, which
            // is why both failure paths below wipe it.
            bool const ready =
                EVP_CIPHER_CTX_reset(ctx) == 1 &&
                EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, DatagramEncryptor::IV_SIZE, nullptr) == 1 &&
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
                (!aad1Size || EVP_DecryptUpdate(ctx, nullptr, &length, aad1, static_cast<int>(aad1Size)) == 1) &&
                (!aad2Size || EVP_DecryptUpdate(ctx, nullptr, &length, aad2, static_cast<int>(aad2Size)) == 1) &&
                (!size || EVP_DecryptUpdate(ctx, out, &produced, in, static_cast<int>(size)) == 1) &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, DatagramEncryptor::TAG_SIZE, expected) == 1;
            if (!ready)
            {
                wipe(out, size);
                return false;
            }
            int finalLength = 0;
            if (EVP_DecryptFinal_ex(ctx, out + produced, &finalLength) != 1 ||
                static_cast<std::size_t>(produced + finalLength) != size)
            {
                // A failed tag check leaves nothing in the error queue worth printing.
                ERR_clear_error();
                if (tagMismatch)
                    *tagMismatch = true;
                wipe(out, size);
                return false;
            }
            return true;
        }
    } // namespace Gcm

    // The lengths derive from the MTU: 1200 gives fragments of 1128 bytes and unfragmented limits
    // of 1148, or 1144 for command type 7. A refused secret returns early with mValid false and no
    // context.
    DatagramEncryptor::DatagramEncryptor(Logger const& logger, JVector<unsigned char> const& secret,
                                         unsigned char chainingMode, int mtu)
        : mLogger(logger), mpContext(nullptr), mKey(secret), mIV(IV_SIZE, 1), mMTU(mtu), mFragmentLength(mtu - 72),
          mMaxUnfragmentedLength(mtu - 52), mMaxUnfragmentedLengthType7(mtu - 56), mValid(false)
    {
        if (!acceptSecret(secret, chainingMode))
            return;
        // Set before generateIV, which can clear the flag but does not set it. On failure the
        // context stays null, and takeIV and openedSize test mValid before anything touches it.
        mValid = true;
        if (!generateIV())
            return;
        QL_LOG(mLogger, DebugLevel::INFO, L"Encryptor initialized");
        mpContext = allocate<Context>();
        mpContext->cipher = EVP_CIPHER_CTX_new();
        if (!mpContext->cipher)
        {
            ERR_print_errors_fp(stderr);
            QL_LOG(mLogger, DebugLevel::ERRORS, L"no cipher context");
            mValid = false;
        }
    }

    DatagramEncryptor::~DatagramEncryptor()
    {
        // The context is null when the constructor returned early. A null cipher inside it is
        // fine, since EVP_CIPHER_CTX_free ignores null.
        if (mpContext)
            EVP_CIPHER_CTX_free(mpContext->cipher);
        deallocate(mpContext);
        wipe(mKey.getCArray(), mKey.getSize());
        wipe(mIV.getCArray(), mIV.getSize());
    }

    // Overwrites the 12 bytes that acceptSecret put into mIV, so it must run after that. A later
    // successful call does not make an invalid encryptor valid again.
    bool DatagramEncryptor::generateIV()
    {
        if (RAND_bytes(mIV.getCArray(), IV_SIZE) != 1)
        {
            ERR_print_errors_fp(stderr);
            QL_LOG(mLogger, DebugLevel::ERRORS, L"no random bytes for the IV");
            mValid = false;
            return false;
        }
        return true;
    }

    // For 100 bytes of data, out[0..11] holds the IV, out[12..111] the ciphertext and
    // out[112..127] the tag, and 128 is returned. The IV copy in out serves both as the nonce and
    // as the second authenticated part. If the cipher fails, that IV is still used up.
    int DatagramEncryptor::encrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                   unsigned char* out, int outCapacity) const
    {
        if (!takeIV(data, size, header, headerSize, out, outCapacity))
            return -1;
        if (!Gcm::seal(mpContext->cipher, mKey.getCArray(), out, header, static_cast<std::size_t>(headerSize), out,
                       IV_SIZE, data, static_cast<std::size_t>(size), out + IV_SIZE, out + IV_SIZE + size))
        {
            ERR_print_errors_fp(stderr);
            QL_LOG(mLogger, DebugLevel::ERRORS, L"encrypt: the cipher failed, the datagram is not sent");
            wipe(out, static_cast<std::size_t>(size + OVERHEAD));
            return -1;
        }
        return size + OVERHEAD;
    }

    // Reads the layout that encrypt writes: of 128 bytes, the tag starts at 128 - 16 = 112 and 100
    // bytes of plaintext come out. A return of 0 is a valid empty payload; -1 is failure.
    int DatagramEncryptor::decrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                   unsigned char* out, int outCapacity) const
    {
        int const plainSize = openedSize(data, size, header, headerSize, outCapacity);
        if (plainSize < 0)
            return -1;
        bool tagMismatch = false;
        if (!Gcm::open(mpContext->cipher, mKey.getCArray(), data, header, static_cast<std::size_t>(headerSize), data,
                       IV_SIZE, data + IV_SIZE, static_cast<std::size_t>(plainSize), data + size - TAG_SIZE, out,
                       &tagMismatch))
        {
            // A mismatch can come from a damaged datagram or a different key, so it is a warning.
            // Anything else is a failure inside the library, and its error queue is printed.
            if (tagMismatch)
                QL_LOG(mLogger, DebugLevel::WARNINGS, L"decrypt: Ignored package due to verify failed");
            else
            {
                ERR_print_errors_fp(stderr);
                QL_LOG(mLogger, DebugLevel::ERRORS, L"decrypt: the cipher failed, the datagram is dropped");
            }
            return -1;
        }
        return plainSize;
    }

    // Size 0 still gets one byte. The result must go back through releaseScratch, which uses the
    // matching deallocateArray.
    unsigned char* DatagramEncryptor::scratch(std::size_t size) const
    {
        return allocateArray<unsigned char>(size ? size : 1);
    }

    // Wipes the bytes in both cases, so the plaintext flag makes no difference here.
    void DatagramEncryptor::releaseScratch(unsigned char* bytes, std::size_t size, bool) const
    {
        wipe(bytes, size);
        deallocateArray(bytes);
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
