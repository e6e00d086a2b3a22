// Server events: joins and leaves, property changes, room lists, statistics, tokens, the punch relay; room events handed on.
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

    // ---- server events -----------------------------------------------------------------------

    namespace
    {
        namespace EventCode
        {
            // The codes here all lie above 200, the bound below which onEvent hands an event on
            // without looking at these names. A server event given a code under that bound would
            // not reach the switch.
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
            // Keys of event parameters, a separate set of numbers from the event codes: 251 is
            // ERROR_INFO as an event but PROPERTIES as a key, 229 is ROOM_LIST_UPDATE there and
            // PEER_COUNT here. Mixing the two enums would compile, as both are plain unsigned char
            // values.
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
        // The type is checked before the data is read, and what is not a boolean counts as false:
        // a leave is then a full leave, and a listed room is not removed.
        bool readBool(Object const* o)
        {
            return isType(o, TypeCode::BOOLEAN) && *static_cast<bool const*>(o->getData());
        }
    } // namespace

    // The list holds pointers the client owns, so each room is destroyed before the pointers are
    // dropped. mRoomList and mRoomNameList are parallel, the name at index i belonging to the room
    // at index i, and have to be emptied together.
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
        // Both levels are tested before toString(), so the event is not turned into text when
        // either of them is below ALL. This path runs for each player event.
        if (mpPeer->getDebugOutputLevel() >= ALL && mLogger.getDebugOutputLevel() >= ALL)
            QL_LOG(mLogger, ALL, L"%ls", eventData.toString(false, false).cstr());
        Tarvex::Parameters const& p = eventData.getParameters();
        // The content is handed on where it stands, never copied: room events carry the
        // simulation's whole traffic.
        Object const* content = nullptr;
        Object const* actor = nullptr;
        p.getValues(static_cast<unsigned char>(EventKey::DATA), content, static_cast<unsigned char>(EventKey::ACTOR),
                    actor);
        // The listener receives a reference to the event's own content, or to the shared empty
        // object if there is none. It should be relied on just for the duration of the call; a
        // listener that wants to keep the content must copy it.
        mListener.customEventAction(readInt(actor), eventData.getCode(), content ? *content : noContent);
    }

    // Sorts the arriving events: codes below 200 go straight to the listener, the others are first
    // tested and then applied to the client's state. Codes from 200 up that have no case of their
    // own reach the listener through the default branch.
    void Client::onEvent(Tarvex::EventData const& eventData)
    {
        unsigned char const code = eventData.getCode();
        // Players' own events (every code below the server's) take the short way: none of the
        // server's events below is among them.
        if (code < 200)
            return deliverRoomEvent(eventData);
        // Codes below 200 have returned already, so code < 201 means just 200 here. Codes 200, 203
        // and 220 are logged at ALL, the remaining ones at INFO.
        int const level = (code < 201 || code == EventCode::PUNCH_RELAY || code == 203) ? ALL : INFO;
        if (mpPeer->getDebugOutputLevel() >= level && mLogger.getDebugOutputLevel() >= level)
            QL_LOG(mLogger, level, L"%ls", eventData.toString(false, false).cstr());
        Tarvex::Parameters const& p = eventData.getParameters();
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        // Has to stand before the switch, whose cases change the room, the room lists and the
        // authentication values. A rejected event is dropped without telling the listener.
        if (isForgedServerEvent(code, p))
            return;
        switch (code)
        {
        case EventCode::JOIN:
            return onJoinEvent(p);
        case EventCode::LEAVE:
            return onLeaveEvent(p);
        case EventCode::PROPERTIES_CHANGED:
            return onPropertiesChangedEvent(p);
        case EventCode::ERROR_INFO:
            if (mLogger.getDebugOutputLevel() >= ERRORS)
                QL_LOG(mLogger, ERRORS, L"%ls", readString(get(EventKey::INFO)).cstr());
            break;
        case EventCode::CACHE_SLICE_CHANGED:
            mListener.onCacheSliceChanged(readInt(get(EventKey::CACHE_SLICE_INDEX)));
            break;
        case EventCode::ROOM_LIST:
            return onRoomListEvent(p);
        case EventCode::ROOM_LIST_UPDATE:
            return onRoomListUpdateEvent(p);
        case EventCode::APP_STATS:
            // The three counters are stored before the callback, so a listener that reads them
            // from the client sees the new values.
            mCountPlayersIngame = readInt(get(EventKey::PEER_COUNT));
            mCountGamesRunning = readInt(get(EventKey::ROOM_COUNT));
            mCountPlayersOnMaster = readInt(get(EventKey::MASTER_PEER_COUNT));
            mListener.onAppStatsUpdate();
            break;
        case EventCode::LOBBY_STATS:
            return onLobbyStatsEvent(p);
        case EventCode::SECRET_UPDATE:
            return onSecretUpdateEvent(p);
        case EventCode::PUNCH_RELAY:
            return onPunchRelayEvent(p);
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

    // A player entered the room: the room learns of it, punching follows the direct mode.
    void Client::onJoinEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        int const actor = readInt(get(EventKey::ACTOR));
        MutableRoom& room = getCurrentlyJoinedRoom();
        // The local player was entered by handleRoomOnGameServer, so its own join event must not
        // enter it again as a remote one.
        if (actor != getLocalPlayer().getNumber())
            Internal::PlayerMovementInformant::onEnterRemote(room, actor,
                                                              readTable(get(EventKey::PLAYER_PROPERTIES)));
        JVector<int> actors;
        Object const* list = get(EventKey::ACTOR_LIST);
        for (int i = 0; i < arrayLength(list, TypeCode::INTEGER); ++i)
            actors.addElement(static_cast<int const*>(list->getData())[i]);
        punchOnJoin(actor);
        // Looked up after onEnterRemote, so that a newcomer can be found in the room.
        Player const* player = room.getPlayerForNumber(actor);
        if (player)
            mListener.joinRoomEventAction(actor, actors, *player);
        else
        {
            // A join naming nobody we hold (actor 0, say): report it with an empty player.
            Player const empty = Player();
            mListener.joinRoomEventAction(actor, actors, empty);
        }
    }

    // A player left the room or went inactive; the master may change with it.
    void Client::onLeaveEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        int const actor = readInt(get(EventKey::ACTOR));
        bool const inactive = readBool(get(EventKey::IS_INACTIVE));
        MutableRoom& room = getCurrentlyJoinedRoom();
        // An inactive player stays in the room with a mark, any other leaver is taken out of it. A
        // number the room does not know is only logged: the listener still gets the event.
        bool const found = inactive ? Internal::PlayerPropertiesUpdateInformant::setIsInactive(room, actor, true)
                                    : Internal::PlayerMovementInformant::onLeaveRemote(room, actor);
        if (!found)
            QL_LOG(mLogger, WARNINGS,
                   L"EventCode::LEAVE - player %d who is leaving the room, has not been found in list of players, "
                   L"who are currently in the room",
                   actor);
        // A master client ID of 0 means no change. Otherwise the room learns of the new master
        // before the listener is told of the leave, so the callback sees the room after both
        // changes.
        if (int const master = readInt(get(EventKey::MASTER_CLIENT_ID)))
            Internal::PlayerMovementInformant::onMasterClientChanged(room, master);
        mListener.leaveRoomEventAction(actor, inactive);
    }

    // Properties of the room (target 0) or of one player changed.
    void Client::onPropertiesChangedEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        int const target = readInt(get(EventKey::TARGET_ACTOR));
        Common::Hashtable changes = readTable(get(EventKey::PROPERTIES));
        // readoutProperties wants both tables by reference and skips an empty one, so this fills
        // the side that did not change.
        Common::Hashtable none;
        if (target)
        {
            // The call cuts changes to the custom properties in place; the listener gets only
            // those, while the player has been given the full set.
            readoutProperties(none, changes, false, target);
            mListener.onPlayerPropertiesChange(target, changes);
        }
        else
        {
            readoutProperties(changes, none, false, 0);
            mListener.onRoomPropertiesChange(changes);
        }
    }

    // The lobby's whole room list, replacing ours.
    void Client::onRoomListEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        // The old rooms are destroyed even if the new list turns out empty, so room pointers taken
        // from the previous list are dead from here on.
        clearRoomList();
        Common::Hashtable const list = readTable(get(EventKey::ROOM_LIST));
        auto const& keys = list.getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            // A key that is no string is left out of both lists, which keeps their indexes in
            // step.
            if (!isType(&keys[i], TypeCode::STRING))
                continue;
            JString const name = *static_cast<JString const*>(keys[i].getData());
            mRoomList.addElement(createRoom(name, readTable(list.getValue(keys[i]))));
            mRoomNameList.addElement(name);
        }
        mListener.onRoomListUpdate();
    }

    // Changes to the lobby's room list: rooms added, changed and removed.
    void Client::onRoomListUpdateEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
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
            // -1 stands for a name not listed. Four cases follow: not removed and new is added,
            // not removed and known is updated in place, removed and known is destroyed, removed
            // and unknown changes nothing.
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
                // Destroyed first, while the list still holds the pointer, then taken out of both
                // lists at the same index. Example: with A, B, C listed and B removed, index is 1
                // and both lists become A, C.
                destroyRoom(mRoomList[static_cast<unsigned int>(index)]);
                mRoomList.removeElementAt(static_cast<unsigned int>(index));
                mRoomNameList.removeElementAt(static_cast<unsigned int>(index));
            }
        }
        mListener.onRoomListUpdate();
    }

    // Statistics of the lobbies, by index up to the number of names.
    void Client::onLobbyStatsEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        // The four parameters are arrays matched by index here, although PEER_COUNT and ROOM_COUNT
        // are read as single numbers for APP_STATS. Example: three names with two peer counts give
        // the third lobby 0 peers.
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
    }

    // A new token from the server, for the next connects.
    void Client::onSecretUpdateEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        JString const secret = readString(get(EventKey::SECRET));
        // An empty token must not replace the one already held, so the values stay as they are and
        // the listener is not called.
        if (!secret.length())
        {
            QL_LOG(mLogger, WARNINGS, L"secret update without a token ignored");
            return;
        }
        Internal::AuthenticationValuesSecretSetter::setSecret(mAuthenticationValues, secret);
        QL_LOG(mLogger, INFO, L"Server returned secret");
        mListener.onSecretReceival(mAuthenticationValues.getSecret());
    }

    // A punch or relayed direct message for the puncher client.
    void Client::onPunchRelayEvent(Tarvex::Parameters const& p)
    {
        auto get = [&p](unsigned char key) { return p.getValue(key); };
        int const sender = readInt(get(EventKey::ACTOR));
        QL_LOG(mLogger, ALL, L"Punch event from player %d", sender);
        // Only the server relays these, and it always names the sending player.
        if (sender <= 0)
        {
            QL_LOG(mLogger, WARNINGS, L"punch relay without a sending player dropped");
            return;
        }
        Object const* data = get(EventKey::DATA);
        JVector<unsigned char> packet;
        // Needs a one-dimensional byte array with at least one element; the size is tested before
        // the cast to unsigned, which would turn a negative one into a huge length. Anything else
        // leaves the packet empty, and the puncher client is still called with it.
        if (isType(data, TypeCode::BYTE, 1) && data->getSizes()[0] > 0)
            packet = JVector<unsigned char>(static_cast<unsigned char const*>(data->getData()),
                                            static_cast<unsigned int>(data->getSizes()[0]));
        mpPuncherClient->processRelayPackage(packet, sender);
    }
} // namespace Quarnel::Brannic
