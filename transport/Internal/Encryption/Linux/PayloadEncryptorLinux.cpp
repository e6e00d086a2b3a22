// Linux body of the payload encryptor: the built-in AES-256 and SHA-256 (the key exchange is shared).

#include "transport/Internal/Encryption/PayloadEncryptor.h"

#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/Linux/Aes256Cipher.h"
#include "transport/Internal/Encryption/Linux/Sha256Context.h"
#include "transport/Internal/Encryption/PayloadEncryptorArguments.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common::MemoryManagement;

    // Holds the expanded round keys behind the header's forward declaration, so users of the
    // encryptor need not see the cipher type. Allocated by init, released by the destructor.
    struct PayloadEncryptor::Context
    {
        Aes256Cipher cipher;
    };

    namespace
    {
        // The volatile writes keep the compiler from dropping the clearing of memory that is not
        // read again.
        void wipe(void* p, std::size_t size)
        {
            volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
            while (size--)
                *v++ = 0;
        }
    } // namespace

    PayloadEncryptor::~PayloadEncryptor()
    {
        // The context is null when no key was ever accepted. The round keys must be cleared before
        // the memory goes back to the allocator.
        if (mpContext)
            mpContext->cipher.clear();
        deallocate(mpContext);
    }

    void PayloadEncryptor::init(unsigned char const* key)
    {
        if (!key)
            return;
        // A second init keeps the existing context and replaces its round keys.
        if (!mpContext)
            mpContext = allocate<Context>();
        mpContext->cipher.setKey(key);
        mValid = true;
    }

    void PayloadEncryptor::calculateSHA256Hash(unsigned char const* data, int size, unsigned char* digest)
    {
        if (!digest)
            return;
        Sha256Context context;
        context.reset();
        // Null data or a size of zero or less is hashed as the empty message.
        if (data && size > 0)
            context.absorb(data, static_cast<std::size_t>(size));
        // finishInto writes a zero byte after the digest, 33 bytes in all, while the caller's
        // buffer need hold only 32.
        unsigned char temporary[SHA256_SIZE + 1];
        context.finishInto(temporary);
        std::memcpy(digest, temporary, SHA256_SIZE);
        wipe(temporary, sizeof(temporary));
    }

    int PayloadEncryptor::encrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const
    {
        // Even an empty message gives 16 bytes, so a total of 0 can only mean refusal.
        std::size_t const total = PayloadArguments::encryptedSize(mValid, data, size, out, outSize);
        if (!total)
            return -1;
        std::size_t const blocks = total / BLOCK_SIZE;
        auto* buffer = allocateArray<unsigned char>(total);
        if (size)
            std::memcpy(buffer, data, static_cast<std::size_t>(size));
        // PKCS#7: 1 to 16 bytes, each holding the count.
        std::size_t const padding = total - static_cast<std::size_t>(size);
        // For size 20 the total is 32 and twelve bytes of 12 follow the data; for size 16 a whole
        // block of sixteen 16s is added.
        std::memset(buffer + size, static_cast<int>(padding), padding);
        unsigned char iv[BLOCK_SIZE] = {};
        // Runs in place. The cipher changes iv, so each call starts from its own zeroed copy.
        mpContext->cipher.encryptCbc(buffer, buffer, blocks, iv);
        *out = buffer;
        *outSize = static_cast<int>(total);
        return 0;
    }

    int PayloadEncryptor::decrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const
    {
        if (!PayloadArguments::openPlaintext(mValid, data, size, out, outSize))
            return -1;
        unsigned char* const buffer = *out;
        unsigned char iv[BLOCK_SIZE] = {};
        mpContext->cipher.decryptCbc(data, buffer, static_cast<std::size_t>(size) / BLOCK_SIZE, iv);

        // Checked without branching on the plaintext, so timing tells nothing about the padding.
        unsigned int const padding = buffer[size - 1];
        // Unsigned wrap-around sets the high bits: 0 - 1 and 16 - 17 both stay nonzero after the
        // shift, while 1 to 16 give 0 in both terms.
        unsigned int bad = ((padding - 1u) >> 8) | ((16u - padding) >> 8); // padding 0 or above 16
        // Goes over all 16 bytes whatever the padding says; size is at least 16 here, so the index
        // stays inside the buffer.
        for (unsigned int i = 1; i <= BLOCK_SIZE; ++i)
        {
            // With padding 3, i = 3 gives -1, which wraps and yields 1; i = 4 gives 0 and leaves
            // that byte out of the check.
            unsigned int const inPadding = ((i - 1u - padding) >> 8) & 1u; // i <= padding
            bad |= inPadding * (buffer[size - static_cast<int>(i)] ^ padding);
        }
        if (bad)
        {
            wipe(buffer, static_cast<std::size_t>(size));
            return -1;
        }
        *outSize = size - static_cast<int>(padding);
        return 0;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
