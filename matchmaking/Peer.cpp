/*
 * Turns calls such as joining a room or raising an event into operation requests. Each operation
 * checks its arguments where it has rules for them, fills a Parameters table keyed by
 * ParameterCode and passes it to opCustom() with a reliability flag, a channel and an encryption
 * flag. Optional settings are mostly left out of the table when they have their default value. The
 * room operations share enterRoomImplementation() and add their own entries to its result. A false
 * result comes either from a local check, in which case nothing was sent, or from opCustom().
 */
#include "matchmaking/Peer.h"

#include "common/Dictionary.h"
#include "common/ValueObject.h"
#include "matchmaking/EventCaching.h"
#include "matchmaking/Internal/Utils.h"
#include "matchmaking/OperationCode.h"
#include "matchmaking/ParameterCode.h"
#include "matchmaking/PropertyKeys.h"
#include "transport/Internal/PeerBase.h"
#include "transport/OperationRequest.h"

namespace Quarnel::Brannic
{
    using Common::Hashtable;
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using Common::ValueObject;
    using Common::DebugLevel::ERRORS;
    using Common::DebugLevel::INFO;
    using Tarvex::Parameters;

    namespace
    {
        // Shared by the operations that refuse a lobby, so that they all log the same text.
        constexpr wchar_t LOBBY_CHECK_FAILED[] = L"The name of a lobby with a non-default type cannot be an empty string.";

        // Room property keys go into the tables as unsigned char, whatever integer type they are
        // declared with. Only the low eight bits survive: 255 stays 255, but 256 would become 0.
        unsigned char byteOf(unsigned int v)
        {
            return static_cast<unsigned char>(v);
        }

        // The put helpers name the value's type instead of letting it be deduced, so that an
        // enumerator given to putByte() is stored as a byte and not as an int.
        void putBool(Parameters& p, unsigned char key, bool value)
        {
            p.put(key, ValueObject<bool>(value));
        }
        void putByte(Parameters& p, unsigned char key, unsigned char value)
        {
            p.put(key, ValueObject<unsigned char>(value));
        }
        void putInt(Parameters& p, unsigned char key, int value)
        {
            p.put(key, ValueObject<int>(value));
        }
        void putString(Parameters& p, unsigned char key, JString const& value)
        {
            p.put(key, ValueObject<JString>(value));
        }
        void putTable(Parameters& p, unsigned char key, Hashtable const& value)
        {
            p.put(key, ValueObject<Hashtable>(value));
        }
        // Wraps the list as an array value of pointer plus length; an empty list becomes an array
        // of length 0, which is not the same as leaving the parameter out.
        Object stringArray(JVector<JString> const& list)
        {
            return ValueObject<JString const*>(list.getCArray(), static_cast<int>(list.getSize()));
        }
        Object byteArray(JVector<unsigned char> const& list)
        {
            return ValueObject<unsigned char const*>(list.getCArray(), static_cast<int>(list.getSize()));
        }

        // An empty name writes nothing, not even the type. So ("", 2) would silently lose its
        // type, which is why the public operations call lobbyIsValid() first. ("a", 0) writes the
        // name alone and ("a", 2) writes both.
        void putLobby(Parameters& p, JString const& lobbyName, unsigned char lobbyType)
        {
            if (!lobbyName.length())
                return;
            putString(p, ParameterCode::LOBBY_NAME, lobbyName);
            if (lobbyType != LobbyType::DEFAULT)
                putByte(p, ParameterCode::LOBBY_TYPE, lobbyType);
        }

