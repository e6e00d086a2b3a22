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

    namespace
    {
        constexpr int MTU = 1200;
        // sentCount is a byte that must not wrap before the allowance stops the resends.
        constexpr int MAX_SENT_COUNT_ALLOWANCE = 254;

        // A resend timeout never waits longer than the disconnect timeout, after which the command
        // has failed anyway; the doubling cannot overflow.
        int clampResendTimeout(long long timeout, int disconnectTimeout)
        {
            long long const limit = disconnectTimeout > 0 ? disconnectTimeout : 1;
            return static_cast<int>(timeout < 0 ? 0 : (timeout > limit ? limit : timeout));
        }

        char const* commandName(unsigned char type)
        {
            switch (type)
            {
            case RudpCommandType::ACK:
                return "CT_ACK";
            case RudpCommandType::CONNECT:
                return "CT_CONNECT";
            case RudpCommandType::VERIFYCONNECT:
                return "CT_VERIFYCONNECT";
            case RudpCommandType::DISCONNECT:
                return "CT_DISCONNECT";
            case RudpCommandType::PING:
                return "CT_PING";
            case RudpCommandType::SENDRELIABLE:
                return "CT_SENDRELIABLE";
            case RudpCommandType::SENDUNRELIABLE:
                return "CT_SENDUNRELIABLE";
            case RudpCommandType::SENDFRAGMENT:
                return "CT_SENDFRAGMENT";
            case RudpCommandType::SENDUNRELIABLE_UNSEQUENCED:
                return "CT_SENDUNRELIABLE_UNSEQUENCED";
            default:
                return nullptr;
            }
        }
    } // namespace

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
        init(type, payload, payloadLength, peer ? peer->getPeerData().getChannelCountUserChannels() : 0,
             peer ? peer->getConnectionState() : -1);
    }

    RudpPeer::RudpPeer(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                       unsigned char connectionProtocol)
        : PeerBase(peerData, logger, connectionProtocol, RudpDatagram::HEADER_SIZE)
    {
        mTimeOfLastReconnectAttempt = timeDiff(now(), mPeerData->getDisconnectTimeout());
    }

    void RudpPeer::setTimeSource(TimeSource source)
    {
        PeerBase::setTimeSource(source);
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
        ++mConnectionEpoch;
        unsigned char count = mPeerData->getChannelCountUserChannels();
        mpChannels = allocateArray<RudpChannel*>(count + 1u);
        for (unsigned int i = 0; i < count; ++i)
            mpChannels[i] = allocate<RudpChannel>(static_cast<unsigned char>(i));
        mpChannels[count] = allocate<RudpChannel>(RudpCommand::CONTROL_CHANNEL);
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
        send(RudpCommandType::SERVERTIME, nullptr, 0, RudpCommand::CONTROL_CHANNEL);
    }

    // ---- sending ----

    void RudpPeer::queueOutgoingReliableCommand(RudpCommand& command)
    {
        QL_LOG(mLogger, ALL, L"");
        RudpChannel* channel = getChannel(command.commandChannelID);
        if (!channel)
        {
            QL_LOG(mLogger, ERRORS, L"channels are NULL");
            return;
        }
        if (command.reliableSequenceNumber == 0)
            command.reliableSequenceNumber = ++channel->outgoingReliableSequenceNumber;
        // The queue takes the payload over; the caller keeps the plain fields it reads afterwards.
        channel->outgoingReliableCommands.addElement(std::move(command));
        mOutgoingQueued = true;
        unsigned int length = channel->outgoingReliableCommands.getSize();
        if (length == mPeerData->getWarningSizeOutgoingReliable())
        {
            QL_LOG(mLogger, WARNINGS,
                   L"WARNING! There are %d outgoing messages waiting in the local sendQueue (TarvexPeer reliable "
                   L"commands)!",
                   length);
            listener().onStatusChanged(StatusCode::QUEUE_OUTGOING_RELIABLE_WARNING);
        }
    }

    void RudpPeer::queueOutgoingUnreliableCommand(RudpCommand& command)
    {
        QL_LOG(mLogger, ALL, L"");
        RudpChannel* channel = getChannel(command.commandChannelID);
        if (!channel)
        {
            QL_LOG(mLogger, ERRORS, L"channels are NULL");
            return;
        }
        command.reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
        command.unreliableSequenceNumber = ++channel->outgoingUnreliableSequenceNumber;
        channel->outgoingUnreliableCommands.addElement(std::move(command));
        mOutgoingQueued = true;
        unsigned int length = channel->outgoingUnreliableCommands.getSize();
        if (length == mPeerData->getWarningSizeOutgoingUnreliable())
        {
            QL_LOG(mLogger, WARNINGS,
                   L"WARNING! There are %d outgoing messages waiting in the local sendQueue (TarvexPeer unreliable "
                   L"commands)!",
                   length);
            listener().onStatusChanged(StatusCode::QUEUE_OUTGOING_UNRELIABLE_WARNING);
        }
    }

    int RudpPeer::calculateEncryptedSize(int size) const
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        Encryption::DatagramEncryptor const* encryptor = mPeerData->getDatagramEncryptor();
        if (!mConnectionSecure || !encryptor)
            return size;
        return static_cast<int>(encryptor->calculateEncryptedSize(static_cast<unsigned int>(size)));
#else
        return size;
#endif
    }

    int RudpPeer::getMaxUnfragmentedLength(unsigned char commandType) const
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        if (mConnectionSecure && mPeerData->getDatagramEncryptor())
            return mPeerData->getDatagramEncryptor()->getMaxUnfragmentedLength(commandType);
#endif
        int limit = MTU - 24;
        if (commandType == RudpCommandType::SENDUNRELIABLE)
            limit -= 4;
        if (mPeerData->getCRCEnabled())
            limit -= 4;
        return limit;
    }

    int RudpPeer::getFragmentLength() const
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        if (mConnectionSecure && mPeerData->getDatagramEncryptor())
            return mPeerData->getDatagramEncryptor()->getFragmentLength();
