#pragma once

// An AES key of CNG in the chaining mode asked for: the provider, the key and its working memory,
// which is wiped before it goes back to the pool. Shared by the payload and datagram encryptors.

#include <windows.h>

#include <bcrypt.h>

namespace Quarnel::Tarvex::Internal::Encryption::Windows
{
    // Zeroes bytes the optimiser must not skip (key material, plaintext of refused input).
    void wipe(void* p, std::size_t size);

    class CngKey
    {
    public:
        CngKey() = default;
        ~CngKey() { clear(); }
        CngKey(CngKey const&) = delete;
        CngKey& operator=(CngKey const&) = delete;

        // Opens "AES" with chainingMode (BCRYPT_CHAIN_MODE_CBC, BCRYPT_CHAIN_MODE_GCM) and makes
        // the key of size bytes. The status of the first call that failed, else 0.
        NTSTATUS open(wchar_t const* chainingMode, unsigned char const* secret, unsigned long size);
        // Destroys the key, closes the provider, wipes and frees the key object.
        void clear();

        BCRYPT_KEY_HANDLE get() const { return mKey; }

    private:
        BCRYPT_ALG_HANDLE mAlgorithm = nullptr;
        BCRYPT_KEY_HANDLE mKey = nullptr;
        unsigned char* mKeyObject = nullptr;
        unsigned long mKeyObjectSize = 0;
    };
} // namespace Quarnel::Tarvex::Internal::Encryption::Windows
