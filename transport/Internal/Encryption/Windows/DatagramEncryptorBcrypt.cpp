// Windows body of the datagram encryptor: AES-256-GCM through CNG.

#include "transport/Internal/Encryption/DatagramEncryptor.h"

#include <climits>
#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/Windows/CngKey.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common;
    using namespace Common::MemoryManagement;
    using Windows::wipe;

    struct DatagramEncryptor::Context
    {
        Windows::CngKey key;
        // Room for one datagram, kept from call to call (one thread uses an encryptor at a time).
        unsigned char* scratch = nullptr;
        std::size_t scratchSize = 0;

        Context() = default;
        Context(Context const&) = delete;
        Context& operator=(Context const&) = delete;
        // Only the scratch needs work here. The key member is destroyed after this body and cleans
        // up through CngKey::clear().
        ~Context()
        {
            wipe(scratch, scratchSize);
            deallocateArray(scratch);
        }

        // Returns a buffer of at least size bytes and grows it when needed. A first request for
        // 600 bytes allocates 1500, a later one for 1400 reuses it, and one for 4000 replaces it.
        // Growing wipes and frees the old buffer without carrying its contents over, so a pointer
        // from an earlier call must not be used after the next one.
        unsigned char* room(std::size_t size)
        {
            if (size > scratchSize || !scratch)
            {
                // On the first call scratch is null and its size 0, which wipe() ignores.
                wipe(scratch, scratchSize);
                deallocateArray(scratch);
                scratchSize = size > 1500 ? size : 1500;
                scratch = allocateArray<unsigned char>(scratchSize);
            }
            return scratch;
        }
    };

    namespace
    {
        constexpr NTSTATUS AUTH_TAG_MISMATCH = static_cast<NTSTATUS>(0xC000A002L);

        // The authenticated data, header then IV, on the stack for the usual short headers.
        class AdditionalData
        {
        public:
            AdditionalData(unsigned char const* header, int headerSize, unsigned char const* iv)
                : mSize(static_cast<std::size_t>(headerSize) + DatagramEncryptor::IV_SIZE),
                  mHeap(mSize > sizeof mLocal ? allocateArray<unsigned char>(mSize) : nullptr)
            {
                unsigned char* const to = data();
                if (headerSize)
                    std::memcpy(to, header, static_cast<std::size_t>(headerSize));
                // Sender and receiver must build these bytes in the same order, because the tag
                // covers them; a changed header or IV then makes decrypt() fail.
                std::memcpy(to + headerSize, iv, DatagramEncryptor::IV_SIZE);
            }
            ~AdditionalData() { deallocateArray(mHeap); }
            AdditionalData(AdditionalData const&) = delete;
            AdditionalData& operator=(AdditionalData const&) = delete;

            // mHeap is null when the bytes fit into mLocal, so it also tells which of the two
            // buffers is in use.
            unsigned char* data() { return mHeap ? mHeap : mLocal; }
            ULONG size() const { return static_cast<ULONG>(mSize); }

        private:
            unsigned char mLocal[64];
            std::size_t mSize;
            unsigned char* mHeap;
        };

        // The returned struct only points at the nonce, the authenticated data and the tag, so all
        // three must outlive the CNG call. BCryptEncrypt writes the tag through pbTag, whereas
        // BCryptDecrypt reads the expected one from there.
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(unsigned char* nonce, AdditionalData& aad, unsigned char* tag)
        {
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = nonce;
            info.cbNonce = DatagramEncryptor::IV_SIZE;
            info.pbAuthData = aad.data();
            info.cbAuthData = aad.size();
            info.pbTag = tag;
            info.cbTag = DatagramEncryptor::TAG_SIZE;
            return info;
        }
    } // namespace

    DatagramEncryptor::DatagramEncryptor(Logger const& logger, JVector<unsigned char> const& secret,
                                         unsigned char chainingMode, int mtu)
        : mLogger(logger), mpContext(nullptr), mIV(IV_SIZE, 1), mMTU(mtu), mFragmentLength(mtu - 72),
          mMaxUnfragmentedLength(mtu - 52), mMaxUnfragmentedLengthType7(mtu - 56), mValid(false)
    {
        // A refused secret leaves mpContext null and mValid false.
        if (!acceptSecret(secret, chainingMode))
            return;
        mpContext = allocate<Context>();
        NTSTATUS const status = mpContext->key.open(BCRYPT_CHAIN_MODE_GCM, secret.getCArray(), KEY_SIZE);
        if (!BCRYPT_SUCCESS(status))
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the key cannot be made, bcrypt error 0x%x",
                   static_cast<unsigned int>(status));
            return;
        }
        // Set before generateIV(), because that call takes it back to false when there are no
        // random bytes. In the other order a failed IV would end up marked valid.
        mValid = true;
        if (!generateIV())
            return;
        QL_LOG(mLogger, DebugLevel::INFO, L"Encryptor initialized");
    }

    DatagramEncryptor::~DatagramEncryptor()
    {
        // Destroying the context releases the key and the scratch; the IV lives in this object and
        // is wiped separately.
        deallocate(mpContext);
        wipe(mIV.getCArray(), mIV.getSize());
    }

    bool DatagramEncryptor::generateIV()
    {
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, mIV.getCArray(), IV_SIZE, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"no random bytes for the IV");
            mValid = false;
            return false;
        }
        return true;
    }

    int DatagramEncryptor::encrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                   unsigned char* out, int outCapacity) const
    {
        // Once takeIV() has succeeded, the first IV_SIZE bytes of out are used as the nonce below.
        // The finished datagram is laid out as IV, ciphertext, tag.
        if (!takeIV(data, size, header, headerSize, out, outCapacity))
            return -1;
        AdditionalData aad(header, headerSize, out);
        // GCM ciphertext is as long as its plaintext, so the tag starts at IV_SIZE + size. For 100
        // bytes of data that is IV_SIZE + 100.
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(out, aad, out + IV_SIZE + size);
        // A null output asks CNG for the size only, and then no tag is computed: an empty datagram
        // still passes a (zero-length) output.
        unsigned char none = 0;
        ULONG written = 0;
        NTSTATUS const status =
            BCryptEncrypt(mpContext->key.get(), const_cast<PUCHAR>(size ? data : &none), static_cast<ULONG>(size),
                          &info, nullptr, 0, size ? out + IV_SIZE : &none, static_cast<ULONG>(size), &written, 0);
        // The byte count is checked too, so a short result is treated like an error status.
        if (!BCRYPT_SUCCESS(status) || written != static_cast<ULONG>(size))
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"encryption failed with bcrypt error 0x%x, the datagram is not sent",
                   static_cast<unsigned int>(status));
            // Clears the IV, the partial ciphertext and the tag together, so the caller's buffer
            // holds nothing that looks like a datagram.
            wipe(out, static_cast<std::size_t>(size + OVERHEAD));
            return -1;
        }
        return size + OVERHEAD;
    }

    int DatagramEncryptor::decrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                   unsigned char* out, int outCapacity) const
    {
        // A negative result means refusal. Otherwise it is the plaintext length, and zero is
        // valid: that datagram holds an IV and a tag but no ciphertext, and its tag is still
        // checked.
        int const plainSize = openedSize(data, size, header, headerSize, outCapacity);
        if (plainSize < 0)
            return -1;
        // The IV always comes from the datagram, never from our own counter.
        unsigned char nonce[IV_SIZE];
        // The nonce and tag are copied because CNG's struct takes pointers to writable bytes,
        // while data is const.
        unsigned char tag[TAG_SIZE];
        std::memcpy(nonce, data, IV_SIZE);
        std::memcpy(tag, data + size - TAG_SIZE, TAG_SIZE);
        AdditionalData aad(header, headerSize, nonce);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, aad, tag);
        // Never a null output: that is a size query, which checks no tag.
        unsigned char none = 0;
        ULONG written = 0;
        NTSTATUS const status = BCryptDecrypt(
            mpContext->key.get(), const_cast<PUCHAR>(plainSize ? data + IV_SIZE : &none), static_cast<ULONG>(plainSize),
            &info, nullptr, 0, plainSize ? out : &none, static_cast<ULONG>(plainSize), &written, 0);
        if (!BCRYPT_SUCCESS(status) || written != static_cast<ULONG>(plainSize))
        {
            // Output of a failed call has not been authenticated, so it is wiped before the caller
            // can read it.
            wipe(out, static_cast<std::size_t>(plainSize));
            if (status == AUTH_TAG_MISMATCH)
                QL_LOG(mLogger, DebugLevel::WARNINGS,
                       L"decryption failed with bcrypt error 0x%x - The computed authentication tag did not match the "
                       L"input authentication tag",
                       static_cast<unsigned int>(status));
            else
                QL_LOG(mLogger, DebugLevel::WARNINGS, L"decryption failed with bcrypt error 0x%x",
                       static_cast<unsigned int>(status));
            return -1;
        }
        return plainSize;
    }

    // The buffer belongs to the context and must not be freed by the caller. It needs a context,
    // which exists only after the secret was accepted, and the next call may replace it.
    unsigned char* DatagramEncryptor::scratch(std::size_t size) const
    {
        return mpContext->room(size);
    }

    void DatagramEncryptor::releaseScratch(unsigned char* bytes, std::size_t size, bool plaintext) const
    {
        // The scratch stays for the next call; ciphertext may stay in it, plaintext may not.
        if (plaintext)
            wipe(bytes, size);
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