        // The credentials shared by both authentication requests; the secret is never among them.
        void putCredentials(Parameters& p, JString const& appID, JString const& appVersion,
                            AuthenticationValues const& values, JString const& regionCode)
        {
            putString(p, ParameterCode::APP_ID, appID);
            putString(p, ParameterCode::APP_VERSION, appVersion);
            // Region and user ID are optional and are left out when empty, unlike the application
            // ID and version above, which are always written.
            if (regionCode.length())
                putString(p, ParameterCode::REGION, regionCode);
            if (values.getUserID().length())
                putString(p, ParameterCode::USER_ID, values.getUserID());
            // Without a provider type the function ends here, so provider parameters and data that
            // are set are not sent either.
            if (values.getType() == AuthenticationType::NONE)
                return;
            putByte(p, ParameterCode::AUTH_TYPE, values.getType());
            if (values.getParameters().length())
                putString(p, ParameterCode::AUTH_PARAMETERS, values.getParameters());
            Object const& data = values.getData();
            // Data counts as absent only if it is null and has no dimensions. An array whose
            // element type is null has dimensions and is still sent.
            if (data.getType() != Common::TypeCode::EG_NULL || data.getDimensions() != 0)
                p.put(ParameterCode::AUTH_DATA, data);
        }
    } // namespace

    Peer::Peer(Tarvex::TarvexListener& listener, unsigned char connectionProtocol, unsigned char serializationProtocol)
        : TarvexPeer(listener, connectionProtocol, serializationProtocol)
    {
    }

    Peer::~Peer() = default;

    // Only an empty name together with a non-default type fails: ("", 0) and ("a", 2) pass, ("",
    // 2) doesn't.
    bool Peer::lobbyIsValid(JString const& lobbyName, unsigned char lobbyType)
    {
        return lobbyName.length() || lobbyType == LobbyType::DEFAULT;
    }

    // Must be called before the table is moved into the request, because it reads the same entries
    // that are about to be sent.
    void Peer::logAuthentication(unsigned char operationCode, Parameters const& parameters,
                                 wchar_t const* function) const
    {
        Common::Logger const& logger = peerBase().getLogger();
        // Both the peer's and the logger's level must allow INFO. Testing this first avoids
        // copying and printing the table when nothing would be logged.
        if (getDebugOutputLevel() < INFO || logger.getDebugOutputLevel() < INFO)
            return;
        // Token, provider parameters and provider data never reach a log line.
        Parameters masked(parameters);
        // Works on the copy, so the request keeps its real values. Only keys that are present get
        // the mask, so the log still shows which of them were sent. A new parameter that holds a
        // credential has to be added to this list.
        for (unsigned char key : {ParameterCode::SECRET, ParameterCode::AUTH_PARAMETERS, ParameterCode::AUTH_DATA})
            if (masked.getValue(key))
                putString(masked, key, JString(L"***"));
        // Calls the logger directly instead of using QL_LOG so that the line carries the name of
        // the calling operation, passed in as function.
        logger.log(INFO, QL_WIDEN_LITERAL(__FILE__), function, true, __LINE__, L"%ls",
                   Tarvex::OperationRequest(operationCode, masked).toString(true).cstr());
    }

    bool Peer::opJoinLobby(JString const& lobbyName, unsigned char lobbyType)
    {
        // An empty name with the default type passes and leads to a request without any lobby
        // parameters.
        if (!lobbyIsValid(lobbyName, lobbyType))
        {
            QL_LOG(peerBase().getLogger(), ERRORS, LOBBY_CHECK_FAILED);
            return false;
        }
        Parameters p;
        putLobby(p, lobbyName, lobbyType);
        // The arguments after the request are reliable sending, channel 0 and no encryption. The
        // table is moved, so it must not be used after this line.
        return opCustom(Tarvex::OperationRequest(OperationCode::JOIN_LOBBY, std::move(p)), true, 0, false);
    }

    bool Peer::opLeaveLobby()
    {
        return opCustom(Tarvex::OperationRequest(OperationCode::LEAVE_LOBBY), true, 0, false);
    }

