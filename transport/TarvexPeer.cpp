/*
 * Wraps one reference-counted connection object and one settings object behind the public peer
 * interface. The constructors, init() and connect() go through createPeerBase(), which keeps,
 * adjusts or replaces the connection object according to the requested protocol. Calls that move
 * traffic or read live figures are forwarded to mpPeerBase, while tunable settings are forwarded
 * to mPeerData, which the connection object receives at creation. The service, send and dispatch
 * calls hold their own reference while the connection object works, because a callback may change
 * mpPeerBase underneath them.
 */
#include "transport/TarvexPeer.h"

#include "common/MemoryManagement/Allocate.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/ConnectionState.h"
#include "transport/Internal/PeerBase.h"
#include "transport/Internal/PeerData.h"
#include "transport/PeerState.h"

namespace Quarnel::Tarvex
{
    using Common::JString;
    using Common::Object;
    using Internal::PeerBase;
    using Internal::PeerData;
    using namespace Common::MemoryManagement;
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;

    namespace
    {
        // Deleter handed to the shared pointer in the constructor: the settings come from
        // allocate(), so they must go back through deallocate(). The header only forward-declares
        // PeerData, so the destroying is done here, where the type is complete.
        void freePeerData(PeerData* data)
        {
            deallocate(data);
        }

        // The protocol a connection object of this build ends up with for a requested one: builds
        // without a WebSocket client fall back to UDP.
        unsigned char bodyProtocol(unsigned char protocol)
        {
#if defined(__linux__)
            // On Linux a requested WebSocket protocol, secure or not, yields UDP; any other value
            // passes through unchanged.
            if (ConnectionProtocol::getIsWebSocket(protocol))
                return ConnectionProtocol::UDP;
#endif
            return protocol;
        }
    } // namespace

    // Delegates with alternativeIdentifier set to false, so both constructors share one setup
    // path.
    TarvexPeer::TarvexPeer(TarvexListener& listener, unsigned char connectionProtocol,
                           unsigned char serializationProtocol)
        : TarvexPeer(listener, false, connectionProtocol, serializationProtocol)
    {
    }

    // createPeerBase() reads mPeerData, mLogger and mConnectionProtocol, so all three must be
    // initialised before the body runs. mpPeerBase starts as null from its default initialiser,
    // which makes that call create a new object.
    TarvexPeer::TarvexPeer(TarvexListener& listener, bool alternativeIdentifier, unsigned char connectionProtocol,
                           unsigned char serializationProtocol)
        : mLogger(Common::DebugLevel::WARNINGS),
          mPeerData(allocate<PeerData>(listener, serializationProtocol, alternativeIdentifier), &freePeerData),
          mConnectionProtocol(connectionProtocol)
    {
        // Set before createPeerBase(), so that anything logged during creation already has a
        // listener.
        mLogger.setListener(listener);
        createPeerBase();
    }

    // Settings and the logger's listener go last, so both are still in place while the connection
    // object shuts down.
    TarvexPeer::~TarvexPeer()
    {
        if (mpPeerBase)
        {
            mpPeerBase->disconnect();
            // DISCONNECTING means the disconnect has begun but not finished. This peer will not
            // service the object again, so the connection is stopped outright instead of being
            // left to complete.
            if (mpPeerBase->getPeerState() == PeerState::DISCONNECTING)
                mpPeerBase->stopConnection();
            // Whatever this object installed in the shared settings goes now, on this thread; a
            // ping thread may still hold the object and release it later.
            mpPeerBase->cleanup();
            // Gives up this peer's reference only; the object must not be deleted directly,
            // because another holder may still have it retained.
            mpPeerBase->release();
            mpPeerBase = nullptr;
        }
        mPeerData.reset();
        mLogger.setListener(nullptr);
    }

    // Applies the new protocol at once, whereas setConnectionProtocol() only stores it for the
    // next createPeerBase(). Call it while disconnected, since a change of protocol can replace
    // the connection object.
    void TarvexPeer::init(TarvexListener& listener, unsigned char connectionProtocol)
    {
        mLogger.setListener(listener);
        mConnectionProtocol = connectionProtocol;
        createPeerBase();
    }

