// The receiving side of the reliable-UDP peer: datagram checks, command execution, ordering,
// reassembly and dispatch.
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
        // Gives null for a type that is not listed, which execute uses to skip its log line.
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

    // True for less than one disconnect timeout after the last attempt. With a timeout of 10000 ms
    // and an attempt at 5000, it holds up to 14999 and ends at 15000.
    bool RudpPeer::getDidReconnectAttempt() const
    {
        return timeDiff(now(), mTimeOfLastReconnectAttempt) < mPeerData->getDisconnectTimeout();
    }

    void RudpPeer::setTimeOfLastReconnectAttempt()
    {
        mTimeOfLastReconnectAttempt = now();
    }

    // Checks run from cheap to costly: length, decryption or CRC, challenge, then the parsing of
    // all commands. Commands are executed only after the last check has passed, so a datagram
    // dropped on the way has queued nothing and acknowledged nothing.
    void RudpPeer::onReceiveData(unsigned char* data, int size, int error)
    {
        QL_LOG(mLogger, ALL, L"length = %d, error = %d", size, error);
        if (error != 0)
        {
            // A second socket error within the disconnect timeout of the last restart ends the
            // connection. The state changes before the listener is told, so its callback does not
            // find a peer that still counts as connected.
            if (getDidReconnectAttempt())
            {
                mConnectionState = ConnectionState::FAILED;
                listener().onStatusChanged(StatusCode::RECEIVE_ERROR);
                disconnect();
                return;
            }
            if (mpConnection)
            {
                // Only the socket is restarted. There is no reset here, so the queues and sequence
                // numbers carry on over the new socket.
                mpConnection->stopConnection(false);
                mpConnection->startConnection(mServerAddress, JString());
            }
            setTimeOfLastReconnectAttempt();
            return;
        }
        if (!data || size <= 0)
            return;
        // The test for 3 bytes must come first, because the second test reads the flags from
        // data[2]. A 12-byte datagram with flags 0xCC is dropped here, since a header with CRC
        // needs 16.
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
        // Declared outside the branch because body points into it, and the commands are read from
        // there much further down.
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
            // The sealed part starts with 5 bytes of its own, the command count and the 4-byte
            // sent time, so anything shorter than 5 sealed bytes cannot be a datagram of this
            // protocol.
            if (size - headerSize < static_cast<int>(encryptor->calculateEncryptedSize(5)))
            {
                QL_LOG(mLogger, WARNINGS, L"Ignored encrypted package due to invalid length: %d", size);
                return;
            }
            plain = encryptor->decrypt(
                Common::JVector<unsigned char>(data + headerSize, static_cast<unsigned int>(size - headerSize)),
                Common::JVector<unsigned char>(data, static_cast<unsigned int>(headerSize)));
            // Covers an empty result too. The reads below touch bytes 0 to 4, so at least 5 are
            // needed. The loss is counted together with the CRC failures.
            if (plain.getSize() <= 4)
            {
                ++mPacketLossByCRC;
                return;
            }
            // Peer ID, flags and challenge travel in the 7 readable bytes, at offsets 0, 2 and 3.
            // Command count and sent time come from the decrypted part instead.
            header.peerID = Wire::getU16(data);
            header.flags = flags;
            header.challenge = Wire::getI32(data + 3);
            header.commandCount = plain[0u];
            header.sentTime = Wire::getI32(plain.getCArray() + 1);
            body = plain.getCArray() + 5;
            // Exactly 5 plaintext bytes leave a body of 0 bytes, which fits a command count of 0.
            bodySize = static_cast<int>(plain.getSize()) - 5;
        }
        else
