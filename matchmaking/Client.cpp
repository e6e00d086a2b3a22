#include "matchmaking/Client.h"

#include <algorithm>
#include <climits>

#include "common/DictionaryBase.h"
#include "common/Helpers/TimeUnix.h"
#include "common/MemoryManagement/Allocate.h"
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

    namespace
    {
        // Linux builds have no WebSocket client (the peer would dial UDP on a WebSocket port):
        // those protocols become UDP before any port is computed.
        unsigned char usableProtocol(unsigned char protocol, Common::Logger const& logger)
        {
#if defined(__linux__)
            if (protocol == Tarvex::ConnectionProtocol::WS || protocol == Tarvex::ConnectionProtocol::WSS)
            {
                QL_LOG(logger, WARNINGS, L"WebSocket protocols are not available in this build, using UDP");
                return Tarvex::ConnectionProtocol::UDP;
            }
#else
            (void)logger;
#endif
            return protocol;
        }

        constexpr unsigned int PINGS_PER_REGION = 5;
        constexpr unsigned char JOIN_ORIGIN_CONNECT = 250;
        // The key the name server hands over is an AES-256 key: exactly this long.
        constexpr int SECRET_LENGTH = 32;

        Object const* param(Tarvex::OperationResponse const& r, unsigned char key)
        {
            return r.getParameters().getValue(key);
        }
        bool isType(Object const* o, unsigned char type, unsigned int dimensions = 0)
        {
            return o && o->getType() == type && o->getDimensions() == dimensions && (dimensions == 0 || o->getData());
        }
        JString readString(Object const* o)
        {
            return isType(o, TypeCode::STRING) ? *static_cast<JString const*>(o->getData()) : JString();
        }
        JVector<JString> readStrings(Object const* o)
        {
            JVector<JString> out;
            if (!isType(o, TypeCode::STRING, 1))
                return out;
            auto const* data = static_cast<JString const*>(o->getData());
            for (int i = 0; i < o->getSizes()[0]; ++i)
                out.addElement(data[i]);
            return out;
        }
        JString masked(JString const& text)
        {
            return text.length() ? JString(L"***") : JString();
        }
    } // namespace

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
        mLogger.setListener(*this);
        mConnectionProtocol = usableProtocol(mConnectionProtocol, mLogger);
        mpPeer = Common::MemoryManagement::allocate<Peer>(*this, mConnectionProtocol, options.getSerializationProtocol());
        mpPuncherClient = Common::MemoryManagement::allocate<Internal::PuncherClient>(
            *this, mListener, mLogger, options.getSerializationProtocol());
        mConnectID = mAppID.replace(JString(L"-"), JString());
    }

    Client::~Client()
    {
        clearRoomList();
        destroyMutableRoom(mpCurrentlyJoinedRoom);
        destroyMutablePlayer(mpLocalPlayer);
        Common::MemoryManagement::deallocate(mpPuncherClient);
        Common::MemoryManagement::deallocate(mpPeer);
    }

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
        JString const port = JString() + getDefaultPort(serverType, mUseAlternativePorts);
        if (address.length() && address[0u] == L'[')
        {
            int const close = address.indexOf(L']');
            if (close < 0)
                return address; // not a literal we can complete; the peer reports it
            if (static_cast<unsigned int>(close) + 1 < address.length() && address[close + 1] == L':')
                return address;
            return address.substring(0, static_cast<unsigned int>(close) + 1) + L":" + port;
        }
        int const firstColon = address.indexOf(L':');
        if (firstColon >= 0 && address.lastIndexOf(L':') != firstColon)
            return JString(L"[") + address + L"]:" + port;
        if (firstColon >= 0)
            return address;
        return address + L":" + port;
    }

    // Replaces the port only when it is exactly `from`.
    JString Client::alternativePort(JString const& address, unsigned short from, unsigned short to) const
    {
        int const colon = address.lastIndexOf(L':');
        if (colon < 0 || (address.indexOf(L']') > colon))
            return address;
        if (address.substring(static_cast<unsigned int>(colon) + 1) != JString() + from)
            return address;
        return address.substring(0, static_cast<unsigned int>(colon) + 1) + to;
    }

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
        JString const previousUserID = mAuthenticationValues.getUserID();
        // A user ID from an earlier login rides along only into a login with the same credentials.
        bool const sameCredentials = next.getType() == mAuthenticationValues.getType() &&
                                     next.getParameters() == mAuthenticationValues.getParameters();
        mAuthenticationValues = next;
        if (!next.getUserID().length() && sameCredentials)
            mAuthenticationValues.setUserID(previousUserID);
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
        if (mState >= ClientState::CONNECTING_TO_NAMESERVER && mState <= ClientState::AUTHENTICATED_BACK_ON_MASTER)
        {
            setState(ClientState::DISCONNECTING);
            mpPeer->disconnect();
        }
        else if (mState == ClientState::DISCONNECTING)
            QL_LOG(mLogger, ERRORS, L"Disconnection already in progress");
        else
            QL_LOG(mLogger, ERRORS, L"The client isn't in a connected state");
    }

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
        if (!mAwaitingAuth)
            return;
        auto const limit = std::chrono::milliseconds(mpPeer->getDisconnectTimeout());
        if (std::chrono::steady_clock::now() - mAwaitingAuthSince < limit)
            return;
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
        return mpPeer->opCustom(request, sendReliable, channelID, mDatagramEncryption ? false : encrypt);
    }

    // ---- lobby and room operations ------------------------------------------------------------

    namespace
    {
        constexpr unsigned char JOIN_ORIGIN_APPLICATION = 249;
        constexpr unsigned char JOIN_TYPE_CREATE = 255;
        constexpr unsigned char JOIN_TYPE_JOIN_OR_CREATE = 254;
        constexpr unsigned char JOIN_TYPE_JOIN_RANDOM_OR_CREATE = 253;
        constexpr unsigned char JOIN_TYPE_JOIN = 252;
        constexpr unsigned char JOIN_TYPE_JOIN_RANDOM = 251;
        wchar_t const* const ALREADY_IN_ROOM = L"already in a gameroom";
        wchar_t const* const LOBBY_NAME_MISSING =
            L"The name of a lobby with a non-default type cannot be an empty string.";

        bool lobbyNameMissing(JString const& lobbyName, unsigned char lobbyType)
        {
            return lobbyType != 0 && !lobbyName.length();
        }

        // Only the string-keyed entries: the well-known byte keys are set from the options.
        Common::Hashtable stringKeyed(Common::Hashtable const& table)
        {
            return Internal::Utils::stripToCustomProperties(table);
        }
    } // namespace

    bool Client::opJoinLobby(JString const& lobbyName, unsigned char lobbyType)
    {
        if (getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, L"the client can't join a lobby while it is in a game room");
            return false;
        }
        unsigned char const before = mLobbyJoinOrigin;
        mLobbyJoinOrigin = JOIN_ORIGIN_APPLICATION;
        if (mpPeer->opJoinLobby(lobbyName, lobbyType))
            return true;
        mLobbyJoinOrigin = before; // nothing went out: no answer to wait for
        return false;
    }

    bool Client::opLeaveLobby()
    {
        if (mState != ClientState::JOINED_LOBBY)
        {
            QL_LOG(mLogger, ERRORS, L"no lobby is currently joined");
            return false;
        }
        return opCustom(Tarvex::OperationRequest(OperationCode::LEAVE_LOBBY), true, 0, false);
    }

    void Client::replaceCurrentRoom(JString const& name, Common::Hashtable const& properties,
                                    JVector<JString> const& propsListedInLobby, int playerTtl, int emptyRoomTtl,
                                    JVector<JString> const* plugins, JVector<JString> const& expectedUsers,
                                    int roomOptionFlags)
    {
        MutableRoomFactory* factory = getMutableRoomFactory();
        MutableRoom* room = factory->create(name, properties, this, propsListedInLobby, playerTtl, emptyRoomTtl,
                                            plugins, expectedUsers, roomOptionFlags);
        MutableRoom* previous = mpCurrentlyJoinedRoom;
        MutableRoomFactory* previousFactory = mpRoomFactory;
        mpCurrentlyJoinedRoom = room;
        mpRoomFactory = factory;
        // The new model is current and the local player points at it before the old one goes, so
        // nothing (getIsMasterClient() in between, say) can see a freed room.
        if (mpLocalPlayer)
            Internal::PlayerMutableRoomPointerSetter::setMutableRoomPointer(*mpLocalPlayer, room);
        if (previous && previousFactory)
            previousFactory->destroy(previous);
    }

    void Client::replaceCurrentRoom(JString const& name, RoomOptions const& options,
                                    JVector<JString> const& expectedUsers)
    {
        Common::Hashtable properties = stringKeyed(options.getCustomRoomProperties());
        properties.put(ValueObject<unsigned char>(RoomPropertyKey::IS_OPEN), ValueObject<bool>(options.getIsOpen()));
        properties.put(ValueObject<unsigned char>(RoomPropertyKey::IS_VISIBLE),
                       ValueObject<bool>(options.getIsVisible()));
        properties.put(ValueObject<unsigned char>(RoomPropertyKey::MAX_PLAYERS),
                       ValueObject<unsigned char>(options.getMaxPlayers()));
        if (options.getDirectMode())
            properties.put(ValueObject<unsigned char>(RoomPropertyKey::DIRECT_MODE),
                           ValueObject<unsigned char>(options.getDirectMode()));
        replaceCurrentRoom(name, properties, options.getPropsListedInLobby(), options.getPlayerTtl(),
                           options.getEmptyRoomTtl(), options.getPlugins(), expectedUsers, options.getFlags());
    }

    bool Client::sendEnterRoom(unsigned char operationCode, Tarvex::Parameters& parameters)
    {
        JString const& name = getLocalPlayer().getName();
        if (name.length())
        {
            Common::Hashtable playerProperties;
            if (Object const* present = parameters.getValue(ParameterCode::PLAYER_PROPERTIES);
                present && present->getType() == TypeCode::HASHTABLE && !present->getDimensions())
                playerProperties = *static_cast<Common::Hashtable const*>(present->getData());
            playerProperties.put(ValueObject<unsigned char>(PlayerPropertyKey::PLAYER_NAME), ValueObject<JString>(name));
            parameters.put(ParameterCode::PLAYER_PROPERTIES, ValueObject<Common::Hashtable>(playerProperties));
        }
        return opCustom(Tarvex::OperationRequest(operationCode, parameters), true, 0, false);
    }

    bool Client::mayEnterRoom(RoomOptions const& options, bool otherLobbyNamed)
    {
        if (getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, ALREADY_IN_ROOM);
            return false;
        }
        if (lobbyNameMissing(options.getLobbyName(), options.getLobbyType()) || !otherLobbyNamed)
        {
            QL_LOG(mLogger, ERRORS, LOBBY_NAME_MISSING);
            return false;
        }
        return true;
    }

    RoomOptions Client::roomOptionsToSend(RoomOptions const& options, bool onGameServer)
    {
        // The master only matches rooms: the room's own properties go to the game server.
        RoomOptions sent(options);
        if (!onGameServer)
            sent.setCustomRoomProperties(Common::Hashtable()).setPropsListedInLobby(JVector<JString>());
        return sent;
    }

    bool Client::enterRoomSent(unsigned char operationCode, Tarvex::Parameters& parameters, JString const& roomName,
                               RoomOptions const& options, JVector<JString> const& expectedUsers,
                               unsigned char joinType)
    {
        if (!sendEnterRoom(operationCode, parameters))
            return false;
        replaceCurrentRoom(roomName, options, expectedUsers);
        mRoomOptions = options;
        if (mState != ClientState::JOINING)
            mCachedJoinType = joinType;
        return true;
    }

    bool Client::opCreateRoom(JString const& roomName, RoomOptions const& options,
                              JVector<JString> const& expectedUsers)
    {
        if (!mayEnterRoom(options, true))
            return false;
        mRoomName = roomName;
        bool const onGameServer = getIsOnGameServer();
        RoomOptions const sent = roomOptionsToSend(options, onGameServer);
        Common::Hashtable const playerProperties =
            onGameServer ? getLocalPlayer().getCustomProperties() : Common::Hashtable();
        Tarvex::Parameters parameters = mpPeer->opCreateRoomImplementation(roomName, sent, playerProperties, expectedUsers);
        return enterRoomSent(OperationCode::CREATE_ROOM, parameters, roomName, options, expectedUsers,
                             JOIN_TYPE_CREATE);
    }

    bool Client::opJoinOrCreateRoom(JString const& roomName, RoomOptions const& options, int cacheSliceIndex,
                                    JVector<JString> const& expectedUsers)
    {
        if (!mayEnterRoom(options, true))
            return false;
        mRoomName = roomName;
        bool const onGameServer = getIsOnGameServer();
        RoomOptions const sent = roomOptionsToSend(options, onGameServer);
        Common::Hashtable const playerProperties =
            onGameServer ? getLocalPlayer().getCustomProperties() : Common::Hashtable();
        Tarvex::Parameters parameters = mpPeer->opJoinRoomImplementation(
            roomName, sent, playerProperties, true, false, onGameServer ? cacheSliceIndex : 0, expectedUsers);
        if (!roomName.length())
            return false;
        if (!enterRoomSent(OperationCode::JOIN_ROOM, parameters, roomName, options, expectedUsers,
                           JOIN_TYPE_JOIN_OR_CREATE))
            return false;
        mCacheSliceIndex = cacheSliceIndex;
        return true;
    }

    bool Client::opJoinRandomOrCreateRoom(JString const& roomName, RoomOptions const& options,
                                          Common::Hashtable const& customRoomProperties, unsigned char maxPlayers,
                                          unsigned char matchmakingMode, JString const& lobbyName,
                                          unsigned char lobbyType, JString const& sqlLobbyFilter,
                                          JVector<JString> const& expectedUsers)
    {
        if (!mayEnterRoom(options, !lobbyNameMissing(lobbyName, lobbyType)))
            return false;
        mRoomName = roomName;
        RoomOptions const sent = roomOptionsToSend(options, false);
        Tarvex::Parameters parameters = mpPeer->opJoinRandomRoomImplementation(
            roomName, sent, true, customRoomProperties, maxPlayers, matchmakingMode, lobbyName, lobbyType,
            sqlLobbyFilter, expectedUsers);
        return enterRoomSent(OperationCode::JOIN_RANDOM_ROOM, parameters, roomName, options, expectedUsers,
                             JOIN_TYPE_JOIN_RANDOM_OR_CREATE);
    }

    bool Client::opJoinRoom(JString const& roomName, bool rejoin, int cacheSliceIndex,
                            JVector<JString> const& expectedUsers)
    {
        if (getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, ALREADY_IN_ROOM);
            return false;
        }
        mRoomName = roomName;
        bool const onGameServer = getIsOnGameServer();
        Common::Hashtable const playerProperties =
            onGameServer ? getLocalPlayer().getCustomProperties() : Common::Hashtable();
        Tarvex::Parameters parameters = mpPeer->opJoinRoomImplementation(
            roomName, RoomOptions(), playerProperties, false, rejoin, onGameServer ? cacheSliceIndex : 0,
            expectedUsers);
        if (!roomName.length())
            return false;
        if (!sendEnterRoom(OperationCode::JOIN_ROOM, parameters))
            return false;
        replaceCurrentRoom(roomName, Common::Hashtable(), JVector<JString>(), 0, 0, nullptr, expectedUsers, 0);
        mRejoin = rejoin;
        mCacheSliceIndex = cacheSliceIndex;
        if (mState != ClientState::JOINING)
            mCachedJoinType = JOIN_TYPE_JOIN;
        return true;
    }

    bool Client::opJoinRandomRoom(Common::Hashtable const& customRoomProperties, unsigned char maxPlayers,
                                  unsigned char matchmakingMode, JString const& lobbyName, unsigned char lobbyType,
                                  JString const& sqlLobbyFilter, JVector<JString> const& expectedUsers)
    {
        if (getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, ALREADY_IN_ROOM);
            return false;
        }
        if (lobbyNameMissing(lobbyName, lobbyType))
        {
            QL_LOG(mLogger, ERRORS, LOBBY_NAME_MISSING);
            return false;
        }
        if (!mpPeer->opJoinRandomRoom(JString(), RoomOptions(), false, customRoomProperties, maxPlayers,
                                      matchmakingMode, lobbyName, lobbyType, sqlLobbyFilter, expectedUsers))
            return false;
        replaceCurrentRoom(JString(), stringKeyed(customRoomProperties), JVector<JString>(), 0, 0, nullptr,
                           expectedUsers, 0);
        if (mState != ClientState::JOINING)
            mCachedJoinType = JOIN_TYPE_JOIN_RANDOM;
        return true;
    }

    bool Client::opLeaveRoom(bool willComeBack, bool sendAuthCookie)
    {
        if (!getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, L"no gameroom is currently joined");
            return false;
        }
        if (!mpPeer->opLeaveRoom(willComeBack, sendAuthCookie))
            return false;
        setState(ClientState::LEAVING);
        if (!willComeBack)
            mGameserverAddress = JString();
        return true;
    }

    bool Client::opFindFriends(JString const* userIDs, short userIDCount)
    {
        if (getIsOnGameServer() || mIsFetchingFriendList)
            return false;
        mFriendsToFind.removeAllElements();
        for (short i = 0; userIDs && i < userIDCount; ++i)
            mFriendsToFind.addElement(userIDs[i]);
        mIsFetchingFriendList = mpPeer->opFindFriends(userIDs, userIDCount);
        return mIsFetchingFriendList;
    }

    bool Client::opLobbyStats(JVector<LobbyStatsRequest> const& lobbiesToQuery)
    {
        if (getIsOnGameServer())
        {
            QL_LOG(mLogger, ERRORS, L"lobby stats can't be retrieved while being inside a game room");
            return false;
        }
        mLobbyStatsRequestList = lobbiesToQuery;
        return mpPeer->opLobbyStats(mLobbyStatsRequestList);
    }

    bool Client::opChangeGroups(JVector<unsigned char> const* groupsToRemove, JVector<unsigned char> const* groupsToAdd)
    {
        if (!getIsInGameRoom())
            return false;
        return mpPeer->opChangeGroups(groupsToRemove, groupsToAdd);
    }

    bool Client::opCustomAuthenticationSendNextStepData(AuthenticationValues const& authenticationValues)
    {
        if (mState != ClientState::WAITING_FOR_CUSTOM_AUTH_NEXT_STEP)
            return false;
        setState(ClientState::CONNECTED_TO_NAMESERVER);
        // Type, parameters, data, secret and user ID: every field of the values.
        mAuthenticationValues = authenticationValues;
        return authenticate();
    }

    bool Client::opWebRpc(JString const& uriPath)
    {
        return mpPeer->opWebRpc(uriPath);
    }

    bool Client::opGetRoomList(JString const& lobby, JString const& sqlLobbyFilter)
    {
        if (getIsOnGameServer())
        {
            QL_LOG(mLogger, ERRORS, L"room lists can't be retrieved while being inside a game room");
            return false;
        }
        return mpPeer->opGetRoomList(lobby, sqlLobbyFilter);
    }

    void Client::repeatOnGameServer()
    {
        JVector<JString> const expectedUsers = getCurrentlyJoinedRoom().getExpectedUsers();
        bool sent = false;
        switch (mCachedJoinType)
        {
        case JOIN_TYPE_CREATE: sent = opCreateRoom(mRoomName, mRoomOptions, expectedUsers); break;
        case JOIN_TYPE_JOIN_OR_CREATE:
            sent = opJoinOrCreateRoom(mRoomName, mRoomOptions, mCacheSliceIndex, expectedUsers);
            break;
        case JOIN_TYPE_JOIN_RANDOM_OR_CREATE: sent = opJoinOrCreateRoom(mRoomName, mRoomOptions, 0, expectedUsers); break;
        case JOIN_TYPE_JOIN: sent = opJoinRoom(mRoomName, mRejoin, mCacheSliceIndex, expectedUsers); break;
        case JOIN_TYPE_JOIN_RANDOM: sent = opJoinRoom(mRoomName, false, 0, expectedUsers); break;
        default: QL_LOG(mLogger, ERRORS, L"unexpected cached join type value"); return;
        }
        // A refused repeat would leave the client joining forever: back to the master with the report.
        if (!sent)
        {
            QL_LOG(mLogger, ERRORS, L"the room operation could not be repeated on the game server");
            handleConnectionFlowError(mState, -2, L"the room operation could not be repeated on the game server");
        }
    }

    bool Client::setRegionSelectionMode(unsigned char mode)
    {
        if (!getIsDisconnected())
        {
            QL_LOG(mLogger, ERRORS, L"the region selection mode can only be changed while the client is disconnected");
            return false;
        }
        mRegionSelectionMode = mode;
        return true;
    }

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

    void Client::renewLocalPlayer(int number, JString const& userID)
    {
        MutablePlayer& old = getLocalPlayer();
        Common::Hashtable properties = old.getCustomProperties();
        properties.put(static_cast<unsigned char>(PlayerPropertyKey::PLAYER_NAME), ValueObject<JString>(old.getName()));
        properties.put(static_cast<unsigned char>(PlayerPropertyKey::USER_ID), ValueObject<JString>(userID));
        MutablePlayer* next = createMutablePlayer(number, properties);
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
        notePropertySend(0, properties, expectedProperties);
        return true;
    }

    bool Client::setMasterClient(Player const& masterClientPlayer)
    {
        Common::Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(masterClientPlayer.getNumber()));
        Common::Hashtable expected;
        expected.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(getLocalPlayer().getNumber()));
        return opSetPropertiesOfRoom(p, expected, WebFlags());
    }

    void Client::onMasterClientChanged(int newMasterNumber, int oldMasterNumber)
    {
        punchOnMasterChange(newMasterNumber);
        mListener.onMasterClientChanged(newMasterNumber, oldMasterNumber);
    }

    // ---- connection flow ---------------------------------------------------------------------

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
            int const peerState = mpPeer->getPeerState();
            if (peerState == Tarvex::PeerState::DISCONNECTED || peerState == Tarvex::PeerState::DISCONNECTING)
                setState(ClientState::DISCONNECTED);
            else
                disconnect();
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
                setState(mState == ClientState::CONNECTING_TO_MASTER ? ClientState::CONNECTED_TO_MASTER
                                                                     : ClientState::CONNECTED_BACK_TO_MASTER);
                QL_LOG(mLogger, INFO, L"connected to masterserver");
            }
            else
            {
                // A late connect (after disconnect() or a flow error) moves nothing.
                QL_LOG(mLogger, WARNINGS, L"connected in state %d, ignored", mState);
                break;
            }
            bool const tokenHeld = mAuthenticationValues.getSecret().length() > 0;
            if (mpPeer->getConnectionProtocol() == ConnectionProtocol::WSS || (mAuthOnce && tokenHeld))
            {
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
            switch (mState)
            {
            case ClientState::DISCONNECTING_FROM_NAMESERVER:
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
                setState(ClientState::CONNECTING_BACK_TO_MASTER);
                if (!callPeerConnect(mMasterserverAddress))
                    handleConnectionFlowError(mState, StatusCode::CONNECT_FAILED,
                                              L"the connection to the master server was refused");
                break;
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

    bool Client::authenticate()
    {
        if (mState == ClientState::CONNECTED_TO_NAMESERVER || mState == ClientState::REGIONS_RECEIVED)
            setState(ClientState::AUTHENTICATING);
        bool const lobbyStats = mAutoLobbyStats && mState != ClientState::AUTHENTICATING;
        if (mAuthOnce)
            return mpPeer->opAuthenticateOnce(mAppID, mAppVersion, mConnectionProtocol, mDatagramEncryption ? 13 : 0,
                                              mAuthenticationValues, lobbyStats, mSelectedRegion);
        // The token, like the credentials, goes only encrypted; a secure WebSocket is encrypted already.
        bool const encrypt = mpPeer->getConnectionProtocol() != ConnectionProtocol::WSS;
        return mpPeer->opAuthenticate(mAppID, mAppVersion, encrypt, mAuthenticationValues, lobbyStats,
                                      mSelectedRegion);
    }

    bool Client::callPeerConnect(JString const& address)
    {
        if (!mAuthOnce)
            return mpPeer->connect(address, mConnectID, true);
        return mpPeer->connect(address, mConnectID, ValueObject<JString>(mAuthenticationValues.getSecret()),
                               mUseBackgroundSendReceiveThread);
    }

    void Client::handleConnectionFlowError(int state, int errorCode, JString const& errorString)
    {
        if (state >= ClientState::CONNECTED_TO_GAMESERVER && state <= ClientState::JOINING)
        {
            mPendingFlowErrorCode = errorCode;
            mPendingFlowErrorString = errorString;
            setState(ClientState::DISCONNECTING_FROM_GAMESERVER);
            mpPeer->disconnect();
            return;
        }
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

    void Client::onArrivalAndAuthentication()
    {
        if (mState == ClientState::CONNECTED_TO_MASTER || mState == ClientState::CONNECTED_BACK_TO_MASTER)
        {
            bool const returning = mState == ClientState::CONNECTED_BACK_TO_MASTER;
            setState(returning ? ClientState::AUTHENTICATED_BACK_ON_MASTER : ClientState::AUTHENTICATED_ON_MASTER);
            if (mAutoJoinLobby)
            {
                opJoinLobby(JString(), 0);
                mLobbyJoinOrigin = JOIN_ORIGIN_CONNECT;
            }
            else
                onConnectToMasterFinished(returning);
        }
        else if (mState == ClientState::CONNECTED_TO_GAMESERVER)
        {
            setState(ClientState::JOINING);
            mPendingFlowErrorCode = 0;
            mPendingFlowErrorString = JString();
            repeatOnGameServer();
        }
    }

    void Client::onConnectToMasterFinished(bool returning)
    {
        if (!returning)
        {
            int const slash = mSelectedRegion.indexOf(L'/');
            JString const region = slash >= 0 ? mSelectedRegion.substring(0, static_cast<unsigned int>(slash))
                                              : mSelectedRegion;
            mListener.connectReturn(0, JString(), region, mCluster);
            return;
        }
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
            mPendingFlowErrorCode = 0;
            mPendingFlowErrorString = JString();
            return;
        }
        mListener.leaveRoomReturn(0, JString());
    }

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
        mCachedJoinType = 252;
        return true;
    }

    // ---- responses ---------------------------------------------------------------------------

    void Client::logResponse(Tarvex::OperationResponse const& response) const
    {
        int const level = response.getReturnCode() ? ERRORS : INFO;
        if (mpPeer->getDebugOutputLevel() < level || mLogger.getDebugOutputLevel() < level)
            return;
        unsigned char const code = response.getOperationCode();
        if (code != OperationCode::AUTHENTICATE && code != OperationCode::AUTHENTICATE_ONCE)
        {
            QL_LOG(mLogger, level, L"%ls", response.toString(true).cstr());
            return;
        }
        // Tokens, keys, provider data and user IDs never reach a log line.
        Tarvex::OperationResponse copy(response.getOperationCode(), response.getReturnCode());
        copy.setDebugMessage(response.getDebugMessage().cstr());
        auto const& keys = response.getParameters().getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            unsigned char const key = keys[i];
            bool const secret = key == ParameterCode::SECRET || key == ParameterCode::ENCRYPTION_DATA ||
                                key == ParameterCode::DATA || key == ParameterCode::USER_ID;
            copy.addParameter(key, secret ? Object(ValueObject<JString>(JString(L"***")))
                                          : *response.getParameters().getValue(key));
        }
        QL_LOG(mLogger, level, L"%ls", copy.toString(true, true).cstr());
    }

    void Client::onOperationResponse(Tarvex::OperationResponse const& response)
    {
        logResponse(response);
        short const returnCode = response.getReturnCode();
        JString const& debugMessage = response.getDebugMessage();
        if (Object const* secret = param(response, ParameterCode::SECRET))
        {
            // Only a real token replaces the one held: an empty or mistyped value would make every
            // later hop present nothing.
            JString const token = readString(secret);
            if (token.length())
            {
                Internal::AuthenticationValuesSecretSetter::setSecret(mAuthenticationValues, token);
                QL_LOG(mLogger, INFO, L"Server returned secret");
                mListener.onSecretReceival(token);
            }
            else
                QL_LOG(mLogger, WARNINGS, L"ignored an empty or mistyped server token");
        }
        if (returnCode == 32743)
        {
            QL_LOG(mLogger, ERRORS,
                   L"The client was disconnected because the operation limit was reached. Errorcode %d: %ls",
                   static_cast<int>(returnCode), debugMessage.cstr());
            mDisconnectCause = DisconnectCause::OPERATION_LIMIT_REACHED;
            if (!getIsDisconnected() && mState != ClientState::DISCONNECTING)
                disconnect();
        }
        switch (response.getOperationCode())
        {
        case OperationCode::GET_REGIONS:
            handleRegionsResponse(response);
            break;
        case OperationCode::AUTHENTICATE:
        case OperationCode::AUTHENTICATE_ONCE:
            handleAuthenticationResponse(response);
            break;
        case OperationCode::LEAVE_LOBBY:
            if (mState != ClientState::JOINED_LOBBY)
            {
                QL_LOG(mLogger, WARNINGS, L"leave-lobby answer in state %d ignored", mState);
                break;
            }
            if (returnCode)
            {
                QL_LOG(mLogger, ERRORS, L"opLeaveLobby failed with errorcode %d: %ls.", static_cast<int>(returnCode),
                       debugMessage.cstr());
                mListener.onLobbyOperationFailed(OperationCode::LEAVE_LOBBY, returnCode, debugMessage);
                break;
            }
            setState(ClientState::AUTHENTICATED_ON_MASTER);
            mListener.leaveLobbyReturn();
            break;
        case OperationCode::JOIN_LOBBY:
        {
            // Only an answer to a lobby join we are waiting for moves the state; from inside a lobby
            // too, where a join switches lobbies.
            bool const onMaster = mState == ClientState::AUTHENTICATED_ON_MASTER ||
                                  mState == ClientState::AUTHENTICATED_BACK_ON_MASTER ||
                                  mState == ClientState::JOINED_LOBBY;
            if (!mLobbyJoinOrigin || !onMaster)
            {
                QL_LOG(mLogger, WARNINGS, L"join-lobby answer in state %d ignored", mState);
                break;
            }
            bool const returning = mState == ClientState::AUTHENTICATED_BACK_ON_MASTER;
            bool const ownJoin = mLobbyJoinOrigin == JOIN_ORIGIN_CONNECT;
            mLobbyJoinOrigin = 0;
            if (returnCode)
            {
                QL_LOG(mLogger, ERRORS, L"opJoinLobby failed with errorcode %d: %ls.", static_cast<int>(returnCode),
                       debugMessage.cstr());
                if (ownJoin)
                    handleConnectionFlowError(mState, returnCode, debugMessage);
                else
                    mListener.onLobbyOperationFailed(OperationCode::JOIN_LOBBY, returnCode, debugMessage);
                break;
            }
            setState(ClientState::JOINED_LOBBY);
            if (ownJoin)
                onConnectToMasterFinished(returning);
            else
                mListener.joinLobbyReturn();
            break;
        }
        case OperationCode::GET_ROOM_LIST:
            handleRoomListResponse(response);
            break;
        case OperationCode::WEB_RPC:
            handleWebRpcResponse(response);
            break;
        case OperationCode::LOBBY_STATS:
            handleLobbyStatsResponse(response);
            break;
        case OperationCode::FIND_FRIENDS:
            handleFindFriendsResponse(response);
            break;
        case OperationCode::JOIN_RANDOM_ROOM:
            handleRoomOnMaster(response);
            break;
        case OperationCode::JOIN_ROOM:
        case OperationCode::CREATE_ROOM:
            if (mState >= ClientState::CONNECTING_TO_GAMESERVER && mState <= ClientState::DISCONNECTING_FROM_GAMESERVER)
                handleRoomOnGameServer(response);
            else
                handleRoomOnMaster(response);
            break;
        case OperationCode::LEAVE:
            handleLeaveResponse(response);
            break;
        case OperationCode::SET_PROPERTIES:
            onPropertySendAnswered(returnCode);
            if (returnCode)
                mListener.onPropertiesChangeFailed();
            break;
        default:
            mListener.onCustomOperationResponse(response);
            break;
        }
    }

    void Client::handleAuthenticationResponse(Tarvex::OperationResponse const& response)
    {
        short const returnCode = response.getReturnCode();
        mAwaitingAuth = false;
        if (returnCode)
        {
            QL_LOG(mLogger, ERRORS, L"authentication failed with errorcode %d: %ls", static_cast<int>(returnCode),
                   response.getDebugMessage().cstr());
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
        if (mState == ClientState::AUTHENTICATING || mState == ClientState::CONNECTED_TO_MASTER ||
            mState == ClientState::CONNECTED_BACK_TO_MASTER)
        {
            if (Object const* userID = param(response, ParameterCode::USER_ID))
            {
                mAuthenticationValues.setUserID(readString(userID));
                if (mpCurrentlyJoinedRoom)
                    Internal::PlayerMovementInformant::onLeaveLocal(*mpCurrentlyJoinedRoom);
                renewLocalPlayer(-1, getUserID());
                QL_LOG(mLogger, INFO, L"Setting userID sent by server: %ls", masked(getUserID()).cstr());
            }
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
            if (!installed)
            {
                handleConnectionFlowError(mState, StatusCode::ENCRYPTION_FAILED, L"Encryption failed to establish");
                return;
            }
        }
        if (Object const* cluster = param(response, ParameterCode::CLUSTER))
            mCluster = readString(cluster);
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
        setState(ClientState::DISCONNECTING_FROM_NAMESERVER);
        mMasterserverAddress = readString(param(response, ParameterCode::SERVER_ADDRESS));
        if (mUseAlternativePorts)
            mMasterserverAddress = alternativePort(mMasterserverAddress, Tarvex::NetworkPort::UDP::MASTER,
                                                   Tarvex::NetworkPort::UDPAlternative::MASTER);
        mpPeer->disconnect();
    }

    // Measured on a monotonic clock: a wall clock that wraps or is set back would give odd ages.
    int Client::getFriendListAge() const
    {
        if (mIsFetchingFriendList || !mFriendListTimestamp)
            return 0;
        auto const age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               mFriendListReceived);
        return static_cast<int>(std::min<long long>(age.count(), INT_MAX));
    }

    // ---- lobby and room responses ----

    namespace
    {
        Common::Hashtable readTable(Object const* o)
        {
            return isType(o, TypeCode::HASHTABLE) ? *static_cast<Common::Hashtable const*>(o->getData())
                                                   : Common::Hashtable();
        }
        int readInt(Object const* o)
        {
            return isType(o, TypeCode::INTEGER) ? *static_cast<int const*>(o->getData()) : 0;
        }
        // Entry i of a typed array, or the type's default past its end.
        template <typename T> T elementOr(Object const* o, unsigned char type, int i, T fallback)
        {
            if (!isType(o, type, 1) || i >= o->getSizes()[0])
                return fallback;
            return static_cast<T const*>(o->getData())[i];
        }
        int arrayLength(Object const* o, unsigned char type)
        {
            return isType(o, type, 1) ? o->getSizes()[0] : 0;
        }
        void freeListedRoom(Room* room)
        {
            Internal::RoomFactory::destroy(room);
        }
    } // namespace

    void Client::handleRoomListResponse(Tarvex::OperationResponse const& response)
    {
        if (response.getReturnCode())
        {
            QL_LOG(mLogger, ERRORS, L"opGetRoomList failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
            mListener.onLobbyOperationFailed(OperationCode::GET_ROOM_LIST, response.getReturnCode(),
                                             response.getDebugMessage());
            return;
        }
        Common::Hashtable const list = readTable(param(response, ParameterCode::ROOM_LIST));
        JVector<Common::Helpers::SharedPointer<Room>> rooms;
        JVector<JString> names;
        auto const& keys = list.getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            JString const name = readString(&keys[i]);
            Room* room = createRoom(name, readTable(list.getValue(keys[i])));
            rooms.addElement(Common::Helpers::SharedPointer<Room>(room, &freeListedRoom));
            names.addElement(name);
        }
        mListener.onGetRoomListResponse(rooms, names);
    }

    void Client::handleWebRpcResponse(Tarvex::OperationResponse const& response)
    {
        if (response.getReturnCode())
            QL_LOG(mLogger, ERRORS, L"opWebRpc failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
        Common::Dictionary<Object, Object> data;
        Object const* returned = param(response, ParameterCode::WEB_RPC_RETURN_DATA);
        if (isType(returned, TypeCode::DICTIONARY))
        {
            auto const* dictionary = static_cast<Common::DictionaryBase const*>(returned->getData());
            auto const& table = dictionary->getHashtable();
            auto const& keys = table.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
                data.put(keys[i], *table.getValue(keys[i]));
        }
        mListener.webRpcReturn(response.getReturnCode(), response.getDebugMessage(),
                               readString(param(response, ParameterCode::WEB_RPC_NAME)),
                               readInt(param(response, ParameterCode::WEB_RPC_RESULT_CODE)), data);
    }

    void Client::handleLobbyStatsResponse(Tarvex::OperationResponse const& response)
    {
        if (response.getReturnCode())
        {
            QL_LOG(mLogger, ERRORS, L"opLobbyStats failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
            mListener.onLobbyOperationFailed(OperationCode::LOBBY_STATS, response.getReturnCode(),
                                             response.getDebugMessage());
            return;
        }
        Object const* names = param(response, ParameterCode::LOBBY_NAME);
        Object const* types = param(response, ParameterCode::LOBBY_TYPE);
        Object const* peers = param(response, ParameterCode::PEER_COUNT);
        Object const* rooms = param(response, ParameterCode::ROOM_COUNT);
        JVector<LobbyStatsResponse> list;
        if (!isType(names, TypeCode::STRING, 1))
        {
            for (unsigned int i = 0; i < mLobbyStatsRequestList.getSize(); ++i)
                list.addElement(LobbyStatsResponse(mLobbyStatsRequestList[i].getName(),
                                                   mLobbyStatsRequestList[i].getType(),
                                                   elementOr<int>(peers, TypeCode::INTEGER, static_cast<int>(i), 0),
                                                   elementOr<int>(rooms, TypeCode::INTEGER, static_cast<int>(i), 0)));
        }
        else
        {
            for (int i = 0; i < arrayLength(names, TypeCode::STRING); ++i)
                list.addElement(LobbyStatsResponse(static_cast<JString const*>(names->getData())[i],
                                                   elementOr<unsigned char>(types, TypeCode::BYTE, i, 0),
                                                   elementOr<int>(peers, TypeCode::INTEGER, i, 0),
                                                   elementOr<int>(rooms, TypeCode::INTEGER, i, 0)));
        }
        mListener.onLobbyStatsResponse(list);
    }

    void Client::handleFindFriendsResponse(Tarvex::OperationResponse const& response)
    {
        mIsFetchingFriendList = false;
        if (response.getReturnCode())
        {
            QL_LOG(mLogger, ERRORS, L"opFindFriends failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
            mListener.onLobbyOperationFailed(OperationCode::FIND_FRIENDS, response.getReturnCode(),
                                             response.getDebugMessage());
            return;
        }
        Object const* online = param(response, 1);
        Object const* roomNames = param(response, 2);
        mFriendList.removeAllElements();
        int const requested = static_cast<short>(mFriendsToFind.getSize());
        for (int i = 0; i < requested && i < arrayLength(online, TypeCode::BOOLEAN) &&
                        i < arrayLength(roomNames, TypeCode::STRING);
             ++i)
            mFriendList.addElement(FriendInfo(mFriendsToFind[i], static_cast<bool const*>(online->getData())[i],
                                              static_cast<JString const*>(roomNames->getData())[i]));
        unsigned int const now = Common::getTimeUnix();
        mFriendListTimestamp = now > 1 ? now : 1;
        mFriendListReceived = std::chrono::steady_clock::now();
        mListener.onFindFriendsResponse();
    }

    void Client::handleRoomOnMaster(Tarvex::OperationResponse const& response)
    {
        unsigned char const code = response.getOperationCode();
        short const returnCode = response.getReturnCode();
        JString const& text = response.getDebugMessage();
        if (returnCode)
        {
            Common::Hashtable const empty;
            char const* what = nullptr;
            auto report = [&](void (Listener::*slot)(int, Common::Hashtable const&, Common::Hashtable const&, int,
                                                     JString const&))
            { (mListener.*slot)(0, empty, empty, returnCode, text); };
            if (code == OperationCode::JOIN_RANDOM_ROOM && mCachedJoinType == 251)
                what = "opJoinRandomRoom";
            else if (code == OperationCode::JOIN_RANDOM_ROOM && mCachedJoinType == 253)
                what = "opJoinRandomOrCreateRoom";
            else if (code == OperationCode::JOIN_ROOM && mCachedJoinType == 252)
                what = "opJoinRoom";
            else if (code == OperationCode::JOIN_ROOM && mCachedJoinType == 254)
                what = "opJoinOrCreateRoom";
            else if (code == OperationCode::CREATE_ROOM)
                what = "opCreateRoom";
            if (!what)
                return;
            QL_LOG(mLogger, ERRORS, L"%ls failed with errorcode %d: %ls. Client is therefore staying on masterserver!",
                   JString(what).cstr(), static_cast<int>(returnCode), text.cstr());
            if (code == OperationCode::CREATE_ROOM)
                report(&Listener::createRoomReturn);
            else if (mCachedJoinType == 251)
                report(&Listener::joinRandomRoomReturn);
            else if (mCachedJoinType == 253)
                report(&Listener::joinRandomOrCreateRoomReturn);
            else if (mCachedJoinType == 252)
                report(&Listener::joinRoomReturn);
            else
                report(&Listener::joinOrCreateRoomReturn);
            return;
        }
        if (code == OperationCode::JOIN_RANDOM_ROOM)
        {
            // A random join must name the room it found: without one the game server join cannot
            // be made, so it fails here while the client is still on the master.
            JString const name = readString(param(response, ParameterCode::ROOM_NAME));
            if (!name.length())
            {
                QL_LOG(mLogger, ERRORS, L"opJoinRandomRoom succeeded without a room name. Client is therefore "
                                        L"staying on masterserver!");
                Common::Hashtable const empty;
                if (mCachedJoinType == 253)
                    mListener.joinRandomOrCreateRoomReturn(0, empty, empty, -2, L"no room name in the answer");
                else
                    mListener.joinRandomRoomReturn(0, empty, empty, -2, L"no room name in the answer");
                return;
            }
            mRoomName = name;
        }
        else if (code == OperationCode::CREATE_ROOM)
        {
            JString const name = readString(param(response, ParameterCode::ROOM_NAME));
            if (name.length())
                mRoomName = name;
        }
        mGameserverAddress = readString(param(response, ParameterCode::SERVER_ADDRESS));
        if (mUseAlternativePorts)
            mGameserverAddress = alternativePort(mGameserverAddress, Tarvex::NetworkPort::UDP::GAME,
                                                 Tarvex::NetworkPort::UDPAlternative::GAME);
        setState(ClientState::DISCONNECTING_FROM_MASTER);
        mpPeer->disconnect();
    }

    void Client::handleRoomOnGameServer(Tarvex::OperationResponse const& response)
    {
        short const returnCode = response.getReturnCode();
        if (returnCode)
        {
            QL_LOG(mLogger, ERRORS, L"%ls failed with errorcode %d: %ls. Client is therefore returning to masterserver!",
                   response.getOperationCode() == OperationCode::CREATE_ROOM ? L"opCreateRoom" : L"opJoinRoom",
                   static_cast<int>(returnCode), response.getDebugMessage().cstr());
            handleConnectionFlowError(mState, returnCode, response.getDebugMessage());
            return;
        }
        setState(ClientState::JOINED);
        int const number = readInt(param(response, ParameterCode::PLAYER_NUMBER));
        MutableRoom& room = getCurrentlyJoinedRoom();
        renewLocalPlayer(number, getUserID());
        Internal::PlayerMutableRoomPointerSetter::setMutableRoomPointer(*mpLocalPlayer, &room);
        Internal::PlayerMovementInformant::onEnterLocal(room, *mpLocalPlayer);
        Common::Hashtable roomProperties = readTable(param(response, ParameterCode::ROOM_PROPERTIES));
        Common::Hashtable playerProperties = readTable(param(response, ParameterCode::PLAYER_PROPERTIES));
        Object const* numbers = param(response, ParameterCode::PLAYER_NUMBERS);
        for (int i = 0; i < arrayLength(numbers, TypeCode::INTEGER); ++i)
        {
            int const other = static_cast<int const*>(numbers->getData())[i];
            if (other != number)
                Internal::PlayerMovementInformant::onEnterRemote(room, other, Common::Hashtable());
        }
        readoutProperties(roomProperties, playerProperties, true, 0);
        if (param(response, ParameterCode::ROOM_FLAGS))
            Internal::RoomOptionFlagsSetter::set(room, readInt(param(response, ParameterCode::ROOM_FLAGS)));
        if (room.getDirectMode())
            mpPuncherClient->initPuncher();
        JString const& text = response.getDebugMessage();
        switch (mCachedJoinType)
        {
        case 255: mListener.createRoomReturn(number, roomProperties, playerProperties, 0, text); break;
        case 254: mListener.joinOrCreateRoomReturn(number, roomProperties, playerProperties, 0, text); break;
        case 253: mListener.joinRandomOrCreateRoomReturn(number, roomProperties, playerProperties, 0, text); break;
        case 252: mListener.joinRoomReturn(number, roomProperties, playerProperties, 0, text); break;
        case 251: mListener.joinRandomRoomReturn(number, roomProperties, playerProperties, 0, text); break;
        default: break;
        }
    }

    void Client::handleLeaveResponse(Tarvex::OperationResponse const& /*response*/)
    {
        if (mpCurrentlyJoinedRoom)
            Internal::PlayerMovementInformant::onLeaveLocal(*mpCurrentlyJoinedRoom);
        renewLocalPlayer(-1, getLocalPlayer().getUserID());
        mIsFetchingFriendList = false;
        setState(ClientState::DISCONNECTING_FROM_GAMESERVER);
        mpPeer->disconnect();
    }

    void Client::readoutProperties(Common::Hashtable& roomProperties, Common::Hashtable& playerProperties, bool isJoin,
                                   int playerNumber)
    {
        MutableRoom& room = getCurrentlyJoinedRoom();
        if (roomProperties.getSize())
        {
            Internal::RoomPropertiesCacher::cache(room, roomProperties);
            roomProperties = Internal::Utils::stripToCustomProperties(roomProperties);
        }
        if (!playerProperties.getSize())
            return;
        if (isJoin)
        {
            Common::Hashtable reduced;
            auto const& keys = playerProperties.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                Common::Hashtable const table = readTable(playerProperties.getValue(keys[i]));
                if (isType(&keys[i], TypeCode::INTEGER))
                    Internal::PlayerPropertiesUpdateInformant::onUpdate(
                        room, *static_cast<int const*>(keys[i].getData()), table);
                reduced.put(keys[i], ValueObject<Common::Hashtable>(Internal::Utils::stripToCustomProperties(table)));
            }
            playerProperties = reduced;
        }
        else
        {
            Internal::PlayerPropertiesUpdateInformant::onUpdate(room, playerNumber, Common::Hashtable(playerProperties));
            playerProperties = Internal::Utils::stripToCustomProperties(playerProperties);
        }
    }

    // ---- regions -----------------------------------------------------------------------------

    void Client::handleRegionsResponse(Tarvex::OperationResponse const& response)
    {
        if (mState != ClientState::CONNECTED_TO_NAMESERVER)
        {
            QL_LOG(mLogger, WARNINGS, L"region list in state %d ignored", mState);
            return;
        }
        if (response.getReturnCode())
        {
            QL_LOG(mLogger, ERRORS, L"opGetRegions failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
            mDisconnectCause = DisconnectCause::REGION_LIST_REQUEST_FAILED;
            disconnect();
            return;
        }
        JVector<JString> const regions = readStrings(param(response, ParameterCode::REGION));
        JVector<JString> const servers = readStrings(param(response, ParameterCode::SERVER_ADDRESS));
        if (!regions.getSize())
        {
            QL_LOG(mLogger, ERRORS,
                   L"opGetRegions returned an empty region list. Check the server-side regions configuration.");
            mDisconnectCause = DisconnectCause::EMPTY_REGION_LIST;
            disconnect();
            return;
        }
        // Every region needs its ping address: a list that does not pair up cannot be chosen from.
        if (regions.getSize() != servers.getSize())
        {
            QL_LOG(mLogger, ERRORS, L"opGetRegions returned %u regions but %u region servers.", regions.getSize(),
                   servers.getSize());
            mDisconnectCause = DisconnectCause::EMPTY_REGION_LIST;
            disconnect();
            return;
        }
        mAvailableRegions = regions;
        mAvailableRegionServers = servers;
        setState(ClientState::REGIONS_RECEIVED);
        if (mRegionSelectionMode == RegionSelectionMode::SELECT)
            mListener.onAvailableRegions(mAvailableRegions, mAvailableRegionServers);
        else if (mRegionSelectionMode == RegionSelectionMode::BEST)
        {
            if (mRegionWithBestPing.length())
            {
                mSelectedRegion = mRegionWithBestPing;
                authenticate();
            }
            else
                pingBestRegion();
        }
        else
        {
            mSelectedRegion = mAvailableRegions[0];
            authenticate();
        }
    }

    bool Client::selectRegion(JString const& selectedRegion)
    {
        if (mRegionSelectionMode != RegionSelectionMode::SELECT)
        {
            QL_LOG(mLogger, ERRORS, L"this function should only be called, when you have explicitly specified "
                                    L"RegionSelectionMode::SELECT in the constructor");
            return false;
        }
        if (mState <= ClientState::CONNECTED_TO_NAMESERVER)
        {
            QL_LOG(mLogger, ERRORS, L"region list has not been received yet");
            return false;
        }
        if (mState > ClientState::REGIONS_RECEIVED)
        {
            QL_LOG(mLogger, ERRORS, L"this function can not be called more than once per connect() call");
            return false;
        }
        mSelectedRegion = selectedRegion;
        return authenticate();
    }

    void Client::pingBestRegion()
    {
        QL_LOG(mLogger, INFO, L"");
        // A round cut short by a disconnect must not leave its results behind.
        mPingResults.removeAllElements();
        mPingSendTimes.removeAllElements();
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize(); ++i)
        {
            mPingResults.addElement(JVector<unsigned int>(PINGS_PER_REGION));
            mPingSendTimes.addElement(JVector<unsigned int>(PINGS_PER_REGION));
        }
        mPingsPerRegion = PINGS_PER_REGION;
        mPingRoundRunning = true;
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize(); ++i)
            mpPeer->pingServer(mAvailableRegionServers[i], PINGS_PER_REGION, mConnectionProtocol);
    }

    void Client::onPingResponse(JString const& address, unsigned int pingResult, unsigned int sendTime)
    {
        QL_LOG(mLogger, INFO, L"adress %ls: ping result: %u, sendTime: %d", address.cstr(), pingResult,
               static_cast<int>(sendTime));
        // A result outside a running round (late, or after a disconnect) chooses nothing.
        if (!mPingRoundRunning || mState != ClientState::REGIONS_RECEIVED)
            return;
        bool complete = true;
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize() && i < mPingResults.getSize(); ++i)
        {
            if (mAvailableRegionServers[i] == address)
            {
                mPingResults[i].addElement(pingResult);
                mPingSendTimes[i].addElement(sendTime);
            }
            if (mPingResults[i].getSize() < static_cast<unsigned int>(mPingsPerRegion))
                complete = false;
        }
        if (!complete)
            return;
        unsigned int best = UINT_MAX;
        unsigned int bestIndex = 0;
        for (unsigned int i = 0; i < mPingResults.getSize(); ++i)
        {
            unsigned int sum = 0;
            JString results;
            JString times;
            for (int k = 0; k < mPingsPerRegion; ++k)
            {
                sum += mPingResults[i][k];
                results += JString(L" ") + mPingResults[i][k];
                times += JString(L" ") + mPingSendTimes[i][k];
            }
            unsigned int const average = sum / static_cast<unsigned int>(mPingsPerRegion);
            QL_LOG(mLogger, WARNINGS, L"average ping to region %ls: %u, individual ping results:%ls, ping send times:%ls",
                   mAvailableRegions[i].cstr(), average, results.cstr(), times.cstr());
            if (average < best)
            {
                best = average;
                bestIndex = i;
            }
        }
        mPingResults.removeAllElements();
        mPingSendTimes.removeAllElements();
        mPingRoundRunning = false;
        JString code = mAvailableRegions[bestIndex];
        int const slash = code.indexOf(L'/');
        if (slash >= 0)
            code = code.substring(0, static_cast<unsigned int>(slash));
        mRegionWithBestPing = code + L"/*";
        mSelectedRegion = mRegionWithBestPing;
        authenticate();
    }
    // ---- server events -----------------------------------------------------------------------

    namespace
    {
        namespace EventCode
        {
            enum : unsigned char
            {
                JOIN = 255,
                LEAVE = 254,
                PROPERTIES_CHANGED = 253,
                ERROR_INFO = 251,
                CACHE_SLICE_CHANGED = 250,
                ROOM_LIST = 230,
                ROOM_LIST_UPDATE = 229,
                APP_STATS = 226,
                LOBBY_STATS = 224,
                SECRET_UPDATE = 223,
                PUNCH_RELAY = 220
            };
        }
        namespace EventKey
        {
            enum : unsigned char
            {
                ACTOR = 254,
                TARGET_ACTOR = 253,
                ACTOR_LIST = 252,
                PROPERTIES = 251,
                PLAYER_PROPERTIES = 249,
                DATA = 245,
                IS_INACTIVE = 233,
                PEER_COUNT = 229,
                ROOM_COUNT = 228,
                MASTER_PEER_COUNT = 227,
                ROOM_LIST = 222,
                SECRET = 221,
                INFO = 218,
                LOBBY_NAME = 213,
                LOBBY_TYPE = 212,
                CACHE_SLICE_INDEX = 205,
                MASTER_CLIENT_ID = 203
            };
        }
        bool readBool(Object const* o)
        {
            return isType(o, TypeCode::BOOLEAN) && *static_cast<bool const*>(o->getData());
        }
    } // namespace

    void Client::clearRoomList()
    {
        for (unsigned int i = 0; i < mRoomList.getSize(); ++i)
            destroyRoom(mRoomList[i]);
        mRoomList.removeAllElements();
        mRoomNameList.removeAllElements();
    }

    namespace
    {
        // What a room event without content hands on.
        Object const noContent;
    } // namespace

    void Client::deliverRoomEvent(Tarvex::EventData const& eventData)
    {
        if (mpPeer->getDebugOutputLevel() >= ALL && mLogger.getDebugOutputLevel() >= ALL)
            QL_LOG(mLogger, ALL, L"%ls", eventData.toString(false, false).cstr());
        Tarvex::Parameters const& p = eventData.getParameters();
        // The content is handed on where it stands, never copied: room events carry the
        // simulation's whole traffic.
        Object const* content = nullptr;
        Object const* actor = nullptr;
        p.getValues(static_cast<unsigned char>(EventKey::DATA), content, static_cast<unsigned char>(EventKey::ACTOR),
                    actor);
        mListener.customEventAction(readInt(actor), eventData.getCode(), content ? *content : noContent);
    }

    void Client::onEvent(Tarvex::EventData const& eventData)
    {
        unsigned char const code = eventData.getCode();
        // Players' own events (every code below the server's) take the short way: none of the
        // server's events below is among them.
        if (code < 200)
            return deliverRoomEvent(eventData);
        int const level = (code < 201 || code == EventCode::PUNCH_RELAY || code == 203) ? ALL : INFO;
        if (mpPeer->getDebugOutputLevel() >= level && mLogger.getDebugOutputLevel() >= level)
            QL_LOG(mLogger, level, L"%ls", eventData.toString(false, false).cstr());
        Tarvex::Parameters const& p = eventData.getParameters();
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        if (isForgedServerEvent(code, p))
            return;
        switch (code)
        {
        case EventCode::JOIN:
        {
            int const actor = readInt(get(EventKey::ACTOR));
            MutableRoom& room = getCurrentlyJoinedRoom();
            if (actor != getLocalPlayer().getNumber())
                Internal::PlayerMovementInformant::onEnterRemote(room, actor,
                                                                  readTable(get(EventKey::PLAYER_PROPERTIES)));
            JVector<int> actors;
            Object const* list = get(EventKey::ACTOR_LIST);
            for (int i = 0; i < arrayLength(list, TypeCode::INTEGER); ++i)
                actors.addElement(static_cast<int const*>(list->getData())[i]);
            punchOnJoin(actor);
            Player const* player = room.getPlayerForNumber(actor);
            if (player)
                mListener.joinRoomEventAction(actor, actors, *player);
            else
            {
                // A join naming nobody we hold (actor 0, say): report it with an empty player.
                Player const empty = Player();
                mListener.joinRoomEventAction(actor, actors, empty);
            }
            break;
        }
        case EventCode::LEAVE:
        {
            int const actor = readInt(get(EventKey::ACTOR));
            bool const inactive = readBool(get(EventKey::IS_INACTIVE));
            MutableRoom& room = getCurrentlyJoinedRoom();
            bool const found = inactive ? Internal::PlayerPropertiesUpdateInformant::setIsInactive(room, actor, true)
                                        : Internal::PlayerMovementInformant::onLeaveRemote(room, actor);
            if (!found)
                QL_LOG(mLogger, WARNINGS,
                       L"EventCode::LEAVE - player %d who is leaving the room, has not been found in list of players, "
                       L"who are currently in the room",
                       actor);
            if (int const master = readInt(get(EventKey::MASTER_CLIENT_ID)))
                Internal::PlayerMovementInformant::onMasterClientChanged(room, master);
            mListener.leaveRoomEventAction(actor, inactive);
            break;
        }
        case EventCode::PROPERTIES_CHANGED:
        {
            int const target = readInt(get(EventKey::TARGET_ACTOR));
            Common::Hashtable changes = readTable(get(EventKey::PROPERTIES));
            Common::Hashtable none;
            if (target)
            {
                readoutProperties(none, changes, false, target);
                mListener.onPlayerPropertiesChange(target, changes);
            }
            else
            {
                readoutProperties(changes, none, false, 0);
                mListener.onRoomPropertiesChange(changes);
            }
            break;
        }
        case EventCode::ERROR_INFO:
            if (mLogger.getDebugOutputLevel() >= ERRORS)
                QL_LOG(mLogger, ERRORS, L"%ls", readString(get(EventKey::INFO)).cstr());
            break;
        case EventCode::CACHE_SLICE_CHANGED:
            mListener.onCacheSliceChanged(readInt(get(EventKey::CACHE_SLICE_INDEX)));
            break;
        case EventCode::ROOM_LIST:
        {
            clearRoomList();
            Common::Hashtable const list = readTable(get(EventKey::ROOM_LIST));
            auto const& keys = list.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                if (!isType(&keys[i], TypeCode::STRING))
                    continue;
                JString const name = *static_cast<JString const*>(keys[i].getData());
                mRoomList.addElement(createRoom(name, readTable(list.getValue(keys[i]))));
                mRoomNameList.addElement(name);
            }
            mListener.onRoomListUpdate();
            break;
        }
        case EventCode::ROOM_LIST_UPDATE:
        {
            Common::Hashtable const list = readTable(get(EventKey::ROOM_LIST));
            auto const& keys = list.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                if (!isType(&keys[i], TypeCode::STRING))
                    continue;
                JString const name = *static_cast<JString const*>(keys[i].getData());
                Common::Hashtable const properties = readTable(list.getValue(keys[i]));
                bool const removed =
                    readBool(properties.getValue(ValueObject<unsigned char>(RoomPropertyKey::REMOVED)));
                int index = -1;
                for (unsigned int j = 0; j < mRoomNameList.getSize() && index < 0; ++j)
                    if (mRoomNameList[j] == name)
                        index = static_cast<int>(j);
                if (!removed && index < 0)
                {
                    mRoomList.addElement(createRoom(name, properties));
                    mRoomNameList.addElement(name);
                }
                else if (!removed)
                    Internal::RoomPropertiesCacher::cache(*mRoomList[static_cast<unsigned int>(index)], properties);
                else if (index >= 0)
                {
                    destroyRoom(mRoomList[static_cast<unsigned int>(index)]);
                    mRoomList.removeElementAt(static_cast<unsigned int>(index));
                    mRoomNameList.removeElementAt(static_cast<unsigned int>(index));
                }
            }
            mListener.onRoomListUpdate();
            break;
        }
        case EventCode::APP_STATS:
            mCountPlayersIngame = readInt(get(EventKey::PEER_COUNT));
            mCountGamesRunning = readInt(get(EventKey::ROOM_COUNT));
            mCountPlayersOnMaster = readInt(get(EventKey::MASTER_PEER_COUNT));
            mListener.onAppStatsUpdate();
            break;
        case EventCode::LOBBY_STATS:
        {
            Object const* names = get(EventKey::LOBBY_NAME);
            Object const* types = get(EventKey::LOBBY_TYPE);
            Object const* peers = get(EventKey::PEER_COUNT);
            Object const* rooms = get(EventKey::ROOM_COUNT);
            JVector<LobbyStatsResponse> list;
            // Entries by index up to the number of names; a shorter array gives its default.
            for (int i = 0; i < arrayLength(names, TypeCode::STRING); ++i)
                list.addElement(LobbyStatsResponse(static_cast<JString const*>(names->getData())[i],
                                                   elementOr<unsigned char>(types, TypeCode::BYTE, i, 0),
                                                   elementOr<int>(peers, TypeCode::INTEGER, i, 0),
                                                   elementOr<int>(rooms, TypeCode::INTEGER, i, 0)));
            mListener.onLobbyStatsUpdate(list);
            break;
        }
        case EventCode::SECRET_UPDATE:
        {
            JString const secret = readString(get(EventKey::SECRET));
            if (!secret.length())
            {
                QL_LOG(mLogger, WARNINGS, L"secret update without a token ignored");
                break;
            }
            Internal::AuthenticationValuesSecretSetter::setSecret(mAuthenticationValues, secret);
            QL_LOG(mLogger, INFO, L"Server returned secret");
            mListener.onSecretReceival(mAuthenticationValues.getSecret());
            break;
        }
        case EventCode::PUNCH_RELAY:
        {
            int const sender = readInt(get(EventKey::ACTOR));
            QL_LOG(mLogger, ALL, L"Punch event from player %d", sender);
            // Only the server relays these, and it always names the sending player.
            if (sender <= 0)
            {
                QL_LOG(mLogger, WARNINGS, L"punch relay without a sending player dropped");
                break;
            }
            Object const* data = get(EventKey::DATA);
            JVector<unsigned char> packet;
            if (isType(data, TypeCode::BYTE, 1) && data->getSizes()[0] > 0)
                packet = JVector<unsigned char>(static_cast<unsigned char const*>(data->getData()),
                                                static_cast<unsigned int>(data->getSizes()[0]));
            mpPuncherClient->processRelayPackage(packet, sender);
            break;
        }
        default:
        {
            // The content is handed on where it stands, never copied: room events carry the
            // simulation's whole traffic.
            static Object const none;
            Object const* content = get(EventKey::DATA);
            mListener.customEventAction(readInt(get(EventKey::ACTOR)), code, content ? *content : none);
            break;
        }
        }
    }
} // namespace Quarnel::Brannic
