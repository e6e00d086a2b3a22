/*
 * Declares the client's side of the matchmaking operations: a call names one operation with its
 * arguments, and the returned bool tells whether the request went out. True means that the
 * transport took the request, not that the server granted it. For creating, joining and random
 * joining, a const method that returns the parameter table stands beside the sending one, so the
 * table can be made without sending anything. Since no state is kept between calls, putting the
 * operations in a sensible order is up to the caller.
 */
#pragma once

#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/AuthenticationValues.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "matchmaking/RaiseEventOptions.h"
#include "matchmaking/RoomOptions.h"
#include "matchmaking/WebFlags.h"
#include "transport/Parameters.h"
#include "transport/TarvexPeer.h"

namespace Quarnel::Brannic
{
    // The matchmaking client's transport peer: one builder per matchmaking operation. A builder
    // checks its arguments, fills the parameters and hands the request to opCustom; it keeps
    // nothing between calls. Every builder returns false when a check failed (nothing is sent)
    // or when the transport refused the request.
    class Peer : public Tarvex::TarvexPeer
    {
    public:
        // The listener comes by reference, so a peer can't be made without one. Both protocols are
        // plain bytes, and the compiler won't notice if they are swapped.
        Peer(Tarvex::TarvexListener& listener, unsigned char connectionProtocol, unsigned char serializationProtocol);
        // Overrides a virtual base destructor, so deleting a Peer through a TarvexPeer pointer
        // runs this one too.
        ~Peer() override;

        // The defaults pair an empty name with type 0, so a call without arguments asks for the
        // default lobby. Default arguments follow the static type of the object, so an override
        // should repeat the same ones.
        virtual bool opJoinLobby(Common::JString const& lobbyName = Common::JString(), unsigned char lobbyType = 0);
        virtual bool opLeaveLobby();
        virtual bool opCreateRoom(Common::JString const& roomName, RoomOptions const& options,
                                  Common::Hashtable const& customLocalPlayerProperties,
                                  Common::JVector<Common::JString> const& expectedUsers);
        // createIfNotExists, rejoin and cacheSliceIndex convert to each other silently, so check
        // their order at each call.
        virtual bool opJoinRoom(Common::JString const& roomName, RoomOptions const& options,
                                Common::Hashtable const& customLocalPlayerProperties, bool createIfNotExists,
                                bool rejoin, int cacheSliceIndex, Common::JVector<Common::JString> const& expectedUsers);
        // The property table here is the room's, whereas opCreateRoom and opJoinRoom take the
        // local player's; both have the same type, so the compiler can't catch a mix-up. An empty
        // lobbyName again calls for the default lobbyType.
        virtual bool opJoinRandomRoom(Common::JString const& roomName, RoomOptions const& options, bool createIfNotExists,
                                      Common::Hashtable const& customRoomProperties, unsigned char maxPlayers,
                                      unsigned char matchmakingMode, Common::JString const& lobbyName,
                                      unsigned char lobbyType, Common::JString const& sqlLobbyFilter,
                                      Common::JVector<Common::JString> const& expectedUsers);
        virtual bool opLeaveRoom(bool willComeBack = false, bool sendAuthCookie = false);
        // To give a regionCode the caller must also give lobbyStats. A wide string literal put in
        // the place of lobbyStats would compile and turn into true.
        virtual bool opAuthenticate(Common::JString const& appID, Common::JString const& appVersion, bool encrypted,
                                    AuthenticationValues const& authenticationValues, bool lobbyStats = false,
                                    Common::JString const& regionCode = Common::JString());
        // Takes an encryption mode as a byte where opAuthenticate takes a yes or no, and names the
        // connection protocol per call although the constructor was given one as well.
        virtual bool opAuthenticateOnce(Common::JString const& appID, Common::JString const& appVersion,
                                        unsigned char connectionProtocol, unsigned char encryptionMode,
                                        AuthenticationValues const& authenticationValues, bool lobbyStats = false,
                                        Common::JString const& regionCode = Common::JString());
        // The pointer carries no length, so the array must hold at least numFriendsToFind names;
        // the short limits one call to 32767.
        virtual bool opFindFriends(Common::JString const* friendsToFind, short numFriendsToFind);
        virtual bool opLobbyStats(Common::JVector<LobbyStatsRequest> const& lobbiesToQuery =
                                      Common::JVector<LobbyStatsRequest>());
        // Both lists have the same type and the one to remove comes first. As pointers they can be
        // null, which is distinct from pointing to an empty list.
        virtual bool opChangeGroups(Common::JVector<unsigned char> const* groupsToRemove,
                                    Common::JVector<unsigned char> const* groupsToAdd);
        virtual bool opWebRpc(Common::JString const& uriPath);
        virtual bool opGetRoomList(Common::JString const& lobby, Common::JString const& sqlLobbyFilter);
        virtual bool opGetRegions(bool encrypted, Common::JString const& appID);
        // To set webFlags a caller has to spell out expectedProperties too, with an empty table as
        // its default value.
        virtual bool opSetPropertiesOfPlayer(int playerNr, Common::Hashtable const& properties,
                                             Common::Hashtable const& expectedProperties = Common::Hashtable(),
                                             WebFlags webFlags = WebFlags());
        virtual bool opSetPropertiesOfRoom(Common::Hashtable const& properties,
                                           Common::Hashtable const& expectedProperties = Common::Hashtable(),
                                           WebFlags webFlags = WebFlags());
        // With default options the event goes out on channel 0, with no target players and
        // receiver group 0, which is ReceiverGroup::OTHERS: the sender doesn't get its own event.
        virtual bool opRaiseEvent(bool reliable, Common::Object const& parameters, unsigned char eventCode,
                                  RaiseEventOptions const& options = RaiseEventOptions());
        // parameters has no default on purpose of overload choice: with one, a call with just
        // uriPath would be ambiguous with the overload above.
        virtual bool opWebRpc(Common::JString const& uriPath, Common::Object const& parameters,
                              bool sendAuthCookie = false);