    // Builds the part that creating, joining and random joining have in common. A null options
    // pointer means that no room can be created, and then only player properties, FLAG_250 and
    // expected users can appear in the result.
    Parameters Peer::enterRoomImplementation(RoomOptions const* options, Hashtable const& customLocalPlayerProperties,
                                             JVector<JString> const& expectedUsers, bool isRandomJoin) const
    {
        Parameters p;
        // Only what is left after stripping decides whether the parameter is sent: a table that
        // ends up empty is left out.
        Hashtable const playerProperties = Internal::Utils::stripToCustomProperties(customLocalPlayerProperties);
        if (playerProperties.getSize())
            putTable(p, ParameterCode::PLAYER_PROPERTIES, playerProperties);
        putBool(p, ParameterCode::FLAG_250, true);
        if (options)
        {
            // The built-in settings are added after the stripping, so they are not subject to it.
            Hashtable roomProperties = Internal::Utils::stripToCustomProperties(options->getCustomRoomProperties());
            // Open and visible are the defaults and are expressed by leaving the key out; only
            // false is written.
            if (!options->getIsOpen())
                roomProperties.put(byteOf(RoomPropertyKey::IS_OPEN), ValueObject<bool>(false));
            if (!options->getIsVisible())
                roomProperties.put(byteOf(RoomPropertyKey::IS_VISIBLE), ValueObject<bool>(false));
            // A limit of 0 is not sent; neither is a direct mode of 0 below.
            if (options->getMaxPlayers())
                roomProperties.put(byteOf(RoomPropertyKey::MAX_PLAYERS),
                                   ValueObject<unsigned char>(options->getMaxPlayers()));
            if (options->getDirectMode())
                roomProperties.put(byteOf(RoomPropertyKey::DIRECT_MODE),
                                   ValueObject<unsigned char>(options->getDirectMode()));
            // Clean-up is told in one of two ways: false goes into the room properties here, true
            // goes out as the AUTO_CLEAN_UP parameter further down. Exactly one of the two is
            // written, so both places must change together.
            if (!options->getAutoCleanUp())
                roomProperties.put(byteOf(RoomPropertyKey::CLEANUP_CACHE_ON_LEAVE), ValueObject<bool>(false));
            // Written even when the list is empty, in contrast to most settings around it.
            roomProperties.put(byteOf(RoomPropertyKey::PROPS_LISTED_IN_LOBBY),
                               stringArray(options->getPropsListedInLobby()));
            // A random join needs ROOM_PROPERTIES for its search filter, so the properties of the
            // room it may create go under PROPERTIES instead. With the same key for both, the
            // filter put in later would overwrite them.
            putTable(p, isRandomJoin ? ParameterCode::PROPERTIES : ParameterCode::ROOM_PROPERTIES, roomProperties);
            if (options->getAutoCleanUp())
                putBool(p, ParameterCode::AUTO_CLEAN_UP, true);
            putLobby(p, options->getLobbyName(), options->getLobbyType());
            // Positive values and the special value -1 are sent; 0 and other negative numbers are
            // left out. So 5000 and -1 go out, 0 and -2 don't.
            if (options->getPlayerTtl() > 0 || options->getPlayerTtl() == -1)
                putInt(p, ParameterCode::PLAYER_TTL, options->getPlayerTtl());
            // Here -1 has no special role: only positive values are sent.
            if (options->getEmptyRoomTtl() > 0)
                putInt(p, ParameterCode::EMPTY_ROOM_TTL, options->getEmptyRoomTtl());
            putBool(p, ParameterCode::FLAG_232, true);
            if (options->getSuppressRoomEvents())
                putBool(p, ParameterCode::SUPPRESS_ROOM_EVENTS, true);
            // Null leaves the parameter out, while an empty list is sent as an array of length 0.
            if (JVector<JString> const* plugins = options->getPlugins())
                p.put(ParameterCode::PLUGINS, stringArray(*plugins));
            if (options->getPublishUserID())
                putBool(p, ParameterCode::PUBLISH_USER_ID, true);
            // Sent whatever its value, in addition to the separate entries above for single
            // options.
            putInt(p, ParameterCode::ROOM_FLAGS, options->getFlags());
        }
        // Stands outside the options block, so expected users also go along with a join that can't
        // create a room.
        if (expectedUsers.getSize())
            p.put(ParameterCode::EXPECTED_USERS, stringArray(expectedUsers));
        return p;
    }

    Parameters Peer::opCreateRoomImplementation(JString const& roomName, RoomOptions const& options,
                                                Hashtable const& customLocalPlayerProperties,
                                                JVector<JString> const& expectedUsers) const
    {
        Parameters p = enterRoomImplementation(&options, customLocalPlayerProperties, expectedUsers, false);
        // An unnamed room is allowed when creating: the parameter is then left out instead of
        // being sent as an empty string.
        if (roomName.length())
            putString(p, ParameterCode::ROOM_NAME, roomName);
        return p;
    }

