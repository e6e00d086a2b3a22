// Lobby and room operations, their repeat on the game server, and the answers to them.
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

    bool Client::opJoinLobby(JString const& lobbyName, unsigned char lobbyType)
    {
        if (getIsInGameRoom())
        {
            QL_LOG(mLogger, ERRORS, L"the client can't join a lobby while it is in a game room");
            return false;
        }
        // The origin has to be in place before the request goes out, since whatever handles the
        // answer can only read the member. The old value is kept aside because a refused request
        // must not relabel an earlier join.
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

    // Builds the local model of the room being entered and makes it current. The client owns the
    // room through the pair mpCurrentlyJoinedRoom and mpRoomFactory, and the two must change
    // together: a room goes back to the factory that created it, even if getMutableRoomFactory()
    // hands out a different one by now.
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
        // On the first entry there is no previous room and nothing is destroyed. Pointers and
        // references into the previous room are dead after this line, including ones a caller took
        // before the call.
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
        // Direct mode is written only when it is not 0, so a room without it carries no such
        // entry, while open, visible and maximum players are written whatever their value.
        if (options.getDirectMode())
            properties.put(ValueObject<unsigned char>(RoomPropertyKey::DIRECT_MODE),
                           ValueObject<unsigned char>(options.getDirectMode()));
        replaceCurrentRoom(name, properties, options.getPropsListedInLobby(), options.getPlayerTtl(),
                           options.getEmptyRoomTtl(), options.getPlugins(), expectedUsers, options.getFlags());
    }

    // Adds the local player's name to the player properties in the caller's parameters, then sends
    // the operation. Create, join, join-or-create and random-join-or-create pass through here, on
    // the master as well as on the game server, so the name goes out even where the custom player
    // properties are held back.
    bool Client::sendEnterRoom(unsigned char operationCode, Tarvex::Parameters& parameters)
    {
        JString const& name = getLocalPlayer().getName();
        if (name.length())
        {
            Common::Hashtable playerProperties;
            // Properties already present are copied and extended, because the put() below replaces
            // the whole entry; starting from an empty table would lose them. The dimension test
            // keeps out an array of tables, whose data must not be read as one table.
            if (Object const* present = parameters.getValue(ParameterCode::PLAYER_PROPERTIES);
                present && present->getType() == TypeCode::HASHTABLE && !present->getDimensions())
                playerProperties = *static_cast<Common::Hashtable const*>(present->getData());
            playerProperties.put(ValueObject<unsigned char>(PlayerPropertyKey::PLAYER_NAME), ValueObject<JString>(name));
            parameters.put(ParameterCode::PLAYER_PROPERTIES, ValueObject<Common::Hashtable>(playerProperties));
        }
        return opCustom(Tarvex::OperationRequest(operationCode, parameters), true, 0, false);
    }

    // The checks shared by the operations that take room options. otherLobbyNamed is the caller's
    // verdict on a second lobby: opJoinRandomOrCreateRoom has one to search in besides the one in
    // the options, the others pass true.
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

    // Returns a copy, so the caller's options keep the custom properties. That matters since
    // enterRoomSent builds the local room from the full options and stores them in mRoomOptions,
    // from which the repeat on the game server sends what was left out here.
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
        // While JOINING, the operation is the repeat on the game server and the first join type
        // must survive. A random join that may create is repeated through opJoinOrCreateRoom;
        // overwriting the type here would make handleRoomOnGameServer call joinOrCreateRoomReturn
        // instead of joinRandomOrCreateRoomReturn.
        if (mState != ClientState::JOINING)
            mCachedJoinType = joinType;
        return true;
    }

    // Serves both the first request on the master and the repeat on the game server;
    // getIsOnGameServer() decides how much is sent. On the master the custom room and player
    // properties are left out, on the game server both are included.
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
        // Joining by name needs a name, so an empty one is refused before sendEnterRoom.
        // opCreateRoom has no such test: there the answer may supply the name, which
        // handleRoomOnMaster picks up.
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
        // Treated as a master request without asking, because the game server part is repeated
        // through opJoinOrCreateRoom, which sends the custom properties then.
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
        // The joiner does not know the room's settings yet, so the model starts with just the name
        // and the expected users. Properties and flags are filled in when handleRoomOnGameServer
        // reads the answer.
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
        // No name is sent, because the master picks the room. mRoomName is therefore not set here;
        // handleRoomOnMaster takes it from the answer, and the repeat then joins that room by name
        // through opJoinRoom.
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
        // The state changes only after the peer took the request, so a refused leave keeps the
        // client in its room. The rest of the way out is in handleLeaveResponse.
        setState(ClientState::LEAVING);
        // With willComeBack the game server's address is kept for the return; otherwise it is
        // emptied.
        if (!willComeBack)
            mGameserverAddress = JString();
        return true;
    }

    // One search runs at a time: a second call is refused while mIsFetchingFriendList is set. The
    // flag takes the peer's result, so a request that could not be sent does not block the next
    // call.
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
        // The request is kept in a member, so the client still has the list of lobbies asked for
        // after the caller's vector is gone.
        mLobbyStatsRequestList = lobbiesToQuery;
        return mpPeer->opLobbyStats(mLobbyStatsRequestList);
    }

    bool Client::opChangeGroups(JVector<unsigned char> const* groupsToRemove, JVector<unsigned char> const* groupsToAdd)
    {
        if (!getIsInGameRoom())
            return false;
        return mpPeer->opChangeGroups(groupsToRemove, groupsToAdd);
    }

    // Accepted only while another authentication step is awaited. The state goes back to
    // CONNECTED_TO_NAMESERVER before authenticate(), so a second call is refused until the state
    // is set to waiting again.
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

    // Sends the operation that succeeded on the master once more, now to the game server. The
    // request is rebuilt from mCachedJoinType, mRoomName, mRoomOptions, mRejoin, mCacheSliceIndex
    // and the current room's expected users, so these must keep their values between the two
    // sends.
    void Client::repeatOnGameServer()
    {
        // Copied into a local, because the operation below replaces the current room and destroys
        // the one this list came from.
        JVector<JString> const expectedUsers = getCurrentlyJoinedRoom().getExpectedUsers();
        bool sent = false;
        switch (mCachedJoinType)
        {
        case JOIN_TYPE_CREATE: sent = opCreateRoom(mRoomName, mRoomOptions, expectedUsers); break;
        case JOIN_TYPE_JOIN_OR_CREATE:
            sent = opJoinOrCreateRoom(mRoomName, mRoomOptions, mCacheSliceIndex, expectedUsers);
            break;
        // A random join that may create is not repeated as a random one: the master has already
        // settled on a name. Join-or-create covers both outcomes, the room found and the room
        // still to be made.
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


    // Handles the master's answer to create, join and random join. On failure the client stays on
    // the master and the application is told at once. On success nothing is reported yet: the
    // client notes the room name and the game server's address and disconnects, and the result
    // follows from handleRoomOnGameServer.
    void Client::handleRoomOnMaster(Tarvex::OperationResponse const& response)
    {
        unsigned char const code = response.getOperationCode();
        short const returnCode = response.getReturnCode();
        JString const& text = response.getDebugMessage();
        if (returnCode)
        {
            Common::Hashtable const empty;
            char const* what = nullptr;
            // A failed answer brings no player number and no properties, so the callbacks get 0
            // and empty tables. Only the callback differs, which is why it is passed as a member
            // pointer.
            auto report = [&](void (Listener::*slot)(int, Common::Hashtable const&, Common::Hashtable const&, int,
                                                     JString const&))
            { (mListener.*slot)(0, empty, empty, returnCode, text); };
            // The operation code alone does not tell which call was made: JOIN_ROOM serves both
            // 252 and 254, JOIN_RANDOM_ROOM both 251 and 253. The cached join type settles it.
            // Example: JOIN_ROOM with 254 gives opJoinOrCreateRoom.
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
            // Create is told by its code. For the rest the pairs were checked above, so the cached
            // type is enough, and the last branch can only be 254.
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
            // The answer's name wins, which matters when opCreateRoom got an empty one. If the
            // answer has no name, the requested one stands. JOIN_ROOM needs no branch, since its
            // name was given by the caller.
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

    // Finishes the entry, and the order matters: the local player gets its number first, then the
    // room gets its members, then the properties are spread over them. The listener is called
    // last, when room and players are filled in.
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
            // The own number is skipped, as onEnterLocal has entered that player already. The
            // others enter with empty properties, which readoutProperties supplies next. Example:
            // with numbers 1, 2, 3 and own number 3, players 1 and 2 are entered as remote.
            int const other = static_cast<int const*>(numbers->getData())[i];
            if (other != number)
                Internal::PlayerMovementInformant::onEnterRemote(room, other, Common::Hashtable());
        }
        readoutProperties(roomProperties, playerProperties, true, 0);
        if (param(response, ParameterCode::ROOM_FLAGS))
            Internal::RoomOptionFlagsSetter::set(room, readInt(param(response, ParameterCode::ROOM_FLAGS)));
        // Asked after readoutProperties, because the direct mode is itself a room property that
        // may just have arrived with the answer.
        if (room.getDirectMode())
            mpPuncherClient->initPuncher();
        JString const& text = response.getDebugMessage();
        // The callback is chosen by the join type the application started with, not by the
        // operation code of this answer. A JOIN_ROOM answer with cached type 251 ends in
        // joinRandomRoomReturn.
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

    // Takes the client out of the room locally, then disconnects. onLeaveLocal comes first, while
    // the player still has the number used in the room; after it the player is renewed with number
    // -1 and the same user ID.
    void Client::handleLeaveResponse(Tarvex::OperationResponse const& /*response*/)
    {
        if (mpCurrentlyJoinedRoom)
            Internal::PlayerMovementInformant::onLeaveLocal(*mpCurrentlyJoinedRoom);
        renewLocalPlayer(-1, getLocalPlayer().getUserID());
        // A flag left set would make opFindFriends refuse later calls.
        mIsFetchingFriendList = false;
        setState(ClientState::DISCONNECTING_FROM_GAMESERVER);
        mpPeer->disconnect();
    }

    // Both tables are in and out: the room and its players get the full content, then each table
    // is cut to the custom properties for the listener. With isJoin the player table is keyed by
    // player number and holds a table for each; without it, the table is flat and belongs to
    // playerNumber.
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
            // Collected apart, because the loop walks the keys of playerProperties and must not
            // change that table meanwhile.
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
} // namespace Quarnel::Brannic
