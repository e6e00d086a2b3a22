// The connection flow: name server, authentication, master and game servers, and its errors.
#include "matchmaking/Client.h"

#include <algorithm>
#include <climits>

#include "common/DictionaryBase.h"
#include "common/Helpers/TimeUnix.h"
#include "common/MemoryManagement/Allocate.h"
#include "matchmaking/Internal/ClientDetail.h"
#include "matchmaking/Internal/PuncherClient.h"
#include "matchmaking/Internal/Utils.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "matchmaking/OperationCode.h"
#include "matchmaking/ParameterCode.h"
#include "matchmaking/PropertyKeys.h"
#include "transport/ConnectionProtocol.h"
#include "transport/NetworkPort.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"

namespace Quarnel::Brannic
{
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using Common::ValueObject;
    using namespace Common::DebugLevel;
    namespace TypeCode = Common::TypeCode;
    namespace StatusCode = Tarvex::StatusCode;
    using Tarvex::ConnectionProtocol;
    using namespace Internal::ClientDetail;

    // Drives the flow from the peer's status codes. A code alone does not say which server it
    // belongs to, so mState supplies that: the same CONNECTED code means name server, master or
    // game server depending on which CONNECTING state was set before the connect. Moving between
    // servers takes two events, since the old connection must report DISCONNECTED before the next
    // connect starts.
    void Client::onStatusChanged(int statusCode)
    {
        switch (statusCode)
        {
        case StatusCode::CONNECT_FAILED:
        case StatusCode::CONNECTION_LOST:
        case StatusCode::RECEIVE_ERROR:
        case StatusCode::TIMEOUT_DISCONNECT:
        case StatusCode::DISCONNECT_BY_SERVER:
        case StatusCode::DISCONNECT_BY_SERVER_REASON_3:
        case StatusCode::DISCONNECT_BY_SERVER_REASON_1:
        {
            mListener.connectionErrorReturn(statusCode);
            // The peer state decides whether there is still something to close. A peer that is
            // already down, or going down, only needs mState brought in line; otherwise
            // disconnect() has to end the connection.
            int const peerState = mpPeer->getPeerState();
            if (peerState == Tarvex::PeerState::DISCONNECTED || peerState == Tarvex::PeerState::DISCONNECTING)
                setState(ClientState::DISCONNECTED);
            else
                disconnect();
            // CONNECTION_LOST and RECEIVE_ERROR have no case of their own here, so both are stored
            // as EXCEPTION.
            switch (statusCode)
            {
            case StatusCode::CONNECT_FAILED: mDisconnectCause = DisconnectCause::EXCEPTION_ON_CONNECT; break;
            case StatusCode::TIMEOUT_DISCONNECT: mDisconnectCause = DisconnectCause::TIMEOUT_DISCONNECT; break;
            case StatusCode::DISCONNECT_BY_SERVER: mDisconnectCause = DisconnectCause::DISCONNECT_BY_SERVER; break;
            case StatusCode::DISCONNECT_BY_SERVER_REASON_3:
                mDisconnectCause = DisconnectCause::DISCONNECT_BY_SERVER_REASON_3;
                break;
            case StatusCode::DISCONNECT_BY_SERVER_REASON_1:
                mDisconnectCause = DisconnectCause::DISCONNECT_BY_SERVER_REASON_1;
                break;
            default: mDisconnectCause = DisconnectCause::EXCEPTION; break;
            }
            break;
        }
        case StatusCode::CONNECTED:
        {
            if (mState == ClientState::CONNECTING_TO_GAMESERVER)
            {
                setState(ClientState::CONNECTED_TO_GAMESERVER);
                QL_LOG(mLogger, INFO, L"connected to gameserver");
            }
            else if (mState == ClientState::CONNECTING_TO_NAMESERVER)
            {
                setState(ClientState::CONNECTED_TO_NAMESERVER);
                QL_LOG(mLogger, INFO, L"connected to nameserver");
            }
            else if (mState == ClientState::CONNECTING_TO_MASTER || mState == ClientState::CONNECTING_BACK_TO_MASTER)
            {
                // The argument is evaluated before setState runs, so mState still holds the
                // CONNECTING value. Keeping the two arrivals apart matters later:
                // onArrivalAndAuthentication reports a first connect for one and the end of a room
                // visit for the other.
                setState(mState == ClientState::CONNECTING_TO_MASTER ? ClientState::CONNECTED_TO_MASTER
                                                                     : ClientState::CONNECTED_BACK_TO_MASTER);
                QL_LOG(mLogger, INFO, L"connected to masterserver");
            }
            else
            {
                // A late connect (after disconnect() or a flow error) moves nothing.
                QL_LOG(mLogger, WARNINGS, L"connected in state %d, ignored", mState);
                // Leaves the outer switch, so a connect that nobody is waiting for neither asks
                // for regions nor starts an authentication.
                break;
            }
            // A secret is present once an earlier step has stored one in mAuthenticationValues;
            // its length is the only test made here.
            bool const tokenHeld = mAuthenticationValues.getSecret().length() > 0;
            // Two cases need no key exchange: WSS encrypts the transport itself, and with
            // mAuthOnce a held secret has already gone out with the connect. In the other cases
            // establishEncryption starts the exchange and the flow resumes at
            // ENCRYPTION_ESTABLISHED or ENCRYPTION_FAILED; a false return means no exchange was
            // started, so the error is raised at once.
            if (mpPeer->getConnectionProtocol() == ConnectionProtocol::WSS || (mAuthOnce && tokenHeld))
            {
                // No ENCRYPTION_ESTABLISHED is awaited on this path, so its follow-up is started
                // here. The name server is asked for regions before any authentication. With
                // mAuthOnce nothing is sent on the master or game server, because callPeerConnect
                // has already handed the secret to the peer.
                if (mState == ClientState::CONNECTED_TO_NAMESERVER)
                    mpPeer->opGetRegions(false, mAppID);
                else if (!mAuthOnce)
                    authenticate();
            }
            else if (!mpPeer->establishEncryption())
                handleConnectionFlowError(mState, StatusCode::ENCRYPTION_FAILED, L"Encryption failed to establish");
            break;
        }
        case StatusCode::DISCONNECTED:
            // A DISCONNECTING_FROM state marks a planned hop, and the next connect is made from
            // here. The CONNECTING state is set before callPeerConnect so that the CONNECTED event
            // finds it, and so that a refused connect passes the right state to
            // handleConnectionFlowError.
            switch (mState)
            {
            case ClientState::DISCONNECTING_FROM_NAMESERVER:
                // The name server may have been reached over another protocol, so the configured
                // one is put back while the peer is disconnected and before the master connect
                // uses it.
                mpPeer->setConnectionProtocol(mConnectionProtocol);
                setState(ClientState::CONNECTING_TO_MASTER);
                if (!callPeerConnect(mMasterserverAddress))
                    handleConnectionFlowError(mState, StatusCode::CONNECT_FAILED,
                                              L"the connection to the master server was refused");
                break;
            case ClientState::DISCONNECTING_FROM_MASTER:
                setState(ClientState::CONNECTING_TO_GAMESERVER);
                if (!callPeerConnect(mGameserverAddress))
                    handleConnectionFlowError(mState, StatusCode::CONNECT_FAILED,
                                              L"the connection to the game server was refused");
                break;
            case ClientState::DISCONNECTING_FROM_GAMESERVER:
                // Leaving a game server always leads back to the master, whether the room was left
                // normally or handleConnectionFlowError gave up on it. The separate
                // CONNECTING_BACK_TO_MASTER state lets onConnectToMasterFinished tell this from a
                // first connect.
                setState(ClientState::CONNECTING_BACK_TO_MASTER);
                if (!callPeerConnect(mMasterserverAddress))
                    handleConnectionFlowError(mState, StatusCode::CONNECT_FAILED,
                                              L"the connection to the master server was refused");
                break;
            // With no hop planned, this is the real end of the connection. The state is set before
            // the listener is called, so a disconnectReturn that looks at the client already finds
            // it disconnected.
            default:
                setState(ClientState::DISCONNECTED);
                mPingRoundRunning = false;
                mListener.disconnectReturn();
                break;
            }
            break;
        case StatusCode::QUEUE_OUTGOING_RELIABLE_WARNING:
        case StatusCode::QUEUE_OUTGOING_UNRELIABLE_WARNING:
        case StatusCode::QUEUE_OUTGOING_ACKS_WARNING:
        case StatusCode::QUEUE_INCOMING_RELIABLE_WARNING:
        case StatusCode::QUEUE_INCOMING_UNRELIABLE_WARNING:
        case StatusCode::QUEUE_SENT_WARNING:
            mListener.warningReturn(statusCode);
            break;
        case StatusCode::SEND_ERROR:
            mListener.clientErrorReturn(statusCode);
            break;
        case StatusCode::ENCRYPTION_ESTABLISHED:
            // Same split as in the CONNECTED case: regions first on the name server, credentials
            // directly on the other servers. The true here, against false over WSS, tells
            // opGetRegions that the key exchange has taken place.
            if (mState == ClientState::CONNECTED_TO_NAMESERVER)
                mpPeer->opGetRegions(true, mAppID);
            else
                authenticate();
            break;
        case StatusCode::ENCRYPTION_FAILED:
            handleConnectionFlowError(mState, StatusCode::ENCRYPTION_FAILED, L"Encryption failed to establish");
            break;
        case -1:
        case -2:
            mListener.serverErrorReturn(statusCode);
            break;
        default:
            QL_LOG(mLogger, ERRORS, L"received unknown status-code from server");
            break;
        }
    }

