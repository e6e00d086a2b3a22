/*
 * Declares the callback interface through which an application hears of connection changes,
 * request results and room events. Pure virtual calls must be implemented by a concrete listener,
 * while the others have empty bodies, so an application overrides just those it cares about. The
 * interface holds no state of its own. An override whose parameters differ even slightly becomes a
 * new function and the empty default keeps running, so derived classes should mark theirs with
 * override.
 */
#pragma once

#include "common/BaseListener.h"
#include "common/Containers/JVector.h"
#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/Helpers/SharedPointer.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/LobbyStatsResponse.h"
#include "matchmaking/Player.h"
#include "matchmaking/Room.h"
#include "transport/OperationResponse.h"

namespace Quarnel::Brannic
{
    // Everything the matchmaking client reports, always from inside its service call.
    class Listener : public virtual Common::BaseListener
    {
    public:
        // Virtual, so deleting through a Listener pointer also runs the derived destructor.
        ~Listener() override = default;

        // Declared pure again here, so a concrete listener has to supply it whatever the base
        // provides.
        void debugReturn(int debugLevel, Common::JString const& string) override = 0;
        virtual void connectionErrorReturn(int errorCode) = 0;
        virtual void clientErrorReturn(int errorCode) = 0;
        virtual void warningReturn(int warningCode) = 0;
        virtual void serverErrorReturn(int errorCode) = 0;
        virtual void joinRoomEventAction(int playerNr, Common::JVector<int> const& playernrs, Player const& player) = 0;
        virtual void leaveRoomEventAction(int playerNr, bool isInactive) = 0;
        virtual void customEventAction(int playerNr, unsigned char eventCode, Common::Object const& eventContent) = 0;
        virtual void connectReturn(int errorCode, Common::JString const& errorString, Common::JString const& region,
                                   Common::JString const& cluster) = 0;
        virtual void disconnectReturn() = 0;
        // The default drops the error code along with the result, so a caller that creates rooms
        // must override this to notice a failure. The same holds for the other join results that
        // have an empty body.
        virtual void createRoomReturn(int /*localPlayerNr*/, Common::Hashtable const& /*roomProperties*/,
                                      Common::Hashtable const& /*playerProperties*/, int /*errorCode*/,
                                      Common::JString const& /*errorString*/)
        {
        }
        virtual void joinOrCreateRoomReturn(int /*localPlayerNr*/, Common::Hashtable const& /*roomProperties*/,
                                            Common::Hashtable const& /*playerProperties*/, int /*errorCode*/,
                                            Common::JString const& /*errorString*/)
        {
        }
        virtual void joinRandomOrCreateRoomReturn(int /*localPlayerNr*/, Common::Hashtable const& /*roomProperties*/,
                                                  Common::Hashtable const& /*playerProperties*/, int /*errorCode*/,
                                                  Common::JString const& /*errorString*/)
        {
        }
        virtual void joinRoomReturn(int /*localPlayerNr*/, Common::Hashtable const& /*roomProperties*/,
                                    Common::Hashtable const& /*playerProperties*/, int /*errorCode*/,
                                    Common::JString const& /*errorString*/)
        {
        }
        virtual void joinRandomRoomReturn(int /*localPlayerNr*/, Common::Hashtable const& /*roomProperties*/,
                                          Common::Hashtable const& /*playerProperties*/, int /*errorCode*/,
                                          Common::JString const& /*errorString*/)
        {
        }
        // Unlike the create and join results, this one has no default and must be handled.
        virtual void leaveRoomReturn(int errorCode, Common::JString const& errorString) = 0;
        virtual void joinLobbyReturn() {}
        virtual void leaveLobbyReturn() {}
        // Carries no result, so an override has to fetch the friends' data itself.
        virtual void onFindFriendsResponse() {}
        // Separate from onLobbyStatsUpdate, which takes the same list: overriding one does not
        // catch the other.
        virtual void onLobbyStatsResponse(Common::JVector<LobbyStatsResponse> const& /*lobbyStats*/) {}
        virtual void webRpcReturn(int /*errorCode*/, Common::JString const& /*errorString*/,
                                  Common::JString const& /*uriPath*/, int /*resultCode*/,
                                  Common::Dictionary<Common::Object, Common::Object> const& /*returnData*/)
        {
        }
        virtual void onPropertiesChangeFailed() {}
        // Signals the change without the list, so an override has to read the rooms itself.
        virtual void onRoomListUpdate() {}
        // MutableRoom also calls this directly while merging custom properties without expected
        // values, before the merge returns. The table is then a local of that method, so copy it
        // to keep it. A null value in it marks a removed key.
        virtual void onRoomPropertiesChange(Common::Hashtable const& /*changes*/) {}
        // MutablePlayer calls this while merging custom properties, even when it has no room to
        // send them to, so a call does not prove that the server has the change.
        virtual void onPlayerPropertiesChange(int /*playerNr*/, Common::Hashtable const& /*changes*/) {}
        virtual void onAppStatsUpdate() {}
        virtual void onLobbyStatsUpdate(Common::JVector<LobbyStatsResponse> const& /*lobbyStats*/) {}
        virtual void onCacheSliceChanged(int /*cacheSliceIndex*/) {}
        // The new number comes first and the previous one second; swapping them in an override
        // would still compile.
        virtual void onMasterClientChanged(int /*id*/, int /*oldID*/) {}
        virtual void onCustomAuthenticationIntermediateStep(
            Common::Dictionary<Common::JString, Common::Object> const& /*customResponseData*/)
        {
        }
        virtual void onCustomAuthenticationResponse(
            Common::Dictionary<Common::JString, Common::Object> const& /*customResponseData*/)
        {
        }
        virtual void onAvailableRegions(Common::JVector<Common::JString> const& /*availableRegions*/,
                                        Common::JVector<Common::JString> const& /*availableRegionServers*/)
        {
        }
        virtual void onSecretReceival(Common::JString const& /*secret*/) {}
        virtual void onDirectConnectionEstablished(int /*remoteID*/) {}
        virtual void onDirectConnectionFailedToEstablish(int /*remoteID*/) {}
        virtual void onDirectMessage(Common::Object const& /*msg*/, int /*remoteID*/, bool /*relay*/) {}
        virtual void onCustomOperationResponse(Tarvex::OperationResponse const& /*operationResponse*/) {}
        // Copying one of the shared pointers keeps its room alive after the call; the vectors
        // themselves are only lent.
        virtual void onGetRoomListResponse(Common::JVector<Common::Helpers::SharedPointer<Room>> const& /*rooms*/,
                                           Common::JVector<Common::JString> const& /*roomNames*/)
        {
        }
        // A lobby request the server refused (joining or leaving a lobby, lobby statistics, a room
        // list, friends): these answers reach no other call, so without this a waiting caller
        // would never learn of the refusal.
        virtual void onLobbyOperationFailed(unsigned char /*operationCode*/, int /*errorCode*/,
                                            Common::JString const& /*errorString*/)
        {
        }
    };
} // namespace Quarnel::Brannic
