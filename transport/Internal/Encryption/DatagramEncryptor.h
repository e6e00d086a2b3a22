#pragma once

#include <cstddef>

#include "common/Containers/JVector.h"
#include "common/Logger.h"

namespace Quarnel::Tarvex::Internal::Encryption
{
    namespace ChainingMode
    {
        enum : unsigned char
        {
            GCM = 1
        };
    }

    // Seals whole reliable-UDP datagrams with AES-256-GCM. Output of encrypt, input of decrypt:
    // IV (12) || ciphertext || tag (16); the header bytes followed by the IV are authenticated.
    // The IV is a 96-bit big-endian counter from a random start, stepped after every datagram.
    //
    // A secret that is not KEY_SIZE bytes, or a failed set-up, leaves the encryptor invalid:
    // getIsValid() is false, encrypt and decrypt return an empty vector and log an error. An
    // empty result of encrypt means "do not send"; of decrypt, "drop the datagram".
    // One instance is used on one thread at a time.
    class DatagramEncryptor
    {
    public:
        static constexpr int KEY_SIZE = 32;
        static constexpr int IV_SIZE = 12;
        static constexpr int TAG_SIZE = 16;
        static constexpr int OVERHEAD = IV_SIZE + TAG_SIZE;

        DatagramEncryptor(Common::Logger const& logger, Common::JVector<unsigned char> const& secret,
                          unsigned char chainingMode, int mtu);
        ~DatagramEncryptor();

        DatagramEncryptor(DatagramEncryptor const&) = delete;
        DatagramEncryptor& operator=(DatagramEncryptor const&) = delete;

        bool getIsValid() const { return mValid; }

        Common::JVector<unsigned char> encrypt(Common::JVector<unsigned char> const& data,
                                               Common::JVector<unsigned char> const& header) const;
        Common::JVector<unsigned char> decrypt(Common::JVector<unsigned char> const& data,
                                               Common::JVector<unsigned char> const& header) const;
        unsigned int calculateEncryptedSize(unsigned int size) const { return size + OVERHEAD; }
        int getFragmentLength() const { return mFragmentLength; }
        int calculateFragmentLength() const { return mMTU - 72; }
        int getMaxUnfragmentedLength(unsigned char commandType) const
        {
            return commandType == 7 ? mMaxUnfragmentedLengthType7 : mMaxUnfragmentedLength;
        }
        int calculateMaxUnfragmentedLength(unsigned char commandType) const
        {
            return commandType == 7 ? mMTU - 56 : mMTU - 52;
        }

        // Fresh random IV; false (and the encryptor invalid) when no random bytes are available.
        bool generateIV();
        // Adds 1 to the 12 bytes as one big-endian number, wrapping from all 0xFF to all zero.
        static void ctr96Inc(unsigned char* iv);

        // The IV the next datagram will use (12 bytes).
        Common::JVector<unsigned char> const& getIV() const { return mIV; }

    private:
        struct Context;

        // The platform-neutral steps (DatagramEncryptorShared.cpp). acceptSecret: the constructors'
        // start; logs a chaining mode other than GCM and a secret of the wrong size (false).
        bool acceptSecret(Common::JVector<unsigned char> const& secret, unsigned char chainingMode);
        // Checks encrypt's arguments, copies the next IV to out and steps the counter; false when
        // nothing may be sealed.
        bool takeIV(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                    unsigned char* out, int outCapacity) const;
        // Checks decrypt's arguments: the plaintext's size, or -1 (a datagram too short for IV
        // and tag is logged).
        int openedSize(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                       int outCapacity) const;
        // The platform's room for one call's output, and its return (plaintext is wiped).
        unsigned char* scratch(std::size_t size) const;
        void releaseScratch(unsigned char* bytes, std::size_t size, bool plaintext) const;

        // encrypt writes size + OVERHEAD bytes to out (capacity outCapacity) and returns that
        // count; decrypt writes size - OVERHEAD bytes. Both return -1 on any failure.
        int encrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                    unsigned char* out, int outCapacity) const;
        int decrypt(unsigned char const* data, int size, unsigned char const* header, int headerSize,
                    unsigned char* out, int outCapacity) const;

        Common::Logger const& mLogger;
        Context* mpContext;
        Common::JVector<unsigned char> mKey;
        mutable Common::JVector<unsigned char> mIV;
        int mMTU;
        int mFragmentLength;
        int mMaxUnfragmentedLength;
        int mMaxUnfragmentedLengthType7;
        bool mValid;
    };
} // namespace Quarnel::Tarvex::Internal::Encryption