        // The parameters of the room-entering operations, as their builders send them.
        Tarvex::Parameters opCreateRoomImplementation(Common::JString const& roomName, RoomOptions const& options,
                                                      Common::Hashtable const& customLocalPlayerProperties,
                                                      Common::JVector<Common::JString> const& expectedUsers) const;
        Tarvex::Parameters opJoinRoomImplementation(Common::JString const& roomName, RoomOptions const& options,
                                                    Common::Hashtable const& customLocalPlayerProperties,
                                                    bool createIfNotExists, bool rejoin, int cacheSliceIndex,
                                                    Common::JVector<Common::JString> const& expectedUsers) const;
        Tarvex::Parameters opJoinRandomRoomImplementation(
            Common::JString const& roomName, RoomOptions const& options, bool createIfNotExists,
            Common::Hashtable const& customRoomProperties, unsigned char maxPlayers, unsigned char matchmakingMode,
            Common::JString const& lobbyName, unsigned char lobbyType, Common::JString const& sqlLobbyFilter,
            Common::JVector<Common::JString> const& expectedUsers) const;
        // Takes the arguments that creating and joining a room share. options is a pointer here,
        // unlike the references in the other signatures, so null is a possible value.
        Tarvex::Parameters enterRoomImplementation(RoomOptions const* options,
                                                   Common::Hashtable const& customLocalPlayerProperties,
                                                   Common::JVector<Common::JString> const& expectedUsers,
                                                   bool isRandomJoin) const;

    private:
        // An empty lobby name means the default lobby and needs the default type.
        static bool lobbyIsValid(Common::JString const& lobbyName, unsigned char lobbyType);
        // Returns nothing, so logging has no say in whether the request is sent.
        void logAuthentication(unsigned char operationCode, Tarvex::Parameters const& parameters,
                               wchar_t const* function) const;
    };
} // namespace Quarnel::Brannic