#endif
        return MTU - 44 - (mPeerData->getCRCEnabled() ? 4 : 0);
    }

    void RudpPeer::send(unsigned char commandType, unsigned char* data, unsigned int size, unsigned char channelID)
    {
        QL_LOG(mLogger, ALL, L"cType: %d payloadSize: %d", commandType, size);
        // opCustom's own buffer is taken over at once (before any callback can run), so it is
        // freed here whichever way the message goes.
        unsigned char* owned = claimSendBuffer(data);
        mByteCountLastOperation = 0;
        if (sendInFragments(commandType, data, size, channelID))
        {
            deallocateArray(owned);
            return;
        }
        bool adopt = owned && size > 0 &&
                     (commandType == RudpCommandType::SENDRELIABLE || commandType == RudpCommandType::SENDUNRELIABLE);
        RudpCommand command(this, commandType, adopt ? nullptr : data, adopt ? 0 : static_cast<int>(size), channelID);
        if (adopt)
        {
            // The message buffer becomes the payload as it is, instead of a copy of it.
            command.adoptPayload(owned, static_cast<int>(size));
            command.commandLength = command.getHeaderSize() + command.getPayloadLength();
        }
        else
            deallocateArray(owned);
        queueMessageCommand(command);
    }

    void RudpPeer::queueMessageCommand(RudpCommand& command)
    {
        mByteCountLastOperation = command.commandLength;
        if (command.commandFlags == RudpCommandFlags::RELIABLE)
            queueOutgoingReliableCommand(command);
        else
            queueOutgoingUnreliableCommand(command);
        if (mPeerData->getTrafficStatsEnabled())
        {
            if (command.commandFlags == RudpCommandFlags::RELIABLE)
                mpTrafficStatsOutgoing->countReliableOpCommand(command.commandLength);
            else
                mpTrafficStatsOutgoing->countUnreliableOpCommand(command.commandLength);
            mpTrafficStatsGameLevel->countOperation(command.commandLength);
        }
    }

    bool RudpPeer::sendInFragments(unsigned char commandType, unsigned char* data, unsigned int size,
                                   unsigned char channelID)
    {
        if (size <= static_cast<unsigned int>(getMaxUnfragmentedLength(commandType)))
            return false;
        RudpChannel* channel = getChannel(channelID);
        if (!channel)
        {
            QL_LOG(mLogger, ERRORS, L"channels are NULL");
            return true;
        }
        unsigned int fragmentLength = static_cast<unsigned int>(getFragmentLength());
        unsigned int count = (size + fragmentLength - 1) / fragmentLength;
        QL_LOG(mLogger, ALL, L"payload will be sent in %d fragments", count);
        int start = channel->outgoingReliableSequenceNumber + 1;
        for (unsigned int i = 0; i < count; ++i)
        {
            unsigned int offset = i * fragmentLength;
            unsigned int length = size - offset < fragmentLength ? size - offset : fragmentLength;
            RudpCommand fragment(this, RudpCommandType::SENDFRAGMENT, data + offset, static_cast<int>(length),
                                 channelID);
            fragment.startSequenceNumber = start;
            fragment.fragmentCount = static_cast<int>(count);
            fragment.fragmentNumber = static_cast<int>(i);
            fragment.totalLength = static_cast<int>(size);
            fragment.fragmentOffset = static_cast<int>(offset);
            mByteCountLastOperation += fragment.commandLength;
            queueOutgoingReliableCommand(fragment);
            if (mPeerData->getTrafficStatsEnabled())
            {
                mpTrafficStatsOutgoing->countFragmentOpCommand(fragment.commandLength);
                mpTrafficStatsGameLevel->countOperation(fragment.commandLength);
            }
        }
        return true;
    }

    void RudpPeer::prepareDatagram()
    {
        if (!mpDatagram)
            mpDatagram = allocateArray<unsigned char>(MTU);
        mWritePosition = (mPeerData->getCRCEnabled() && !mConnectionSecure) ? RudpDatagram::HEADER_SIZE_CRC
                                                                            : RudpDatagram::HEADER_SIZE;
        mCommandCount = 0;
        mRoundClock = now();
        mRoundClockFresh = true;
        mTime = timeDiff(mRoundClock, mTimeBase);
    }

    bool RudpPeer::isTimeoutByAge()
    {
        int timeout = mPeerData->getDisconnectTimeout();
        if (mSentReliableCommands.isEmpty())
        {
            mAgeCheckValid = false;
            return false;
        }
        // Every sendOutgoingCommands asks, and the sent list holds every command in flight: scan it
        // only once its oldest command can have come of age.
        if (mAgeCheckValid && timeout == mAgeCheckTimeout && timeDiff(mTime, mNextAgeCheckTime) < 0)
            return false;
        int oldest = 0;
        for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
        {
            RudpCommand const& sent = mSentReliableCommands[i];
            int age = timeDiff(mTime, sent.originalSentTime);
            if (age > timeout)
            {
                QL_LOG(mLogger, INFO,
                       L"disconnect due to retry timeout (max retry time) time: %d   originalSentTime: %d", mTime,
                       sent.originalSentTime);
                return true;
            }
            if (age > oldest)
                oldest = age;
        }
        // The oldest command is the first to pass the timeout; a command first sent after this scan
        // (or sent anew after sendAcksOnly) is younger still, and acknowledgements only remove.
        mAgeCheckValid = true;
        mAgeCheckTimeout = timeout;
        mNextAgeCheckTime = timeAdd(timeAdd(mTime, timeout - oldest), 1);
        return false;
    }

    bool RudpPeer::sendOutgoingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->sendOutgoingCommandsCalled();
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING ||
            !mpChannels)
            return false;
        prepareDatagram();
        unsigned int sentBefore = mSentReliableCommands.getSize();

        int left = mOutgoingAcknowledgements.getSize() ? serializeToBuffer(mOutgoingAcknowledgements) : 0;

        // A server that acknowledges the connect but never verifies it would otherwise hold the
        // connection in CONNECTING for ever: the connect, too, must complete within the timeout.
        bool connectTimedOut =
            mConnectionState == ConnectionState::CONNECTING && mTime > mPeerData->getDisconnectTimeout();
        if (connectTimedOut)
            QL_LOG(mLogger, INFO, L"disconnect due to connect timeout: not verified after %d ms", mTime);
        if (connectTimedOut || isTimeoutByAge())
        {
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::TIMEOUT_DISCONNECT);
            disconnect();
            return false;
        }
        if (!resendDueCommands(left))
            return false;

        // Most calls come from service rounds that only dispatched: with nothing queued (and no
        // per-channel log line wanted) the channels need not be visited.
        if (mOutgoingQueued || mLogger.getDebugOutputLevel() >= ALL)
        {
            int channelLeft = 0;
            std::size_t channelCount = getArrayCount(mpChannels);
            for (std::size_t n = 0; n < channelCount; ++n)
            {
                // The control channel first, then the user channels in order.
                RudpChannel* channel = mpChannels[n == 0 ? channelCount - 1 : n - 1];
                if (!channel->outgoingReliableCommands.isEmpty())
                    channelLeft += serializeToBuffer(channel->outgoingReliableCommands);
                if (!channel->outgoingUnreliableCommands.isEmpty())
                    channelLeft += serializeToBuffer(channel->outgoingUnreliableCommands);
                QL_LOG(mLogger, ALL, L"written/used bytes: %d", mWritePosition);
            }
            mOutgoingQueued = channelLeft > 0;
            left += channelLeft;
        }

        int interval = mPeerData->getTimePingInterval();
        if (mConnectionState == ConnectionState::CONNECTED && mSentReliableCommands.isEmpty() && interval > 0 &&
            timeDiff(mTime, mTimeOfLastAckReceived) > interval && calculateEncryptedSize(mWritePosition) < MTU)
        {
            QL_LOG(mLogger, ALL, L"adding PING");
            RudpCommand ping(this, RudpCommandType::PING, nullptr, 0);
            queueOutgoingReliableCommand(ping);
            if (mPeerData->getTrafficStatsEnabled())
                mpTrafficStatsOutgoing->countControlCommand(ping.commandLength);
        }

        if (mCommandCount == 0)
            return false;
        if (mPeerData->getTrafficStatsEnabled())
        {
            mpTrafficStatsOutgoing->incrementTotalPacketCount();
            mpTrafficStatsOutgoing->countTotalCommandsInPackets(mCommandCount);
        }
        sendDataInternal();

        unsigned int warning = mPeerData->getWarningSizeSentReliable();
        unsigned int sentNow = mSentReliableCommands.getSize();
        if (sentBefore < warning && sentNow >= warning)
        {
            QL_LOG(mLogger, WARNINGS,
                   L"WARNING! There are %d sent reliable messages waiting for their acknowledgement!", sentNow);
            listener().onStatusChanged(StatusCode::QUEUE_SENT_WARNING);
        }
        return left > 0;
    }

    int RudpPeer::serializeToBuffer(RudpCommandQueue& queue)
    {
        QL_LOG(mLogger, ALL, L"");
        unsigned int written = 0;
        while (written < queue.getSize())
        {
            if (!serializeCommandToBuffer(queue[written], false))
            {
                QL_LOG(mLogger, ALL, L"udp package is full. Commands in Package: %d . Commands left in queue: %d",
                       mCommandCount, queue.getSize() - written);
                break;
            }
            ++written;
        }
        queue.removeFirst(written);
        return static_cast<int>(queue.getSize());
    }

    bool RudpPeer::serializeCommandToBuffer(RudpCommand& command, bool isResend)
    {
        int size = command.getSerializedSize();
        // The count byte of the datagram holds at most 255 commands.
        if (calculateEncryptedSize(mWritePosition + size) > MTU || mCommandCount == 255)
            return false;
        if (command.commandFlags & RudpCommandFlags::RELIABLE)
        {
            command.sentTime = mTime;
            ++command.sentCount;
            if (command.roundTripTimeout == 0)
            {
                command.originalSentTime = mTime;
                command.roundTripTimeout =
                    clampResendTimeout(mRoundTripTime + 4LL * mRoundTripTimeVariance, mPeerData->getDisconnectTimeout());
            }
            else if (mPeerData->getQuickResendAttempts() + 1 < command.sentCount)
                command.roundTripTimeout =
                    clampResendTimeout(2LL * command.roundTripTimeout, mPeerData->getDisconnectTimeout());
            int due = timeAdd(command.sentTime, command.roundTripTimeout);
            if (mSentReliableCommands.isEmpty() || timeDiff(due, mNextResendCheckTime) < 0)
                mNextResendCheckTime = due;
        }
        command.serializeTo(mpDatagram + mWritePosition);
        mWritePosition += size;
        ++mCommandCount;
        // A resent command is already in the sent list, also after sendAcksOnly reset its timing.
        // A first sending comes from an outgoing queue, which drops the command right after: the
        // sent list takes it over instead of a copy.
        if ((command.commandFlags & RudpCommandFlags::RELIABLE) && !isResend)
            mSentReliableCommands.addElement(std::move(command));
        return true;
    }

    bool RudpPeer::resendDueCommands(int& leftCount)
    {
        if (mSentReliableCommands.isEmpty() || timeDiff(mTime, mNextResendCheckTime) <= 0)
            return true;
        QL_LOG(mLogger, ALL, L"checkTimeouts() sentReliableCommandsIndex: %d", mSentReliableCommands.getSize());
        int next = timeAdd(mTime, 50);
        for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
        {
            RudpCommand& command = mSentReliableCommands[i];
            int due = timeAdd(command.sentTime, command.roundTripTimeout);
            if (timeDiff(mTime, command.sentTime) <= command.roundTripTimeout)
            {
                if (timeDiff(due, next) < 0)
                    next = due;
                continue;
            }
            // The count is a byte: an allowance beyond what it can hold ends at its largest value.
            if (command.sentCount > std::min(mPeerData->getSentCountAllowance(), MAX_SENT_COUNT_ALLOWANCE))
            {
                QL_LOG(mLogger, INFO, L"disconnect due to retry timeout (max retry count)");
                mConnectionState = ConnectionState::FAILED;
                listener().onStatusChanged(StatusCode::TIMEOUT_DISCONNECT);
                disconnect();
                return false;
            }
            QL_LOG(mLogger, ALL, L"going to resend command: time: %d = %d sentCount: %d, original mSentTime: %d", mTime,
                   mNextResendCheckTime, command.sentCount, command.originalSentTime);
            if (serializeCommandToBuffer(command, true))
            {
                ++mResentReliableCommands;
                int newDue = timeAdd(command.sentTime, command.roundTripTimeout);
                if (timeDiff(newDue, next) < 0)
                    next = newDue;
            }
            else
            {
                ++leftCount;
                next = mNextResendCheckTime;
                if (calculateEncryptedSize(mWritePosition + RudpCommand::HEADER_SIZE) > MTU)
                    break;
            }
        }
        mNextResendCheckTime = next;
        return true;
    }

    bool RudpPeer::sendAcksOnly()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mConnectionState == ConnectionState::DISCONNECTED || !mpChannels)
            return false;
        prepareDatagram();
        if (!mSentReliableCommands.isEmpty() && timeDiff(mTime, mNextResendCheckTime) > 0)
        {
            QL_LOG(mLogger, ALL, L"checkTimeouts() sentReliableCommandsIndex: %d", mSentReliableCommands.getSize());
            for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
            {
                RudpCommand& command = mSentReliableCommands[i];
                if (timeDiff(mTime, command.sentTime) > command.roundTripTimeout)
                {
                    command.sentCount = 1;
                    command.roundTripTimeout = 0;
                    command.sentTime = mTime;
                    command.originalSentTime = INT_MAX;
                }
            }
        }
        if (mOutgoingAcknowledgements.getSize())
            serializeToBuffer(mOutgoingAcknowledgements);
        if (mCommandCount == 0)
            return false;
        if (mPeerData->getTrafficStatsEnabled())
        {
            mpTrafficStatsOutgoing->incrementTotalPacketCount();
            mpTrafficStatsOutgoing->countTotalCommandsInPackets(mCommandCount);
        }
        sendDataInternal();
        return mOutgoingAcknowledgements.getSize() > 0;
    }

    void RudpPeer::disconnect()
    {
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING)
            return;
        clearAllQueues();
        RudpCommand command(this, RudpCommandType::DISCONNECT, nullptr, 0);
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsOutgoing->countControlCommand(command.commandLength);
        bool wasConnected = mConnectionState == ConnectionState::CONNECTED;
        if (wasConnected)
            queueOutgoingReliableCommand(command);
        else
            queueOutgoingUnreliableCommand(command);
        sendOutgoingCommands();
        if (wasConnected)
        {
            mConnectionState = ConnectionState::DISCONNECTING;
            mDisconnectStartTime = now();
            return;
        }
        PeerBase::stopConnection();
        listener().onStatusChanged(StatusCode::DISCONNECTED);
    }

    unsigned int RudpPeer::calculateCRC(unsigned char const* data, int size)
    {
        return RudpDatagram::calculateCRC(data, size);
    }

    void RudpPeer::sendDataInternal()
    {
        if (mConnectionSecure)
        {
            sendDataEncrypted();
            return;
        }
        bool crc = mPeerData->getCRCEnabled();
        RudpDatagram::writeHeader(mpDatagram, static_cast<std::uint16_t>(mPeerID),
                                  crc ? RudpDatagram::FLAGS_CRC : RudpDatagram::FLAGS_PLAIN, mCommandCount, mTime,
                                  mChallenge);
        if (crc)
            RudpDatagram::sealCRC(mpDatagram, mWritePosition);
        sendToSocket();
    }

    void RudpPeer::sendDataEncrypted()
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        Encryption::DatagramEncryptor const* encryptor = mPeerData->getDatagramEncryptor();
        if (!encryptor || mWritePosition < RudpDatagram::HEADER_SIZE)
            return;
        // Peer ID, flags and challenge are authenticated; count, time and commands are sealed.
        Wire::putU16(mpDatagram, static_cast<std::uint16_t>(mPeerID));
        mpDatagram[2] = RudpDatagram::FLAGS_ENCRYPTED;
        Wire::putU32(mpDatagram + 3, static_cast<std::uint32_t>(mChallenge));
        mpDatagram[7] = mCommandCount;
        Wire::putU32(mpDatagram + 8, static_cast<std::uint32_t>(mTime));
        int const header = RudpDatagram::HEADER_SIZE_ENCRYPTED;
        Common::JVector<unsigned char> sealed = encryptor->encrypt(
            Common::JVector<unsigned char>(mpDatagram + header, static_cast<unsigned int>(mWritePosition - header)),
            Common::JVector<unsigned char>(mpDatagram, static_cast<unsigned int>(header)));
        // An empty result: the encryptor could not seal (and said so); nothing goes out in clear.
        if (sealed.getSize() == 0)
            return;
        if (sealed.getSize() > static_cast<unsigned int>(MTU - header))
        {
            QL_LOG(mLogger, ERRORS, L"sealed datagram of %u bytes exceeds the MTU, not sent",
                   sealed.getSize() + header);
            return;
        }
        std::memcpy(mpDatagram + header, sealed.getCArray(), sealed.getSize());
        mWritePosition = header + static_cast<int>(sealed.getSize());
        sendToSocket();