    bool Peer::opCreateRoom(JString const& roomName, RoomOptions const& options,
                            Hashtable const& customLocalPlayerProperties, JVector<JString> const& expectedUsers)
    {
        // The check has to come before the table is built, since putLobby() drops the type of a
        // nameless lobby without any error.
        if (!lobbyIsValid(options.getLobbyName(), options.getLobbyType()))
        {
            QL_LOG(peerBase().getLogger(), ERRORS, LOBBY_CHECK_FAILED);
            return false;
        }
        return opCustom(Tarvex::OperationRequest(OperationCode::CREATE_ROOM,
                                                 opCreateRoomImplementation(roomName, options,
                                                                            customLocalPlayerProperties, expectedUsers)),
                        true, 0, false);
    }

    Parameters Peer::opJoinRoomImplementation(JString const& roomName, RoomOptions const& options,
                                              Hashtable const& customLocalPlayerProperties, bool createIfNotExists,
                                              bool rejoin, int cacheSliceIndex,
                                              JVector<JString> const& expectedUsers) const
    {
        // Room options travel only when the join may create the room.
        Parameters p = enterRoomImplementation(createIfNotExists ? &options : nullptr, customLocalPlayerProperties,
                                               expectedUsers, false);
        // Written without a check, because opJoinRoom() has already refused an empty name.
        putString(p, ParameterCode::ROOM_NAME, roomName);
        // Creating takes precedence: with createIfNotExists set, rejoin and cacheSliceIndex are
        // ignored and mode 1 is sent. Otherwise rejoin gives mode 3, and without it no mode is
        // sent.
        if (createIfNotExists)
            putByte(p, ParameterCode::JOIN_MODE, JoinMode::CREATE_IF_NOT_EXISTS);
        else
        {
            if (rejoin)
                putByte(p, ParameterCode::JOIN_MODE, JoinMode::REJOIN);
            // Slice indexes below 1 are not sent, so 0 is the way to ask for none in particular.
            if (cacheSliceIndex >= 1)
                putInt(p, ParameterCode::CACHE_SLICE_INDEX, cacheSliceIndex);
        }
        return p;
    }

    bool Peer::opJoinRoom(JString const& roomName, RoomOptions const& options,
                          Hashtable const& customLocalPlayerProperties, bool createIfNotExists, bool rejoin,
                          int cacheSliceIndex, JVector<JString> const& expectedUsers)
    {
        // The lobby in the options is checked for a plain join as well, although the options are
        // not sent then. A bad lobby therefore stops the join in either case.
        if (!lobbyIsValid(options.getLobbyName(), options.getLobbyType()))
        {
            QL_LOG(peerBase().getLogger(), ERRORS, LOBBY_CHECK_FAILED);
            return false;
        }
        // Returns without a log line, unlike the lobby check above.
        if (!roomName.length())
            return false;
        return opCustom(Tarvex::OperationRequest(OperationCode::JOIN_ROOM,
                                                 opJoinRoomImplementation(roomName, options, customLocalPlayerProperties,
                                                                          createIfNotExists, rejoin, cacheSliceIndex,
                                                                          expectedUsers)),
                        true, 0, false);
    }

