#pragma once

#include <atomic>
#include <mutex>

#include "common/Containers/JVector.h"
#include "common/Helpers/ClockMath.h"
#include "common/Helpers/Retainable.h"
#include "common/Helpers/SharedPointer.h"
#include "common/Helpers/TimeUnix.h"
#include "common/Helpers/UniquePointer.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "transport/Internal/ConnectionState.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TarvexConnect.h"
#include "transport/Internal/TrafficStatsCounter.h"
#include "transport/Internal/TrafficStatsGameLevelCounter.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"

namespace Quarnel::Common::Helpers
{
    class SerializerImplementation;
    class DeserializerImplementation;
} // namespace Quarnel::Common::Helpers

namespace Quarnel::Tarvex::Internal
{
    using Common::Helpers::timeAdd;
    using Common::Helpers::timeDiff;

    // The protocol-neutral core of one client connection: state, init request, the 0xF3 message
    // layer, key exchange, service loop and transport callbacks. The UDP and TCP/WebSocket bodies
    // derive from it. Reference-counted: it goes away with its last release().
    class PeerBase : public Common::Helpers::Retainable<TarvexConnectListener>
    {
    public:
        // The clock every time stamp and timeout of a connection reads; tests replace it.
        using TimeSource = unsigned int (*)();

        class InitValues
        {
        public:
            InitValues(Common::JString const& address, Common::JString const& appID, Common::Object const& customData)
                : mAddress(address), mAppID(appID), mCustomData(customData)
            {
            }
            Common::JString const& getIPAddr() const { return mAddress; }
            Common::JString const& getAppID() const { return mAppID; }
            Common::Object const& getCustomData() const { return mCustomData; }
            bool getUsingIPv6() const { return mUsingIPv6; }
            void setUsingIPv6(bool usingIPv6) { mUsingIPv6 = usingIPv6; }

        private:
            Common::JString mAddress;
            Common::JString mAppID;
            Common::Object mCustomData;
            bool mUsingIPv6 = false;
        };

        static PeerBase* create(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                                unsigned char connectionProtocol, int unused);

        PeerBase(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                 unsigned char connectionProtocol, int packageHeaderSize);
        ~PeerBase() override;

        // Transport callbacks.
        void onConnect(int errorCode) override;
        void onSendCommands(int errorCode) override;

        virtual bool connect(Common::JString const& address, Common::JString const& appID,
                             Common::Object const& customData, bool useBackgroundSendReceiveThread) = 0;
        virtual void disconnect() = 0;
        virtual int stopConnection();
        virtual void service(bool dispatch);
        virtual void serviceBasic();
        virtual bool sendOutgoingCommands() = 0;
        virtual bool sendAcksOnly() { return false; }
        virtual bool dispatchIncomingCommands() = 0;
        virtual bool opCustom(OperationRequest const* request, bool sendReliable, unsigned char channelID, bool encrypt,
                              unsigned char messageType);
        virtual void fetchServerTimestamp() = 0;
        virtual bool establishEncryption();
        // Makes the key pair of the next key exchange now, while the caller has nothing else to do
        // (a connect under way); establishEncryption then only sends it. false when it cannot be made.
        bool prepareKeyExchange();
        virtual int getIncomingReliableCommandsCount() const = 0;
        virtual int getQueuedIncomingCommands() const = 0;
        virtual int getQueuedOutgoingCommands() const = 0;
        virtual void cleanup();
        virtual void reset();
        virtual void onDisconnected();
        virtual void send(unsigned char commandType, unsigned char* data, unsigned int size,
                          unsigned char channelID) = 0;
        virtual bool serializeOperation(OperationRequest const* request, unsigned char** data, int* size, bool encrypt,
                                        unsigned char messageType);
        virtual bool deserializeOperation(unsigned char* data, int size);
        virtual void deserializeOperationResponse(unsigned char* data, bool encrypted, int size,
                                                  unsigned char messageType);
        virtual void deserializeEvent(unsigned char* data, bool encrypted, int size);
        virtual void deserializeDisconnectMessage(unsigned char* data, bool encrypted, int size);
        virtual void deserializeMessage(unsigned char* data, bool encrypted, int size);
        virtual void deserializeRawMessage(unsigned char* data, bool encrypted, int size);
        virtual void updateRoundTripTimeAndVariance(int sample);
        virtual void clearAllQueues() = 0;
        virtual bool opExchangeKeysForEncryption();
        virtual void deriveSharedKey(OperationResponse const* response);
        virtual void readPingOpResponse(OperationResponse const*) {}
        virtual void initCallback();
        virtual TarvexConnect* allocateConnection(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                                  bool useBackgroundSendReceiveThread) const = 0;
        virtual Common::JVector<unsigned char> generatePingBytes() = 0;
        virtual bool getIsConnectionSecure() const { return false; }

