/*
 * Declares the object an application holds to connect, exchange messages and read statistics.
 * After connect(), the application keeps calling service(), or the separate send and dispatch
 * methods, and its TarvexListener is called back from within those calls. The requested protocol
 * is stored here and takes effect when createPeerBase() next runs, so it can differ for a while
 * from the one in use. Settings sit in a shared object apart from the connection object and
 * therefore survive a change of protocol.
 */
#pragma once

#include "common/Containers/JVector.h"
#include "common/Helpers/SharedPointer.h"
#include "common/JString.h"
#include "common/LogFormatOptions.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "transport/Internal/DatagramEncryptionBuild.h"
#include "transport/OperationRequest.h"
#include "transport/TarvexListener.h"
#include "transport/TrafficStats.h"
#include "transport/TrafficStatsGameLevel.h"

namespace Quarnel::Tarvex
{
    namespace Internal
    {
        // Forward declarations are enough for the pointers and references below and keep the
        // internal headers away from users of this class.
        class PeerBase;
        class PeerData;
    } // namespace Internal

    // The public face of the transport peer: owns the logger and the settings, holds one
    // connection object made by protocol, and reports everything to one TarvexListener from
    // inside its own calls.
    class TarvexPeer
    {
    public:
        // The listener is held by reference, so it must outlive the peer.
        TarvexPeer(TarvexListener& listener, unsigned char connectionProtocol, unsigned char serializationProtocol);
        TarvexPeer(TarvexListener& listener, bool alternativeIdentifier, unsigned char connectionProtocol,
                   unsigned char serializationProtocol);
        // Disconnects if needed, stopping a disconnect that is still pending instead of waiting
        // for it.
        virtual ~TarvexPeer();

        // Not copyable: a copied mpPeerBase would be released twice with only one reference taken.
        TarvexPeer(TarvexPeer const&) = delete;
        TarvexPeer& operator=(TarvexPeer const&) = delete;

        // Connects without custom data by forwarding to the overload that takes it. Returns false
        // if the peer is not in the disconnected state.
        virtual bool connect(Common::JString const& address, Common::JString const& appID,
                             bool useBackgroundSendReceiveThread = false);
        virtual void disconnect();
        // The flag is handed on to the connection object's service().
        virtual void service(bool dispatchIncomingCommands = true);
        virtual void serviceBasic();
        // By default uses channel 0 and no encryption.
        virtual bool opCustom(OperationRequest const& operationRequest, bool sendReliable, unsigned char channelID = 0,
                              bool encrypt = false);
        virtual bool sendOutgoingCommands();
        virtual bool sendAcksOnly();
        virtual bool dispatchIncomingCommands();
        virtual bool establishEncryption();
        // The key pair of the next establishEncryption, made ahead (say while a connect is under way).
        bool prepareKeyExchange();
        virtual void fetchServerTimestamp();
        // Turns statistics on as a side effect.
        virtual void resetTrafficStats();
        virtual void resetTrafficStatsMaximumCounters();
        virtual Common::JString vitalStatsToString(bool all) const;
        virtual void pingServer(Common::JString const& address, unsigned int pingAttempts,
                                unsigned char connectionProtocol);
        virtual void initUserDataEncryption(Common::JVector<unsigned char> const& secret);
        // Seals every datagram with a key the server handed over. Declared in every build, so the
        // class has one layout; builds without datagram encryption (Linux) log an error instead.
        virtual void initUDPEncryption(Common::JVector<unsigned char> const& secret);
        // Override this overload to intercept both forms of connect(), since the shorter one calls
        // it.
        virtual bool connect(Common::JString const& address, Common::JString const& appID,
                             Common::Object const& customData, bool useBackgroundSendReceiveThread = false);

