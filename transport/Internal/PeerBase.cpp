/*
 * Drives one peer's connection from connect() to disconnect and turns transport events into
 * listener callbacks. service() pumps the transport, dispatches what arrived and sends what is
 * queued, until nothing is left. Incoming messages pass through deserializeOperation(), which
 * picks a handler by type; outgoing requests pass through opCustom(), which checks, serializes and
 * sends them. The key exchange starts in opExchangeKeysForEncryption() and ends in
 * deriveSharedKey(). The payload encryptor sits in the peer data, so this class remembers which
 * one it made itself. Ping results are stored under a mutex and delivered from service().
 */
#include "transport/Internal/PeerBase.h"

#include <cstring>

#include "common/ASCIIString.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/NonDeterministicRand.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"
#include "transport/Internal/RoundTripTime.h"
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#include "transport/Internal/RudpCommand.h"
#endif
#include "transport/PeerState.h"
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
    using Encryption::PayloadEncryptor;

    // One mutex for all peers, because the member is static. It is not recursive, so code holding
    // it must not call cleanupNonHierarchical() or onPingResponse(), which lock it themselves.
    std::mutex PeerBase::mPingMutex;

    PeerBase::PeerBase(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                       unsigned char connectionProtocol, int packageHeaderSize)
        : mPeerData(peerData), mLogger(logger), mPingResultAddresses(0, 1), mPingResultTimes(0, 1),
          mPingResultSendTimes(0, 1), mInitData(0, 1), mConnectionProtocol(connectionProtocol)
    {
        mpTrafficStatsIncoming = allocate<TrafficStatsCounter>(packageHeaderSize);
        mpTrafficStatsOutgoing = allocate<TrafficStatsCounter>(packageHeaderSize);
        mpTrafficStatsGameLevel = allocate<TrafficStatsGameLevelCounter>();
    }

    PeerBase::~PeerBase()
    {
        if (mpConnection)
        {
            // This stops the transport directly and not through PeerBase::stopConnection(), so no
            // cleanup() or new challenge happens here and this code reports no DISCONNECTED
            // status. The connection ends before the keys and lists below are released.
            mpConnection->stopConnection(true);
            mpConnection->release();
            mpConnection = nullptr;
        }
        mConnectionState = ConnectionState::DISCONNECTED;
        freePrivateKey();
        freePreparedKeys();
        dropOwnPayloadEncryptor();
        {
            std::lock_guard<std::mutex> lock(mPingMutex);
            mPingResultAddresses.removeAllElements();
            mPingResultTimes.removeAllElements();
            mPingResultSendTimes.removeAllElements();
        }
        deallocate(mpTrafficStatsIncoming);
        deallocate(mpTrafficStatsOutgoing);
        deallocate(mpTrafficStatsGameLevel);
    }

    TarvexListener& PeerBase::listener() const
    {
        return mPeerData->getListener();
    }

    int PeerBase::newChallenge()
    {
        // Only the server echoes it, so any value works on the wire; an unpredictable one keeps
        // off-path senders from injecting datagrams.
        return qlnonDeterministicRand();
    }

    // Besides freeing the key, this ends the key exchange: a non-null mpPrivateKey is what
    // opExchangeKeysForEncryption() takes as "already in progress". Calling it again does nothing
    // more.
    void PeerBase::freePrivateKey()
    {
        if (mpPrivateKey)
            PayloadEncryptor::releaseKeyBuffer(mpPrivateKey);
        mpPrivateKey = nullptr;
        mPrivateKeySize = 0;
    }

    // Makes the key pair ahead of time so that the exchange can start without that work. A pair
    // already waiting is kept, and a failure frees whichever half was made.
    bool PeerBase::prepareKeyExchange()
    {
        if (mpPreparedPrivateKey)
            return true;
        if (PayloadEncryptor::generateClientKeys(&mpPreparedPrivateKey, &mPreparedPrivateKeySize, &mpPreparedPublicKey,
                                                 &mPreparedPublicKeySize))
            return true;
        freePreparedKeys();
        return false;
    }

    void PeerBase::freePreparedKeys()
    {
        if (mpPreparedPrivateKey)
            PayloadEncryptor::releaseKeyBuffer(mpPreparedPrivateKey);
        if (mpPreparedPublicKey)
            PayloadEncryptor::releaseKeyBuffer(mpPreparedPublicKey);
        mpPreparedPrivateKey = mpPreparedPublicKey = nullptr;
        mPreparedPrivateKeySize = mPreparedPublicKeySize = 0;
    }

    // mpOwnPayloadEncryptor does not own the object; it only records which encryptor this peer
    // installed. If the peer data meanwhile holds another one, that one is left alone and only the
    // record is cleared.
    void PeerBase::dropOwnPayloadEncryptor()
    {
        if (mpOwnPayloadEncryptor && mPeerData->getPayloadEncryptor() == mpOwnPayloadEncryptor)
        {
            mPeerData->deletePayloadEncryptor();
            mPeerData->setEncryptorFromKeyExchange(false);
        }
        mpOwnPayloadEncryptor = nullptr;
    }

    bool PeerBase::connect(JString const& address, JString const& appID, Object const& customData)
    {
        QL_LOG(mLogger, INFO, L"address: %ls", address.cstr());
        // Must come before the values below are set: it clears the leftovers of an earlier
        // connection and puts the state back to DISCONNECTED, which is also what remains if
        // startConnection() fails.
        reset();
        mServerAddress = address;
        // An empty appID is sent as "Lite".
        Common::ASCIIString ascii = appID.length() ? appID.ASCIIRepresentation() : Common::ASCIIString("Lite");
        mPeerData->setInitBlockAppID(ascii.cstr(), static_cast<int>(ascii.size()));
        // Stored before the transport starts, because onConnect() adds the IPv6 flag to it.
        mInitValues.reset(allocate<InitValues>(address, appID, customData));
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        // Without custom data there are no sequence offsets from the secret on this connection.
        if (customData == Object())
            mPeerData->setDatagramEncryptionSecret(Common::JVector<unsigned char>());
#endif
        if (!mpConnection || !mpConnection->startConnection(address, appID))
        {
            QL_LOG(mLogger, ERRORS, L"failed: TarvexConnect::startConnection() failed.");
            return false;
        }
        mConnectionState = ConnectionState::CONNECTING;
        return true;
    }

    // On failure the listener hears CONNECT_FAILED first and DISCONNECTED second, the latter from
    // onDisconnected(), which also stops the transport. On success the IPv6 choice is recorded in
    // both places before generateInitData() runs.
    void PeerBase::onConnect(int errorCode)
    {
        QL_LOG(mLogger, ALL, L"");
        if (errorCode != 0)
        {
            QL_LOG(mLogger, ERRORS, L"%d", errorCode);
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::CONNECT_FAILED);
            onDisconnected();
            return;
        }
        bool ipv6 = mpConnection && mpConnection->getUsingIPv6();
        if (mInitValues)
            mInitValues->setUsingIPv6(ipv6);
        mPeerData->setInitBlockIPv6(ipv6);
        generateInitData();
    }

    // The same error weighs differently by state. While connecting, every error ends the attempt.
    // Later only an unreachable network or a closed transport ends the connection; other errors
    // are reported as SEND_ERROR and the connection goes on.
    void PeerBase::onSendCommands(int errorCode)
    {
        if (errorCode == 0)
            return;
        if (mConnectionState == ConnectionState::CONNECTING)
        {
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::CONNECT_FAILED);
            disconnect();
        }
        else if (errorCode == TransportResult::NETWORK_UNREACHABLE || errorCode == TransportResult::CLOSED)
        {
            mConnectionState = ConnectionState::FAILED;
            listener().onStatusChanged(StatusCode::CONNECTION_LOST);
            disconnect();
        }
        else
            listener().onStatusChanged(StatusCode::SEND_ERROR);
    }

    void PeerBase::onDisconnected()
    {
        QL_LOG(mLogger, ALL, L"");
        // Stopping comes first, so the listener is told only after the old connection's state has
        // been cleaned up and may start a new one from the callback.
        stopConnection();
        listener().onStatusChanged(StatusCode::DISCONNECTED);
    }

    // Without a transport the result is CLOSED, but the cleanup still runs. The new challenge and
    // time base keep the values of the ended connection from being used again.
    int PeerBase::stopConnection()
    {
        int result = mpConnection ? mpConnection->stopConnection(true) : TransportResult::CLOSED;
        cleanup();
        mChallenge = newChallenge();
        mTimeBase = now();
        return result;
    }

    // Goes further than cleanup(): it also forgets the peer ID, round trip time and server time
    // offset, which stay readable after a mere disconnect.
    void PeerBase::reset()
    {
        QL_LOG(mLogger, ALL, L"");
        cleanup();
        mPeerID = -1;
        mTimeBase = now();
        mChallenge = newChallenge();
        mRoundTripTime = RoundTripTime::INITIAL;
        mServerTimeOffset = 0;
        mServerTimeOffsetIsAvailable = false;
        // A new connection has not been answered yet, whatever the previous one got.
        mInitResponseReceived = false;
    }

    void PeerBase::cleanup()
    {
        cleanupNonHierarchical();
    }

    void PeerBase::cleanupNonHierarchical()
    {
        mConnectionState = ConnectionState::DISCONNECTED;
        freePrivateKey();
        // Only an encryptor from a key exchange is dropped, since its key belongs to the
        // connection that just ended. One installed by initUserDataEncryption() has the flag off
        // and survives a reconnect.
        if (mPeerData->getEncryptorFromKeyExchange())
            dropOwnPayloadEncryptor();
        std::lock_guard<std::mutex> lock(mPingMutex);
        mPingResultAddresses.removeAllElements();
        mPingResultTimes.removeAllElements();
        mPingResultSendTimes.removeAllElements();
    }

    void PeerBase::service(bool dispatch)
    {
        QL_LOG(mLogger, ALL, dispatch ? L"dispatch == true" : L"dispatch == false");
        // The transport is pumped on the first round and again once the millisecond clock has
        // moved on; the other rounds only hand on what is already queued and send what that
        // produced. Pumping on every round mostly asks an empty socket once per dispatched
        // message; what arrives within the same millisecond waits for the next pump like anything
        // arriving just after service() returned, and no timer (resends, pings, timeouts) fires
        // without the datagrams received before its millisecond. A send still waiting in the
        // transport is pushed on every round, so a long burst of datagrams is not refused.
        int pumpedAt = now();
        bool first = true;
        mRoundClockFresh = false;
        auto pump = [&]()
        {
            // Example: service() starts at millisecond 1000 and pumps. A second round still at
            // 1000 returns early, while a third at 1001 pumps and moves pumpedAt to 1001. Pending
            // sends skip the clock test altogether.
            if (!first && !(mpConnection && mpConnection->getHasPendingSends()))
            {
                // A clock value marked fresh during the round saves another call to now(). The
                // mark is removed at once, so a value is used for one decision only.
                int current = mRoundClockFresh ? mRoundClock : now();
                mRoundClockFresh = false;
                if (current == pumpedAt)
                    return;
                pumpedAt = current;
            }
            first = false;
            serviceBasic();
        };
        if (dispatch)
        {
            // Both results are stored before they are tested. Writing the calls into the condition
            // with || would skip sending whenever something was dispatched.
            bool d, s;
            do
            {
                pump();
                d = dispatchIncomingCommands();
                s = sendOutgoingCommands();
            } while (d || s);
        }
        else
        {
            // Without dispatch, received commands stay queued, and the loop runs only as long as
            // there is something to send.
            do
                pump();
            while (sendOutgoingCommands());
        }
    }

    void PeerBase::serviceBasic()
    {
        if (mpConnection)
            mpConnection->service();
        // The flag spares the usual call the mutex. This acquire pairs with the release store in
        // onPingResponse().
        if (!mPingResultsWaiting.load(std::memory_order_acquire))
            return;
        // Take the results out under the lock and deliver after it, so a listener that services
        // the peer again, or a ping thread finishing meanwhile, cannot deadlock on it.
        Common::JVector<JString> addresses(0, 1);
        Common::JVector<int> times(0, 1);
        Common::JVector<int> sendTimes(0, 1);
        {
            std::lock_guard<std::mutex> lock(mPingMutex);
            // Cleared while the lock is held: a result added later sets it again, so none is left
            // waiting unnoticed.
            mPingResultsWaiting.store(false, std::memory_order_relaxed);
            if (!mPingResultAddresses.getSize())
                return;
            addresses = mPingResultAddresses;
            times = mPingResultTimes;
            sendTimes = mPingResultSendTimes;
            mPingResultAddresses.removeAllElements();
            mPingResultTimes.removeAllElements();
            mPingResultSendTimes.removeAllElements();
        }
        // The three lists run in parallel, so index i names one ping in each of them.
        for (unsigned int i = 0; i < addresses.getSize(); ++i)
            listener().onPingResponse(addresses[i], static_cast<unsigned int>(times[i]),
                                      static_cast<unsigned int>(sendTimes[i]));
    }

    // Only stores the result, so the listener is not called on the thread that measured the ping.
    // All three lists grow under one lock and therefore keep equal lengths.
    void PeerBase::onPingResponse(JString const& address, unsigned int pingTime, int sendTime)
    {
        std::lock_guard<std::mutex> lock(mPingMutex);
        mPingResultAddresses.addElement(address);
        mPingResultTimes.addElement(static_cast<int>(pingTime));
        mPingResultSendTimes.addElement(sendTime);
        mPingResultsWaiting.store(true, std::memory_order_release);
    }

    bool PeerBase::opCustom(OperationRequest const* request, bool sendReliable, unsigned char channelID, bool encrypt,
                            unsigned char messageType)
    {
        // On a connection that is already secure the payload is not encrypted a second time, so no
        // payload encryptor is needed there.
        encrypt = encrypt && !getIsConnectionSecure();
        if (encrypt && !mPeerData->getIsPayloadEncryptionAvailable())
        {
            QL_LOG(mLogger, ERRORS, L"failed - exchange keys first to enable encryption!");
            return false;
        }
        if (mConnectionState != ConnectionState::CONNECTED)
        {
            QL_LOG(mLogger, ERRORS, L"failed - call Connect() first!");
            return false;
        }
        unsigned char count = mPeerData->getChannelCountUserChannels();
        // Valid IDs run from 0 to count - 1: with a count of 2, channel 1 passes and channel 2 is
        // refused.
        if (channelID >= count)
        {
            QL_LOG(mLogger, ERRORS, L"failed - channelId %d is out of channel-count bounds %d-%d)", channelID, 0,
                   count - 1);
            return false;
        }
        unsigned char* data = nullptr;
        int size = 0;
        if (!request || !serializeOperation(request, &data, &size, encrypt, messageType))
            return false;
        if (size > 0 && data)
        {
            // The buffer is offered to send(), which can take it over by changing
            // mSendBufferOnOffer. If the member still equals data afterwards, nobody took it and
            // it is freed here. The previous value is put back so that a nested opCustom() does
            // not disturb an outer offer.
            unsigned char* previous = mSendBufferOnOffer;
            mSendBufferOnOffer = data;
            send(sendReliable ? 6 : 7, data, static_cast<unsigned int>(size), channelID);
            bool taken = mSendBufferOnOffer != data;
            mSendBufferOnOffer = previous;
            if (!taken)
                deallocateArray(data);
            // True means the message was passed to send(), not that it has arrived.
            return true;
        }
        deallocateArray(data);
        return false;
    }

    // size counts the bytes after the two header bytes. A plain body is returned as a pointer into
    // data with ownedBuffer null; a decrypted one is a new array, also stored in ownedBuffer.
    // Callers free ownedBuffer, never the returned pointer. Null means decryption failed, and
    // there is nothing to free.
    unsigned char* PeerBase::messageBody(unsigned char* data, bool encrypted, int size, int& bodySize,
                                         unsigned char*& ownedBuffer)
    {
        ownedBuffer = nullptr;
        bodySize = size;
        if (!encrypted)
            return data + 2;
        PayloadEncryptor const* encryptor = mPeerData->getPayloadEncryptor();
        unsigned char* plain = nullptr;
        int plainSize = 0;
        int result = encryptor ? encryptor->decrypt(data + 2, size, &plain, &plainSize) : -1;
        if (result != 0)
        {
            // A body that fails to decrypt is forged or damaged: none of it is handed on.
            deallocateArray(plain);
            QL_LOG(mLogger, ERRORS, L"failed: message could not be decrypted.");
            return nullptr;
        }
        ownedBuffer = plain;
        bodySize = plainSize;
        return plain;
    }

    // Returns false for a message that is too short, has the wrong first byte or is encrypted
    // without an encryptor. True only says that the header was accepted: an unknown type is
    // ignored, and a body that fails to decrypt is dropped by its handler, both with true.
    bool PeerBase::deserializeOperation(unsigned char* data, int size)
    {
        QL_LOG(mLogger, ALL, L"");
        if (size < 2 || !data)
        {
            QL_LOG(mLogger, ERRORS, L"failed: UDP/TCP data too short! %d", size);
            return false;
        }
        if (data[0] != MessageType::MAGIC)
        {
            QL_LOG(mLogger, ERRORS, L"failed: MagicNumber should be 0xF3, but it is %X ", data[0]);
            return false;
        }
        bool encrypted = (data[1] & MessageType::ENCRYPTED_BIT) != 0;
        if (encrypted && !mPeerData->getIsPayloadEncryptionAvailable())
        {
            QL_LOG(mLogger, ERRORS,
                   L"failed: received an encrypted message, but encryption has not been initialized yet.");
            return false;
        }
        // The low seven bits are the type: 0x84 & 0x7F = 4, the event type named in the log line
        // below.
        unsigned char type = data[1] & 0x7F;
        QL_LOG(mLogger, ALL, L"bodyBuff: %d, msgType: %d (event = %d)", size, type, 4);
        switch (type)
        {
        case MessageType::INIT_RESPONSE:
            initCallback();
            break;
        case MessageType::OPERATION_RESPONSE:
        case MessageType::INTERNAL_OPERATION_RESPONSE:
            deserializeOperationResponse(data, encrypted, size - 2, type);
            break;
        case MessageType::EVENT:
            deserializeEvent(data, encrypted, size - 2);
            break;
        case MessageType::DISCONNECT_MESSAGE:
            deserializeDisconnectMessage(data, encrypted, size - 2);
            break;
        case MessageType::MESSAGE:
            deserializeMessage(data, encrypted, size - 2);
            break;
        case MessageType::RAW_MESSAGE:
            deserializeRawMessage(data, encrypted, size - 2);
            break;
        default:
            break;
        }
        return true;
    }

    void PeerBase::deserializeRawMessage(unsigned char* data, bool encrypted, int size)
    {
        int bodySize = 0;
        unsigned char* owned = nullptr;
        unsigned char* body = messageBody(data, encrypted, size, bodySize, owned);
        if (body)
            listener().onRawMessage(body, bodySize);
        // The body is valid only during the callback, so a listener that needs it longer has to
        // copy it.
        deallocateArray(owned);
    }

    void PeerBase::initCallback()
    {
        QL_LOG(mLogger, ALL, L"< read init");
        // Set before the callback, so a listener asking getPeerState() on CONNECTED no longer gets
        // INITIALIZING.
        mInitResponseReceived = true;
        fetchServerTimestamp();
        listener().onStatusChanged(StatusCode::CONNECTED);
    }

    // Maps the internal state to the public one. A connected transport still counts as
    // INITIALIZING until the server has answered the init request, and FAILED is shown as
    // DISCONNECTING.
    int PeerBase::getPeerState() const
    {
        if (mConnectionState == ConnectionState::CONNECTED && !mInitResponseReceived)
            return PeerState::INITIALIZING;
        if (mConnectionState == ConnectionState::FAILED)
            return PeerState::DISCONNECTING;
        return mConnectionState;
    }

    int PeerBase::getServerTime() const
    {
        // 0 stands for "not known yet", until the offset to the server's clock has been measured.
        return mServerTimeOffsetIsAvailable ? timeAdd(now(), mServerTimeOffset) : 0;
    }

    void PeerBase::updateRoundTripTimeAndVariance(int sample)
    {
        QL_LOG(mLogger, ALL, L"");
        RoundTripTime::update(mRoundTripTime, mRoundTripTimeVariance, sample);
    }

    bool PeerBase::establishEncryption()
    {
        return opExchangeKeysForEncryption();
    }

    // Sends the client's public key and keeps the private one until deriveSharedKey() handles the
    // answer. Only one exchange can run at a time; a second call reports ENCRYPTION_FAILED and
    // leaves the first untouched.
    bool PeerBase::opExchangeKeysForEncryption()
    {
        if (mpPrivateKey)
        {
            QL_LOG(mLogger, ERRORS, L"Establishing encryption keys failed. Key-exchange is already in progress.");
            listener().onStatusChanged(StatusCode::ENCRYPTION_FAILED);
            return false;
        }
        unsigned char* publicKey = nullptr;
        int publicKeySize = 0;
        if (mpPreparedPrivateKey)
        {
            // Made ahead by prepareKeyExchange and never shown to anyone: used once, here.
            mpPrivateKey = mpPreparedPrivateKey;
            mPrivateKeySize = mPreparedPrivateKeySize;
            publicKey = mpPreparedPublicKey;
            publicKeySize = mPreparedPublicKeySize;
            // Ownership moves to the exchange. Without clearing these pointers, freePreparedKeys()
            // would release the same buffers again.
            mpPreparedPrivateKey = mpPreparedPublicKey = nullptr;
            mPreparedPrivateKeySize = mPreparedPublicKeySize = 0;
        }
        else if (!PayloadEncryptor::generateClientKeys(&mpPrivateKey, &mPrivateKeySize, &publicKey, &publicKeySize))
        {
            freePrivateKey();
            listener().onStatusChanged(StatusCode::ENCRYPTION_FAILED);
            return false;
        }
        Parameters parameters;
        parameters.put(1, Object(publicKey, publicKeySize, true));
        OperationRequest request(0, parameters);
        PayloadEncryptor::releaseKeyBuffer(publicKey);
        // Sent reliably on channel 0 and unencrypted, since both sides only get the common key
        // from this exchange.
        bool sent = opCustom(&request, true, 0, false, MessageType::INTERNAL_OPERATION_REQUEST);
        if (!sent)
        {
            // Nothing went out: no exchange is in progress, and the current encryptor stays.
            freePrivateKey();
            return false;
        }
        // From now on messages go out plain until the exchange completes.
        if (mPeerData->getEncryptorFromKeyExchange() || mPeerData->getPayloadEncryptor())
        {
            // Done only after a successful send, so a failed attempt leaves an existing encryptor
            // working.
            mPeerData->deletePayloadEncryptor();
            mPeerData->setEncryptorFromKeyExchange(false);
        }
        // Its object may just have been deleted, so the record must not outlive it.
        mpOwnPayloadEncryptor = nullptr;
        return true;
    }

    // Finishes the exchange with the server's answer. Every path frees the private key, which
    // allows a new attempt, and reports either ENCRYPTION_ESTABLISHED or ENCRYPTION_FAILED.
    // response must not be null.
    void PeerBase::deriveSharedKey(OperationResponse const* response)
    {
        if (response->getReturnCode() != 0)
        {
            QL_LOG(mLogger, ERRORS, L"Establishing encryption keys failed. %ls", response->toString().cstr());
            freePrivateKey();
            listener().onStatusChanged(StatusCode::ENCRYPTION_FAILED);
            return;
        }
        Object key = response->getParameterForCode(1);
        unsigned char const* keyData = static_cast<unsigned char const*>(key.getData());
        int keySize = key.getSizes() ? key.getSizes()[0] : 0;
        // The key must be a non-empty, one-dimensional byte array before its raw bytes are used. A
        // missing private key means no exchange is waiting for this answer.
        if (!mpPrivateKey || !keyData || keySize <= 0 || key.getType() != Common::TypeCode::BYTE ||
            key.getDimensions() != 1)
        {
            QL_LOG(mLogger, ERRORS, L"establishing encryption keys failed. Server's public key is NULL.");
            freePrivateKey();
            listener().onStatusChanged(StatusCode::ENCRYPTION_FAILED);
            return;
        }
        auto* encryptor = allocate<PayloadEncryptor>(mpPrivateKey, mPrivateKeySize, keyData, keySize);
        freePrivateKey();
        if (!encryptor->getIsValid())
        {
            deallocate(encryptor);
            QL_LOG(mLogger, ERRORS, L"Establishing encryption keys failed. %ls", response->toString().cstr());
            listener().onStatusChanged(StatusCode::ENCRYPTION_FAILED);
            return;
        }
        // The peer data now holds the encryptor. The flag lets cleanupNonHierarchical() drop it
        // with the connection, and the pointer lets dropOwnPayloadEncryptor() recognise it.
        mPeerData->setPayloadEncryptor(encryptor);
        mPeerData->setEncryptorFromKeyExchange(true);
        mpOwnPayloadEncryptor = encryptor;
        listener().onStatusChanged(StatusCode::ENCRYPTION_ESTABLISHED);
    }

    void PeerBase::initUserDataEncryption(Common::JVector<unsigned char> const& secret)
    {
        // The key is the server's 32-byte secret; anything else would read past it or weaken it.
        if (secret.getSize() != PayloadEncryptor::KEY_SIZE)
        {
            QL_LOG(mLogger, ERRORS, L"failed: the secret must be %d bytes, not %u.", PayloadEncryptor::KEY_SIZE,
                   secret.getSize());
            return;
        }
        // Installed with the flag off and no own record, so a disconnect does not remove it as it
        // would a key from an exchange.
        mPeerData->setPayloadEncryptor(allocate<PayloadEncryptor>(secret.getCArray()));
        mPeerData->setEncryptorFromKeyExchange(false);
        mpOwnPayloadEncryptor = nullptr;
    }

    void PeerBase::initUDPEncryption(Common::JVector<unsigned char> const& secret)
    {
#if !defined(KESTRO_DATAGRAM_ENCRYPTION)
        QL_LOG(mLogger, ERRORS, L"failed: this build has no datagram encryption (secret of %u bytes ignored).",
               secret.getSize());
#else
        // The secret is the AES-256 key and the source of the sequence offsets; a key of another
        // length would leave an encryptor that can seal nothing.
        if (secret.getSize() != Encryption::DatagramEncryptor::KEY_SIZE)
        {
            QL_LOG(mLogger, ERRORS, L"failed: the secret must be %d bytes, not %u.",
                   Encryption::DatagramEncryptor::KEY_SIZE, secret.getSize());
            return;
        }
        mPeerData->setDatagramEncryptor(allocate<Encryption::DatagramEncryptor>(
            mLogger, secret, Encryption::ChainingMode::GCM, RudpCommand::getMTUSize()));
        // connect() empties this stored secret when it gets no custom data, but leaves the
        // encryptor in place.
        mPeerData->setDatagramEncryptionSecret(secret);
#endif
    }

    bool PeerBase::getIsEncryptionAvailable() const
    {
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        // Datagram encryption counts only when the connection runs over UDP; otherwise the payload
        // encryptor or the protocol itself decides.
        if (mPeerData->getDatagramEncryptor() && ConnectionProtocol::getIsUDP(mConnectionProtocol))
            return true;
#endif
        return mPeerData->getIsPayloadEncryptionAvailable() || mConnectionProtocol == 5;
    }

    void PeerBase::resetTrafficStats()
    {
        // Reset in place: callers may still hold references to the statistics objects.
        int headerSize = mpTrafficStatsIncoming->getPackageHeaderSize();
        *mpTrafficStatsIncoming = TrafficStatsCounter(headerSize);
        *mpTrafficStatsOutgoing = TrafficStatsCounter(headerSize);
        *mpTrafficStatsGameLevel = TrafficStatsGameLevelCounter();
        // The time base restarts with the counters, so that both describe the same period.
        mPeerData->resetTrafficStatsTime();
    }

    void PeerBase::resetTrafficStatsMaximumCounters()
    {
        mpTrafficStatsGameLevel->resetMaximumCounters();
    }
} // namespace Quarnel::Tarvex::Internal
