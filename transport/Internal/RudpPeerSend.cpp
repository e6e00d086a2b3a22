// The sending side of the reliable-UDP peer: queues, datagrams, resends and timeouts.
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
        // Upper bound in bytes for a datagram as it leaves, encryption included, and also the size
        // of the buffer that prepareDatagram allocates. Raising one use without the other would
        // let writes run past the buffer.
        constexpr int MTU = 1200;
        // sentCount is a byte that must not wrap before the allowance stops the resends.
        constexpr int MAX_SENT_COUNT_ALLOWANCE = 254;

        // A resend timeout never waits longer than the disconnect timeout, after which the command
        // has failed anyway; the doubling cannot overflow.
        int clampResendTimeout(long long timeout, int disconnectTimeout)
        {
            // A disconnect timeout of zero or less still yields a limit of 1. With a limit of
            // 10000, a timeout of 12000 becomes 10000, 180 stays 180, and a negative value becomes
            // 0.
            long long const limit = disconnectTimeout > 0 ? disconnectTimeout : 1;
            return static_cast<int>(timeout < 0 ? 0 : (timeout > limit ? limit : timeout));
        }
    } // namespace

    // Numbers the command, moves it into its channel's queue and warns when the queue reaches the
    // configured length. Nothing is sent here; sendOutgoingCommands does that later. With no
    // channel the command is dropped and only logged.
    void RudpPeer::queueOutgoingReliableCommand(RudpCommand& command)
    {
        QL_LOG(mLogger, ALL, L"");
        RudpChannel* channel = getChannel(command.commandChannelID);
        if (!channel)
        {
            QL_LOG(mLogger, ERRORS, L"channels are NULL");
            return;
        }
        // Zero means not yet numbered. A command that already carries a number keeps it, and the
        // channel's counter does not advance for it.
        if (command.reliableSequenceNumber == 0)
            command.reliableSequenceNumber = ++channel->outgoingReliableSequenceNumber;
        // The queue takes the payload over; the caller keeps the plain fields it reads afterwards.
        channel->outgoingReliableCommands.addElement(std::move(command));
        // sendOutgoingCommands skips the channels while this flag is false, so a command added
        // without setting it could sit in its queue unsent.
        mOutgoingQueued = true;
        unsigned int length = channel->outgoingReliableCommands.getSize();
        // The test is for equality, so a growing queue warns once as it reaches the size and not
        // on each command after that. It warns again if the queue shrinks and climbs back.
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
        // An unreliable command carries the number of the last reliable command queued on its
        // channel, without advancing it, plus a number of its own. This records its place relative
        // to the reliable ones.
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

    // Gives the size that content of the given length will have on the wire. The size comes back
    // unchanged unless the connection is secure and an encryptor is present, so callers can
    // compare the result with MTU in either mode.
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

    // Largest payload that sendInFragments leaves whole. On a plain connection that is 1200 - 24 =
    // 1176 bytes, or 1172 for SENDUNRELIABLE; an enabled CRC takes 4 more, giving 1172 and 1168.
    // On a secure connection the encryptor decides instead.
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

    // Payload bytes per fragment: 1156 on a plain connection, 1152 with CRC. This is less than
    // getMaxUnfragmentedLength allows for a whole message, so a message just over that limit
    // becomes two fragments.
    int RudpPeer::getFragmentLength() const
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        if (mConnectionSecure && mPeerData->getDatagramEncryptor())
            return mPeerData->getDatagramEncryptor()->getFragmentLength();
#endif
        return MTU - 44 - (mPeerData->getCRCEnabled() ? 4 : 0);
    }

    // Queues one message, either split by sendInFragments or as a single command through
    // queueMessageCommand. Nothing reaches the socket before the next sendOutgoingCommands.
    void RudpPeer::send(unsigned char commandType, unsigned char* data, unsigned int size, unsigned char channelID)
    {
        QL_LOG(mLogger, ALL, L"cType: %d payloadSize: %d", commandType, size);
        // opCustom's own buffer is taken over at once (before any callback can run), so it is
        // freed here whichever way the message goes.
        unsigned char* owned = claimSendBuffer(data);
        // Must be cleared before sendInFragments, which adds each fragment's length to it.
        mByteCountLastOperation = 0;
        if (sendInFragments(commandType, data, size, channelID))
        {
            // Freed only after the fragments have been built, because they are constructed from
            // pointers into this buffer. This path is also taken when the channel is missing.
            deallocateArray(owned);
            return;
        }
        // Only a claimed, non-empty buffer of a plain send command is adopted. In the other cases
        // the command is constructed from data and the claimed buffer is freed once that is done.
        bool adopt = owned && size > 0 &&
                     (commandType == RudpCommandType::SENDRELIABLE || commandType == RudpCommandType::SENDUNRELIABLE);
        RudpCommand command(this, commandType, adopt ? nullptr : data, adopt ? 0 : static_cast<int>(size), channelID);
        if (adopt)
        {
            // The message buffer becomes the payload as it is, instead of a copy of it.
            command.adoptPayload(owned, static_cast<int>(size));
            // The command was constructed with an empty payload, so its length has to be set again
            // here; queueMessageCommand uses it for the byte counts.
            command.commandLength = command.getHeaderSize() + command.getPayloadLength();
        }
        else
            deallocateArray(owned);
        queueMessageCommand(command);
    }

    // Chooses the queue by the command's flags and updates the statistics for a message that was
    // not split. Fragments do not pass through here; sendInFragments does their counting itself.
    void RudpPeer::queueMessageCommand(RudpCommand& command)
    {
        mByteCountLastOperation = command.commandLength;
        if (command.commandFlags == RudpCommandFlags::RELIABLE)
            queueOutgoingReliableCommand(command);
        else
            queueOutgoingUnreliableCommand(command);
        if (mPeerData->getTrafficStatsEnabled())
        {
            // The command has been moved from by now. Only plain fields such as the flags and the
            // length may still be read, not the payload.
            if (command.commandFlags == RudpCommandFlags::RELIABLE)
                mpTrafficStatsOutgoing->countReliableOpCommand(command.commandLength);
            else
                mpTrafficStatsOutgoing->countUnreliableOpCommand(command.commandLength);
            mpTrafficStatsGameLevel->countOperation(command.commandLength);
        }
    }

    // Returns false if the message fits in one command and the caller must queue it, true if it
    // has been dealt with here. A missing channel also returns true: the message is dropped, and
    // the caller must not try to queue it again. Fragments go out as reliable commands whatever
    // commandType asked for.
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
        // Rounds up. A message of 3000 bytes with fragments of 1156 gives (3000 + 1155) / 1156 =
        // 3.
        unsigned int count = (size + fragmentLength - 1) / fragmentLength;
        QL_LOG(mLogger, ALL, L"payload will be sent in %d fragments", count);
        // The number the first fragment is about to receive, since queueOutgoingReliableCommand
        // increments before assigning. All fragments carry it as the mark of their common message,
        // so nothing else may be queued reliably on this channel during the loop.
        int start = channel->outgoingReliableSequenceNumber + 1;
        for (unsigned int i = 0; i < count; ++i)
        {
            unsigned int offset = i * fragmentLength;
            // All fragments are full except possibly the last. For 3000 bytes the offsets are 0,
            // 1156 and 2312, and the last one holds 688 bytes.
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

    // Starts an empty datagram and takes the time for the round. The buffer is allocated on first
    // use and then reused, so calling this again discards whatever had been written but not sent.
    void RudpPeer::prepareDatagram()
    {
        if (!mpDatagram)
            mpDatagram = allocateArray<unsigned char>(MTU);
        // Leaves room for the header, which is filled in just before sending because the command
        // count is not known until then. A secure connection uses the plain header size even with
        // CRC enabled.
        mWritePosition = (mPeerData->getCRCEnabled() && !mConnectionSecure) ? RudpDatagram::HEADER_SIZE_CRC
                                                                            : RudpDatagram::HEADER_SIZE;
        mCommandCount = 0;
        // The clock is read once per round, so every command written into this datagram shares the
        // same mTime, counted from mTimeBase.
        mRoundClock = now();
        mRoundClockFresh = true;
        mTime = timeDiff(mRoundClock, mTimeBase);
    }

    // Tells whether a command in flight has gone unacknowledged for longer than the disconnect
    // timeout, counted from its first sending. A command whose age equals the timeout exactly has
    // not expired yet.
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
        // Starting from zero keeps a negative age from pushing the next check further out than one
        // full timeout.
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
        // Remembered so that a changed disconnect timeout forces a new scan instead of relying on
        // a check time worked out from the old one.
        mAgeCheckTimeout = timeout;
        // The extra 1 matches the strict comparison above. With mTime 50000, timeout 10000 and an
        // oldest age of 4000, the next scan is at 56001, the first moment at which that command's
        // age, 10001, exceeds the timeout.
        mNextAgeCheckTime = timeAdd(timeAdd(mTime, timeout - oldest), 1);
        return false;
    }

    // Fills and sends at most one datagram: acknowledgements first, then due resends, then newly
    // queued commands. Returns true if commands were left over for lack of room, so the caller can
    // call again.
    bool RudpPeer::sendOutgoingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->sendOutgoingCommandsCalled();
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING ||
            !mpChannels)
            return false;
        prepareDatagram();
        // Taken before anything is written, so that the warning at the end can tell whether this
        // round crossed the threshold.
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
            // Set before disconnect, which calls sendOutgoingCommands again. In FAILED the connect
            // timeout no longer applies to that inner call, and disconnect stops the connection at
            // once instead of waiting as it does for a connected peer.
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::TIMEOUT_DISCONNECT);
            disconnect();
            return false;
        }
        // False means the peer has been disconnected and the inner round has reused the datagram
        // buffer, so this round must not go on writing.
        if (!resendDueCommands(left))
            return false;

        // Most calls come from service rounds that only dispatched: with nothing queued (and no
        // per-channel log line wanted) the channels need not be visited.
        if (mOutgoingQueued || mLogger.getDebugOutputLevel() >= ALL)
        {
            int channelLeft = 0;
            std::size_t channelCount = getArrayCount(mpChannels);
            // With three entries the order is 2, 0, 1. When the datagram is full, the later
            // channels wait for the next call.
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
            // Stays true while a channel has commands left, so the next call visits the channels
            // again.
            mOutgoingQueued = channelLeft > 0;
            left += channelLeft;
        }

        // A ping is added only when no reliable command is in flight, since any such command will
        // bring an acknowledgement anyway. With an interval of 1000 and the last acknowledgement
        // at 5000, it comes at 6001 at the earliest.
        int interval = mPeerData->getTimePingInterval();
        if (mConnectionState == ConnectionState::CONNECTED && mSentReliableCommands.isEmpty() && interval > 0 &&
            timeDiff(mTime, mTimeOfLastAckReceived) > interval && calculateEncryptedSize(mWritePosition) < MTU)
        {
            QL_LOG(mLogger, ALL, L"adding PING");
            RudpCommand ping(this, RudpCommandType::PING, nullptr, 0);
            // The channels have already been written for this round, so the ping leaves with a
            // later call. Queueing it sets mOutgoingQueued, which makes that call look for it.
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
        // Several commands can join the sent list in one round, so this looks for a crossing, not
        // equality. With a threshold of 100, going from 98 to 103 warns, while going from 103 to
        // 105 does not.
        if (sentBefore < warning && sentNow >= warning)
        {
            QL_LOG(mLogger, WARNINGS,
                   L"WARNING! There are %d sent reliable messages waiting for their acknowledgement!", sentNow);
            listener().onStatusChanged(StatusCode::QUEUE_SENT_WARNING);
        }
        return left > 0;
    }

    // Writes commands from the front of the queue until one does not fit, and returns how many
    // remain. It stops there even if a later, smaller command would fit, which keeps the queue's
    // order.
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
        // Removed together after the loop, so indexes stay valid while writing. Reliable entries
        // among them have been moved into the sent list and are empty shells by now.
        queue.removeFirst(written);
        return static_cast<int>(queue.getSize());
    }

    // Appends one command to the datagram, or returns false and leaves both unchanged if there is
    // no room. For reliable commands it also sets the resend timing and, on a first sending, hands
    // the command to the sent list.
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
            // A zero timeout marks a first sending, or a command whose timing sendAcksOnly has
            // reset. A round trip of 100 with variance 20 gives 100 + 4 * 20 = 180. With two quick
            // resend attempts, sentCount 2 and 3 keep 180, and sentCount 4 is the first to double
            // it, to 360.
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
            // Keeps the check time at the earliest due time in the sent list. With an empty list
            // the old value is stale and is replaced. This has to run before the command is added
            // below, or the list would never look empty here.
            if (mSentReliableCommands.isEmpty() || timeDiff(due, mNextResendCheckTime) < 0)
                mNextResendCheckTime = due;
        }
        // Must come before the move into the sent list, which takes the payload away from this
        // command.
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

    // Writes overdue commands into the datagram again and works out when to look next. Returns
    // false only after disconnecting the peer; leftCount grows by the number of overdue commands
    // that did not fit.
    bool RudpPeer::resendDueCommands(int& leftCount)
    {
        if (mSentReliableCommands.isEmpty() || timeDiff(mTime, mNextResendCheckTime) <= 0)
            return true;
        QL_LOG(mLogger, ALL, L"checkTimeouts() sentReliableCommandsIndex: %d", mSentReliableCommands.getSize());
        // The next scan comes at the latest once 50 ms have passed, and sooner if a command falls
        // due before that.
        int next = timeAdd(mTime, 50);
        for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
        {
            // The reference stays valid across the resend because serializeCommandToBuffer adds
            // nothing to the sent list when isResend is true.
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
                // With an allowance of 5, a command with sentCount 5 is sent once more, and one
                // with sentCount 6 ends the connection.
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
                // Computed anew because the resend has just changed both the sent time and,
                // possibly, the timeout.
                int newDue = timeAdd(command.sentTime, command.roundTripTimeout);
                if (timeDiff(newDue, next) < 0)
                    next = newDue;
            }
            else
            {
                ++leftCount;
                // The old check time has already passed, so keeping it makes the next call scan
                // again at once instead of waiting up to 50 ms.
                next = mNextResendCheckTime;
                // A smaller overdue command further on may still fit, so the scan stops only when
                // not even a command header would.
                if (calculateEncryptedSize(mWritePosition + RudpCommand::HEADER_SIZE) > MTU)
                    break;
            }
        }
        mNextResendCheckTime = next;
        return true;
    }

    // Sends pending acknowledgements and nothing else, so overdue reliable commands are postponed
    // instead of resent. Unlike sendOutgoingCommands it still works while DISCONNECTING, and it
    // checks no timeouts that could end the connection.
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
                    // Restarts the command's resend history, so the time spent sending only
                    // acknowledgements does not use up its allowance. The zero timeout makes it
                    // due at the next later scan, where serializeCommandToBuffer computes a new
                    // timeout and replaces the INT_MAX placeholder with the real time.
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

    // A connected peer sends a reliable disconnect and stays in DISCONNECTING. In other states the
    // command goes out unreliably, and the connection is stopped and reported as DISCONNECTED
    // right away. A repeated call while disconnecting or disconnected does nothing.
    void RudpPeer::disconnect()
    {
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING)
            return;
        // Comes before the disconnect command is queued, so that the command is not cleared along
        // with the rest.
        clearAllQueues();
        RudpCommand command(this, RudpCommandType::DISCONNECT, nullptr, 0);
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsOutgoing->countControlCommand(command.commandLength);
        // Remembered because sendOutgoingCommands below can change the state.
        bool wasConnected = mConnectionState == ConnectionState::CONNECTED;
        if (wasConnected)
            queueOutgoingReliableCommand(command);
        else
            queueOutgoingUnreliableCommand(command);
        sendOutgoingCommands();
        if (wasConnected)
        {
            // Set only after sending, since sendOutgoingCommands returns immediately in this state
            // and the disconnect command would stay in its queue.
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

    // Completes the datagram once all commands are in it: the header needs the final command
    // count, and the CRC is sealed after the header has been written.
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

    // Seals the datagram in place and sends it. If there is no encryptor or sealing fails, the
    // datagram is dropped, never sent as plain data.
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
        // The buffer holds exactly MTU bytes, so this bound also protects the copy below from
        // writing past its end.
        if (sealed.getSize() > static_cast<unsigned int>(MTU - header))
        {
            QL_LOG(mLogger, ERRORS, L"sealed datagram of %u bytes exceeds the MTU, not sent",
                   sealed.getSize() + header);
            return;
        }
        std::memcpy(mpDatagram + header, sealed.getCArray(), sealed.getSize());
        // The sealed part can differ in length from the plain one, and sendToSocket sends exactly
        // mWritePosition bytes.
        mWritePosition = header + static_cast<int>(sealed.getSize());
        sendToSocket();
#endif
    }

    // Hands the finished datagram to the connection once, without a retry. If it is not taken,
    // reliable commands are still in the sent list and go out again when their timeout passes.
    void RudpPeer::sendToSocket()
    {
        if (!mpConnection)
            return;
        int result = mpConnection->sendPackage(mpDatagram, mWritePosition);
        if (result == TransportResult::WOULD_BLOCK)
            QL_LOG(mLogger, ALL, L"datagram of %d bytes not taken: a send is still pending", mWritePosition);
    }

    // The caller must make sure that the destination has room for size bytes and that the two
    // ranges do not overlap, as memcpy requires.
    void RudpPeer::copyCommandToBuffer(unsigned char* destination, unsigned char const* source, int size)
    {
        std::memcpy(destination, source, static_cast<std::size_t>(size));
    }

    // Adds a reliable command to the sent list on its first sending and leaves the caller's
    // command intact, whereas serializeCommandToBuffer moves its command there. Resends are
    // skipped because they are already listed.
    void RudpPeer::queueSentCommand(RudpCommand const& command, bool isResend)
    {
        if (!isResend && (command.commandFlags & RudpCommandFlags::RELIABLE))
            mSentReliableCommands.addElement(command);
    }
} // namespace Quarnel::Tarvex::Internal
