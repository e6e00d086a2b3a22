/*
 * Sets up and tears down one AES key through CNG. open() starts from clear(), selects the chaining
 * mode on a fresh provider, asks how much working memory a key needs and creates the key inside
 * memory it allocates itself. A failed step leaves the object empty, so afterwards it holds either
 * a complete key or nothing.
 */
#include "transport/Internal/Encryption/Windows/CngKey.h"

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal::Encryption::Windows
{
    using namespace Common::MemoryManagement;

    void wipe(void* p, std::size_t size)
    {
        if (p && size)
            SecureZeroMemory(p, size);
    }

    NTSTATUS CngKey::open(wchar_t const* chainingMode, unsigned char const* secret, unsigned long size)
    {
        clear();
        NTSTATUS status = BCryptOpenAlgorithmProvider(&mAlgorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status))
        {
            mAlgorithm = nullptr;
            return status;
        }
        unsigned long modeSize = 0;
        while (chainingMode[modeSize])
            ++modeSize;
        // CNG wants the size in bytes with the terminator included: "ChainingModeCBC" has 15
        // characters, which gives (15 + 1) * 2 = 32.
        status = BCryptSetProperty(mAlgorithm, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chainingMode)),
                                   (modeSize + 1) * sizeof(wchar_t), 0);
        DWORD objectSize = 0;
        ULONG got = 0;
        if (BCRYPT_SUCCESS(status))
            status = BCryptGetProperty(mAlgorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                       sizeof(objectSize), &got, 0);
        if (BCRYPT_SUCCESS(status))
        {
            mKeyObjectSize = objectSize;
            mKeyObject = allocateArray<unsigned char>(objectSize ? objectSize : 1);
            status = BCryptGenerateSymmetricKey(mAlgorithm, &mKey, mKeyObject, objectSize,
                                                const_cast<PUCHAR>(secret), size, 0);
        }
        if (!BCRYPT_SUCCESS(status))
        {
            mKey = nullptr;
            clear();
        }
        return status;
    }

    void CngKey::clear()
    {
        // The key goes first: CNG keeps its state in mKeyObject until the handle is destroyed, so
        // freeing that memory earlier would leave a live key pointing into it.
        if (mKey)
            BCryptDestroyKey(mKey);
        if (mAlgorithm)
            BCryptCloseAlgorithmProvider(mAlgorithm, 0);
        if (mKeyObject)
        {
            wipe(mKeyObject, mKeyObjectSize);
            deallocateArray(mKeyObject);
        }
        mKey = nullptr;
        mAlgorithm = nullptr;
        mKeyObject = nullptr;
        mKeyObjectSize = 0;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption::Windows
