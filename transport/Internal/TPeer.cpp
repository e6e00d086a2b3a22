/*
 * Runs a peer over a connection that delivers whole messages in order: TCP with its own framing,
 * or a WebSocket on Windows. Outgoing operations are queued as finished bytes by send() and
 * written by sendOutgoingCommands(), while pings bypass that queue. Incoming messages are queued
 * in onReceiveData() and deserialized one at a time by dispatchIncomingCommands(). On TCP a
 * successful connect sends the init frame, and initCallback() then moves the state from CONNECTING
 * to CONNECTED. Ping replies supply the round-trip time and the server clock offset, and the time
 * of the last accepted message feeds the idle check in serviceBasic().
 */
#include "transport/Internal/TPeer.h"

#if defined(_WIN32)
#include "transport/WebSocket/Windows/WebSocketConnect.h"
#endif

#include <cstring>

#include "common/Helpers/WireBytes.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/TConnect.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using namespace Common::MemoryManagement;
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;
    using Common::DebugLevel::INFO;
    using Common::DebugLevel::WARNINGS;

    // Template for outgoing frames. The length in bytes 1 to 4 and the last two bytes are written
    // by send() when the frame is queued.
    unsigned char const TPeer::mTcpHeader[7] = {0xFB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

    namespace
    {
        using Common::Helpers::WireBytes::getI32;
        using Common::Helpers::WireBytes::putU32;

        int intParameter(OperationResponse const& response, unsigned char key)
        {
            return Common::ValueObject<int>(response.getParameterForCode(key)).getValueCopy();
        }
    } // namespace

    // The ping clock starts at construction, so the first ping becomes due only after a full
    // interval.
    TPeer::TPeer(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                 unsigned char connectionProtocol)
        : PeerBase(peerData, logger, connectionProtocol, 0), mOutgoingOperations(0, 1), mIncomingOperations(0, 1),
          mTimeOfLastPing(now()), mIsTCP(ConnectionProtocol::getIsTCP(connectionProtocol))
    {
    }

    TPeer::~TPeer()
    {
        clearAllQueues();
    }

    // Can return null for a protocol other than TCP, which is why the sending code checks
    // mpConnection before using it.
    TarvexConnect* TPeer::allocateConnection(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                             bool flag) const
    {
        if (mIsTCP)
            return allocate<TConnect>(listener, mPeerData->getVersionInfo(), flag);
#if defined(_WIN32)
        return allocate<WebSocketConnect>(listener, getLogger(), mPeerData->getVersionInfo());
#else
        // This build carries no WebSocket client.
        return nullptr;
#endif
    }

    bool TPeer::connect(JString const& address, JString const& appID, Object const& customData, bool flag)
    {
        // A connection object that already exists is used again; flag then has no effect here.
        if (!mpConnection)
            mpConnection = allocateConnection(*this, flag);
        bool started = PeerBase::connect(address, appID, customData);
        // The idle check also bounds a connect that the server never answers.
        mTimeOfLastAckReceived = now();
        return started;
    }

    void TPeer::onConnect(int error)
    {
        PeerBase::onConnect(error);
        // The init frame is sent here for TCP only, and not when the peer already counts as
        // connected.
        if (error != 0 || !mIsTCP || mConnectionState == ConnectionState::CONNECTED)
            return;
        sendInit();
        // sendInit() only queues the frame, so it is flushed right away. The sendPing() inside
        // this call does nothing before CONNECTED, so no ping can get ahead of the init.
        sendOutgoingCommands();
    }

    // Builds header plus init data in one block, because send() writes the length into the frame
    // itself. The block stays owned here and is freed after queueing.
    void TPeer::sendInit()
    {
        unsigned int size = mInitData.getSize() + TCP_HEADER_SIZE;
        unsigned char* frame = allocateArray<unsigned char>(size);
        std::memcpy(frame, mTcpHeader, TCP_HEADER_SIZE);
        if (mInitData.getSize())
            std::memcpy(frame + TCP_HEADER_SIZE, mInitData.getCArray(), mInitData.getSize());
        send(1, frame, size, 0);
        deallocateArray(frame);
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsOutgoing->countControlCommand(static_cast<int>(size));
    }

    // The early return keeps a second call from reporting DISCONNECTED again. Received messages
    // that were not yet dispatched are dropped along with the unsent ones, and the listener is
    // told last, when queues and connection are already dealt with.
    void TPeer::disconnect()
    {
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING)
            return;
        clearAllQueues();
        PeerBase::stopConnection();
        listener().onStatusChanged(StatusCode::DISCONNECTED);
    }

    void TPeer::serviceBasic()
    {
        PeerBase::serviceBasic();
        int timeout = mPeerData->getDisconnectTimeout();
        // A negative timeout means none.
        if (timeout < 0)
            return;
        if (mConnectionState != ConnectionState::CONNECTED && mConnectionState != ConnectionState::CONNECTING)
            return;
        int time = now();
        // With a timeout of 10000 ms and a last receive at 5000, the peer is still kept at 15000
        // and given up at 15001.
        if (timeDiff(time, mTimeOfLastAckReceived) <= timeout)
            return;
        QL_LOG(mLogger, INFO, L"disconnect due to a timeout - time: %d   time of last receive: %d", time,
               mTimeOfLastAckReceived);
        // FAILED is not one of the states disconnect() returns early on, so the listener gets
        // TIMEOUT_DISCONNECT first and DISCONNECTED after it.
        mConnectionState = ConnectionState::FAILED;
        listener().onStatusChanged(StatusCode::TIMEOUT_DISCONNECT);
        disconnect();
    }

    // Writes the queue from its front until it is empty or the transport would block. The result
    // is false on every path, so it does not tell whether anything is left;
    // getQueuedOutgoingCommands() does.
    bool TPeer::sendOutgoingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        bool stats = mPeerData->getTrafficStatsEnabled();
        if (stats)
            mpTrafficStatsGameLevel->sendOutgoingCommandsCalled();
        if (mConnectionState == ConnectionState::DISCONNECTED)
            return false;
        sendPing();
        int removed = 0;
        while (mOutgoingOperations.getSize() && mpConnection)
        {
            Operation const& first = mOutgoingOperations[0u];
            int result = mpConnection->sendPackage(first.getData(), static_cast<int>(first.getSize()));
            // Only WOULD_BLOCK keeps the operation at the front for a later call. Any other
            // result, failures included, removes it and the loop moves on.
            if (result == TransportResult::WOULD_BLOCK)
                break;
            // The reference first points into the queue and must not be used after this line.
            mOutgoingOperations.removeElementAt(0);
            ++removed;
        }
        // A flush counts as one packet however many operations it carried: three operations sent
        // give one packet with three commands.
        if (removed && stats)
        {
            mpTrafficStatsOutgoing->incrementTotalPacketCount();
            mpTrafficStatsOutgoing->countTotalCommandsInPackets(removed);
        }
        return false;
    }

    // There are no acknowledgements to send here, so this only keeps the connection alive with a
    // ping that is due. Queued operations stay where they are.
    bool TPeer::sendAcksOnly()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->sendOutgoingCommandsCalled();
        if (mConnectionState != ConnectionState::DISCONNECTED)
            sendPing();
        return false;
    }

    void TPeer::sendPing()
    {
        int interval = mPeerData->getTimePingInterval();
        if (!mpConnection || mConnectionState != ConnectionState::CONNECTED || interval <= 0)
            return;
        int time = now();
        // The comparison is strict: with an interval of 1000 ms and the last ping at 5000, the
        // next one goes out at 6001 at the earliest.
        if (timeDiff(time, mTimeOfLastPing) <= interval)
            return;
        QL_LOG(mLogger, ALL, L"adding PING");
        // Noted before sending and whatever the outcome, so a ping that fails is not tried again
        // until the interval has passed once more.
        mTimeOfLastPing = time;
        if (mIsTCP)
        {
            unsigned char ping[TCP_PING_SIZE];
            ping[0] = 0xF0;
            // The client clock travels with the ping; the reply brings it back, and
            // updateByPingTimes() subtracts it from the current time.
            putU32(ping + 1, static_cast<unsigned int>(time));
            mpConnection->sendPackage(ping, TCP_PING_SIZE);
            if (mPeerData->getTrafficStatsEnabled())
                mpTrafficStatsOutgoing->countControlCommand(TCP_PING_SIZE);
        }
        else
        {
            JVector<unsigned char> bytes = generatePingBytes();
            mpConnection->sendPackage(bytes.getCArray(), static_cast<int>(bytes.getSize()));
        }
    }

    // The server time comes with a ping reply, so this merely asks for a ping. The conditions of
    // sendPing() still apply: nothing goes out before CONNECTED or within the current interval.
    void TPeer::fetchServerTimestamp()
    {
        if (mConnectionState == ConnectionState::DISCONNECTED || mConnectionState == ConnectionState::DISCONNECTING)
        {
            QL_LOG(mLogger, WARNINGS,
                   L"called in a disconnected state. Tarvex can't fetch the servertime while disconnected and will "
                   L"ignore this call. Please repeat it, when you are connected.");
            listener().onStatusChanged(StatusCode::SEND_ERROR);
            return;
        }
        sendPing();
    }

    // Queues finished bytes; nothing is written to the connection here. For TCP, data must already
    // begin with the 7 header bytes, as sendInit() and serializeOperation() arrange, and they are
    // changed in place. commandType is only logged.
    void TPeer::send(unsigned char commandType, unsigned char* data, unsigned int size, unsigned char)
    {
        QL_LOG(mLogger, ALL, L"cType: %d payloadSize: %d", commandType, size);
        if (!data || !size)
            return;
        if (mIsTCP)
        {
            if (size < static_cast<unsigned int>(TCP_HEADER_SIZE))
                return;
            // The length covers the header too: 41 bytes of payload are announced as 48, and the
            // receive side of the TCP transport counts the same way.
            putU32(data + 1, size);
            data[5] = 0x00;
            data[6] = 0x01;
        }
        // The empty operation is added first and filled inside the queue, through the reference
        // that addElement() returns.
        mOutgoingOperations.addElement(Operation()).setData(data, size);
        // Tested for equality, so the warning comes when the queue reaches the threshold and is
        // not repeated for each further operation above it.
        if (mOutgoingOperations.getSize() == mPeerData->getWarningSizeOutgoingReliable())
            listener().onStatusChanged(StatusCode::QUEUE_OUTGOING_RELIABLE_WARNING);
    }

    // Lets the base class produce the message and, for TCP, puts the frame header in front. The
    // length field is still zero afterwards; send() fills it in.
    bool TPeer::serializeOperation(OperationRequest const* request, unsigned char** data, int* size, bool encrypt,
                                   unsigned char messageType)
    {
        if (!PeerBase::serializeOperation(request, data, size, encrypt, messageType))
        {
            mByteCountLastOperation = 0;
            return false;
        }
        if (mIsTCP)
        {
            unsigned int framed = static_cast<unsigned int>(*size) + TCP_HEADER_SIZE;
            unsigned char* frame = allocateArray<unsigned char>(framed);
            std::memcpy(frame, mTcpHeader, TCP_HEADER_SIZE);
            std::memcpy(frame + TCP_HEADER_SIZE, *data, static_cast<std::size_t>(*size));
            // The base class's buffer is replaced by the larger one, so a 20-byte message comes
            // back as 27 bytes at a new address. The caller must go by the updated pointer and
            // size.
            deallocateArray(*data);
            *data = frame;
            *size = static_cast<int>(framed);
        }
        // Taken after framing, so on TCP the count includes the 7 header bytes.
        mByteCountLastOperation = *size;
        if (mPeerData->getTrafficStatsEnabled())
        {
            mpTrafficStatsOutgoing->countReliableOpCommand(*size);
            mpTrafficStatsGameLevel->countOperation(*size);
        }
        return true;
    }

    void TPeer::onReceiveData(unsigned char* data, int size, int error)
    {
        QL_LOG(mLogger, ALL, L"length = %d, error = %d", size, error);
        if (error != 0)
        {
            // As with the timeout, FAILED lets disconnect() run to its end: the listener sees
            // RECEIVE_ERROR, then DISCONNECTED.
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::RECEIVE_ERROR);
            disconnect();
            return;
        }
        if (!data || size <= 0)
            return;
        mTimestampOfLastReceive = now();
        bool stats = mPeerData->getTrafficStatsEnabled();
        if (stats)
        {
            mpTrafficStatsIncoming->incrementTotalPacketCount();
            mpTrafficStatsIncoming->countTotalCommandsInPackets(1);
            mpTrafficStatsIncoming->countReliableOpCommand(size);
        }
        if (data[0] == MessageType::MAGIC)
        {
            // Only queued here. Deserializing, and whatever it triggers, waits until
            // dispatchIncomingCommands() is called.
            mIncomingOperations.addElement(Operation()).setData(data, static_cast<unsigned int>(size));
            if (mIncomingOperations.getSize() == mPeerData->getWarningSizeIncomingReliable())
                listener().onStatusChanged(StatusCode::QUEUE_INCOMING_RELIABLE_WARNING);
        }
        else if (data[0] == 0xF0)
        {
            // The two times below occupy bytes 1 to 4 and 5 to 8, so a shorter message would be
            // read past its end.
            if (size < TCP_PING_REPLY_SIZE)
            {
                QL_LOG(mLogger, ERRORS, L"ping message too short: %d", size);
                return;
            }
            updateByPingTimes(getI32(data + 1), getI32(data + 5));
            if (stats)
                mpTrafficStatsIncoming->countControlCommand(TCP_PING_REPLY_SIZE);
        }
        else
        {
            QL_LOG(mLogger, ERRORS, L"Magic number should be 0xF0 or 0xF3, but it is: 0x%X", data[0]);
            return;
        }
        // Reached only by messages with a known first byte and, for pings, sufficient length.
        // Anything else returned above and does not postpone the idle timeout. A ping whose sample
        // is rejected still counts, as it shows the server is answering.
        mTimeOfLastAckReceived = now();
    }

    void TPeer::updateByPingTimes(int serverTime, int clientTime)
    {
        int sample = timeDiff(now(), clientTime);
        // The echoed time comes from the network: a reply older than the disconnect timeout or from
        // the future is no round trip of this connection.
        if (sample < 0 || sample > mPeerData->getDisconnectTimeout())
        {
            QL_LOG(mLogger, WARNINGS, L"ping reply with an implausible round-trip sample of %d ms ignored", sample);
            return;
        }
        bool known = mServerTimeOffsetIsAvailable;
        // The first sample seeds the round-trip time, so the update below starts from a measured
        // value.
        if (!known)
            mRoundTripTime = sample;
        updateRoundTripTimeAndVariance(sample);
        if (!known)
        {
            // Half the round trip is taken as the reply's travel time. With a server time of
            // 50000, a sample of 80 and a local clock of 10000, the offset is 50000 + 40 - 10000 =
            // 40040. Later samples leave it unchanged while the flag is set.
            mServerTimeOffset = timeDiff(timeAdd(serverTime, sample >> 1), now());
            mServerTimeOffsetIsAvailable = true;
        }
    }

    // The buffer must hold a whole reply: the first byte and two 4-byte times. The incoming value
    // of *size is not looked at; it only returns the number of bytes used, 0 for a null buffer.
    void TPeer::readPingFromBuffer(unsigned char* buffer, int* size)
    {
        if (!buffer)
        {
            *size = 0;
            return;
        }
        updateByPingTimes(getI32(buffer + 1), getI32(buffer + 5));
        *size = TCP_PING_REPLY_SIZE;
    }

    void TPeer::readPingOpResponse(OperationResponse const* response)
    {
        // Parameter 1 is the client clock that generatePingBytes() stored under the same key, and
        // parameter 2 is the server's time.
        if (response)
            updateByPingTimes(intParameter(*response, 2), intParameter(*response, 1));
    }

    // Handles at most one message per call, so callers repeat it to drain the queue. False can
    // mean an empty queue or come from the deserializer.
    bool TPeer::dispatchIncomingCommands()
    {
        QL_LOG(mLogger, ALL, L"");
        if (mPeerData->getTrafficStatsEnabled())
            mpTrafficStatsGameLevel->dispatchIncomingCommandsCalled();
        if (!mIncomingOperations.getSize())
            return false;
        unsigned int size = mIncomingOperations[0u].getSize();
        // The bytes are taken out of the queue before their element is removed, and belong to this
        // method until it frees them. Deserializing may therefore change or clear the queue
        // without touching the message in progress.
        unsigned char* bytes = mIncomingOperations[0u].takeData();
        mIncomingOperations.removeElementAt(0);
        mByteCountCurrentDispatch = static_cast<int>(size);
        bool result = deserializeOperation(bytes, static_cast<int>(size));
        deallocateArray(bytes);
        return result;
    }

    void TPeer::initCallback()
    {
        // Only a pending connect is completed; an init answer that arrives in another state does
        // not bring the peer back to CONNECTED. The state changes first, so the base class already
        // finds it set.
        if (mConnectionState == ConnectionState::CONNECTING)
            mConnectionState = ConnectionState::CONNECTED;
        PeerBase::initCallback();
    }

    int TPeer::getIncomingReliableCommandsCount() const
    {
        return static_cast<int>(mIncomingOperations.getSize());
    }

    // The same number as getIncomingReliableCommandsCount(), since there is just one incoming
    // queue.
    int TPeer::getQueuedIncomingCommands() const
    {
        return static_cast<int>(mIncomingOperations.getSize());
    }

    int TPeer::getQueuedOutgoingCommands() const
    {
        return static_cast<int>(mOutgoingOperations.getSize());
    }

    void TPeer::clearAllQueues()
    {
        mOutgoingOperations.removeAllElements();
        mIncomingOperations.removeAllElements();
    }

    JVector<unsigned char> TPeer::generatePingBytes()
    {
        // sendPing() does not use this branch: it builds its TCP ping itself.
        if (mIsTCP)
        {
            unsigned char bytes[13];
            std::memset(bytes, 0x7D, 12);
            bytes[12] = 0;
            return JVector<unsigned char>(bytes, 13);
        }
        // The WebSocket ping: internal operation 1 with the client clock. Built by the base
        // serializer, so neither statistics nor byte counts change (a ping thread may call this).
        Parameters parameters;
        parameters.put(1, Common::ValueObject<int>(now()));
        OperationRequest request(1, parameters);
        unsigned char* data = nullptr;
        int size = 0;
        // On failure the result is an empty vector.
        if (!PeerBase::serializeOperation(&request, &data, &size, false, MessageType::INTERNAL_OPERATION_REQUEST))
            return JVector<unsigned char>();
        JVector<unsigned char> bytes(data, static_cast<unsigned int>(size));
        deallocateArray(data);
        return bytes;
    }

    bool TPeer::getIsConnectionSecure() const
    {
        // Answers from the protocol in use, not from the state of the connection, so it also holds
        // before connecting.
        return ConnectionProtocol::getIsSecure(mConnectionProtocol);
    }
} // namespace Quarnel::Tarvex::Internal
