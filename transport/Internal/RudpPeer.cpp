/*
 * Builds, tears down and inspects the state of one reliable-UDP connection. reset() creates an
 * array of channels, one for each user channel and a control channel in the last slot, and
 * cleanup() or the destructor frees it. Outside that span mpChannels is null, which the lookups,
 * counters and queue clearing here test before they touch a channel. Once the socket is up,
 * onConnect queues a CONNECT command, and the rest of the handshake is driven by the server's
 * answers on the receiving side.
 */
#include "transport/Internal/RudpPeer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#endif
#include "transport/Internal/RudpConnect.h"
#include "transport/Internal/RudpDatagram.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::Object;
    using namespace Common::MemoryManagement;
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;
    using Common::DebugLevel::INFO;
    using Common::DebugLevel::WARNINGS;


    // The command constructors that read their defaults from a peer.
    RudpCommand::RudpCommand(RudpPeer* peer, unsigned char type, unsigned char const* payload, int payloadLength)
    {
        init(peer, type, payload, payloadLength);
    }

    RudpCommand::RudpCommand(RudpPeer* peer, unsigned char type, unsigned char const* payload, int payloadLength,
                             unsigned char channel)
    {
        init(peer, type, payload, payloadLength);
        commandChannelID = channel;
    }

    void RudpCommand::init(RudpPeer* peer, unsigned char type, unsigned char const* payload, int payloadLength)
    {
        // A null peer is allowed: the command is then built with a user channel count of 0 and a
        // connection state of -1.
        init(type, payload, payloadLength, peer ? peer->getPeerData().getChannelCountUserChannels() : 0,
             peer ? peer->getConnectionState() : -1);
    }

    RudpPeer::RudpPeer(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                       unsigned char connectionProtocol)
        : PeerBase(peerData, logger, connectionProtocol, RudpDatagram::HEADER_SIZE)
    {
        // Backdated by a whole disconnect timeout, so that getDidReconnectAttempt starts out
        // false. With a timeout of 10000 ms the difference is 10000, which is not below 10000, and
        // the first receive error restarts the socket instead of failing the connection.
        mTimeOfLastReconnectAttempt = timeDiff(now(), mPeerData->getDisconnectTimeout());
    }

    void RudpPeer::setTimeSource(TimeSource source)
    {
        PeerBase::setTimeSource(source);
        // The stored time was read from the old clock and means nothing on the new one, so it is
        // backdated again once the base class has switched sources.
        mTimeOfLastReconnectAttempt = timeDiff(now(), mPeerData->getDisconnectTimeout());
    }

    RudpPeer::~RudpPeer()
    {
        clearAllQueues();
        deallocateArray(mpDatagram);
        mpDatagram = nullptr;
        freeChannels();
    }

    void RudpPeer::freeChannels()
    {
        if (!mpChannels)
            return;
        // The count comes from the array itself, so all channels are freed even if the user
        // channel count in the peer data has changed since reset.
        std::size_t count = getArrayCount(mpChannels);
        for (std::size_t i = 0; i < count; ++i)
            deallocate(mpChannels[i]);
        deallocateArray(mpChannels);
        mpChannels = nullptr;
    }

    RudpChannel* RudpPeer::getChannel(unsigned char channelID) const
    {
        if (!mpChannels)
            return nullptr;
        std::size_t count = getArrayCount(mpChannels);
        if (channelID == RudpCommand::CONTROL_CHANNEL)
            return mpChannels[count - 1];
        // Keeps the control slot from being reached by its index. With 2 user channels the array
        // has 3 slots: IDs 0 and 1 pass, ID 2 gives null.
        return channelID + 1u < count ? mpChannels[channelID] : nullptr;
    }

    TarvexConnect* RudpPeer::allocateConnection(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                                bool flag) const
    {
        return allocate<RudpConnect>(listener, mPeerData->getVersionInfo(), flag);
    }

    Common::JVector<unsigned char> RudpPeer::generatePingBytes()
    {
        unsigned char bytes[13];
        std::memset(bytes, 0x7D, 12);
        bytes[12] = 0;
        return Common::JVector<unsigned char>(bytes, 13);
    }

    bool RudpPeer::connect(JString const& address, JString const& appID, Object const& customData, bool flag)
    {
        // An existing connection object is reused, so flag has an effect only on the call that
        // creates it.
        if (!mpConnection)
            mpConnection = allocateConnection(*this, flag);
        return PeerBase::connect(address, appID, customData);
    }

    void RudpPeer::cleanup()
    {
        deallocateArray(mpDatagram);
        mpDatagram = nullptr;
        freeChannels();
        mOutgoingAcknowledgements.removeAllElements();
        mSentReliableCommands.removeAllElements();
        PeerBase::cleanup();
    }

    void RudpPeer::reset()
    {
        PeerBase::reset();
        // onReceiveData compares this number around its callbacks and drops the rest of a datagram
        // that belongs to the connection before this reset.
        ++mConnectionEpoch;
        unsigned char count = mPeerData->getChannelCountUserChannels();
        mpChannels = allocateArray<RudpChannel*>(count + 1u);
        for (unsigned int i = 0; i < count; ++i)
            mpChannels[i] = allocate<RudpChannel>(static_cast<unsigned char>(i));
        mpChannels[count] = allocate<RudpChannel>(RudpCommand::CONTROL_CHANNEL);
        // The channels, control included, share one byte total, so MAX_INCOMING_BYTES limits them
        // together and not one by one.
        for (unsigned int i = 0; i <= count; ++i)
            mpChannels[i]->countIncomingInto(&mIncomingBytes);
        mOverLimitChannel = -1;
        mResentReliableCommands = 0;
        mCRCRequired = false;
        mConnectionSecure = false;
        mNextResendCheckTime = 0;
        mAgeCheckValid = false;
    }

    void RudpPeer::clearAllQueues()
    {
        mOutgoingAcknowledgements.removeAllElements();
        mSentReliableCommands.removeAllElements();
        if (!mpChannels)
            return;
        std::size_t count = getArrayCount(mpChannels);
        for (std::size_t i = 0; i < count; ++i)
            mpChannels[i]->clearAll();
    }

    void RudpPeer::onConnect(int error)
    {
        PeerBase::onConnect(error);
        // After a cleanup there is no channel to queue on, and a connection that is already up
        // must not start a second handshake.
        if (error != 0 || mConnectionState == ConnectionState::CONNECTED || !mpChannels)
            return;
        RudpCommand connect(this, RudpCommandType::CONNECT, nullptr, 0);
        queueOutgoingReliableCommand(connect);
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsOutgoing->countControlCommand(connect.commandLength);
    }

    void RudpPeer::fetchServerTimestamp()
    {
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING)
        {
            QL_LOG(mLogger, WARNINGS,
                   L"called in a disconnected state. Tarvex can't fetch the servertime while disconnected and will "
                   L"ignore this call. Please repeat it, when you are connected.");
            listener().onStatusChanged(StatusCode::SEND_ERROR);
            return;
        }
        // The answer is the acknowledgement of this command: execute derives the clock offset from
        // it, and calls this method again when the round trip was too slow to trust.
        send(RudpCommandType::SERVERTIME, nullptr, 0, RudpCommand::CONTROL_CHANNEL);
    }

    // Returns -1 without channels, to tell that from empty queues. The loop stops one short of the
    // end, which leaves the control channel out.
    int RudpPeer::getIncomingReliableCommandsCount() const
    {
        if (!mpChannels)
            return -1;
        std::size_t count = getArrayCount(mpChannels);
        int sum = 0;
        for (std::size_t i = 0; i + 1 < count; ++i)
            sum += static_cast<int>(mpChannels[i]->incomingReliableCommands.getSize());
        return sum;
    }

    int RudpPeer::getQueuedIncomingCommands() const
    {
        if (!mpChannels)
            return -1;
        std::size_t count = getArrayCount(mpChannels);
        int sum = 0;
        for (std::size_t i = 0; i + 1 < count; ++i)
            sum += static_cast<int>(mpChannels[i]->incomingReliableCommands.getSize() +
                                    mpChannels[i]->incomingUnreliableCommands.getSize());
        return sum;
    }

    // Counts what still waits on the user channels. Reliable commands already sent and awaiting
    // acknowledgement are in mSentReliableCommands and are not included.
    int RudpPeer::getQueuedOutgoingCommands() const
    {
        if (!mpChannels)
            return -1;
        std::size_t count = getArrayCount(mpChannels);
        int sum = 0;
        for (std::size_t i = 0; i + 1 < count; ++i)
            sum += static_cast<int>(mpChannels[i]->outgoingReliableCommands.getSize() +
                                    mpChannels[i]->outgoingUnreliableCommands.getSize());
        return sum;
    }
} // namespace Quarnel::Tarvex::Internal