#endif
        {
            // Reached with this flag only in builds without the encryptor; in the others the
            // branch above has already taken such datagrams.
            if (flags == RudpDatagram::FLAGS_ENCRYPTED)
            {
                QL_LOG(mLogger, WARNINGS,
                       L"Received an encrypted UDP packet on a client that does not support UDP packet encryption.");
                return;
            }
            // After the first accepted encrypted datagram the connection does not go back to
            // plaintext, until reset clears the flag.
            if (mConnectionSecure)
            {
                QL_LOG(mLogger, WARNINGS,
                       L"Received an unencrypted UDP packet, but expected only encrypted UDP packets. Packet ignored");
                return;
            }
            // The result can be ignored: it is false only for a datagram shorter than the minimum
            // for its flags, and that was ruled out at the top.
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
                // The server has sent a CRC before on this connection, so a datagram without one
                // is treated as damaged and counted as a loss.
                ++mPacketLossByCRC;
                QL_LOG(mLogger, WARNINGS, L"Ignored package without CRC. flags: %d", flags);
                return;
            }
        }
        QL_LOG(mLogger, ALL, L"peerID=%d flags=%d commandCount=%d sentTime=%d mChallenge=0x%X", header.peerID, flags,
               header.commandCount, header.sentTime, static_cast<unsigned int>(mChallenge));
        // Counted before the challenge is compared, so the totals include datagrams that are
        // rejected below.
        if (mPeerData->getTrafficStatsEnabled())
        {
            mpTrafficStatsIncoming->incrementTotalPacketCount();
            mpTrafficStatsIncoming->countTotalCommandsInPackets(header.commandCount);
        }
        // The arrival time on the scale of mTimeBase. The ACK branch of execute subtracts the
        // echoed sent time from it to get the round trip.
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
        // One bad command drops the datagram. If the second of three is invalid, the first is not
        // executed either and none is acknowledged, so the sender will repeat the reliable ones.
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

        // Set only after CRC, challenge and parsing have all passed, so that a rejected datagram
        // cannot switch the requirement on. The encryption flag below follows the same rule.
        if (flags == RudpDatagram::FLAGS_CRC)
            mCRCRequired = true;
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        if (flags == RudpDatagram::FLAGS_ENCRYPTED)
            mConnectionSecure = true;
