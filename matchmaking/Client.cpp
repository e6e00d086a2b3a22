// The matchmaking client: construction, state, addresses, connect, service, settings, the local player and room.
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

    // Builds the client in its unconnected state; no traffic starts before connect(). The listener
    // is kept by reference and the option values are copied, so the options may be a temporary,
    // but the listener must outlive the client.
    Client::Client(Listener& listener, JString const& applicationID, JString const& applicationVersion,
                   ClientConstructOptions const& options)
        : mListener(listener)
        , mpPeer(nullptr)
        , mLogger(WARNINGS)
        , mAppVersion(applicationVersion)
        , mAppID(applicationID)
        , mRegionSelectionMode(options.getRegionSelectionMode())
        , mConnectionProtocol(options.getConnectionProtocol())
        , mAutoLobbyStats(options.getAutoLobbyStats())
        , mUseAlternativePorts(options.getUseAlternativePorts())
    {
        // Comes before usableProtocol, which is handed the logger: what it logs travels through
        // debugReturn to mListener, and mListener is already bound at this point.
        mLogger.setListener(*this);
        mConnectionProtocol = usableProtocol(mConnectionProtocol, mLogger);
        // Allocated in the body, not in the initializer list, because the peer has to start with
        // the protocol that usableProtocol settled on, which may differ from the one in the
        // options.
        mpPeer = Common::MemoryManagement::allocate<Peer>(*this, mConnectionProtocol, options.getSerializationProtocol());
        mpPuncherClient = Common::MemoryManagement::allocate<Internal::PuncherClient>(
            *this, mListener, mLogger, options.getSerializationProtocol());
        // The peer is given the application ID without its hyphens, so ab-cd-ef becomes abcdef;
        // mAppID itself keeps them.
        mConnectID = mAppID.replace(JString(L"-"), JString());
    }

    // The room and player models go first, while the client they were created with still has its
    // peer. The puncher goes before the peer because it works through this client, whose requests
    // end in the peer.
    Client::~Client()
    {
        clearRoomList();
        destroyMutableRoom(mpCurrentlyJoinedRoom);
        destroyMutablePlayer(mpLocalPlayer);
        Common::MemoryManagement::deallocate(mpPuncherClient);
        Common::MemoryManagement::deallocate(mpPeer);
    }

    // Besides storing the state, this ends bookkeeping that is valid in one state only and
    // restarts the authentication timer. Assigning mState directly would leave old property sends
    // queued and the timer out of step with the flow.
    void Client::setState(int state)
    {
        mState = state;
        // Property answers come only inside the room that was sent to.
        if (state != ClientState::JOINED)
            mPendingPropertySends.clear();
        // After a hop with the token the server speaks first; remember since when we wait.
        mAwaitingAuth = mAuthOnce && (state == ClientState::CONNECTED_TO_MASTER ||
                                      state == ClientState::CONNECTED_TO_GAMESERVER ||
                                      state == ClientState::CONNECTED_BACK_TO_MASTER);
        if (mAwaitingAuth)
            mAwaitingAuthSince = std::chrono::steady_clock::now();
    }

    // Picks the port from the protocol that will really be used. With datagram encryption the name
    // server is reached over the peer's current protocol, WSS, while other servers still follow
    // mConnectionProtocol. Server types other than 0 get the master port, and the alternative
    // ports exist for the default (UDP) case only.
    unsigned short Client::getDefaultPort(unsigned char serverType, bool useAlternativePorts) const
    {
        unsigned char const protocol = serverType == 0 && mDatagramEncryption ? mpPeer->getConnectionProtocol()
                                                                               : mConnectionProtocol;
        bool const name = serverType == 0;
        switch (protocol)
        {
        case ConnectionProtocol::TCP:
            return name ? Tarvex::NetworkPort::TCP::NAME : Tarvex::NetworkPort::TCP::MASTER;
        case ConnectionProtocol::WS:
            return name ? Tarvex::NetworkPort::WS::NAME : Tarvex::NetworkPort::WS::MASTER;
        case ConnectionProtocol::WSS:
            return name ? Tarvex::NetworkPort::WSS::NAME : Tarvex::NetworkPort::WSS::MASTER;
        default:
            if (useAlternativePorts)
                return name ? Tarvex::NetworkPort::UDPAlternative::NAME : Tarvex::NetworkPort::UDPAlternative::MASTER;
            return name ? Tarvex::NetworkPort::UDP::NAME : Tarvex::NetworkPort::UDP::MASTER;
        }
    }

    // host[:port], [v6]:port, [v6] and a bare v6 literal (two or more colons, IPv4-mapped ones
    // included) all end up with a port; a single-label host name is a host name, not a literal.
    JString Client::addPortToAddress(JString const& address, unsigned char serverType) const
    {
        // Adding the number to an empty JString turns it into decimal text, which the returns
        // below can append.
        JString const port = JString() + getDefaultPort(serverType, mUseAlternativePorts);
        if (address.length() && address[0u] == L'[')
        {
            int const close = address.indexOf(L']');
            if (close < 0)
                return address; // not a literal we can complete; the peer reports it
            // A colon right after the bracket means a port is there already, so [::1]:99 comes
            // back unchanged, while [::1] has its bracket at index 4, the last character, and gets
            // the port added.
            if (static_cast<unsigned int>(close) + 1 < address.length() && address[close + 1] == L':')
                return address;
            return address.substring(0, static_cast<unsigned int>(close) + 1) + L":" + port;
        }
        int const firstColon = address.indexOf(L':');
        // Two different colon positions mean a bare v6 literal. It needs brackets, or its last
        // group would run into the port: ::1 with port 99 becomes [::1]:99.
        if (firstColon >= 0 && address.lastIndexOf(L':') != firstColon)
            return JString(L"[") + address + L"]:" + port;
        // A single colon is taken as host:port and the caller's port wins over the default.
        if (firstColon >= 0)
            return address;
        return address + L":" + port;
    }

    // Replaces the port only when it is exactly `from`.
    JString Client::alternativePort(JString const& address, unsigned short from, unsigned short to) const
    {
        // The last colon is the port separator unless a closing bracket follows it. In [::1] the
        // last colon is at 2 and the bracket at 4, so there is no port and the address stays as it
        // is.
        int const colon = address.lastIndexOf(L':');
        if (colon < 0 || (address.indexOf(L']') > colon))
            return address;
        // Compared as whole text, so from 50 doesn't match host:505. With from 50 and to 60,
        // host:50 becomes host:60, and a port chosen by the user is left alone.
        if (address.substring(static_cast<unsigned int>(colon) + 1) != JString() + from)
            return address;
        return address.substring(0, static_cast<unsigned int>(colon) + 1) + to;
    }

    // Settles the protocol, then the address, then asks the peer to connect; credentials, player
    // name and state change only once the peer has accepted. After a refusal the client therefore
    // still counts as disconnected and connect() can be called again. True means the attempt has
    // started, not that a server was reached.
    bool Client::connect(ConnectOptions const& options)
    {
        if (!getIsDisconnected())
        {
            QL_LOG(mLogger, ERRORS, L"The client isn't in a disconnected state");
            return false;
        }
        unsigned char const serverType = options.getServerType();
        mAuthOnce = mConnectionProtocol != ConnectionProtocol::WS && mConnectionProtocol != ConnectionProtocol::WSS &&
                    serverType == 0;
        // Cleared on every attempt, since getDefaultPort and opCustom read it and must not see the
        // choice of an earlier connection.
        mDatagramEncryption = false;
        if (options.getTryUseDatagramEncryption() && mAuthOnce)
        {
#if defined(KESTRO_DATAGRAM_ENCRYPTION) && !defined(__linux__)
            mDatagramEncryption = mConnectionProtocol == ConnectionProtocol::UDP;
            if (mDatagramEncryption)
                mpPeer->setConnectionProtocol(ConnectionProtocol::WSS);
#else
            // Linux builds have neither secure WebSocket nor a datagram key slot: settle it before
            // any port is chosen.
            QL_LOG(mLogger, WARNINGS, L"datagram encryption is not available in this build, connecting without it");
#endif
        }
        // Set in both cases, because the peer may still hold WSS from an earlier connect with
        // datagram encryption. It has to precede addPortToAddress: the name server port is looked
        // up from the peer's protocol.
        mpPeer->setConnectionProtocol(mDatagramEncryption ? ConnectionProtocol::WSS : mConnectionProtocol);

        JString address = options.getServerAddress();
        int const scheme = address.indexOf(JString(L"://"));
        if (scheme >= 0)
            address = address.substring(static_cast<unsigned int>(scheme) + 3);
        address = addPortToAddress(address, serverType);

        mUseBackgroundSendReceiveThread = options.getUseBackgroundSendReceiveThread();
        if (!mpPeer->connect(address, mConnectID, mUseBackgroundSendReceiveThread))
            return false;

        AuthenticationValues const& next = options.getAuthenticationValues();
        // Copied, and the comparison below made, before the assignment overwrites the old
        // credentials; afterwards both sides would be equal and the old user ID gone.
        JString const previousUserID = mAuthenticationValues.getUserID();
        // A user ID from an earlier login rides along only into a login with the same credentials.
        bool const sameCredentials = next.getType() == mAuthenticationValues.getType() &&
                                     next.getParameters() == mAuthenticationValues.getParameters();
        mAuthenticationValues = next;
        if (!next.getUserID().length() && sameCredentials)
            mAuthenticationValues.setUserID(previousUserID);
        // Follows the credentials, because getLocalPlayer may create the player at this moment and
        // then reads its user ID from them.
        getLocalPlayer().setName(options.getUsername());
        if (serverType == 1)
            mMasterserverAddress = options.getServerAddress();
        mPingRoundRunning = false;
        setState(serverType == 1 ? ClientState::CONNECTING_TO_MASTER : ClientState::CONNECTING_TO_NAMESERVER);
        // A connect without a token is followed by a key exchange: its key pair is made now, while
        // the peer resolves the address on its helper thread and connects.
        if (mpPeer->getConnectionProtocol() != ConnectionProtocol::WSS &&
            !(mAuthOnce && mAuthenticationValues.getSecret().length()))
            mpPeer->prepareKeyExchange();
        return true;
    }

    void Client::disconnect()
    {
        // The range test relies on the numeric order of the ClientState values, so a new connected
        // state has to be placed inside it.
        if (mState >= ClientState::CONNECTING_TO_NAMESERVER && mState <= ClientState::AUTHENTICATED_BACK_ON_MASTER)
        {
            // Leaving the waiting states also stops the authentication timer, so a disconnect the
            // user asked for isn't reported as a timeout by checkFlowTimeout.
            setState(ClientState::DISCONNECTING);
            mpPeer->disconnect();
        }
        else if (mState == ClientState::DISCONNECTING)
            QL_LOG(mLogger, ERRORS, L"Disconnection already in progress");
        else
            QL_LOG(mLogger, ERRORS, L"The client isn't in a connected state");
    }

    // The timeout check runs last, so a state change made while the peer handles its traffic
    // counts before the limit is tested.
    void Client::service(bool dispatch)
    {
        mpPeer->service(dispatch);
        mpPuncherClient->service();
        checkFlowTimeout();
    }

    void Client::serviceBasic()
    {
        mpPeer->serviceBasic();
        mpPuncherClient->service();
        checkFlowTimeout();
    }

    // A server that never sends its authentication answer after a hop would leave the flow waiting
    // forever; it gets as long as the connection itself would.
    void Client::checkFlowTimeout()
    {
        // The flag goes down with the next setState that leaves the waiting states, so in normal
        // traffic this returns at once.
        if (!mAwaitingAuth)
            return;
        // The disconnect timeout is in milliseconds: at 10000 the error comes with the first
        // service call at least ten seconds after the hop. The steady clock keeps changes of the
        // system time out of it.
        auto const limit = std::chrono::milliseconds(mpPeer->getDisconnectTimeout());
        if (std::chrono::steady_clock::now() - mAwaitingAuthSince < limit)
            return;
        // Cleared before reporting, so that the following service calls don't report the same
        // timeout again.
        mAwaitingAuth = false;
        QL_LOG(mLogger, ERRORS, L"the server did not answer the authentication in time");
        mDisconnectCause = DisconnectCause::TIMEOUT_DISCONNECT;
        handleConnectionFlowError(mState, StatusCode::TIMEOUT_DISCONNECT,
                                  L"the server did not answer the authentication in time");
    }

    bool Client::sendOutgoingCommands() { return mpPeer->sendOutgoingCommands(); }
    bool Client::sendAcksOnly() { return mpPeer->sendAcksOnly(); }
    bool Client::dispatchIncomingCommands() { return mpPeer->dispatchIncomingCommands(); }

    bool Client::opCustom(Tarvex::OperationRequest const& request, bool sendReliable, unsigned char channelID,
                          bool encrypt)
    {
        // With datagram encryption on, the caller's wish for encryption of the single operation is
        // dropped.
        return mpPeer->opCustom(request, sendReliable, channelID, mDatagramEncryption ? false : encrypt);
    }

    // Stores what usableProtocol returns, which need not be the value passed in; true only says
    // the client was disconnected, so read getConnectionProtocol() for the result. Client and peer
    // are set together to keep the port lookup in line with the connection.
    bool Client::setConnectionProtocol(unsigned char protocol)
    {
        if (!getIsDisconnected())
        {
            QL_LOG(mLogger, ERRORS, L"the connection protocol can only be changed while the client is disconnected");
            return false;
        }
        mConnectionProtocol = usableProtocol(protocol, mLogger);
        mpPeer->setConnectionProtocol(mConnectionProtocol);
        return true;
    }

    // The logger is asked first; a level it refuses never reaches the peer.
    bool Client::setDebugOutputLevel(int debugLevel)
    {
        if (!mLogger.setDebugOutputLevel(debugLevel))
            return false;
        return mpPeer->setDebugOutputLevel(debugLevel);
    }

    void Client::debugReturn(int debugLevel, JString const& string)
    {
        mListener.debugReturn(debugLevel, string);
    }

    // ---- local player and room ----

    MutablePlayerFactory* Client::getMutablePlayerFactory() const
    {
        // One factory shared by all clients that don't override this, made on the first call.
        static MutablePlayerFactory factory;
        return &factory;
    }

    MutableRoomFactory* Client::getMutableRoomFactory() const
    {
        static MutableRoomFactory factory;
        return &factory;
    }

    MutablePlayer* Client::createMutablePlayer(int number, Common::Hashtable const& properties)
    {
        // The factory is remembered because the player has to go back to the one that made it. The
        // virtual getter can't be asked again in ~Client, where it would resolve to the base
        // version.
        mpPlayerFactory = getMutablePlayerFactory();
        return mpPlayerFactory->create(number, properties, mpCurrentlyJoinedRoom, this);
    }

    void Client::destroyMutablePlayer(MutablePlayer const* player)
    {
        if (player && mpPlayerFactory)
            mpPlayerFactory->destroy(player);
    }

    void Client::destroyMutableRoom(MutableRoom const* room)
    {
        if (room && mpRoomFactory)
            mpRoomFactory->destroy(room);
    }

    // Number -1 marks a player that has no number from a server yet. The reference is good only
    // until renewLocalPlayer, which destroys the object behind it.
    MutablePlayer& Client::getLocalPlayer()
    {
        if (!mpLocalPlayer)
        {
            Common::Hashtable properties;
            properties.put(static_cast<unsigned char>(PlayerPropertyKey::USER_ID), ValueObject<JString>(getUserID()));
            mpLocalPlayer = createMutablePlayer(-1, properties);
        }
        return *mpLocalPlayer;
    }

    // Outside a room this makes a placeholder with an empty name and no properties, so callers
    // always get an object; whether the client really is in a room is told by getIsInGameRoom().
    MutableRoom& Client::getCurrentlyJoinedRoom()
    {
        if (!mpCurrentlyJoinedRoom)
        {
            mpRoomFactory = getMutableRoomFactory();
            mpCurrentlyJoinedRoom = mpRoomFactory->create(JString(), Common::Hashtable(), this, JVector<JString>(), 0,
                                                          0, nullptr, JVector<JString>(), 0);
        }
        return *mpCurrentlyJoinedRoom;
    }

    // The number is given at creation, so a changed number means a new object. Name and user ID
    // are put in separately from the custom properties to carry them over.
    void Client::renewLocalPlayer(int number, JString const& userID)
    {
        MutablePlayer& old = getLocalPlayer();
        Common::Hashtable properties = old.getCustomProperties();
        properties.put(static_cast<unsigned char>(PlayerPropertyKey::PLAYER_NAME), ValueObject<JString>(old.getName()));
        properties.put(static_cast<unsigned char>(PlayerPropertyKey::USER_ID), ValueObject<JString>(userID));
        MutablePlayer* next = createMutablePlayer(number, properties);
        // The room is told while both objects exist, so it can swap its pointer; after the old
        // player is destroyed it would be left holding a dead one.
        if (mpCurrentlyJoinedRoom)
            Internal::PlayerMovementInformant::onLocalPlayerReplaced(*mpCurrentlyJoinedRoom, mpLocalPlayer, next);
        destroyMutablePlayer(mpLocalPlayer);
        mpLocalPlayer = next;
    }

    Room* Client::createRoom(JString const& name, Common::Hashtable const& properties)
    {
        return Internal::RoomFactory::create(name, properties);
    }

    void Client::destroyRoom(Room const* room)
    {
        Internal::RoomFactory::destroy(room);
    }

    bool Client::opSetPropertiesOfPlayer(int playerNr, Common::Hashtable const& properties,
                                         Common::Hashtable const& expectedProperties, WebFlags const& webFlags)
    {
        if (!getIsInGameRoom())
            return false;
        if (!mpPeer->opSetPropertiesOfPlayer(playerNr, properties, expectedProperties, webFlags))
            return false;
        // Noted only after the peer took the request: a send that failed gets no answer, and an
        // entry for it would shift all later answers to the wrong send.
        notePropertySend(playerNr, properties, expectedProperties);
        return true;
    }

    bool Client::opSetPropertiesOfRoom(Common::Hashtable const& properties, Common::Hashtable const& expectedProperties,
                                       WebFlags const& webFlags)
    {
        if (!getIsInGameRoom())
            return false;
        if (!mpPeer->opSetPropertiesOfRoom(properties, expectedProperties, webFlags))
            return false;
        // Number 0 stands for the room in the pending entries.
        notePropertySend(0, properties, expectedProperties);
        return true;
    }

    bool Client::setMasterClient(Player const& masterClientPlayer)
    {
        Common::Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(masterClientPlayer.getNumber()));
        Common::Hashtable expected;
        // The own number goes along as the expected value, so the request describes a handover:
        // player 3 passing the role to player 5 sends 5 with 3 expected. Outside a game room the
        // call below returns false.
        expected.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(getLocalPlayer().getNumber()));
        return opSetPropertiesOfRoom(p, expected, WebFlags());
    }

    void Client::onMasterClientChanged(int newMasterNumber, int oldMasterNumber)
    {
        // The direct connections for the new master are dealt with first, so the listener is
        // called after that step.
        punchOnMasterChange(newMasterNumber);
        mListener.onMasterClientChanged(newMasterNumber, oldMasterNumber);
    }

} // namespace Quarnel::Brannic