    Parameters Peer::opJoinRandomRoomImplementation(JString const& roomName, RoomOptions const& options,
                                                    bool createIfNotExists, Hashtable const& customRoomProperties,
                                                    unsigned char maxPlayers, unsigned char matchmakingMode,
                                                    JString const& lobbyName, unsigned char lobbyType,
                                                    JString const& sqlLobbyFilter,
                                                    JVector<JString> const& expectedUsers) const
    {
        Parameters p;
        if (createIfNotExists)
        {
            // The room a random join may create lives in the lobby the join searches.
            RoomOptions created(options);
            // Done on a copy, because the caller's options are const. The lobby set in them is
            // replaced by the lobby arguments.
            created.setLobbyName(lobbyName).setLobbyType(lobbyType);
            // The player property table is empty, so a random join never carries
            // PLAYER_PROPERTIES. The last argument moves the new room's settings to the PROPERTIES
            // key.
            p = enterRoomImplementation(&created, Hashtable(), expectedUsers, true);
        }
        else
            p = enterRoomImplementation(nullptr, Hashtable(), expectedUsers, true);
        if (roomName.length())
            putString(p, ParameterCode::ROOM_NAME, roomName);
        if (createIfNotExists)
            putByte(p, ParameterCode::JOIN_MODE, JoinMode::CREATE_IF_NOT_EXISTS);
        // This is the search filter, not the settings of a new room. The maxPlayers argument
        // belongs to the filter, while the limit of a room that gets created comes from the
        // options; with maxPlayers 4 and an options limit of 8, the search asks for 4 and a new
        // room gets 8.
        Hashtable filter = Internal::Utils::stripToCustomProperties(customRoomProperties);
        if (maxPlayers)
            filter.put(byteOf(RoomPropertyKey::MAX_PLAYERS), ValueObject<unsigned char>(maxPlayers));
        // Without custom properties and with maxPlayers 0 the filter is empty and is left out.
        if (filter.getSize())
            putTable(p, ParameterCode::ROOM_PROPERTIES, filter);
        // Mode 0 is expressed by leaving the parameter out.
        if (matchmakingMode)
            putByte(p, ParameterCode::MATCHMAKING_MODE, matchmakingMode);
        // When a room may be created, the shared part has already written the same lobby and this
        // repeats it. Without creation this is the only place that writes it, so it can't go into
        // the branch above.
        putLobby(p, lobbyName, lobbyType);
        if (sqlLobbyFilter.length())
            putString(p, ParameterCode::SQL_LOBBY_FILTER, sqlLobbyFilter);
        return p;
    }

    bool Peer::opJoinRandomRoom(JString const& roomName, RoomOptions const& options, bool createIfNotExists,
                                Hashtable const& customRoomProperties, unsigned char maxPlayers,
                                unsigned char matchmakingMode, JString const& lobbyName, unsigned char lobbyType,
                                JString const& sqlLobbyFilter, JVector<JString> const& expectedUsers)
    {
        // Both lobbies must be valid, even though the one in the options is never sent: it is
        // replaced when creating and left out otherwise.
        if (!lobbyIsValid(options.getLobbyName(), options.getLobbyType()) ||
            !lobbyIsValid(lobbyName, lobbyType))
        {
            QL_LOG(peerBase().getLogger(), ERRORS, LOBBY_CHECK_FAILED);
            return false;
        }
        return opCustom(Tarvex::OperationRequest(OperationCode::JOIN_RANDOM_ROOM,
                                                 opJoinRandomRoomImplementation(
                                                     roomName, options, createIfNotExists, customRoomProperties,
                                                     maxPlayers, matchmakingMode, lobbyName, lobbyType, sqlLobbyFilter,
                                                     expectedUsers)),
                        true, 0, false);
    }

    bool Peer::opLeaveRoom(bool willComeBack, bool sendAuthCookie)
    {
        Parameters p;
        // Leaving for good is the default and has no parameter; only the intention to return is
        // written.
        if (willComeBack)
            putBool(p, ParameterCode::IS_INACTIVE, true);
        // Starts from default flags, so the authentication cookie is the only thing this method
        // itself adds to them.
        if (sendAuthCookie)
            putByte(p, ParameterCode::WEB_FLAGS, WebFlags().setSendAuthCookie(true).getFlags());
        return opCustom(Tarvex::OperationRequest(OperationCode::LEAVE, std::move(p)), true, 0, false);
    }

    bool Peer::opAuthenticate(JString const& appID, JString const& appVersion, bool encrypted,
                              AuthenticationValues const& authenticationValues, bool lobbyStats,
                              JString const& regionCode)
    {
        Parameters p;
        if (lobbyStats)
            putBool(p, ParameterCode::LOBBY_STATS, true);
        // A secret replaces the other credentials: apart from the lobby statistics request it is
        // then the only entry, and application ID, version, region, user ID and provider values
        // are ignored.
        if (authenticationValues.getSecret().length())
        {
            putString(p, ParameterCode::SECRET, authenticationValues.getSecret());
            logAuthentication(OperationCode::AUTHENTICATE, p, L"opAuthenticate");
            return opCustom(Tarvex::OperationRequest(OperationCode::AUTHENTICATE, std::move(p)), true, 0, false);
        }
        putCredentials(p, appID, appVersion, authenticationValues, regionCode);
        // Logging comes before the move in the next statement; afterwards the table might no
        // longer hold its entries.
        logAuthentication(OperationCode::AUTHENTICATE, p, L"opAuthenticate");
        return opCustom(Tarvex::OperationRequest(OperationCode::AUTHENTICATE, std::move(p)), true, 0, encrypted);
    }

