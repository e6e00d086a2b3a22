// The datagram encryptor's steps that are the same on every platform: argument checks, the IV
// counter and the vector calls. The cipher, the key and the random source are the platform's.

#include "transport/Internal/Encryption/DatagramEncryptor.h"

#include <climits>
#include <cstring>

namespace Quarnel::Tarvex::Internal::Encryption
{
    using namespace Common;

    // A wrong chaining mode is logged and otherwise ignored; the size of the secret alone decides
    // the result.
    bool DatagramEncryptor::acceptSecret(JVector<unsigned char> const& secret, unsigned char chainingMode)
    {
        if (chainingMode != ChainingMode::GCM)
            QL_LOG(mLogger, DebugLevel::ERRORS,
                   L"An unsupported chaining mode has been specified - overriding the specified mode with "
                   L"ChainingMode::GCM.");
        // Gives the IV its 12 bytes even if the secret is then refused. The bytes are appended, so
        // this may run only once per object.
        for (int i = 0; i < IV_SIZE; ++i)
            mIV.addElement(0);
        // An empty or short secret would give no key, or a weaker one: refused, never used.
        if (secret.getSize() != KEY_SIZE)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the secret has %u bytes, an AES-256 key needs %d", secret.getSize(),
                   KEY_SIZE);
            return false;
        }
        return true;
    }

    // A byte that wraps to 0 carries into the one before it; the first that does not wrap ends the
    // loop. An ending of 00 FF becomes 01 00.
    void DatagramEncryptor::ctr96Inc(unsigned char* iv)
    {
        for (int i = IV_SIZE - 1; i >= 0; --i)
            if (++iv[i] != 0)
                return;
    }

    bool DatagramEncryptor::takeIV(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                   unsigned char* out, int outCapacity) const
    {
        // Null is accepted together with size 0. The test against INT_MAX - OVERHEAD comes before
        // size + OVERHEAD is computed, so that sum cannot overflow. A refusal here leaves both out
        // and the counter untouched.
        if (!mValid || size < 0 || headerSize < 0 || (!data && size) || (!header && headerSize) ||
            size > INT_MAX - OVERHEAD || headerSize > INT_MAX - IV_SIZE || outCapacity < size + OVERHEAD)
            return false;
        unsigned char* const iv = mIV.getCArray();
        std::memcpy(out, iv, IV_SIZE);
        // A nonce is never used twice, whatever happens to this datagram.
        ctr96Inc(iv);
        return true;
    }

    // A datagram of 28 bytes gives 0, an empty payload that can still be authenticated; one of 27
    // gives -1 and a log line. Too little room in the output also gives -1, but without logging.
    int DatagramEncryptor::openedSize(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                                      int outCapacity) const
    {
        if (!mValid || headerSize < 0 || (!header && headerSize) || headerSize > INT_MAX - IV_SIZE)
            return -1;
        // The length first: no byte of a datagram that cannot hold an IV and a tag is read.
        if (!data || size < OVERHEAD)
        {
            QL_LOG(mLogger, DebugLevel::WARNINGS, L"decrypt: Ignored package of %d bytes, shorter than IV and tag",
                   size);
            return -1;
        }
        int const plainSize = size - OVERHEAD;
        return outCapacity < plainSize ? -1 : plainSize;
    }

    JVector<unsigned char> DatagramEncryptor::encrypt(JVector<unsigned char> const& data,
                                                      JVector<unsigned char> const& header) const
    {
        if (!mValid)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"encrypt: the encryptor has no usable key, the datagram is not sent");
            return JVector<unsigned char>();
        }
        // Checked while the sizes are still unsigned, so the casts to int below keep their values.
        // Empty data is allowed and seals to 28 bytes.
        if (data.getSize() > static_cast<unsigned int>(INT_MAX - OVERHEAD) ||
            header.getSize() > static_cast<unsigned int>(INT_MAX - IV_SIZE))
            return JVector<unsigned char>();
        int const size = static_cast<int>(data.getSize());
        std::size_t const room = static_cast<std::size_t>(size + OVERHEAD);
        unsigned char* const sealed = scratch(room);
        int const n = encrypt(data.getCArray(), size, header.getCArray(), static_cast<int>(header.getSize()), sealed,
                              size + OVERHEAD);
        // Built before releaseScratch, which gives up the bytes it is made from.
        JVector<unsigned char> result =
            n < 0 ? JVector<unsigned char>() : JVector<unsigned char>(sealed, static_cast<unsigned int>(n));
        releaseScratch(sealed, room, false);
        return result;
    }

    JVector<unsigned char> DatagramEncryptor::decrypt(JVector<unsigned char> const& data,
                                                      JVector<unsigned char> const& header) const
    {
        if (!mValid)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"decrypt: the encryptor has no usable key, the datagram is dropped");
            return JVector<unsigned char>();
        }
        if (data.getSize() > static_cast<unsigned int>(INT_MAX) ||
            header.getSize() > static_cast<unsigned int>(INT_MAX - IV_SIZE))
            return JVector<unsigned char>();
        int const size = static_cast<int>(data.getSize());
        // A datagram of 28 bytes or fewer needs no room for plaintext. The subtraction is skipped
        // for short ones, where it would be negative, and openedSize then rejects them.
        std::size_t const room = size > OVERHEAD ? static_cast<std::size_t>(size - OVERHEAD) : 0;
        unsigned char* const plain = scratch(room ? room : 1);
        int const n = decrypt(data.getCArray(), size, header.getCArray(), static_cast<int>(header.getSize()), plain,
                              static_cast<int>(room));
        // A failure and a genuine empty payload both end as an empty vector, so a caller cannot
        // tell them apart and drops either.
        JVector<unsigned char> result =
            n <= 0 ? JVector<unsigned char>() : JVector<unsigned char>(plain, static_cast<unsigned int>(n));
        // Plaintext does not stay behind in the scratch.
        releaseScratch(plain, room, true);
        return result;
    }
} // namespace Quarnel::Tarvex::Internal::Encryption