    // Brings the connection object in line with mConnectionProtocol, with three outcomes: a match
    // is kept, a switch between WebSocket variants is made on the same object, and anything else
    // releases the old object and creates a new one. Settings survive a replacement because they
    // live in mPeerData.
    void TarvexPeer::createPeerBase()
    {
        if (mpPeerBase)
        {
            unsigned char current = mpPeerBase->getConnectionProtocol();
            // Compares with the protocol the object would end up with, not the requested one. On
            // Linux a WebSocket request gives a UDP object; comparing the raw values would never
            // match, and the object would be rebuilt on each call.
            if (current == bodyProtocol(mConnectionProtocol))
                return;
            if (ConnectionProtocol::getIsWebSocket(current) && ConnectionProtocol::getIsWebSocket(mConnectionProtocol))
            {
                // Going from plain to secure WebSocket, or back, needs no new object; connect()
                // picks the matching address scheme afterwards.
                mpPeerBase->setConnectionProtocol(mConnectionProtocol);
                return;
            }
            // Cleanup is explicit because release() may not drop the last reference: a service
            // call further up the stack can still hold the object.
            mpPeerBase->cleanup();
            mpPeerBase->release();
            mpPeerBase = nullptr;
        }
        // Receives the requested protocol, not the result of bodyProtocol(); the fallback shows up
        // later in the object's own getConnectionProtocol().
        mpPeerBase = PeerBase::create(mPeerData, mLogger, mConnectionProtocol, 0);
    }

    // Passes an empty Object as custom data to the virtual overload below, so a subclass that
    // overrides that one sees these calls too.
    bool TarvexPeer::connect(JString const& address, JString const& appID, bool useBackgroundSendReceiveThread)
    {
        return connect(address, appID, Object(), useBackgroundSendReceiveThread);
    }

    // Returns false without touching the connection unless the peer is fully disconnected.
    // Otherwise it applies a pending protocol change, adjusts the address for WebSocket and
    // returns what the connection object reports.
    bool TarvexPeer::connect(JString const& address, JString const& appID, Object const& customData,
                             bool useBackgroundSendReceiveThread)
    {
        // Must come before createPeerBase(), which could otherwise replace an object whose
        // connection is still in use.
        if (mpPeerBase->getPeerState() != PeerState::DISCONNECTED)
        {
            QL_LOG(mLogger, ERRORS, L"failed: Peer is already connected!");
            return false;
        }
        // Picks up a protocol stored by setConnectionProtocol() since the last call.
        createPeerBase();
        JString target = address;
        // Asks the object, not mConnectionProtocol: where a WebSocket request fell back to UDP,
        // the address has to stay as given.
        if (ConnectionProtocol::getIsWebSocket(mpPeerBase->getConnectionProtocol()))
        {
            int scheme = address.indexOf(JString(L"://"));
            JString rest = scheme >= 0 ? address.substring(static_cast<unsigned int>(scheme) + 3) : address;
            target = JString(ConnectionProtocol::getIsSecure(mConnectionProtocol) ? L"wss://" : L"ws://") + rest;
        }
        return mpPeerBase->connect(target, appID, customData, useBackgroundSendReceiveThread);
    }

    void TarvexPeer::disconnect()
    {
        QL_LOG(mLogger, ALL, L"");
        mpPeerBase->disconnect();
    }

    void TarvexPeer::service(bool dispatchIncomingCommands)
    {
        // A callback may replace or drop the connection object; the one running stays alive.
        PeerBase* peer = mpPeerBase;
        // Without this extra reference, a callback that makes createPeerBase() replace the object
        // could free it while its own service() is still running.
        peer->retain();
        peer->service(dispatchIncomingCommands);
        // Releases through the local pointer, since mpPeerBase may name a different object by now
        // and the references would no longer balance.
        peer->release();
    }

    // Follows the same retain, call, release pattern as service(), for the same reason.
    void TarvexPeer::serviceBasic()
    {
        PeerBase* peer = mpPeerBase;
        peer->retain();
        peer->serviceBasic();
        peer->release();
    }

    // Fixes the message type to OPERATION_REQUEST, so callers of the public interface choose
    // delivery, channel and encryption but not the kind of message.
    bool TarvexPeer::opCustom(OperationRequest const& operationRequest, bool sendReliable, unsigned char channelID,
                              bool encrypt)
    {
        return mpPeerBase->opCustom(&operationRequest, sendReliable, channelID, encrypt,
                                    Internal::MessageType::OPERATION_REQUEST);
    }

    bool TarvexPeer::sendOutgoingCommands()
    {
        PeerBase* peer = mpPeerBase;
        peer->retain();
        // The result is stored so that the reference can be given back before returning.
        bool result = peer->sendOutgoingCommands();
        peer->release();
        return result;
    }

    // Guarded like sendOutgoingCommands(): the object is pinned through a local pointer until the
    // call is over.
    bool TarvexPeer::sendAcksOnly()
    {
        PeerBase* peer = mpPeerBase;
        peer->retain();
        bool result = peer->sendAcksOnly();
        peer->release();
        return result;
    }

