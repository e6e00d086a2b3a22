// Operation responses: logged, dispatched by code, and those of lists, statistics, friends and web calls.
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

    // Failed answers are logged as errors, the others as information. Authentication answers are
    // logged from a masked copy, so the response that the handlers read keeps its real values.
    void Client::logResponse(Tarvex::OperationResponse const& response) const
    {
        int const level = response.getReturnCode() ? ERRORS : INFO;
        // Leaves before any text is built when either the peer or the logger is set below the
        // level, which spares the toString() call and the copy for each quiet response.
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
            // Only the value is hidden and the key stays, so the log still shows that, say, a
            // token was part of the answer. A new authentication parameter with confidential
            // content has to be added to this list, since other keys are copied with their real
            // value.
            bool const secret = key == ParameterCode::SECRET || key == ParameterCode::ENCRYPTION_DATA ||
                                key == ParameterCode::DATA || key == ParameterCode::USER_ID;
            copy.addParameter(key, secret ? Object(ValueObject<JString>(JString(L"***")))
                                          : *response.getParameters().getValue(key));
        }
        QL_LOG(mLogger, level, L"%ls", copy.toString(true, true).cstr());
    }

    // Each answer takes the same path: log it, store a new token, handle the operation limit, then
    // dispatch by operation code. The token comes before the dispatch, so that a handler that
    // moves on to the next server already works with the new one.
    void Client::onOperationResponse(Tarvex::OperationResponse const& response)
    {
        logResponse(response);
        short const returnCode = response.getReturnCode();
        JString const& debugMessage = response.getDebugMessage();
        // Looked for in answers to all operations, whatever their return code, and not just in
        // those to authentication.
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
        // Starts the disconnect but does not return: the switch below still runs, so the handler
        // of the refused operation gets to see the failure too.
        if (returnCode == 32743)
        {
            QL_LOG(mLogger, ERRORS,
                   L"The client was disconnected because the operation limit was reached. Errorcode %d: %ls",
                   static_cast<int>(returnCode), debugMessage.cstr());
            mDisconnectCause = DisconnectCause::OPERATION_LIMIT_REACHED;
            // The cause above is recorded in either case, but a client that is already
            // disconnected or on its way there is not asked to disconnect again.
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
            // Without this check a late answer would put a client that has since left the lobby,
            // for example towards a game server, back to AUTHENTICATED_ON_MASTER.
            if (mState != ClientState::JOINED_LOBBY)
            {
                QL_LOG(mLogger, WARNINGS, L"leave-lobby answer in state %d ignored", mState);
                break;
            }
            // A refused leave keeps the state at JOINED_LOBBY, so the client still counts as being
            // inside.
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
            // mLobbyJoinOrigin is non-zero only while a join is waiting for its answer, so a
            // second answer to the same join is ignored even if the state would allow it.
            if (!mLobbyJoinOrigin || !onMaster)
            {
                QL_LOG(mLogger, WARNINGS, L"join-lobby answer in state %d ignored", mState);
                break;
            }
            // Both facts are read before they are lost: setState below overwrites the state and
            // the next lines clear the origin. The origin is cleared ahead of the listener calls,
            // so that a new join started from inside a callback is not wiped afterwards.
            bool const returning = mState == ClientState::AUTHENTICATED_BACK_ON_MASTER;
            bool const ownJoin = mLobbyJoinOrigin == JOIN_ORIGIN_CONNECT;
            mLobbyJoinOrigin = 0;
            if (returnCode)
            {
                QL_LOG(mLogger, ERRORS, L"opJoinLobby failed with errorcode %d: %ls.", static_cast<int>(returnCode),
                       debugMessage.cstr());
                // A join that belongs to the connect flow fails the connect as a whole. One the
                // application asked for is reported as a failed lobby operation, and the state
                // stays as it was.
                if (ownJoin)
                    handleConnectionFlowError(mState, returnCode, debugMessage);
                else
                    mListener.onLobbyOperationFailed(OperationCode::JOIN_LOBBY, returnCode, debugMessage);
                break;
            }
            setState(ClientState::JOINED_LOBBY);
            // The same split on success: a join from the connect flow completes the connect and
            // passes on whether the client was coming back to the master, while the application's
            // own join gets joinLobbyReturn.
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
            // Master and game server answer with the same operation codes, so the state decides
            // whose answer this is. The test relies on the game server states lying in one
            // unbroken range from CONNECTING_TO_GAMESERVER to DISCONNECTING_FROM_GAMESERVER; a new
            // state must be placed with that in mind.
            if (mState >= ClientState::CONNECTING_TO_GAMESERVER && mState <= ClientState::DISCONNECTING_FROM_GAMESERVER)
                handleRoomOnGameServer(response);
            else
                handleRoomOnMaster(response);
            break;
        case OperationCode::LEAVE:
            handleLeaveResponse(response);
            break;
        case OperationCode::SET_PROPERTIES:
            // Called for successes too: answers are matched to sends purely by order, so each one
            // must take its entry off the queue. If a success were skipped, the next refusal would
            // roll back the wrong change. It runs before the listener call, so the application
            // already sees the restored values.
            onPropertySendAnswered(returnCode);
            if (returnCode)
                mListener.onPropertiesChangeFailed();
            break;
        default:
            mListener.onCustomOperationResponse(response);
            break;
        }
    }


    // Age of the friend list in milliseconds. The result is 0 while a request is running and
    // before the first list has arrived, so 0 does not prove that a fresh list is there. The age
    // is measured on the steady clock, which a change of the system time does not disturb.
    int Client::getFriendListAge() const
    {
        if (mIsFetchingFriendList || !mFriendListTimestamp)
            return 0;
        auto const age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               mFriendListReceived);
        // Capped because the count is wider than int: after about 24.8 days the age would pass
        // INT_MAX, and it stays there instead of turning negative.
        return static_cast<int>(std::min<long long>(age.count(), INT_MAX));
    }

    // Creates a room object for each entry of the list and hands over rooms and names as parallel
    // lists, with the same index for the same room. On failure the listener gets only the error
    // and no empty list.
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
            // The shared pointer takes over the room at once and releases it through
            // freeListedRoom, not through a plain delete, so the listener can hold on to single
            // rooms after the callback.
            rooms.addElement(Common::Helpers::SharedPointer<Room>(room, &freeListedRoom));
            names.addElement(name);
        }
        mListener.onGetRoomListResponse(rooms, names);
    }

    // A failure is logged but does not end the method: webRpcReturn is called in both cases and
    // carries the return code, so the application has one callback to wait for.
    void Client::handleWebRpcResponse(Tarvex::OperationResponse const& response)
    {
        if (response.getReturnCode())
            QL_LOG(mLogger, ERRORS, L"opWebRpc failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
        Common::Dictionary<Object, Object> data;
        Object const* returned = param(response, ParameterCode::WEB_RPC_RETURN_DATA);
        // If the answer brings no dictionary, data stays empty and the callback still runs.
        if (isType(returned, TypeCode::DICTIONARY))
        {
            auto const* dictionary = static_cast<Common::DictionaryBase const*>(returned->getData());
            // Goes through the untyped base class, because the key and value types of the received
            // dictionary are not known here. The entries are copied into a dictionary of plain
            // objects, which can hold them all.
            auto const& table = dictionary->getHashtable();
            auto const& keys = table.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
                data.put(keys[i], *table.getValue(keys[i]));
        }
        mListener.webRpcReturn(response.getReturnCode(), response.getDebugMessage(),
                               readString(param(response, ParameterCode::WEB_RPC_NAME)),
                               readInt(param(response, ParameterCode::WEB_RPC_RESULT_CODE)), data);
    }

    // Handles two shapes of answer: with lobby names, where the answer describes itself, and
    // without, where the counts follow the order of the lobbies in the request.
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
        // Without names, count i belongs to entry i of mLobbyStatsRequestList, so that list must
        // stay unchanged until the answer is in. A count that is missing becomes 0: three lobbies
        // asked for and two peer counts received give the third lobby 0 peers.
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
            // Here the array of names sets the number of entries. Types and counts that are
            // shorter or missing are filled up with 0 instead of shortening the list.
            for (int i = 0; i < arrayLength(names, TypeCode::STRING); ++i)
                list.addElement(LobbyStatsResponse(static_cast<JString const*>(names->getData())[i],
                                                   elementOr<unsigned char>(types, TypeCode::BYTE, i, 0),
                                                   elementOr<int>(peers, TypeCode::INTEGER, i, 0),
                                                   elementOr<int>(rooms, TypeCode::INTEGER, i, 0)));
        }
        mListener.onLobbyStatsResponse(list);
    }

    // Rebuilds the friend list from two parallel arrays, online flags and room names. The user IDs
    // come from mFriendsToFind, since entry i of the answer belongs to the i-th friend asked for.
    void Client::handleFindFriendsResponse(Tarvex::OperationResponse const& response)
    {
        // Cleared ahead of the error check, because a failed request is finished as well;
        // otherwise getFriendListAge would keep returning 0. After a failure the previous list and
        // its age remain.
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
        // The shortest of the three lengths ends the loop, which keeps the reads inside both
        // arrays: three friends asked for, three flags and two room names give two entries.
        for (int i = 0; i < requested && i < arrayLength(online, TypeCode::BOOLEAN) &&
                        i < arrayLength(roomNames, TypeCode::STRING);
             ++i)
            mFriendList.addElement(FriendInfo(mFriendsToFind[i], static_cast<bool const*>(online->getData())[i],
                                              static_cast<JString const*>(roomNames->getData())[i]));
        // A timestamp of 0 means that no list has been received, as getFriendListAge tests, so a
        // clock reading of 0 is stored as 1.
        unsigned int const now = Common::getTimeUnix();
        mFriendListTimestamp = now > 1 ? now : 1;
        mFriendListReceived = std::chrono::steady_clock::now();
        // Comes last, so that the callback can already read the new list and its age.
        mListener.onFindFriendsResponse();
    }

} // namespace Quarnel::Brannic