    bool Peer::opAuthenticateOnce(JString const& appID, JString const& appVersion, unsigned char connectionProtocol,
                                  unsigned char encryptionMode, AuthenticationValues const& authenticationValues,
                                  bool lobbyStats, JString const& regionCode)
    {
        Parameters p;
        putCredentials(p, appID, appVersion, authenticationValues, regionCode);
        // Lobby statistics travel inside this nested dictionary here, whereas opAuthenticate()
        // writes them as a parameter of their own. The key is the same code in both cases.
        Common::Dictionary<Object, Object> authOptions;
        if (lobbyStats)
            authOptions.put(ValueObject<unsigned char>(ParameterCode::LOBBY_STATS), ValueObject<bool>(true));
        // Statistics are the only option so far, so without them the dictionary is empty and
        // AUTH_OPTIONS is left out.
        if (authOptions.getSize())
            p.put(ParameterCode::AUTH_OPTIONS, ValueObject<Common::Dictionary<Object, Object>>(authOptions));
        putByte(p, ParameterCode::ENCRYPTION_MODE, encryptionMode);
        putByte(p, ParameterCode::CONNECTION_PROTOCOL, connectionProtocol);
        logAuthentication(OperationCode::AUTHENTICATE_ONCE, p, L"opAuthenticateOnce");
        // Encryption is fixed to on; unlike opAuthenticate(), this method gives the caller no
        // choice.
        return opCustom(Tarvex::OperationRequest(OperationCode::AUTHENTICATE_ONCE, std::move(p)), true, 0, true);
    }

    bool Peer::opFindFriends(JString const* friendsToFind, short numFriendsToFind)
    {
        // A null array or a count of 0 or less is refused without a log line, so the array value
        // below has a pointer and at least one element.
        if (!friendsToFind || numFriendsToFind <= 0)
            return false;
        Parameters p;
        p.put(ParameterCode::FRIEND_USER_IDS, ValueObject<JString const*>(friendsToFind, numFriendsToFind));
        return opCustom(Tarvex::OperationRequest(OperationCode::FIND_FRIENDS, std::move(p)), true, 0, false);
    }

    bool Peer::opLobbyStats(JVector<LobbyStatsRequest> const& lobbiesToQuery)
    {
        Parameters p;
        // An empty list is a valid request: it goes out without name and type parameters and so
        // names no particular lobbies.
        if (lobbiesToQuery.getSize())
        {
            // Two parallel arrays in which the same index means the same lobby. For ("a", 2) and
            // ("", 0) they are {"a", ""} and {2, 0}: the empty name has to stay in, or later types
            // would belong to the wrong names.
            JVector<JString> names;
            JVector<unsigned char> types;
            for (unsigned int i = 0; i < lobbiesToQuery.getSize(); ++i)
            {
                LobbyStatsRequest const& lobby = lobbiesToQuery[i];
                // One bad entry rejects the whole query, and since sending comes after the loop,
                // no part of it has gone out.
                if (!lobbyIsValid(lobby.getName(), lobby.getType()))
                {
                    QL_LOG(peerBase().getLogger(), ERRORS, LOBBY_CHECK_FAILED);
                    return false;
                }
                names.addElement(lobby.getName());
                types.addElement(lobby.getType());
            }
            p.put(ParameterCode::LOBBY_NAME, stringArray(names));
            p.put(ParameterCode::LOBBY_TYPE, byteArray(types));
        }
        return opCustom(Tarvex::OperationRequest(OperationCode::LOBBY_STATS, std::move(p)), true, 0, false);
    }