    // Dispatching runs listener callbacks, which is where the connection object is most likely to
    // be swapped; the local pointer and reference cover that.
    bool TarvexPeer::dispatchIncomingCommands()
    {
        PeerBase* peer = mpPeerBase;
        peer->retain();
        bool result = peer->dispatchIncomingCommands();
        peer->release();
        return result;
    }

    bool TarvexPeer::establishEncryption()
    {
        return mpPeerBase->establishEncryption();
    }

    bool TarvexPeer::prepareKeyExchange()
    {
        return mpPeerBase->prepareKeyExchange();
    }

    void TarvexPeer::fetchServerTimestamp()
    {
        mpPeerBase->fetchServerTimestamp();
    }

    // Also switches the statistics on, so a caller does not need setTrafficStatsEnabled(true)
    // after a reset.
    void TarvexPeer::resetTrafficStats()
    {
        mpPeerBase->resetTrafficStats();
        mPeerData->setTrafficStatsEnabled(true);
    }

    // Unlike resetTrafficStats(), leaves the enabled flag as it is.
    void TarvexPeer::resetTrafficStatsMaximumCounters()
    {
        mpPeerBase->resetTrafficStatsMaximumCounters();
    }

    // Builds the text from the round trip figures, the receive gap and the game level statistics;
    // the per-direction transport totals are added only when all is true.
    JString TarvexPeer::vitalStatsToString(bool all) const
    {
        // Both readings come from the same connection object, so they belong to one clock.
        int sinceReceive = Common::Helpers::timeDiff(mpPeerBase->now(), mpPeerBase->getTimestampOfLastReceive());
        // Elapsed time is cut to whole seconds by integer division: 2999 ms prints as 2sec.
        JString text = JString(L"Rtt(variance): ") + getRoundTripTime() + L"(" + getRoundTripTimeVariance() +
                       L"). Ms since last receive: " + sinceReceive + L". Stats elapsed: " +
                       (getTrafficStatsElapsedMs() / 1000) + L"sec. " + getTrafficStatsGameLevel().toStringVitalStats();
        if (all)
            text += JString(L"Incoming: ") + getTrafficStatsIncoming().toString() + L". Outgoing: " +
                    getTrafficStatsOutgoing().toString();
        return text;
    }

    // The protocol for the ping is passed separately and leaves mConnectionProtocol unchanged.
    void TarvexPeer::pingServer(JString const& address, unsigned int pingAttempts, unsigned char connectionProtocol)
    {
        mpPeerBase->pingServer(address, pingAttempts, connectionProtocol);
    }

    void TarvexPeer::initUserDataEncryption(Common::JVector<unsigned char> const& secret)
    {
        mpPeerBase->initUserDataEncryption(secret);
    }

    void TarvexPeer::initUDPEncryption(Common::JVector<unsigned char> const& secret)
    {
        mpPeerBase->initUDPEncryption(secret);
    }

    // This getter and those down to getServerAddress() read the current connection object, so
    // their values may start afresh after connect() or init() has replaced it.
    int TarvexPeer::getRoundTripTime() const
    {
        return mpPeerBase->getRoundTripTime();
    }
    int TarvexPeer::getRoundTripTimeVariance() const
    {
        return mpPeerBase->getRoundTripTimeVariance();
    }
    int TarvexPeer::getTimestampOfLastSocketReceive() const
    {
        return mpPeerBase->getTimestampOfLastReceive();
    }
    TrafficStatsGameLevel const& TarvexPeer::getTrafficStatsGameLevel() const
    {
        return mpPeerBase->getTrafficStatsGameLevel();
    }
    TrafficStats const& TarvexPeer::getTrafficStatsIncoming() const
    {
        return mpPeerBase->getTrafficStatsIncoming();
    }
    TrafficStats const& TarvexPeer::getTrafficStatsOutgoing() const
    {
        return mpPeerBase->getTrafficStatsOutgoing();
    }
    int TarvexPeer::getServerTimeOffset() const
    {
        return mpPeerBase->getServerTimeOffset();
    }
    int TarvexPeer::getServerTime() const
    {
        return mpPeerBase->getServerTime();
    }
    int TarvexPeer::getBytesOut() const
    {
        return mpPeerBase->getBytesOut();
    }
    int TarvexPeer::getBytesIn() const
    {
        return mpPeerBase->getBytesIn();
    }
    int TarvexPeer::getByteCountCurrentDispatch() const
    {
        return mpPeerBase->getByteCountCurrentDispatch();
    }
    int TarvexPeer::getByteCountLastOperation() const
    {
        return mpPeerBase->getByteCountLastOperation();
    }
    int TarvexPeer::getPeerState() const
    {
        return mpPeerBase->getPeerState();
    }
    short TarvexPeer::getPeerID() const
    {
        return mpPeerBase->getPeerID();
    }
    bool TarvexPeer::getIsEncryptionAvailable() const
    {
        return mpPeerBase->getIsEncryptionAvailable();
    }
    int TarvexPeer::getResentReliableCommands() const
    {
        return mpPeerBase->getResentReliableCommands();
    }
    int TarvexPeer::getIncomingReliableCommandsCount() const
    {
        return mpPeerBase->getIncomingReliableCommandsCount();
    }
    int TarvexPeer::getQueuedIncomingCommands() const
    {
        return mpPeerBase->getQueuedIncomingCommands();
    }
    int TarvexPeer::getQueuedOutgoingCommands() const
    {
        return mpPeerBase->getQueuedOutgoingCommands();
    }
    int TarvexPeer::getPacketLossByCRC() const
    {
        return mpPeerBase->getPacketLossByCRC();
    }
    JString TarvexPeer::getServerAddress() const
    {
        return mpPeerBase->getServerAddress();
    }