    // Sends the credentials to whichever server is connected and returns whether the peer accepted
    // the operation. The answer arrives later in handleAuthenticationResponse, which relies on the
    // AUTHENTICATING state set here to recognise a name server reply.
    bool Client::authenticate()
    {
        if (mState == ClientState::CONNECTED_TO_NAMESERVER || mState == ClientState::REGIONS_RECEIVED)
            setState(ClientState::AUTHENTICATING);
        // Must follow the state change above. With mAutoLobbyStats on, a call in
        // CONNECTED_TO_NAMESERVER has just become AUTHENTICATING and yields false, while a call in
        // CONNECTED_TO_MASTER keeps its state and yields true.
        bool const lobbyStats = mAutoLobbyStats && mState != ClientState::AUTHENTICATING;
        // The 13 or 0 passed here is the same pair of mode values that
        // handleAuthenticationResponse accepts in the reply. Mode 13 is accepted there only when
        // KESTRO_DATAGRAM_ENCRYPTION is defined, so mDatagramEncryption and that build switch have
        // to agree.
        if (mAuthOnce)
            return mpPeer->opAuthenticateOnce(mAppID, mAppVersion, mConnectionProtocol, mDatagramEncryption ? 13 : 0,
                                              mAuthenticationValues, lobbyStats, mSelectedRegion);
        // The token, like the credentials, goes only encrypted; a secure WebSocket is encrypted already.
        bool const encrypt = mpPeer->getConnectionProtocol() != ConnectionProtocol::WSS;
        return mpPeer->opAuthenticate(mAppID, mAppVersion, encrypt, mAuthenticationValues, lobbyStats,
                                      mSelectedRegion);
    }