        // A writer and a reader of this peer's serialization protocol (18 for the byte 1, else 16).
        Common::Helpers::SharedPointer<Common::Helpers::SerializerImplementation>
        createSerializerImplementation() const;
        Common::Helpers::SharedPointer<Common::Helpers::DeserializerImplementation>
        createDeserializerImplementation(unsigned char const* data, int size) const;
        // The steps of PeerBase::cleanup, without virtual dispatch.
        void cleanupNonHierarchical();

        // Base step of the bodies' connect: reset, init block, start the transport.
        bool connect(Common::JString const& address, Common::JString const& appID, Common::Object const& customData);
        void generateInitData();

        void initUserDataEncryption(Common::JVector<unsigned char> const& secret);
        // In every build (one layout); without datagram encryption it only logs an error.
        void initUDPEncryption(Common::JVector<unsigned char> const& secret);
        bool getIsEncryptionAvailable() const;

        // Region-ping results, queued by ping threads and delivered by serviceBasic.
        void onPingResponse(Common::JString const& address, unsigned int pingTime, int sendTime);
        // Starts one region-ping thread (its body is the static form, with a PingRequest).
        void pingServer(Common::JString const& address, unsigned int pingAttempts, unsigned char connectionProtocol);
        static void pingServer(void* request);

        unsigned char getConnectionProtocol() const { return mConnectionProtocol; }
        void setConnectionProtocol(unsigned char protocol) { mConnectionProtocol = protocol; }
        int getConnectionState() const { return mConnectionState; }
        int getPeerState() const;
        short getPeerID() const { return mPeerID; }
        Common::JString const& getServerAdress() const { return mServerAddress; }
        Common::JString const& getServerAddress() const { return mServerAddress; }
        int getRoundTripTime() const { return mRoundTripTime; }
        int getRoundTripTimeVariance() const { return mRoundTripTimeVariance; }
        int getTimestampOfLastReceive() const { return mTimestampOfLastReceive; }
        int getByteCountLastOperation() const { return mByteCountLastOperation; }
        int getByteCountCurrentDispatch() const { return mByteCountCurrentDispatch; }
        int getPacketLossByCRC() const { return mPacketLossByCRC; }
        virtual int getResentReliableCommands() const { return 0; }
        int getServerTimeOffset() const { return mServerTimeOffsetIsAvailable ? mServerTimeOffset : 0; }
        int getServerTime() const;
        bool getServerTimeOffsetIsAvailable() const { return mServerTimeOffsetIsAvailable; }
        int getBytesOut() const { return mpConnection ? mpConnection->getBytesOut() : 0; }
        int getBytesIn() const { return mpConnection ? mpConnection->getBytesIn() : 0; }
        TrafficStats const& getTrafficStatsIncoming() const { return *mpTrafficStatsIncoming; }
        TrafficStats const& getTrafficStatsOutgoing() const { return *mpTrafficStatsOutgoing; }
        TrafficStatsGameLevel const& getTrafficStatsGameLevel() const { return *mpTrafficStatsGameLevel; }
        void resetTrafficStats();
        void resetTrafficStatsMaximumCounters();
        Common::JVector<unsigned char> const& getInitData() const { return mInitData; }
        InitValues const* getInitValues() const { return mInitValues.get(); }
        PeerData& getPeerData() const { return *mPeerData; }
        Common::Logger const& getLogger() const { return mLogger; }
        TarvexConnect* getConnection() const { return mpConnection; }