    // Null and empty differ: a null pointer leaves the parameter out, while an empty list is sent
    // as an array of length 0. Callers have to choose on purpose which one they pass.
    bool Peer::opChangeGroups(JVector<unsigned char> const* groupsToRemove, JVector<unsigned char> const* groupsToAdd)
    {
        Parameters p;
        if (groupsToRemove)
            p.put(ParameterCode::CHANGE_GROUPS_FIRST, byteArray(*groupsToRemove));
        if (groupsToAdd)
            p.put(ParameterCode::CHANGE_GROUPS_SECOND, byteArray(*groupsToAdd));
        return opCustom(Tarvex::OperationRequest(OperationCode::CHANGE_GROUPS, std::move(p)), true, 0, false);
    }

    bool Peer::opWebRpc(JString const& uriPath)
    {
        // The short form passes an empty Object and no cookie.
        return opWebRpc(uriPath, Object(), false);
    }

    bool Peer::opWebRpc(JString const& uriPath, Object const& parameters, bool sendAuthCookie)
    {
        Parameters p;
        putString(p, ParameterCode::WEB_RPC_NAME, uriPath);
        // Written even when the Object is empty, so the request always has this entry.
        p.put(ParameterCode::WEB_RPC_PARAMETERS, parameters);
        if (sendAuthCookie)
            putByte(p, ParameterCode::WEB_FLAGS, WebFlags().setSendAuthCookie(true).getFlags());
        return opCustom(Tarvex::OperationRequest(OperationCode::WEB_RPC, std::move(p)), true, 0, false);
    }

    bool Peer::opGetRoomList(JString const& lobby, JString const& sqlLobbyFilter)
    {
        // Both the lobby name and the filter are required here. The first one found empty is
        // logged and ends the call.
        if (!lobby.length())
        {
            QL_LOG(peerBase().getLogger(), ERRORS, L"'lobby' cannot be an empty string");
            return false;
        }
        if (!sqlLobbyFilter.length())
        {
            QL_LOG(peerBase().getLogger(), ERRORS, L"'sqlLobbyFilter' cannot be an empty string");
            return false;
        }
        Parameters p;
        putString(p, ParameterCode::LOBBY_NAME, lobby);
        // The type is fixed, so the caller can't ask for the list of another kind of lobby with
        // this method.
        putByte(p, ParameterCode::LOBBY_TYPE, LobbyType::SQL_LOBBY);
        putString(p, ParameterCode::SQL_LOBBY_FILTER, sqlLobbyFilter);
        return opCustom(Tarvex::OperationRequest(OperationCode::GET_ROOM_LIST, std::move(p)), true, 0, false);
    }

    bool Peer::opGetRegions(bool encrypted, JString const& appID)
    {
        Parameters p;
        putString(p, ParameterCode::APP_ID, appID);
        // The caller decides on encryption; the application ID is the only parameter.
        return opCustom(Tarvex::OperationRequest(OperationCode::GET_REGIONS, std::move(p)), true, 0, encrypted);
    }

    // The properties are sent as given. No stripping takes place here, in contrast to entering a
    // room, so the caller must pass exactly the keys that should change.
    bool Peer::opSetPropertiesOfPlayer(int playerNr, Hashtable const& properties, Hashtable const& expectedProperties,
                                       WebFlags webFlags)
    {
        Parameters p;
        putTable(p, ParameterCode::PROPERTIES, properties);
        // The player number is what sets this request apart from opSetPropertiesOfRoom(), which
        // uses the same operation code.
        putInt(p, ParameterCode::PLAYER_NUMBER, playerNr);
        putBool(p, ParameterCode::FLAG_250, true);
        if (expectedProperties.getSize())
            putTable(p, ParameterCode::EXPECTED_PROPERTIES, expectedProperties);
        // Web flags are sent only if forwarding is on. Other bits that are set without it don't
        // leave the client.
        if (webFlags.getHttpForward())
            putByte(p, ParameterCode::WEB_FLAGS, webFlags.getFlags());
        return opCustom(Tarvex::OperationRequest(OperationCode::SET_PROPERTIES, std::move(p)), true, 0, false);
    }