#endif
        // A listener called from execute may reconnect. The number then differs, and the remaining
        // commands must not reach the new connection's channels.
        unsigned int epoch = mConnectionEpoch;
        for (int i = 0; i < header.commandCount; ++i)
        {
            // A warning callback for the previous command may have closed this connection too.
            if (epoch != mConnectionEpoch || !mpChannels)
                return;
            // Cleared for each command, or one refusal would also suppress the acknowledgements of
            // the commands after it.
            mRefusedForWindow = false;
            // The payload may be moved out of the slot here. The flags and numbers stay readable,
            // and the acknowledgement below is built from them.
            execute(commands[i]);
            // A callback may have closed this connection or started a new one.
            if (epoch != mConnectionEpoch || mConnectionState == ConnectionState::DISCONNECTED ||
                mConnectionState == ConnectionState::DISCONNECTING)
                return;
            // Duplicates and old commands are acknowledged again, because a repeat suggests that
            // the first acknowledgement was lost. If command 7 arrives twice, the second is not
            // stored but still answered. Only a refusal for the window or the byte limit stays
            // unanswered, so that the sender tries again.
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

    // Shared body of the copying and the moving overload.
    template <typename Command> void RudpPeer::storeOutgoingAcknowledgement(Command&& ack)
    {
        QL_LOG(mLogger, ALL, L"");
        mOutgoingAcknowledgements.addElement(std::forward<Command>(ack));
        unsigned int length = mOutgoingAcknowledgements.getSize();
        // Compared for equality, so the warning comes once as the queue grows through the mark and
        // not on each addition beyond it. The length here includes the new entry: with a mark of
        // 100, the 100th acknowledgement triggers it.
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

    // Searches from the front for a match on both number and channel, since each channel numbers
    // its own commands. False is normal for a repeated acknowledgement, whose command was removed
    // the first time.
    bool RudpPeer::removeSentReliableCommand(int reliableSequenceNumber, int channel, RudpCommand* removed,
                                             int* removedType)
    {
        QL_LOG(mLogger, ALL, L"removeSentReliableCommand(%d, %d)", reliableSequenceNumber, channel);
        for (unsigned int i = 0; i < mSentReliableCommands.getSize(); ++i)
        {
            RudpCommand& sent = mSentReliableCommands[i];
            if (sent.reliableSequenceNumber == reliableSequenceNumber && sent.commandChannelID == channel)
            {
                // Both outputs are filled before the removal, because sent refers to the element
                // that is about to go.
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
        // The secret is repeated when there are more channels than bytes: with the two bytes 5 and
        // 9, three channels get 5, 9 and 5. The control channel is included. Both directions move
        // by the same offset, and a second call would add it again, so this must run once per
        // connection.
        for (std::size_t i = 0; i < count; ++i)
        {
            int offset = secret[static_cast<unsigned int>(i % length)];
            mpChannels[i]->incomingReliableSequenceNumber += offset;
            mpChannels[i]->outgoingReliableSequenceNumber += offset;
        }
#endif
    }

    // Runs one parsed command. Handshake, acknowledgement and disconnect commands act at once;
    // message commands are only stored, and wait for dispatchIncomingCommands. The listener may be
    // called from here, so the caller has to check the connection again afterwards.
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
            // An acknowledgement without a matching command gives no round-trip sample, so
            // repeated ones cannot distort the measurement.
            if (!removeSentReliableCommand(command.ackReceivedReliableSequenceNumber, command.commandChannelID, nullptr,
                                           &removedType))
                break;
            // Both times are relative to mTimeBase. Arrival at 5000 with an echoed time of 4880
            // gives a sample of 120 ms.
            int sample = timeDiff(mTime, command.ackReceivedSentTime);
            // The echoed time comes from the network. No command waits longer than the disconnect
            // timeout for its acknowledgement, so a sample outside 0 .. that timeout is refused.
            bool const plausible = sample >= 0 && sample <= mPeerData->getDisconnectTimeout();
            if (!plausible)
                QL_LOG(mLogger, WARNINGS, L"acknowledgement with an implausible round-trip sample of %d ms ignored",
                       sample);
            if (removedType == RudpCommandType::SERVERTIME)
            {
                // Half the sample stands for the way back, so the faster the trip, the smaller the
                // error. With a server time of 100000, a sample of 80 and a local clock of 60000,
                // the offset is 100000 + 40 - 60000 = 40040. A sample slower than the current
                // round-trip time, or an implausible one, is discarded and the time is requested
                // again.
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
                // The sample of the CONNECT command replaces the value the update has just
                // produced, so that the round-trip time starts from a real measurement.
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
            // The ID is accepted only while none is set. The value 0xFFFF becomes -1 as a short
            // and so still counts as not set. A payload under 2 bytes leaves the ID open without
            // stopping the handshake.
            if (mPeerID == -1 && command.getPayloadLength() >= 2)
                mPeerID = static_cast<short>(Wire::getU16(command.getPayload()));
            // A repeated VERIFYCONNECT finds the state already changed, so the init message is not
            // queued twice and the sequence offsets are not added twice.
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
            // The reserved byte carries the reason. Values 1 and 3 have a status of their own;
            // other values keep the general one and are logged as a timeout.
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
            // The result is not needed: whether to acknowledge is passed back to onReceiveData
            // through mRefusedForWindow.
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
            // Looked up only after storing, because the queue warning may have called a listener
            // that closed the connection. The channel is then null and the count is skipped.
            RudpChannel* channel = getChannel(command.commandChannelID);
            RudpCommand* first = channel ? channel->getReliableCommandFromQueue(command.startSequenceNumber) : nullptr;
            if (!first || first->commandType != RudpCommandType::SENDFRAGMENT)
                break;
            // Fragments that came before the first one could not be counted yet, so its arrival
            // counts all that are stored, itself included. Take a series of three from number 10,
            // with fragmentsRemaining starting at 3: 11 arrives and counts nothing, 10 arrives and
            // lowers it to 1, 12 arrives and lowers it to 0.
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

    // Shared body of both overloads; the command is forwarded, so the payload is moved only for an
    // rvalue. In the reliable branch true means stored, which the fragment count in execute
    // depends on. In the unreliable branch true is also returned for commands that came too late
    // and were dropped.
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
            // A number equal to the last dispatched one passes this test. dispatchIncomingCommands
            // then discards it as old.
            if (command.reliableSequenceNumber < channel->incomingReliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"old pCommand. not saved. incomingReliableSequenceNumber: %d",
                       channel->incomingReliableSequenceNumber);
                return false;
            }
            // Computed in 64 bits so that extreme numbers cannot overflow the subtraction. With
            // 100 as the last dispatched number, 4196 is still accepted and 4197 is refused.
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
            // The cost of the command is added before comparing, so the limit is checked against
            // what the queues would hold with it. A refusal stays unacknowledged and the command
            // comes back later.
            if (mIncomingBytes + RudpCommandQueue::heldCost(command) > MAX_INCOMING_BYTES &&
                !admitOverIncomingLimit(*channel, command))
            {
                mRefusedForWindow = true;
                return false;
            }
            // Taken before the addition, so with a mark of 100 the warning comes with the 101st
            // stored command.
            unsigned int length = channel->incomingReliableCommands.getSize();
            // A moved command keeps its plain fields; only the payload moves.
            channel->incomingReliableCommands.addElement(std::forward<Command>(command));
            mIncomingQueued = true;
            // The new command moves from the end to its place by number. Dispatching relies on
            // element 0 being the lowest number, and assembleFragments finds its first fragment
            // through findSorted.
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
            // This command belongs before a reliable command that has already been dispatched, so
            // delivering it now would break the order.
            if (command.reliableSequenceNumber < channel->incomingReliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"Info: incoming reliable-seq# < dispatched-rel-seq#. not saved.");
                return true;
            }
            // Late and repeated commands end here: once 7 has been dispatched, 6 and another 7 are
            // dropped.
            if (command.unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber)
            {
                QL_LOG(mLogger, ALL, L"incoming unreliable-seq# < dispatched-unrel-seq#. not saved.");
                return true;
            }
            // The window applies here too, or unreliable commands could wait for a reliable number
            // that is far away. mRefusedForWindow is left alone, as that flag only concerns
            // reliable commands.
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
            if (mIncomingBytes + RudpCommandQueue::heldCost(command) > MAX_INCOMING_BYTES &&
                !admitOverIncomingLimit(*channel, command))
                return false;
            unsigned int length = channel->incomingUnreliableCommands.getSize();
            // The queue is sorted by unreliable number, so element 0 is the oldest. Dropping it
            // keeps the queue at MAX_INCOMING_UNRELIABLE entries.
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

    // Asked only when storing the command would exceed MAX_INCOMING_BYTES. Besides answering, it
    // may reserve the exception for a channel or drop that channel's oldest unreliable command, so
    // a true result should be followed by storing.
    bool RudpPeer::admitOverIncomingLimit(RudpChannel& channel, RudpCommand const& command)
    {
        // Without an exception for this number a full queue could block for good: if 10 was the
        // last one dispatched and the queues are full of 12 and later, only 11 can set them moving
        // again.
        int next = channel.incomingReliableSequenceNumber + 1;
        int number = channel.getChannelNumber();
        if (command.commandFlags == RudpCommandFlags::RELIABLE)
        {
            // The next command, and the fragments of the next message of one channel at a time:
            // what the queues hold can always be dispatched in the end.
            if (command.reliableSequenceNumber == next)
                return true;
            if (command.commandType == RudpCommandType::SENDFRAGMENT && command.startSequenceNumber == next &&
                (mOverLimitChannel < 0 || mOverLimitChannel == number))
            {
                // Reserves the exception for this channel, so that several half-received messages
                // cannot all grow beyond the limit. It is released when the message is dispatched,
                // or by reset.
                mOverLimitChannel = number;
                return true;
            }
        }
        else if (command.reliableSequenceNumber == channel.incomingReliableSequenceNumber)
        {
            // Dispatched at once: it takes the place of the channel's oldest, or an empty queue's.
            RudpCommandQueue& unreliable = channel.incomingUnreliableCommands;
            if (!unreliable.isEmpty())
                unreliable.removeElementAt(0);
            return true;
        }
        // Logs the first refusal and then every thousandth after it (1, 1001, 2001), so that a
        // steady stream of refusals does not flood the log.
        if (mIncomingLimitRefusals++ % 1000 == 0)
            QL_LOG(mLogger, WARNINGS,
                   L"incoming queues hold %u bytes, their limit is %u: command %d on channel %d not saved (%u so far)",
                   static_cast<unsigned int>(mIncomingBytes), static_cast<unsigned int>(MAX_INCOMING_BYTES),
                   command.reliableSequenceNumber, number, mIncomingLimitRefusals);
        return false;
    }

    bool RudpPeer::dispatchCommand(RudpCommandQueue& queue, unsigned int index)
    {
        RudpCommand& command = queue[index];
        // Length and size are read before the removal, because command refers to an element of the
        // queue. Taking the payload first makes this method its owner, so removing the command
        // does not free it.
        int length = command.getPayloadLength();
        unsigned char* payload = queue.takePayloadAt(index);
        mByteCountCurrentDispatch = command.commandLength;
        queue.removeElementAt(index);
        // A command without payload is used up all the same: the callers have already moved the
        // sequence numbers past it.
        if (!payload)
            return false;
        // The queue may be gone once the message layer has called the listener.
        bool result = deserializeOperation(payload, length);
        deallocateArray(payload);
        return result;
    }

    // Joins a complete series into its first fragment, which then carries the whole message. A
    // first pass checks every piece without changing anything, so a false result leaves the queue
    // as it was; the second pass copies.
    bool RudpPeer::assembleFragments(RudpChannel& channel, RudpCommand& first)
    {
        // The caller hands over the command whose turn it is. If that is a fragment from the
        // middle of a series, the beginning can no longer arrive.
        if (first.reliableSequenceNumber != first.startSequenceNumber)
            return false;
        if (first.fragmentCount <= 0)
            return first.totalLength == 0;
        RudpCommandQueue& queue = channel.incomingReliableCommands;
        // Each piece must begin where the one before it ended. Pieces of 1000, 1000 and 500 bytes
        // need the offsets 0, 1000 and 2000 and a total of 2500, which rules out gaps and
        // overlaps.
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
        // Allocated only now that totalLength is known to equal the bytes actually held, so a
        // wrong length in a command cannot cause a huge allocation.
        unsigned char* message = allocateArray<unsigned char>(static_cast<std::size_t>(first.totalLength));
        for (int i = 0; i < first.fragmentCount; ++i)
        {
            RudpCommand* piece = channel.getReliableCommandFromQueue(first.startSequenceNumber + i);
            if (piece->getPayloadLength() > 0)
                std::memcpy(message + piece->fragmentOffset, piece->getPayload(),
                            static_cast<std::size_t>(piece->getPayloadLength()));
        }
        // Copied because the removals below shift the queue, after which first may refer to
        // another command.
        int start = first.startSequenceNumber;
        int count = first.fragmentCount;
        int total = first.totalLength;
        // Starts at 1: the first fragment stays in the queue to take the joined payload.
        for (int i = 1; i < count; ++i)
            channel.removeReliableCommandFromQueue(start + i);
        // The queue shifted: find the first fragment again.
        unsigned int at = static_cast<unsigned int>(queue.findSorted(start, true));
        queue.setPayloadAt(at, message, total);
        deallocateArray(message);
        // Counts 12 bytes for each fragment on top of the message, so three fragments with 2500
        // bytes give 2536. dispatchCommand reports this as the size of the current dispatch.
        queue[at].commandLength = total + 12 * count;
        return true;
    }

    // Delivers at most one message per call. Channels are searched in order with the control
    // channel last, and within a channel unreliable commands come before reliable ones. Each
    // delivery returns straight away, because the listener may have freed the channels.
    bool RudpPeer::dispatchIncomingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->dispatchIncomingCommandsCalled();
        if (mConnectionState == ConnectionState::DISCONNECTING)
        {
            // Gives pending sends up to 1000 ms to leave before the socket is stopped. Until then
            // each call returns here, and nothing more is delivered.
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
            // Looks at the previous channel, whose queues are final only after its own turn has
            // removed outdated commands. The last channel is added after the loop.
            if (n > 0)
                waiting = waiting || !mpChannels[n - 1]->incomingUnreliableCommands.isEmpty() ||
                          !mpChannels[n - 1]->incomingReliableCommands.isEmpty();
            RudpCommandQueue& unreliable = channel.incomingUnreliableCommands;
            // With a limit of 20 and 50 waiting, the 30 oldest are dropped. A limit of 0 turns
            // this off.
            if (limit > 0 && unreliable.getSize() > static_cast<unsigned int>(limit))
                unreliable.removeFirst(unreliable.getSize() - static_cast<unsigned int>(limit));
            for (unsigned int i = 0; i < unreliable.getSize();)
            {
                RudpCommand& command = unreliable[i];
                if (command.unreliableSequenceNumber < channel.incomingUnreliableSequenceNumber ||
                    command.reliableSequenceNumber < channel.incomingReliableSequenceNumber)
                {
                    // The index stays, since the next command moves into this position.
                    unreliable.removeElementAt(i);
                    continue;
                }
                // An unreliable command is due only while the reliable command it follows is the
                // last one dispatched. One that names reliable 5 waits as long as the channel is
                // at 4.
                if (command.reliableSequenceNumber == channel.incomingReliableSequenceNumber)
                {
                    // The number is advanced before dispatching, because the channel may no longer
                    // exist afterwards.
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
                // A gap holds back this channel alone: 7 waits for the missing 6, while the loop
                // goes on to the other channels.
                if (command.reliableSequenceNumber != channel.incomingReliableSequenceNumber + 1)
                {
                    QL_LOG(mLogger, ALL,
                           L"do not dispatch if that command is not the very next one available (this is reliable)");
                    break;
                }
                if (command.commandType == RudpCommandType::SENDFRAGMENT)
                {
                    // Waits only for the first fragment of an unfinished series. A later fragment
                    // at this position goes on to assembleFragments, which rejects it.
                    if (command.reliableSequenceNumber == command.startSequenceNumber && command.fragmentsRemaining > 0)
                        break;
                    int start = command.reliableSequenceNumber;
                    if (!assembleFragments(channel, command))
                    {
                        QL_LOG(mLogger, ERRORS, L"invalid fragment series starting at %d", start);
                        // The broken series holds the next number of this channel, so nothing
                        // behind it could ever be delivered. The connection is therefore given up.
                        mConnectionState = ConnectionState::FAILED;
                        listener().onStatusChanged(StatusCode::RECEIVE_ERROR);
                        disconnect();
                        return false;
                    }
                    // Looked up again, because joining the fragments has shifted the queue and
                    // command can no longer be relied on.
                    RudpCommand* head = channel.getReliableCommandFromQueue(start);
                    // The whole series is used up at once: a message of three fragments starting
                    // at 11 takes the channel from 10 to 13, and 14 is expected next.
                    channel.incomingReliableSequenceNumber += head->fragmentCount;
                    if (mOverLimitChannel == channel.getChannelNumber())
                        mOverLimitChannel = -1;
                    return dispatchCommand(reliable, 0);
                }
                channel.incomingReliableSequenceNumber = command.reliableSequenceNumber;
                return dispatchCommand(reliable, 0);
            }
        }
        // Reached only when no channel had a command that was due. The flag stays true while
        // commands wait behind a gap or for fragments; otherwise later calls return early until
        // storeIncomingCommand sets it again.
        RudpChannel const& last = *mpChannels[channelCount - 1];
        mIncomingQueued =
            waiting || !last.incomingUnreliableCommands.isEmpty() || !last.incomingReliableCommands.isEmpty();
        return false;
    }
} // namespace Quarnel::Tarvex::Internal