        // Unlike setConnectionProtocol(), applies the protocol immediately.
        void init(TarvexListener& listener, unsigned char connectionProtocol);
        // Only stores the request. The connection object follows at the next connect() or init(),
        // so an open connection is not disturbed.
        void setConnectionProtocol(unsigned char connectionProtocol) { mConnectionProtocol = connectionProtocol; }
        // Returns the protocol asked for, which is not necessarily the one in use: on Linux a
        // WebSocket request runs over UDP, yet this still returns the WebSocket value.
        unsigned char getConnectionProtocol() const { return mConnectionProtocol; }

        // Connection object.
        int getRoundTripTime() const;
        int getRoundTripTimeVariance() const;
        int getTimestampOfLastSocketReceive() const;
        // These statistics references come from the current connection object; fetch them again
        // after a connect() that may have replaced it.
        TrafficStatsGameLevel const& getTrafficStatsGameLevel() const;
        TrafficStats const& getTrafficStatsIncoming() const;
        TrafficStats const& getTrafficStatsOutgoing() const;
        int getServerTimeOffset() const;
        int getServerTime() const;
        int getBytesOut() const;
        int getBytesIn() const;
        int getByteCountCurrentDispatch() const;
        int getByteCountLastOperation() const;
        int getPeerState() const;
        short getPeerID() const;
        bool getIsEncryptionAvailable() const;
        int getResentReliableCommands() const;
        int getIncomingReliableCommandsCount() const;
        int getQueuedIncomingCommands() const;
        int getQueuedOutgoingCommands() const;
        int getPacketLossByCRC() const;
        Common::JString getServerAddress() const;

        // Settings.
        TarvexListener& getListener() const;
        bool getIsPayloadEncryptionAvailable() const;
        int getLimitOfUnreliableCommands() const;
        void setLimitOfUnreliableCommands(int value);
        int getSentCountAllowance() const;
        void setSentCountAllowance(int value);
        int getTimePingInterval() const;
        void setTimePingInterval(int value);
        int getDisconnectTimeout() const;
        void setDisconnectTimeout(int value);
        bool getCRCEnabled() const;
        // Only while disconnected.
        void setCRCEnabled(bool value);
        bool getTrafficStatsEnabled() const;
        void setTrafficStatsEnabled(bool value);
        // Read from the settings object, unlike the statistics themselves, which come from the
        // connection object.
        int getTrafficStatsElapsedMs() const;
        unsigned char getQuickResendAttempts() const;
        // At most 4.
        void setQuickResendAttempts(unsigned char value);
        unsigned char getChannelCountUserChannels() const;
        unsigned char getSerializationProtocol() const;

        // Logger.
        int getDebugOutputLevel() const { return mLogger.getDebugOutputLevel(); }
        // The result is the logger's own answer to the requested level.
        bool setDebugOutputLevel(int debugLevel) { return mLogger.setDebugOutputLevel(debugLevel); }
        Common::LogFormatOptions const& getLogFormatOptions() const { return mLogger.getFormatOptions(); }
        void setLogFormatOptions(Common::LogFormatOptions const& options) { mLogger.setFormatOptions(options); }

        // Static, so it can be called without a peer.
        static short getPeerCount();
        static unsigned int getMaxAppIDLength() { return 32; }

    protected:
        // May release the current connection object, so a reference obtained from peerBase() must
        // not be kept across this call, connect() or init().
        void createPeerBase();
        // The connection object in use (for subclasses and tests).
        Internal::PeerBase& peerBase() const { return *mpPeerBase; }

    private:
        // Declared first and so destroyed last, after the settings.
        Common::Logger mLogger;
        // Shared with connection objects, and freed through a custom deleter that matches its
        // allocation.
        Common::Helpers::SharedPointer<Internal::PeerData> mPeerData;
        // Holds one counted reference, given up with release() and not with delete. Non-null from
        // the end of construction until the destructor.
        Internal::PeerBase* mpPeerBase = nullptr;
        // The requested protocol; createPeerBase() compares it with the one the connection object
        // reports.
        unsigned char mConnectionProtocol;
    };
} // namespace Quarnel::Tarvex