    // Common entry for each connect in this flow. False means the attempt was refused on the spot
    // and no CONNECTED event should be waited for, so callers must undo or end the state they set
    // beforehand.
    bool Client::callPeerConnect(JString const& address)
    {
        if (!mAuthOnce)
            return mpPeer->connect(address, mConnectID, true);
        // With mAuthOnce the secret travels with the connect itself, which is why the CONNECTED
        // case sends no authentication afterwards. It may still be empty if no token has been
        // obtained yet.
        return mpPeer->connect(address, mConnectID, ValueObject<JString>(mAuthenticationValues.getSecret()),
                               mUseBackgroundSendReceiveThread);
    }

    // Ends the flow after an error, in one of two ways. On a game server the client goes back to
    // the master and the error is reported there as the result of the join or create; anywhere
    // else the whole connection is closed and connectReturn carries the error.
    void Client::handleConnectionFlowError(int state, int errorCode, JString const& errorString)
    {
        // A range test on the enum: it relies on the game server states from
        // CONNECTED_TO_GAMESERVER to JOINING being consecutive. A state inserted between them is
        // treated as a game server state too.
        if (state >= ClientState::CONNECTED_TO_GAMESERVER && state <= ClientState::JOINING)
        {
            // Kept until onConnectToMasterFinished runs after the return to the master.
            // DISCONNECTING_FROM_GAMESERVER must be set before the disconnect, or the DISCONNECTED
            // event would take the default branch and end the session.
            mPendingFlowErrorCode = errorCode;
            mPendingFlowErrorString = errorString;
            setState(ClientState::DISCONNECTING_FROM_GAMESERVER);
            mpPeer->disconnect();
            return;
        }
        // Read before disconnect(), which may change it; the check at the end needs to know how
        // the peer stood when the error came in.
        int const peerState = mpPeer->getPeerState();
        setState(ClientState::DISCONNECTING);
        mpPeer->disconnect();
        mListener.connectReturn(errorCode, errorString, JString(), JString());
        // A peer that is not connected reports no disconnect: end the flow here.
        if (peerState == Tarvex::PeerState::DISCONNECTED && mState == ClientState::DISCONNECTING)
        {
            setState(ClientState::DISCONNECTED);
            mListener.disconnectReturn();
        }
    }