        // The clock of this connection (getTimeUnix unless a test replaced it).
        // Bodies that keep clock readings from construction re-read them from the new source.
        virtual void setTimeSource(TimeSource source) { mTimeSource = source ? source : &Common::getTimeUnix; }
        int now() const { return static_cast<int>(mTimeSource()); }

    protected:
        TarvexListener& listener() const;
        void setConnectionState(int state) { mConnectionState = state; }
        // A fresh, unpredictable challenge for a new connection.
        static int newChallenge();
        void freePrivateKey();
        void freePreparedKeys();
        // Drops the payload encryptor only when this connection installed it.
        void dropOwnPayloadEncryptor();
        // The body bytes of a message, decrypted when needed; null when they cannot be used.
        unsigned char* messageBody(unsigned char* data, bool encrypted, int size, int& bodySize,
                                   unsigned char*& ownedBuffer);

        Common::Helpers::SharedPointer<PeerData> mPeerData;
        Common::Logger const& mLogger;
        short mPeerID = -1;
        int mChallenge = 0;
        Common::JString mServerAddress;
        int mConnectionState = ConnectionState::DISCONNECTED;
        TarvexConnect* mpConnection = nullptr;
        int mTimeBase = 0;
        int mTimeOfLastAckReceived = 0;
        int mServerTimeOffset = 0;
        bool mServerTimeOffsetIsAvailable = false;
        int mRoundTripTime = 0;
        int mRoundTripTimeVariance = 0;
        int mTimestampOfLastReceive = 0;
        int mByteCountLastOperation = 0;
        int mByteCountCurrentDispatch = 0;
        bool mInitResponseReceived = false;
        int mPacketLossByCRC = 0;
        TrafficStatsCounter* mpTrafficStatsIncoming = nullptr;
        TrafficStatsCounter* mpTrafficStatsOutgoing = nullptr;
        TrafficStatsGameLevelCounter* mpTrafficStatsGameLevel = nullptr;
        Common::JVector<Common::JString> mPingResultAddresses;
        Common::JVector<int> mPingResultTimes;
        Common::JVector<int> mPingResultSendTimes;
        // A clock reading (now()) a body took at the end of a service round, offered to the next
        // round's pump decision so it needs no reading of its own; consumed by service().
        int mRoundClock = 0;
        bool mRoundClockFresh = false;
        // opCustom's message buffer while it is handed to send(): a body's send may take it over
        // (claimSendBuffer) instead of copying it; opCustom frees it when nobody did.
        unsigned char* mSendBufferOnOffer = nullptr;
        unsigned char* claimSendBuffer(unsigned char* data)
        {
            if (!data || data != mSendBufferOnOffer)
                return nullptr;
            mSendBufferOnOffer = nullptr;
            return data;
        }
        // Set under mPingMutex while results wait, so a service pass without any skips the lock.
        std::atomic<bool> mPingResultsWaiting{false};
        Common::JVector<unsigned char> mInitData;
        unsigned char mConnectionProtocol;
        unsigned char* mpPrivateKey = nullptr;
        int mPrivateKeySize = 0;
        unsigned char* mpPreparedPrivateKey = nullptr;
        unsigned char* mpPreparedPublicKey = nullptr;
        int mPreparedPrivateKeySize = 0;
        int mPreparedPublicKeySize = 0;
        Common::Helpers::UniquePointer<InitValues> mInitValues;
        // The payload encryptor this connection made by key exchange (to drop only its own).
        Encryption::PayloadEncryptor const* mpOwnPayloadEncryptor = nullptr;
        TimeSource mTimeSource = &Common::getTimeUnix;

        static std::mutex mPingMutex;
    };
} // namespace Quarnel::Tarvex::Internal