    // Same request as for a player but without PLAYER_NUMBER; a change to the handling of expected
    // properties or web flags usually concerns both methods.
    bool Peer::opSetPropertiesOfRoom(Hashtable const& properties, Hashtable const& expectedProperties, WebFlags webFlags)
    {
        Parameters p;
        putTable(p, ParameterCode::PROPERTIES, properties);
        putBool(p, ParameterCode::FLAG_250, true);
        if (expectedProperties.getSize())
            putTable(p, ParameterCode::EXPECTED_PROPERTIES, expectedProperties);
        if (webFlags.getHttpForward())
            putByte(p, ParameterCode::WEB_FLAGS, webFlags.getFlags());
        return opCustom(Tarvex::OperationRequest(OperationCode::SET_PROPERTIES, std::move(p)), true, 0, false);
    }

    bool Peer::opRaiseEvent(bool reliable, Object const& parameters, unsigned char eventCode,
                            RaiseEventOptions const& options)
    {
        Parameters p;
        unsigned char const caching = options.getEventCaching();
        // A slice operation acts on the event cache and carries no event: payload, event code and
        // targets are ignored, and it is sent reliably whatever the reliable argument says.
        if (EventCaching::isSliceOperation(caching))
        {
            putByte(p, ParameterCode::EVENT_CACHING, caching);
            // Incrementing is the one slice operation that is sent without an index.
            if (caching != EventCaching::SLICE_INC_INDEX)
                putInt(p, ParameterCode::CACHE_SLICE_INDEX, options.getCacheSliceIndex());
            return opCustom(Tarvex::OperationRequest(OperationCode::RAISE_EVENT, std::move(p)), true,
                            options.getChannelID(), false);
        }
        // Raised many times a frame: the distinct keys go into a table sized once, without searches.
        unsigned char keys[5];
        Object values[5];
        unsigned int count = 0;
        auto add = [&](unsigned char key, Object&& value)
        {
            keys[count] = key;
            // The cast to an rvalue reference lets the value be moved into the array instead of
            // copied.
            values[count++] = static_cast<Object&&>(value);
        };
        // The parameters are const, so a copy is made for add() to move from. This entry and the
        // event code are always present, which makes count at least 2.
        add(ParameterCode::DATA, Object(parameters));
        add(ParameterCode::EVENT_CODE, ValueObject<unsigned char>(eventCode));
        if (caching != EventCaching::DO_NOT_CACHE)
            add(ParameterCode::EVENT_CACHING, ValueObject<unsigned char>(caching));
        // The kinds of target exclude each other, in this order: listed players, then interest
        // group, then receiver group. With two listed players and interest group 3, only the two
        // players are sent.
        if (options.getNumTargetPlayers() > 0)
            add(ParameterCode::TARGET_PLAYERS,
                ValueObject<int const*>(options.getTargetPlayers(), options.getNumTargetPlayers()));
        else if (options.getInterestGroup())
            add(ParameterCode::INTEREST_GROUP, ValueObject<unsigned char>(options.getInterestGroup()));
        else if (options.getReceiverGroup())
            add(ParameterCode::RECEIVER_GROUP, ValueObject<unsigned char>(options.getReceiverGroup()));
        if (options.getWebFlags().getHttpForward())
            add(ParameterCode::WEB_FLAGS, ValueObject<unsigned char>(options.getWebFlags().getFlags()));
        // The callback fills entry i from the arrays. No search for existing keys takes place, so
        // the keys must be distinct, which holds because each add() above uses another code and at
        // most one of the target branches runs.
        p.getHashtable().buildEntries(
            count,
            [&](unsigned int i, Object& key, Object& value)
            {
                key = ValueObject<unsigned char>(keys[i]);
                // Moves the value out of the array, so each index may be taken only once.
                value = static_cast<Object&&>(values[i]);
                return true;
            },
            true);
        // Here, unlike for slice operations, reliability and encryption follow the caller's
        // choice.
        return opCustom(Tarvex::OperationRequest(OperationCode::RAISE_EVENT, std::move(p)), reliable,
                        options.getChannelID(), options.getEncrypt());
    }
} // namespace Quarnel::Brannic
