#pragma once

#include <atomic>

#include "transport/Internal/VersionInfo.h"

#include "transport/Internal/DatagramEncryptionBuild.h"

#include "common/Containers/JVector.h"

namespace Quarnel::Tarvex
{
    class TarvexListener;

    namespace Internal::Encryption
    {
        class PayloadEncryptor;
        class DatagramEncryptor;
    } // namespace Internal::Encryption
} // namespace Quarnel::Tarvex

namespace Quarnel::Tarvex::Internal
{
    // Settings and shared state of one peer: the facade makes one and every connection object it
    // creates holds the same shared pointer, so settings survive a change of protocol.
    // Setters store values as given; the facade does the range checks. No lock: everything runs
    // on the service thread, and a region-ping thread only reads.
    class PeerData
    {
    public:
        static constexpr int INIT_BLOCK_SIZE = 41;
        static constexpr int INIT_BLOCK_APP_ID_OFFSET = 9;
        static constexpr int INIT_BLOCK_APP_ID_SIZE = 32;

        PeerData(TarvexListener& listener, unsigned char serializationProtocol, bool alternativeIdentifier = false);
        // Deletes the encryptors it still holds.
        ~PeerData();

        PeerData(PeerData const&) = delete;
        PeerData& operator=(PeerData const&) = delete;

        TarvexListener& getListener() const { return mListener; }

        unsigned char getChannelCountUserChannels() const { return mChannelCountUserChannels; }

        int getDisconnectTimeout() const { return mDisconnectTimeout; }
        void setDisconnectTimeout(int disconnectTimeout) { mDisconnectTimeout = disconnectTimeout; }
        int getSentCountAllowance() const { return mSentCountAllowance; }
        void setSentCountAllowance(int sentCountAllowance) { mSentCountAllowance = sentCountAllowance; }
        int getTimePingInterval() const { return mTimePingInterval; }
        void setTimePingInterval(int timePingInterval) { mTimePingInterval = timePingInterval; }

        // The payload encryptor (null when none). Setting one takes ownership and deletes the one
        // before; a connection object that wants to drop only its own compares first.
        Encryption::PayloadEncryptor* getPayloadEncryptor() const { return mpPayloadEncryptor; }
        void setPayloadEncryptor(Encryption::PayloadEncryptor* encryptor);
        void deletePayloadEncryptor() { setPayloadEncryptor(nullptr); }
        bool getIsPayloadEncryptionAvailable() const { return mpPayloadEncryptor != nullptr; }
        // Whether the current payload encryptor came from the key exchange (and so ends with the
        // connection) rather than from user data.
        bool getEncryptorFromKeyExchange() const { return mEncryptorFromKeyExchange; }
        void setEncryptorFromKeyExchange(bool fromKeyExchange) { mEncryptorFromKeyExchange = fromKeyExchange; }

        // Queue lengths at which the peers raise their warning status codes.
        unsigned short getWarningSizeOutgoingReliable() const { return mWarningSizeOutgoingReliable; }
        unsigned short getWarningSizeOutgoingUnreliable() const { return mWarningSizeOutgoingUnreliable; }
        unsigned short getWarningSizeOutgoingAcks() const { return mWarningSizeOutgoingAcks; }
        unsigned short getWarningSizeIncomingReliable() const { return mWarningSizeIncomingReliable; }
        unsigned short getWarningSizeIncomingUnreliable() const { return mWarningSizeIncomingUnreliable; }
        unsigned short getWarningSizeSentReliable() const { return mWarningSizeSentReliable; }

        bool getCRCEnabled() const { return mCRCEnabled; }
        void setCRCEnabled(bool crcEnabled) { mCRCEnabled = crcEnabled; }

        bool getTrafficStatsEnabled() const { return mTrafficStatsEnabledSince != 0; }
        void setTrafficStatsEnabled(bool enable);
        // Accumulated time with statistics on, plus the running interval while they are on (ms).
        int getTrafficStatsEnabledTime() const;
        // Zeroes both time fields (statistics end up off); the facade's reset then enables.
        void resetTrafficStatsTime();

        int getLimitOfUnreliableCommands() const { return mLimitOfUnreliableCommands; }
        void setLimitOfUnreliableCommands(int limit) { mLimitOfUnreliableCommands = limit; }

        // Declared in every build, so the class has one layout; only builds with datagram
        // encryption define the setter (elsewhere the encryptor stays null).
        Encryption::DatagramEncryptor* getDatagramEncryptor() const
        {
            return mpDatagramEncryptor;
        }
        // Takes ownership and deletes the one before.
        void setDatagramEncryptor(Encryption::DatagramEncryptor* encryptor);
        Common::JVector<unsigned char> const& getDatagramEncryptionSecret() const
        {
            return mDatagramEncryptionSecret;
        }
        void setDatagramEncryptionSecret(Common::JVector<unsigned char> const& secret);

        // The complete 41-byte binary init request.
        unsigned char const* getInitBlock() const
        {
            return mInitBlock;
        }
        // Bit 7 of byte 5: the transport reached the server over IPv6.
        void setInitBlockIPv6(bool usingIPv6);
        // Bytes 9 to 40: the first 32 bytes of the ASCII identifier, then zeros.
        void setInitBlockAppID(char const* appID, int size);

        unsigned char getQuickResendAttempts() const
        {
            return mQuickResendAttempts;
        }
        void setQuickResendAttempts(unsigned char attempts)
        {
            mQuickResendAttempts = attempts;
        }

        VersionInfo const& getVersionInfo() const
        {
            return mVersionInfo;
        }
        unsigned char getSerializationProtocol() const
        {
            return mVersionInfo.getSerializationProtocol();
        }

        static unsigned char getClientLibIdentifier(bool alternativeIdentifier);
        // PeerData objects constructed in this process; never decremented, wraps after 65535.
        static unsigned short getPeerCount()
        {
            return mPeerCount.load(std::memory_order_relaxed);
        }

    private:
        TarvexListener& mListener;
        unsigned char mChannelCountUserChannels;
        int mDisconnectTimeout;
        int mSentCountAllowance;
        int mTimePingInterval;
        Encryption::PayloadEncryptor* mpPayloadEncryptor;
        bool mEncryptorFromKeyExchange;
        unsigned short mWarningSizeOutgoingReliable;
        unsigned short mWarningSizeOutgoingUnreliable;
        unsigned short mWarningSizeOutgoingAcks;
        unsigned short mWarningSizeIncomingReliable;
        unsigned short mWarningSizeIncomingUnreliable;
        unsigned short mWarningSizeSentReliable;
        bool mCRCEnabled;
        int mTrafficStatsTimeAccumulated;
        unsigned int mTrafficStatsEnabledSince;
        int mLimitOfUnreliableCommands;
        Encryption::DatagramEncryptor* mpDatagramEncryptor;
        Common::JVector<unsigned char> mDatagramEncryptionSecret;
        unsigned char mInitBlock[INIT_BLOCK_SIZE];
        unsigned char mQuickResendAttempts;
        VersionInfo mVersionInfo;

        static std::atomic<unsigned short> mPeerCount;
    };
} // namespace Quarnel::Tarvex::Internal