    // Continues the flow once a master or game server has accepted the client. In any other state
    // it does nothing.
    void Client::onArrivalAndAuthentication()
    {
        if (mState == ClientState::CONNECTED_TO_MASTER || mState == ClientState::CONNECTED_BACK_TO_MASTER)
        {
            // Taken before setState, which replaces the state it is derived from.
            bool const returning = mState == ClientState::CONNECTED_BACK_TO_MASTER;
            setState(returning ? ClientState::AUTHENTICATED_BACK_ON_MASTER : ClientState::AUTHENTICATED_ON_MASTER);
            if (mAutoJoinLobby)
            {
                // With automatic lobby joining, onConnectToMasterFinished is not called here, so
                // connecting is not yet reported as finished. The origin is written after the
                // call, and marks this join as part of connecting rather than one the application
                // asked for.
                opJoinLobby(JString(), 0);
                mLobbyJoinOrigin = JOIN_ORIGIN_CONNECT;
            }
            else
                onConnectToMasterFinished(returning);
        }
        else if (mState == ClientState::CONNECTED_TO_GAMESERVER)
        {
            setState(ClientState::JOINING);
            // An error left from an earlier visit would otherwise be reported as the outcome of
            // this one on the way back. It is cleared before repeatOnGameServer, so an error
            // stored during that call survives.
            mPendingFlowErrorCode = 0;
            mPendingFlowErrorString = JString();
            repeatOnGameServer();
        }
    }

    // Reports the end of a trip to the master: connectReturn for a first arrival, and for a return
    // either the failed join or create, or a completed leave.
    void Client::onConnectToMasterFinished(bool returning)
    {
        if (!returning)
        {
            // Only the part before the first slash is the region: "eu/x" has its slash at index 2,
            // so "eu" is passed on. Without a slash indexOf is negative and the whole string is
            // used.
            int const slash = mSelectedRegion.indexOf(L'/');
            JString const region = slash >= 0 ? mSelectedRegion.substring(0, static_cast<unsigned int>(slash))
                                              : mSelectedRegion;
            mListener.connectReturn(0, JString(), region, mCluster);
            return;
        }
        // A pending code means the game server visit failed, so the answer goes to the callback of
        // the operation that started it, chosen by mCachedJoinType. The player number is 0 and
        // both tables are empty, as no room was entered.
        if (mPendingFlowErrorCode)
        {
            Common::Hashtable const empty;
            switch (mCachedJoinType)
            {
            case 251: mListener.joinRandomRoomReturn(0, empty, empty, mPendingFlowErrorCode, mPendingFlowErrorString); break;
            case 252: mListener.joinRoomReturn(0, empty, empty, mPendingFlowErrorCode, mPendingFlowErrorString); break;
            case 253:
                mListener.joinRandomOrCreateRoomReturn(0, empty, empty, mPendingFlowErrorCode, mPendingFlowErrorString);
                break;
            case 254:
                mListener.joinOrCreateRoomReturn(0, empty, empty, mPendingFlowErrorCode, mPendingFlowErrorString);
                break;
            case 255: mListener.createRoomReturn(0, empty, empty, mPendingFlowErrorCode, mPendingFlowErrorString); break;
            default: QL_LOG(mLogger, ERRORS, L"unexpected cached join type value"); break;
            }
            // Cleared even when the join type was unknown and only logged, so the next return to
            // the master is not taken for a failure.
            mPendingFlowErrorCode = 0;
            mPendingFlowErrorString = JString();
            return;
        }
        // No pending error means the room was left in the normal way.
        mListener.leaveRoomReturn(0, JString());
    }