#endif
    }

    void RudpPeer::sendToSocket()
    {
        if (!mpConnection)
            return;
        int result = mpConnection->sendPackage(mpDatagram, mWritePosition);
        if (result == TransportResult::WOULD_BLOCK)
            QL_LOG(mLogger, ALL, L"datagram of %d bytes not taken: a send is still pending", mWritePosition);
    }

    void RudpPeer::copyCommandToBuffer(unsigned char* destination, unsigned char const* source, int size)
    {
        std::memcpy(destination, source, static_cast<std::size_t>(size));
    }

    void RudpPeer::queueSentCommand(RudpCommand const& command, bool isResend)
    {
        if (!isResend && (command.commandFlags & RudpCommandFlags::RELIABLE))
            mSentReliableCommands.addElement(command);
    }

    // ---- receiving ----

    bool RudpPeer::getDidReconnectAttempt() const
    {
        return timeDiff(now(), mTimeOfLastReconnectAttempt) < mPeerData->getDisconnectTimeout();
    }

    void RudpPeer::setTimeOfLastReconnectAttempt()
    {
        mTimeOfLastReconnectAttempt = now();
    }

    void RudpPeer::onReceiveData(unsigned char* data, int size, int error)
    {
        QL_LOG(mLogger, ALL, L"length = %d, error = %d", size, error);
        if (error != 0)
        {
            if (getDidReconnectAttempt())
            {
                mConnectionState = ConnectionState::FAILED;
                listener().onStatusChanged(StatusCode::RECEIVE_ERROR);
                disconnect();
                return;
            }
            if (mpConnection)
            {
                mpConnection->stopConnection(false);
                mpConnection->startConnection(mServerAddress, JString());
            }
            setTimeOfLastReconnectAttempt();
            return;
        }
        if (!data || size <= 0)
            return;
        if (size < 3 || size < RudpDatagram::minimumLength(data[2]))
        {
            QL_LOG(mLogger, WARNINGS, L"Ignored package due to invalid length: %d", size);
            return;
        }
        mReceiveNow = now();
        mTimestampOfLastReceive = mReceiveNow;
        unsigned char flags = data[2];
        RudpDatagram::Header header;
        // Where the commands are: in the datagram, or in the opened plaintext of a sealed one.
        unsigned char const* body = nullptr;
        int bodySize = 0;
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        Common::JVector<unsigned char> plain;
        if (flags == RudpDatagram::FLAGS_ENCRYPTED)
        {
            Encryption::DatagramEncryptor const* encryptor = mPeerData->getDatagramEncryptor();
            if (!encryptor)
            {
                QL_LOG(mLogger, WARNINGS,
                       L"Received an encrypted UDP packet, but UDP encryption has not yet been initialized yet - call "
                       L"initUDPEncryption.");
                return;
            }
            int const headerSize = RudpDatagram::HEADER_SIZE_ENCRYPTED;
            if (size - headerSize < static_cast<int>(encryptor->calculateEncryptedSize(5)))
            {
                QL_LOG(mLogger, WARNINGS, L"Ignored encrypted package due to invalid length: %d", size);
                return;
            }
            plain = encryptor->decrypt(
                Common::JVector<unsigned char>(data + headerSize, static_cast<unsigned int>(size - headerSize)),
                Common::JVector<unsigned char>(data, static_cast<unsigned int>(headerSize)));
            if (plain.getSize() <= 4)
            {
                ++mPacketLossByCRC;
                return;
            }
            header.peerID = Wire::getU16(data);
            header.flags = flags;
            header.challenge = Wire::getI32(data + 3);
            header.commandCount = plain[0u];
            header.sentTime = Wire::getI32(plain.getCArray() + 1);
            body = plain.getCArray() + 5;
            bodySize = static_cast<int>(plain.getSize()) - 5;
        }
        else
#endif
        {
            if (flags == RudpDatagram::FLAGS_ENCRYPTED)
            {
                QL_LOG(mLogger, WARNINGS,
                       L"Received an encrypted UDP packet on a client that does not support UDP packet encryption.");
                return;
            }
            if (mConnectionSecure)
            {
                QL_LOG(mLogger, WARNINGS,
                       L"Received an unencrypted UDP packet, but expected only encrypted UDP packets. Packet ignored");
                return;
            }
            RudpDatagram::readPlainHeader(data, size, header);
            body = data + header.commandsOffset;
            bodySize = size - header.commandsOffset;
            if (flags == RudpDatagram::FLAGS_CRC)
            {
                std::uint32_t computed = 0;
                if (!RudpDatagram::checkCRC(data, size, &computed))
                {
                    ++mPacketLossByCRC;
                    QL_LOG(mLogger, WARNINGS, L"Ignored package due to wrong CRC. Incoming: %d Local: %d",
                           static_cast<int>(header.crc), static_cast<int>(computed));
                    return;
                }
            }
            else if (mCRCRequired)
            {
                ++mPacketLossByCRC;
                QL_LOG(mLogger, WARNINGS, L"Ignored package without CRC. flags: %d", flags);
                return;
            }
        }
        QL_LOG(mLogger, ALL, L"peerID=%d flags=%d commandCount=%d sentTime=%d mChallenge=0x%X", header.peerID, flags,
               header.commandCount, header.sentTime, static_cast<unsigned int>(mChallenge));
        if (mPeerData->getTrafficStatsEnabled())
        {
            mpTrafficStatsIncoming->incrementTotalPacketCount();
            mpTrafficStatsIncoming->countTotalCommandsInPackets(header.commandCount);
        }
        mTime = timeDiff(mReceiveNow, mTimeBase);
        if (header.challenge != mChallenge)
        {
            QL_LOG(mLogger, ERRORS, L"rejected incoming. mChallenge does not fit: %d", mChallenge);
            return;
        }
        // The server's time stamp counts only once the datagram is known to be ours.
        mServerSentTime = header.sentTime;
        if (header.commandCount >= 2)
            QL_LOG(mLogger, ALL, L"+++ commandCount: %d", header.commandCount);

        RudpDatagram::CommandList commands;
        int failed = 0, remaining = 0;
        switch (commands.read(body, bodySize, header.commandCount, header.sentTime, &failed, &remaining))
        {
        case RudpDatagram::ReadResult::INVALID_COMMAND:
            QL_LOG(mLogger, WARNINGS, L"Ignored package due to invalid command %d of %d", failed, header.commandCount);
            return;
        case RudpDatagram::ReadResult::REMAINING_BYTES:
            QL_LOG(mLogger, WARNINGS, L"Ignored package due to %d remaining bytes after processing all commands",
                   remaining);
            return;
        default:
            break;
        }

        if (flags == RudpDatagram::FLAGS_CRC)
            mCRCRequired = true;
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        if (flags == RudpDatagram::FLAGS_ENCRYPTED)
            mConnectionSecure = true;
#endif
        unsigned int epoch = mConnectionEpoch;
        for (int i = 0; i < header.commandCount; ++i)
        {
            // A warning callback for the previous command may have closed this connection too.
            if (epoch != mConnectionEpoch || !mpChannels)
                return;
            mRefusedForWindow = false;
            execute(commands[i]);
            // A callback may have closed this connection or started a new one.
            if (epoch != mConnectionEpoch || mConnectionState == ConnectionState::DISCONNECTED ||
                mConnectionState == ConnectionState::DISCONNECTING)
                return;
            if ((commands[i].commandFlags & RudpCommandFlags::RELIABLE) && !mRefusedForWindow)
            {
                queueOutgoingAcknowledgement(commands[i].makeCompactAck());
                if (mPeerData->getTrafficStatsEnabled())
                {
                    mpTrafficStatsIncoming->setTimestampOfLastReliableCommand(mReceiveNow);
                    mpTrafficStatsOutgoing->countControlCommand(RudpCommand::ACK_SIZE);
                }
            }
        }
    }

    void RudpPeer::queueOutgoingAcknowledgement(RudpCommand const& ack)
    {
        storeOutgoingAcknowledgement(ack);
    }

    void RudpPeer::queueOutgoingAcknowledgement(RudpCommand&& ack)
    {
        storeOutgoingAcknowledgement(std::move(ack));
    }

    template <typename Command> void RudpPeer::storeOutgoingAcknowledgement(Command&& ack)
    {
        QL_LOG(mLogger, ALL, L"");
        mOutgoingAcknowledgements.addElement(std::forward<Command>(ack));
        unsigned int length = mOutgoingAcknowledgements.getSize();
        if (length == mPeerData->getWarningSizeOutgoingAcks())
        {
            QL_LOG(mLogger, WARNINGS, L"WARNING! There are %d outgoing acknowledgements waiting in the queue!", length);
            listener().onStatusChanged(StatusCode::QUEUE_OUTGOING_ACKS_WARNING);
        }
    }

    bool RudpPeer::removeSentReliableCommand(int reliableSequenceNumber, int channel, RudpCommand& removed)
    {
        return removeSentReliableCommand(reliableSequenceNumber, channel, &removed, nullptr);
    }

    bool RudpPeer::removeSentReliableCommand(int reliableSequenceNumber, int channel, RudpCommand* removed,
                                             int* removedType)
    {
        QL_LOG(mLogger, ALL, L"removeSentReliableCommand(%d, %d)", reliableSequenceNumber, channel);
        for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
        {
            RudpCommand& sent = mSentReliableCommands[i];
            if (sent.reliableSequenceNumber == reliableSequenceNumber && sent.commandChannelID == channel)
            {
                if (removedType)
                    *removedType = sent.commandType;
                if (removed)
                    *removed = std::move(sent);
                mSentReliableCommands.removeElementAt(i);
                return true;
            }
        }
        if (mConnectionState == ConnectionState::CONNECTED)
            QL_LOG(mLogger, ALL, L"ACK w/o command! ackReceivedReliableSequenceNumber=%d  ackReceivedChannel=%d",
                   reliableSequenceNumber, channel);
        return false;
    }

    void RudpPeer::applyRandomizedSequenceNumbers()
    {
        // The offsets come from the datagram-encryption secret, which builds without a datagram
        // encryptor do not have.
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        Common::JVector<unsigned char> const& secret = mPeerData->getDatagramEncryptionSecret();
        unsigned int length = secret.getSize();
        if (!length || !mpChannels)
            return;
        std::size_t count = getArrayCount(mpChannels);
        for (std::size_t i = 0; i < count; ++i)
        {
            int offset = secret[static_cast<unsigned int>(i % length)];
            mpChannels[i]->incomingReliableSequenceNumber += offset;
            mpChannels[i]->outgoingReliableSequenceNumber += offset;
        }
#endif
    }

    void RudpPeer::execute(RudpCommand& command)
    {
        QL_LOG(mLogger, ALL, L"");
        if (char const* name = commandName(command.commandType))
            QL_LOG(mLogger, ALL, L"%s", name);
        bool stats = mPeerData->getTrafficStatsEnabled();
        switch (command.commandType)
        {
        case RudpCommandType::ACK:
        {
            if (stats)
                mpTrafficStatsIncoming->countControlCommand(command.commandLength);
            mpTrafficStatsIncoming->setTimestampOfLastAck(mReceiveNow);
            mTimeOfLastAckReceived = mTime;
            mTime = timeDiff(mReceiveNow, mTimeBase);
            // Only the acknowledged command's type is needed: it is dropped from the sent list
            // without being moved out first.
            int removedType = 0;
            if (!removeSentReliableCommand(command.ackReceivedReliableSequenceNumber, command.commandChannelID, nullptr,
                                           &removedType))
                break;
            int sample = timeDiff(mTime, command.ackReceivedSentTime);
            // The echoed time comes from the network. No command waits longer than the disconnect
            // timeout for its acknowledgement, so a sample outside 0 .. that timeout is refused.
            bool const plausible = sample >= 0 && sample <= mPeerData->getDisconnectTimeout();
            if (!plausible)
                QL_LOG(mLogger, WARNINGS, L"acknowledgement with an implausible round-trip sample of %d ms ignored",
                       sample);
            if (removedType == RudpCommandType::SERVERTIME)
            {
                if (plausible && sample <= mRoundTripTime)
                {
                    mServerTimeOffset = timeDiff(timeAdd(mServerSentTime, sample >> 1), now());
                    mServerTimeOffsetIsAvailable = true;
                }
                else
                    fetchServerTimestamp();
            }
            else if (plausible)
            {
                updateRoundTripTimeAndVariance(sample);
                if (removedType == RudpCommandType::CONNECT)
                    mRoundTripTime = sample;
            }
            break;
        }
        case RudpCommandType::CONNECT:
        case RudpCommandType::PING:
            if (stats)
                mpTrafficStatsIncoming->countControlCommand(command.commandLength);
            break;
        case RudpCommandType::VERIFYCONNECT:
        {
            if (stats)
                mpTrafficStatsIncoming->countControlCommand(command.commandLength);
            if (mPeerID == -1 && command.getPayloadLength() >= 2)
                mPeerID = static_cast<short>(Wire::getU16(command.getPayload()));
            if (mConnectionState == ConnectionState::CONNECTING)
            {
                RudpCommand init(this, RudpCommandType::SENDRELIABLE, mInitData.getCArray(),
                                 static_cast<int>(mInitData.getSize()), 0);
                queueOutgoingReliableCommand(init);
                if (stats)
                    mpTrafficStatsOutgoing->countControlCommand(init.commandLength);
                applyRandomizedSequenceNumbers();
                mConnectionState = ConnectionState::CONNECTED;
            }
            break;
        }
        case RudpCommandType::DISCONNECT:
        {
            if (stats)
                mpTrafficStatsIncoming->countControlCommand(command.commandLength);
            int status = StatusCode::DISCONNECT_BY_SERVER;
            if (command.reservedByte == 1)
                status = StatusCode::DISCONNECT_BY_SERVER_REASON_1;
            else if (command.reservedByte == 3)
                status = StatusCode::DISCONNECT_BY_SERVER_REASON_3;
            else
                QL_LOG(mLogger, INFO,
                       L"Info: Server sent disconnect because of a timeout. PeerId: %d   RTT/Variance: %d/%d", mPeerID,
                       mRoundTripTime, mRoundTripTimeVariance);
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(status);
            disconnect();
            break;
        }
        case RudpCommandType::SENDRELIABLE:
            if (stats)
                mpTrafficStatsIncoming->countReliableOpCommand(command.commandLength);
            queueIncomingCommand(std::move(command));
            break;
        case RudpCommandType::SENDUNRELIABLE:
        case RudpCommandType::SENDUNRELIABLE_UNSEQUENCED:
            if (stats)
                mpTrafficStatsIncoming->countUnreliableOpCommand(command.commandLength);
            queueIncomingCommand(std::move(command));
            break;
        case RudpCommandType::SENDFRAGMENT:
        {
            if (stats)
                mpTrafficStatsIncoming->countFragmentOpCommand(command.commandLength);
            // Only the plain fields of the command are read after it moved into the queue.
            if (mConnectionState != ConnectionState::CONNECTED || !queueIncomingCommand(std::move(command)))
                break;
            RudpChannel* channel = getChannel(command.commandChannelID);
            RudpCommand* first = channel ? channel->getReliableCommandFromQueue(command.startSequenceNumber) : nullptr;
            if (!first || first->commandType != RudpCommandType::SENDFRAGMENT)
                break;
            if (command.reliableSequenceNumber == command.startSequenceNumber)
            {
                RudpCommandQueue const& queue = channel->incomingReliableCommands;
                for (unsigned int i = 0; i < queue.getSize(); ++i)
                    if (queue[i].commandType == RudpCommandType::SENDFRAGMENT &&
                        queue[i].startSequenceNumber == command.startSequenceNumber)
                        --first->fragmentsRemaining;
            }
            else
                --first->fragmentsRemaining;
            break;
        }
        default:
            QL_LOG(mLogger, WARNINGS, L"unhandled command type: %hhu", command.commandType);
            break;
        }
    }

    bool RudpPeer::queueIncomingCommand(RudpCommand const& command)
    {
        return storeIncomingCommand(command);
    }

    bool RudpPeer::queueIncomingCommand(RudpCommand&& command)
    {
        return storeIncomingCommand(std::move(command));
    }

    template <typename Command> bool RudpPeer::storeIncomingCommand(Command&& command)
    {
        QL_LOG(mLogger, ALL, L"");
        RudpChannel* channel = getChannel(command.commandChannelID);
        if (!channel)
        {
            QL_LOG(mLogger, ERRORS, L"received command for non-existing channel %d", command.commandChannelID);
            return false;
        }
        if (command.commandFlags == RudpCommandFlags::RELIABLE)
        {
            if (command.reliableSequenceNumber < channel->incomingReliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"old pCommand. not saved. incomingReliableSequenceNumber: %d",
                       channel->incomingReliableSequenceNumber);
                return false;
            }
            if (std::int64_t{command.reliableSequenceNumber} - channel->incomingReliableSequenceNumber > RECEIVE_WINDOW)
            {
                QL_LOG(mLogger, WARNINGS, L"reliable command %d too far ahead of %d on channel %d. not saved.",
                       command.reliableSequenceNumber, channel->incomingReliableSequenceNumber,
                       command.commandChannelID);
                mRefusedForWindow = true;
                return false;
            }
            if (channel->getReliableCommandFromQueue(command.reliableSequenceNumber))
            {
                QL_LOG(mLogger, ALL, L"Info: pCommand was received before. not saved.");
                return false;
            }
            unsigned int length = channel->incomingReliableCommands.getSize();
            // A moved command keeps its plain fields; only the payload moves.
            channel->incomingReliableCommands.addElement(std::forward<Command>(command));
            mIncomingQueued = true;
            channel->incomingReliableCommands.sortLastElement(true);
            // Reported after storing: the listener may close the connection and free the channel.
            if (length == mPeerData->getWarningSizeIncomingReliable())
            {
                QL_LOG(mLogger, WARNINGS,
                       L"WARNING! There are %d incoming messages waiting in the local incoming reliable message queue "
                       L"of channel %d!",
                       length, command.commandChannelID);
                listener().onStatusChanged(StatusCode::QUEUE_INCOMING_RELIABLE_WARNING);
            }
            return true;
        }
        if (command.commandFlags == RudpCommandFlags::UNRELIABLE)
        {
            if (command.reliableSequenceNumber < channel->incomingReliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"Info: incoming reliable-seq# < dispatched-rel-seq#. not saved.");
                return true;
            }
            if (command.unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"incoming unreliable-seq# < dispatched-unrel-seq#. not saved.");
                return true;
            }
            if (std::int64_t{command.reliableSequenceNumber} - channel->incomingReliableSequenceNumber > RECEIVE_WINDOW)
            {
                QL_LOG(mLogger, WARNINGS, L"unreliable command waits for reliable %d, too far ahead of %d. not saved.",
                       command.reliableSequenceNumber, channel->incomingReliableSequenceNumber);
                return false;
            }
            if (channel->getUnreliableCommandFromQueue(command.unreliableSequenceNumber))
            {
                QL_LOG(mLogger, ALL, L"unreliable pCommand was received before. not saved.");
                return false;
            }
            unsigned int length = channel->incomingUnreliableCommands.getSize();
            if (length >= MAX_INCOMING_UNRELIABLE)
                channel->incomingUnreliableCommands.removeElementAt(0);
            channel->incomingUnreliableCommands.addElement(std::forward<Command>(command));
            mIncomingQueued = true;
            channel->incomingUnreliableCommands.sortLastElement(false);
            if (length == mPeerData->getWarningSizeIncomingUnreliable())
            {
                QL_LOG(mLogger, WARNINGS,
                       L"There are %d incoming messages waiting in the local incoming unreliable message queue of "
                       L"channel %d!",
                       length, command.commandChannelID);
                listener().onStatusChanged(StatusCode::QUEUE_INCOMING_UNRELIABLE_WARNING);
            }
            return true;
        }
        return false;
    }

    bool RudpPeer::dispatchCommand(RudpCommandQueue& queue, unsigned int index)
    {
        RudpCommand& command = queue[index];
        int length = command.getPayloadLength();
        unsigned char* payload = command.takePayload();
        mByteCountCurrentDispatch = command.commandLength;
        queue.removeElementAt(index);
        if (!payload)
            return false;
        // The queue may be gone once the message layer has called the listener.
        bool result = deserializeOperation(payload, length);
        deallocateArray(payload);
        return result;
    }

    bool RudpPeer::assembleFragments(RudpChannel& channel, RudpCommand& first)
    {
        if (first.reliableSequenceNumber != first.startSequenceNumber)
            return false;
        if (first.fragmentCount <= 0)
            return first.totalLength == 0;
        RudpCommandQueue& queue = channel.incomingReliableCommands;
        std::int64_t sum = 0;
        for (int i = 0; i < first.fragmentCount; ++i)
        {
            RudpCommand* piece = channel.getReliableCommandFromQueue(first.startSequenceNumber + i);
            if (!piece || piece->commandType != RudpCommandType::SENDFRAGMENT ||
                piece->startSequenceNumber != first.startSequenceNumber ||
                piece->fragmentCount != first.fragmentCount || piece->totalLength != first.totalLength ||
                piece->fragmentOffset != sum)
                return false;
            sum += piece->getPayloadLength();
        }
        if (sum != first.totalLength)
            return false;
        unsigned char* message = allocateArray<unsigned char>(static_cast<std::size_t>(first.totalLength));
        for (int i = 0; i < first.fragmentCount; ++i)
        {
            RudpCommand* piece = channel.getReliableCommandFromQueue(first.startSequenceNumber + i);
            if (piece->getPayloadLength() > 0)
                std::memcpy(message + piece->fragmentOffset, piece->getPayload(),
                            static_cast<std::size_t>(piece->getPayloadLength()));
        }
        int start = first.startSequenceNumber;
        int count = first.fragmentCount;
        int total = first.totalLength;
        for (int i = 1; i < count; ++i)
            channel.removeReliableCommandFromQueue(start + i);
        // The queue shifted: find the first fragment again.
        RudpCommand* head = channel.getReliableCommandFromQueue(start);
        head->setPayload(message, total);
        deallocateArray(message);
        head->commandLength = total + 12 * count;
        (void)queue;
        return true;
    }

    bool RudpPeer::dispatchIncomingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->dispatchIncomingCommandsCalled();
        if (mConnectionState == ConnectionState::DISCONNECTING)
        {
            if (mpConnection && mpConnection->getHasPendingSends() && timeDiff(now(), mDisconnectStartTime) < 1000)
                return false;
            PeerBase::stopConnection();
            listener().onStatusChanged(StatusCode::DISCONNECTED);
            return false;
        }
        // The last call of every service pass finds nothing: without a stored command anywhere
        // the channels need not be walked.
        if (!mpChannels || !mIncomingQueued)
            return false;
        std::size_t channelCount = getArrayCount(mpChannels);
        int limit = mPeerData->getLimitOfUnreliableCommands();
        bool waiting = false;
        for (std::size_t n = 0; n < channelCount; ++n)
        {
            RudpChannel& channel = *mpChannels[n];
            if (n > 0)
                waiting = waiting || !mpChannels[n - 1]->incomingUnreliableCommands.isEmpty() ||
                          !mpChannels[n - 1]->incomingReliableCommands.isEmpty();
            RudpCommandQueue& unreliable = channel.incomingUnreliableCommands;
            if (limit > 0 && unreliable.getSize() > static_cast<unsigned int>(limit))
                unreliable.removeFirst(unreliable.getSize() - static_cast<unsigned int>(limit));
            for (unsigned int i = 0; i < unreliable.getSize();)
            {
                RudpCommand& command = unreliable[i];
                if (command.unreliableSequenceNumber < channel.incomingUnreliableSequenceNumber ||
                    command.reliableSequenceNumber < channel.incomingReliableSequenceNumber)
                {
                    unreliable.removeElementAt(i);
                    continue;
                }
                if (command.reliableSequenceNumber == channel.incomingReliableSequenceNumber)
                {
                    channel.incomingUnreliableSequenceNumber = command.unreliableSequenceNumber;
                    return dispatchCommand(unreliable, i);
                }
                QL_LOG(mLogger, ALL, L"command to dispatch not yet needed");
                ++i;
            }

            RudpCommandQueue& reliable = channel.incomingReliableCommands;
            while (!reliable.isEmpty())
            {
                RudpCommand& command = reliable[0];
                if (command.reliableSequenceNumber <= channel.incomingReliableSequenceNumber)
                {
                    QL_LOG(mLogger, ALL, L"skipped dispatching of old command");
                    reliable.removeElementAt(0);
                    continue;
                }
                if (command.reliableSequenceNumber != channel.incomingReliableSequenceNumber + 1)
                {
                    QL_LOG(mLogger, ALL,
                           L"do not dispatch if that command is not the very next one available (this is reliable)");
                    break;
                }
                if (command.commandType == RudpCommandType::SENDFRAGMENT)
                {
                    if (command.reliableSequenceNumber == command.startSequenceNumber && command.fragmentsRemaining > 0)
                        break;
                    int start = command.reliableSequenceNumber;
                    if (!assembleFragments(channel, command))
                    {
                        QL_LOG(mLogger, ERRORS, L"invalid fragment series starting at %d", start);
                        mConnectionState = ConnectionState::FAILED;
                        listener().onStatusChanged(StatusCode::RECEIVE_ERROR);
                        disconnect();
                        return false;
                    }
                    RudpCommand* head = channel.getReliableCommandFromQueue(start);
                    channel.incomingReliableSequenceNumber += head->fragmentCount;
                    return dispatchCommand(reliable, 0);
                }
                channel.incomingReliableSequenceNumber = command.reliableSequenceNumber;
                return dispatchCommand(reliable, 0);
            }
        }
        RudpChannel const& last = *mpChannels[channelCount - 1];
        mIncomingQueued =
            waiting || !last.incomingUnreliableCommands.isEmpty() || !last.incomingReliableCommands.isEmpty();
        return false;
    }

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