    // From here on the accessors mostly use mPeerData, so their values outlast a replaced
    // connection object.
    TarvexListener& TarvexPeer::getListener() const
    {
        return mPeerData->getListener();
    }
    bool TarvexPeer::getIsPayloadEncryptionAvailable() const
    {
        return mPeerData->getIsPayloadEncryptionAvailable();
    }
    int TarvexPeer::getLimitOfUnreliableCommands() const
    {
        return mPeerData->getLimitOfUnreliableCommands();
    }
    void TarvexPeer::setLimitOfUnreliableCommands(int value)
    {
        mPeerData->setLimitOfUnreliableCommands(value);
    }
    int TarvexPeer::getSentCountAllowance() const
    {
        return mPeerData->getSentCountAllowance();
    }
    void TarvexPeer::setSentCountAllowance(int value)
    {
        mPeerData->setSentCountAllowance(value);
    }
    int TarvexPeer::getTimePingInterval() const
    {
        return mPeerData->getTimePingInterval();
    }
    void TarvexPeer::setTimePingInterval(int value)
    {
        mPeerData->setTimePingInterval(value);
    }
    int TarvexPeer::getDisconnectTimeout() const
    {
        return mPeerData->getDisconnectTimeout();
    }
    void TarvexPeer::setDisconnectTimeout(int value)
    {
        mPeerData->setDisconnectTimeout(value);
    }
    bool TarvexPeer::getCRCEnabled() const
    {
        return mPeerData->getCRCEnabled();
    }
    // Rejected with a logged error, and the old value kept, unless the connection is down.
    void TarvexPeer::setCRCEnabled(bool value)
    {
        // Tests the connection object's internal connection state, not the peer state that
        // connect() checks.
        if (mpPeerBase->getConnectionState() != Internal::ConnectionState::DISCONNECTED)
        {
            QL_LOG(mLogger, ERRORS, L"CRCEnabled can only be set while disconnected.");
            return;
        }
        mPeerData->setCRCEnabled(value);
    }
    bool TarvexPeer::getTrafficStatsEnabled() const
    {
        return mPeerData->getTrafficStatsEnabled();
    }
    void TarvexPeer::setTrafficStatsEnabled(bool value)
    {
        mPeerData->setTrafficStatsEnabled(value);
    }
    int TarvexPeer::getTrafficStatsElapsedMs() const
    {
        return mPeerData->getTrafficStatsEnabledTime();
    }
    unsigned char TarvexPeer::getQuickResendAttempts() const
    {
        return mPeerData->getQuickResendAttempts();
    }
    // Clamps instead of rejecting: 3 is stored as 3, while 9 is stored as 4.
    void TarvexPeer::setQuickResendAttempts(unsigned char value)
    {
        mPeerData->setQuickResendAttempts(value < 4 ? value : 4);
    }
    unsigned char TarvexPeer::getChannelCountUserChannels() const
    {
        return mPeerData->getChannelCountUserChannels();
    }
    unsigned char TarvexPeer::getSerializationProtocol() const
    {
        return mPeerData->getSerializationProtocol();
    }

    // Narrows the count to short, the type this interface exposes.
    short TarvexPeer::getPeerCount()
    {
        return static_cast<short>(PeerData::getPeerCount());
    }
} // namespace Quarnel::Tarvex