    // Goes straight back to the last game server, skipping name server and master. It needs a
    // stored game server address and a disconnected client, and true only means that the connect
    // was started.
    bool Client::reconnectAndRejoin()
    {
        if (!mGameserverAddress.length())
        {
            QL_LOG(mLogger, ERRORS, L"No gameserver address known.");
            return false;
        }
        if (!getIsDisconnected())
        {
            QL_LOG(mLogger, ERRORS, L"The client isn't in a disconnected state");
            return false;
        }
        // Both values are saved because they have to change before the connect, when it is not yet
        // known whether the peer will take it.
        int const previous = mState;
        bool const previousRejoin = mRejoin;
        setState(ClientState::CONNECTING_TO_GAMESERVER);
        mRejoin = true;
        if (!callPeerConnect(mGameserverAddress))
        {
            // Refused: stay usable (connect() must still be accepted).
            setState(previous);
            mRejoin = previousRejoin;
            return false;
        }
        // 252 makes a later failure arrive through joinRoomReturn. It is set only after the
        // connect was accepted, so a refused attempt leaves the former join type in place.
        mCachedJoinType = 252;
        return true;
    }

    // Handles the reply to an authentication on any server. On the master or game server a success
    // passes on to onArrivalAndAuthentication; on the name server it also carries the encryption
    // key, the cluster and the master address, and ends with the hop to the master.
    void Client::handleAuthenticationResponse(Tarvex::OperationResponse const& response)
    {
        short const returnCode = response.getReturnCode();
        mAwaitingAuth = false;
        if (returnCode)
        {
            QL_LOG(mLogger, ERRORS, L"authentication failed with errorcode %d: %ls", static_cast<int>(returnCode),
                   response.getDebugMessage().cstr());
            // Codes outside this list leave mDisconnectCause unchanged, but they still end the
            // flow through the call below.
            switch (returnCode)
            {
            case 32767: mDisconnectCause = DisconnectCause::INVALID_AUTHENTICATION; break;
            case 32757: mDisconnectCause = DisconnectCause::MAX_CCU_REACHED; break;
            case 32756: mDisconnectCause = DisconnectCause::INVALID_REGION; break;
            case -3: mDisconnectCause = DisconnectCause::OPERATION_NOT_ALLOWED_IN_CURRENT_STATE; break;
            case 32755: mDisconnectCause = DisconnectCause::CUSTOM_AUTHENTICATION_FAILED; break;
            case 32667: mDisconnectCause = DisconnectCause::AUTHENTICATION_TICKET_EXPIRED; break;
            case 32666: mDisconnectCause = DisconnectCause::CLIENT_VERSION_TOO_OLD; break;
            case 32665: mDisconnectCause = DisconnectCause::CLIENT_VERSION_INVALID; break;
            case 32753: mDisconnectCause = DisconnectCause::DASHBOARD_VERSION_INVALID; break;
            default: break;
            }
            handleConnectionFlowError(mState, returnCode, response.getDebugMessage());
            return;
        }
        // The game server state is left out, so a user ID or nickname in its reply does not touch
        // the local player.
        if (mState == ClientState::AUTHENTICATING || mState == ClientState::CONNECTED_TO_MASTER ||
            mState == ClientState::CONNECTED_BACK_TO_MASTER)
        {
            if (Object const* userID = param(response, ParameterCode::USER_ID))
            {
                mAuthenticationValues.setUserID(readString(userID));
                // The room is told about the leave before renewLocalPlayer replaces the local
                // player's data. The new user ID is already stored by then, so getUserID() returns
                // the one the server sent.
                if (mpCurrentlyJoinedRoom)
                    Internal::PlayerMovementInformant::onLeaveLocal(*mpCurrentlyJoinedRoom);
                renewLocalPlayer(-1, getUserID());
                QL_LOG(mLogger, INFO, L"Setting userID sent by server: %ls", masked(getUserID()).cstr());
            }
            // Applied after the renewal, so that the name lands on the renewed local player.
            if (Object const* nickname = param(response, ParameterCode::NICKNAME))
            {
                getLocalPlayer().setName(readString(nickname));
                QL_LOG(mLogger, INFO, L"Setting nickname sent by server: %ls", getLocalPlayer().getName().cstr());
            }
        }
        if (mState != ClientState::AUTHENTICATING)
        {
            onArrivalAndAuthentication();
            return;
        }
        if (Object const* encryption = param(response, ParameterCode::ENCRYPTION_DATA))
        {
            bool installed = false;
            if (isType(encryption, TypeCode::DICTIONARY))
            {
                auto const& table = static_cast<Common::DictionaryBase const*>(encryption->getData())->getHashtable();
                Object const* mode = table.getValue(ValueObject<unsigned char>(0));
                Object const* secret = table.getValue(ValueObject<unsigned char>(1));
                // A missing mode or one of another type becomes 255, which matches no supported
                // mode and so ends in the error branch.
                unsigned char const modeValue =
                    isType(mode, TypeCode::BYTE) ? *static_cast<unsigned char const*>(mode->getData()) : 255;
                // The key is read as 32 bytes by the encryptor: anything else is refused, not read past.
                if (isType(secret, TypeCode::BYTE, 1) && secret->getSizes()[0] == SECRET_LENGTH)
                {
                    auto const* bytes = static_cast<unsigned char const*>(secret->getData());
                    JVector<unsigned char> key(bytes, SECRET_LENGTH);
                    if (modeValue == 0)
                    {
                        mpPeer->initUserDataEncryption(key);
                        installed = true;
                    }
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
                    else if (modeValue == 13)
                    {
                        mpPeer->initUDPEncryption(key);
                        installed = true;
                    }
#endif
                    else
                        QL_LOG(mLogger, ERRORS, L"Unsupported encryption mode!");
                }
                else
                    QL_LOG(mLogger, ERRORS, L"the server's encryption secret is not %d bytes long", SECRET_LENGTH);
            }
            // Covers each way the key can fail: no dictionary, wrong type or length, or an
            // unsupported mode. Going on would mean connecting to the master without the key the
            // server expects.
            if (!installed)
            {
                handleConnectionFlowError(mState, StatusCode::ENCRYPTION_FAILED, L"Encryption failed to establish");
                return;
            }
        }
        if (Object const* cluster = param(response, ParameterCode::CLUSTER))
            mCluster = readString(cluster);
        // The server address tells the two kinds of custom data apart. With an address,
        // authentication is complete and the flow goes on; without one, the server wants another
        // round, so the client stays on the name server and waits for the application. Data that
        // is not a dictionary reaches the listener as an empty one.
        if (Object const* data = param(response, ParameterCode::DATA))
        {
            Common::Dictionary<JString, Object> customData;
            if (isType(data, TypeCode::DICTIONARY))
                customData.assign(*static_cast<Common::DictionaryBase const*>(data->getData()));
            if (param(response, ParameterCode::SERVER_ADDRESS))
                mListener.onCustomAuthenticationResponse(customData);
            else
            {
                setState(ClientState::WAITING_FOR_CUSTOM_AUTH_NEXT_STEP);
                mListener.onCustomAuthenticationIntermediateStep(customData);
                return;
            }
        }
        // State and address must both be in place before disconnect(): the DISCONNECTED case picks
        // the master hop from this state and connects to mMasterserverAddress.
        setState(ClientState::DISCONNECTING_FROM_NAMESERVER);
        mMasterserverAddress = readString(param(response, ParameterCode::SERVER_ADDRESS));
        if (mUseAlternativePorts)
            mMasterserverAddress = alternativePort(mMasterserverAddress, Tarvex::NetworkPort::UDP::MASTER,
                                                   Tarvex::NetworkPort::UDPAlternative::MASTER);
        mpPeer->disconnect();
    }

    // Measured on a monotonic clock: a wall clock that wraps or is set back would give odd ages.
} // namespace Quarnel::Brannic
