/*
 * Declares a client that sits between an application and its transport peer. Calls from the
 * application become requests on the peer, and the peer's answers come back through the
 * TarvexListener methods, which update the state, room, player and list members and inform the
 * Listener. The current state decides what is allowed: connecting needs a disconnected client,
 * property changes need a joined room. Because answers and timeouts are handled while servicing,
 * an application has to connect first and then keep calling service() or serviceBasic().
 */
#pragma once

#include <chrono>
#include <deque>

#include "common/Containers/JVector.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "matchmaking/AuthenticationValues.h"
#include "matchmaking/ClientConstructOptions.h"
#include "matchmaking/ClientState.h"
#include "matchmaking/ConnectOptions.h"
#include "matchmaking/FriendInfo.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "matchmaking/Listener.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/Peer.h"
#include "matchmaking/RaiseEventOptions.h"
#include "matchmaking/SendDirectOptions.h"
#include "transport/TarvexListener.h"
#include "transport/TrafficStats.h"
#include "transport/TrafficStatsGameLevel.h"

namespace Quarnel::Brannic
{
    namespace Internal
    {
        // A forward declaration is enough for the pointer held below; the full type is needed
        // where the object is allocated and freed.
        class PuncherClient;
    }

    // The one object that speaks matchmaking: drives the name server, master server and game server
    // hops over its peer and reports everything to one Listener from inside service().
    class Client : public Tarvex::TarvexListener
    {
    public:
        Client(Listener& listener, Common::JString const& applicationID, Common::JString const& applicationVersion,
               ClientConstructOptions const& options = ClientConstructOptions());
        // Also destroys the local player, the current room and the room list, so references and
        // pointers obtained from the getters end with the client.
        ~Client() override;
        // A copy would share the owned raw pointers and free them twice, and the peer and the
        // logger keep pointing to the client they were given.
        Client(Client const&) = delete;
        Client& operator=(Client const&) = delete;

        // False leaves the state as it was. After true the state is one of the two connecting
        // states, and further progress needs service calls.
        virtual bool connect(ConnectOptions const& options = ConnectOptions());
        // Takes effect only in the connected or connecting states; in others, and while a
        // disconnect is already running, it just logs an error.
        virtual void disconnect();
        // The flag goes to the peer only; the puncher and the authentication timeout are served
        // with either value.
        virtual void service(bool dispatchIncomingCommands = true);
        // Differs from service() in the peer call alone, so an authentication timeout can be
        // reported from here as well.
        virtual void serviceBasic();
        // This call and the two after it go straight to the peer. They serve neither the puncher
        // nor the authentication timeout, so a loop made of them alone still needs service() or
        // serviceBasic() now and then.
        virtual bool sendOutgoingCommands();
        virtual bool sendAcksOnly();
        virtual bool dispatchIncomingCommands();
        virtual bool opCustom(Tarvex::OperationRequest const& operationRequest, bool sendReliable,
                              unsigned char channelID = 0, bool encrypt = false);
        virtual bool selectRegion(Common::JString const& selectedRegion);
        virtual bool reconnectAndRejoin();

        // Server type 0 asks for the name server port; other values get the master port. The
        // result depends on the current datagram encryption choice too, so it can change with a
        // connect().
        unsigned short getDefaultPort(unsigned char serverType, bool useAlternativePorts) const;
        Common::JString addPortToAddress(Common::JString const& address, unsigned char serverType) const;

        int getState() const { return mState; }
        // Relies on the order of the ClientState values: those below CONNECTING_TO_NAMESERVER
        // haven't begun to connect. connect() and setConnectionProtocol() refuse to run unless
        // this is true.
        bool getIsDisconnected() const { return mState < ClientState::CONNECTING_TO_NAMESERVER || mState == 25; }
        // Also true in a lobby. Use getIsInGameRoom() where a game room is needed, as the property
        // operations do.
        bool getIsInRoom() const { return mState == ClientState::JOINED_LOBBY || mState == ClientState::JOINED; }
        bool getIsInGameRoom() const { return mState == ClientState::JOINED; }
        bool getIsInLobby() const { return mState == ClientState::JOINED_LOBBY; }
        // Both ends are included, so this is already true on the way to the game server and still
        // true while leaving it.
        bool getIsOnGameServer() const
        {
            return mState >= ClientState::CONNECTING_TO_GAMESERVER && mState <= ClientState::DISCONNECTING_FROM_GAMESERVER;
        }
        // NONE until something sets a cause; a missing authentication answer sets
        // TIMEOUT_DISCONNECT before the flow error is raised.
        int getDisconnectedCause() const { return mDisconnectCause; }
        Common::JString const& getUserID() const { return mAuthenticationValues.getUserID(); }
        Common::JString const& getMasterserverAddress() const { return mMasterserverAddress; }
        Common::JString const& getRegionWithBestPing() const { return mRegionWithBestPing; }
        Common::JVector<Common::JString> const& getAvailableRegions() const { return mAvailableRegions; }
        Common::JVector<Common::JString> const& getAvailableRegionServers() const { return mAvailableRegionServers; }
        bool getAutoJoinLobby() const { return mAutoJoinLobby; }
        // On by default. It only stores the wish and sends nothing, so changing it in a lobby
        // neither leaves nor joins one.
        void setAutoJoinLobby(bool autoJoinLobby) { mAutoJoinLobby = autoJoinLobby; }
        unsigned char getRegionSelectionMode() const { return mRegionSelectionMode; }
        bool setRegionSelectionMode(unsigned char mode);
        unsigned char getConnectionProtocol() const { return mConnectionProtocol; }
        // Allowed only while disconnected, because a running connection already uses the peer's
        // current protocol.
        bool setConnectionProtocol(unsigned char protocol);
        // The local player and the joined room; both made on first use.
        MutablePlayer& getLocalPlayer();
        MutableRoom& getCurrentlyJoinedRoom();
        // Lobby and room operations: each only queues its request; the answer comes through service().
        virtual bool opJoinLobby(Common::JString const& lobbyName = Common::JString(), unsigned char lobbyType = 0);
        virtual bool opLeaveLobby();
        virtual bool opCreateRoom(Common::JString const& roomName, RoomOptions const& options = RoomOptions(),
                                  Common::JVector<Common::JString> const& expectedUsers = Common::JVector<Common::JString>());
        virtual bool opJoinOrCreateRoom(Common::JString const& roomName, RoomOptions const& options = RoomOptions(),
                                        int cacheSliceIndex = 0,
                                        Common::JVector<Common::JString> const& expectedUsers =
                                            Common::JVector<Common::JString>());
        virtual bool opJoinRandomOrCreateRoom(
            Common::JString const& roomName = Common::JString(), RoomOptions const& options = RoomOptions(),
            Common::Hashtable const& customRoomProperties = Common::Hashtable(), unsigned char maxPlayers = 0,
            unsigned char matchmakingMode = 0, Common::JString const& lobbyName = Common::JString(),
            unsigned char lobbyType = 0, Common::JString const& sqlLobbyFilter = Common::JString(),
            Common::JVector<Common::JString> const& expectedUsers = Common::JVector<Common::JString>());
        virtual bool opJoinRoom(Common::JString const& roomName, bool rejoin = false, int cacheSliceIndex = 0,
                                Common::JVector<Common::JString> const& expectedUsers = Common::JVector<Common::JString>());
        virtual bool opJoinRandomRoom(Common::Hashtable const& customRoomProperties = Common::Hashtable(),
                                      unsigned char maxPlayers = 0, unsigned char matchmakingMode = 0,
                                      Common::JString const& lobbyName = Common::JString(), unsigned char lobbyType = 0,
                                      Common::JString const& sqlLobbyFilter = Common::JString(),
                                      Common::JVector<Common::JString> const& expectedUsers =
                                          Common::JVector<Common::JString>());
        virtual bool opLeaveRoom(bool willComeBack = false, bool sendAuthCookie = false);
        // The IDs come as a pointer with a count, so the array must hold at least userIDCount
        // strings.
        virtual bool opFindFriends(Common::JString const* userIDs, short userIDCount);
        virtual bool opLobbyStats(Common::JVector<LobbyStatsRequest> const& lobbiesToQuery =
                                      Common::JVector<LobbyStatsRequest>());
        virtual bool opChangeGroups(Common::JVector<unsigned char> const* groupsToRemove,
                                    Common::JVector<unsigned char> const* groupsToAdd);
        virtual bool opCustomAuthenticationSendNextStepData(AuthenticationValues const& authenticationValues);
        virtual bool opWebRpc(Common::JString const& uriPath);
        virtual bool opGetRoomList(Common::JString const& lobby, Common::JString const& sqlLobbyFilter);
        // Requests of the joined room (state 17 only; refused silently elsewhere).
        virtual bool opSetPropertiesOfPlayer(int playerNr, Common::Hashtable const& properties,
                                             Common::Hashtable const& expectedProperties = Common::Hashtable(),
                                             WebFlags const& webFlags = WebFlags());
        // Returns false outside a game room and when the peer refuses. True means the request is
        // on its way; the server may still reject it, and the remembered previous values are there
        // for that case.
        virtual bool opSetPropertiesOfRoom(Common::Hashtable const& properties,
                                           Common::Hashtable const& expectedProperties = Common::Hashtable(),
                                           WebFlags const& webFlags = WebFlags());
        // Events and direct messages of the joined room (ClientEvents.cpp). Codes 200 and up are the
        // server's own and are refused.
        virtual bool opRaiseEvent(bool reliable, Common::Object const& eventContent, unsigned char eventCode,
                                  RaiseEventOptions const& options = RaiseEventOptions());
        virtual int sendDirect(Common::JVector<unsigned char> const& buffer,
                               SendDirectOptions const& options = SendDirectOptions());
        virtual bool startPunch(int playerNr);
        // True says that the request was sent, not that the role has moved; the listener hears of
        // the change through onMasterClientChanged.
        bool setMasterClient(Player const& masterClientPlayer);
        void onMasterClientChanged(int newMasterNumber, int oldMasterNumber);
        // Gives the application's listener, not this client, although the client is a listener too
        // (the peer's).
        Listener& listener() { return mListener; }
        Common::JVector<FriendInfo> const& getFriendList() const { return mFriendList; }
        // Milliseconds since the last find-friends answer; 0 while one is pending or before the first.
        int getFriendListAge() const;
        Common::JString const& getRoomName() const { return mRoomName; }
        // The joined lobby's room list (filled by server events) and its names, in the same order.
        Common::JVector<Room*> const& getRoomList() const { return mRoomList; }
        Common::JVector<Common::JString> const& getRoomNameList() const { return mRoomNameList; }
        int getCountPlayersIngame() const { return mCountPlayersIngame; }
        int getCountGamesRunning() const { return mCountGamesRunning; }
        // A sum made on each call: 40 players in games and 10 on the master give 50. Both parts
        // start at 0.
        int getCountPlayersOnline() const { return mCountPlayersIngame + mCountPlayersOnMaster; }

        // Overridable together with destroyRoom: a subclass that creates rooms its own way must
        // replace both, so that each room is freed by the counterpart of what made it.
        virtual Room* createRoom(Common::JString const& name, Common::Hashtable const& properties);
        virtual void destroyRoom(Room const* room);
        // The client keeps the returned pointer and uses it in its destructor, so the factory must
        // outlive the client. A factory held as a member of a derived class doesn't, because
        // derived members are destroyed before ~Client runs. The same holds for the room factory.
        virtual MutablePlayerFactory* getMutablePlayerFactory() const;
        virtual MutableRoomFactory* getMutableRoomFactory() const;

        // Reads the peer's level; setDebugOutputLevel writes both the logger's and the peer's.
        int getDebugOutputLevel() const { return mpPeer->getDebugOutputLevel(); }
        bool setDebugOutputLevel(int debugLevel);
        // Logger and peer each format their own messages, so both get the options; the getter
        // below answers from the peer.
        void setLogFormatOptions(Common::LogFormatOptions const& options)
        {
            mLogger.setFormatOptions(options);
            mpPeer->setLogFormatOptions(options);
        }
        Common::LogFormatOptions const& getLogFormatOptions() const { return mpPeer->getLogFormatOptions(); }
        // The calls from here on pass straight to the peer. The client keeps no copy, so the
        // values are those of the moment of the call, and they may be used before connect()
        // because the peer exists from construction on.
        virtual void fetchServerTimestamp() { mpPeer->fetchServerTimestamp(); }
        virtual void resetTrafficStats() { mpPeer->resetTrafficStats(); }
        virtual void resetTrafficStatsMaximumCounters() { mpPeer->resetTrafficStatsMaximumCounters(); }
        virtual Common::JString vitalStatsToString(bool all) const { return mpPeer->vitalStatsToString(all); }
        int getServerTimeOffset() const { return mpPeer->getServerTimeOffset(); }
        int getServerTime() const { return mpPeer->getServerTime(); }
        int getBytesOut() const { return mpPeer->getBytesOut(); }
        int getBytesIn() const { return mpPeer->getBytesIn(); }
        int getByteCountCurrentDispatch() const { return mpPeer->getByteCountCurrentDispatch(); }
        int getByteCountLastOperation() const { return mpPeer->getByteCountLastOperation(); }
        int getSentCountAllowance() const { return mpPeer->getSentCountAllowance(); }
        void setSentCountAllowance(int value) { mpPeer->setSentCountAllowance(value); }
        int getTimePingInterval() const { return mpPeer->getTimePingInterval(); }
        void setTimePingInterval(int value) { mpPeer->setTimePingInterval(value); }
        int getRoundTripTime() const { return mpPeer->getRoundTripTime(); }
        int getRoundTripTimeVariance() const { return mpPeer->getRoundTripTimeVariance(); }
        int getTimestampOfLastSocketReceive() const { return mpPeer->getTimestampOfLastSocketReceive(); }
        int getIncomingReliableCommandsCount() const { return mpPeer->getIncomingReliableCommandsCount(); }
        short getPeerID() const { return mpPeer->getPeerID(); }
        int getDisconnectTimeout() const { return mpPeer->getDisconnectTimeout(); }
        void setDisconnectTimeout(int value) { mpPeer->setDisconnectTimeout(value); }
        int getQueuedIncomingCommands() const { return mpPeer->getQueuedIncomingCommands(); }
        int getQueuedOutgoingCommands() const { return mpPeer->getQueuedOutgoingCommands(); }
        bool getIsPayloadEncryptionAvailable() const { return mpPeer->getIsPayloadEncryptionAvailable(); }
        // Another name for getIsPayloadEncryptionAvailable(), with the same answer.
        bool getIsEncryptionAvailable() const { return mpPeer->getIsPayloadEncryptionAvailable(); }
        int getResentReliableCommands() const { return mpPeer->getResentReliableCommands(); }
        int getLimitOfUnreliableCommands() const { return mpPeer->getLimitOfUnreliableCommands(); }
        void setLimitOfUnreliableCommands(int value) { mpPeer->setLimitOfUnreliableCommands(value); }
        bool getCRCEnabled() const { return mpPeer->getCRCEnabled(); }
        void setCRCEnabled(bool value) { mpPeer->setCRCEnabled(value); }
        int getPacketLossByCRC() const { return mpPeer->getPacketLossByCRC(); }
        bool getTrafficStatsEnabled() const { return mpPeer->getTrafficStatsEnabled(); }
        void setTrafficStatsEnabled(bool value) { mpPeer->setTrafficStatsEnabled(value); }
        int getTrafficStatsElapsedMs() const { return mpPeer->getTrafficStatsElapsedMs(); }
        Tarvex::TrafficStats const& getTrafficStatsIncoming() const { return mpPeer->getTrafficStatsIncoming(); }
        Tarvex::TrafficStats const& getTrafficStatsOutgoing() const { return mpPeer->getTrafficStatsOutgoing(); }
        Tarvex::TrafficStatsGameLevel const& getTrafficStatsGameLevel() const
        {
            return mpPeer->getTrafficStatsGameLevel();
        }
        unsigned char getQuickResendAttempts() const { return mpPeer->getQuickResendAttempts(); }
        void setQuickResendAttempts(unsigned char value) { mpPeer->setQuickResendAttempts(value); }
        unsigned char getChannelCountUserChannels() const { return mpPeer->getChannelCountUserChannels(); }
        unsigned char getSerializationProtocol() const { return mpPeer->getSerializationProtocol(); }
        // Static, so it can be asked without a client.
        static short getPeerCount() { return Peer::getPeerCount(); }
        // Requests sent directly on this peer bypass the client's state checks and its record of
        // property sends. The client keeps ownership, so the reference must not be kept beyond it.
        Peer& getPeer() { return *mpPeer; }

        // TarvexListener
        void debugReturn(int debugLevel, Common::JString const& string) override;
        // This callback and the next three come from the peer, which was given this client at
        // construction; they are public as overrides of the listener interface.
        void onOperationResponse(Tarvex::OperationResponse const& operationResponse) override;
        void onStatusChanged(int statusCode) override;
        void onEvent(Tarvex::EventData const& eventData) override;
        void onPingResponse(Common::JString const& address, unsigned int pingResult, unsigned int sendTime) override;

    private:
        // Lets the puncher reach raiseRelayEvent, which stays private so that applications can't
        // raise the relay event.
        friend class Internal::PuncherClient;
        // The relay path of the punch-through: event 220, which applications may not raise.
        bool raiseRelayEvent(bool reliable, Common::Object const& eventContent, unsigned char eventCode,
                             RaiseEventOptions const& options);
        bool raiseEventInRoom(bool reliable, Common::Object const& eventContent, unsigned char eventCode,
                              RaiseEventOptions const& options);
        // Direct connections started by the room's direct mode.
        void punchOnJoin(int joiner);
        // Called by onMasterClientChanged before the application's listener is told.
        void punchOnMasterChange(int newMaster);
        // Events only the server raises; one naming a player as its sender is dropped.
        bool isForgedServerEvent(unsigned char code, Tarvex::Parameters const& parameters) const;
        // Property sends in the order of their answers, with what a refusal puts back (ClientPropertySends.cpp).
        struct PendingPropertySend
        {
            int playerNr = 0; // 0: the room
            // The properties this send asked to change.
            Common::Hashtable sent;
            // What those properties held before, so that a refused change can be undone.
            Common::Hashtable previous;
        };
        // Call it right after a successful send and only then: the entries have to stay in the
        // order in which the answers arrive.
        void notePropertySend(int playerNr, Common::Hashtable const& properties, Common::Hashtable const& expected);
        void onPropertySendAnswered(short returnCode);
        // Steps shared by the enter-room requests: player name into 249, send, replace the room model.
        bool sendEnterRoom(unsigned char operationCode, Tarvex::Parameters& parameters);
        bool mayEnterRoom(RoomOptions const& options, bool otherLobbyNamed);
        static RoomOptions roomOptionsToSend(RoomOptions const& options, bool onGameServer);
        // Sends an enter-room request; on success the room model, options and cached join type follow it.
        bool enterRoomSent(unsigned char operationCode, Tarvex::Parameters& parameters, Common::JString const& roomName,
                           RoomOptions const& options, Common::JVector<Common::JString> const& expectedUsers,
                           unsigned char joinType);
        void replaceCurrentRoom(Common::JString const& name, Common::Hashtable const& properties,
                                Common::JVector<Common::JString> const& propsListedInLobby, int playerTtl,
                                int emptyRoomTtl, Common::JVector<Common::JString> const* plugins,
                                Common::JVector<Common::JString> const& expectedUsers, int roomOptionFlags);
        void replaceCurrentRoom(Common::JString const& name, RoomOptions const& options,
                                Common::JVector<Common::JString> const& expectedUsers);
        void repeatOnGameServer();
        // A player's room event (code below 200) straight to the listener.
        void deliverRoomEvent(Tarvex::EventData const& eventData);
        // The server's events, one job each.
        void onJoinEvent(Tarvex::Parameters const& p);
        void onLeaveEvent(Tarvex::Parameters const& p);
        void onPropertiesChangedEvent(Tarvex::Parameters const& p);
        void onRoomListEvent(Tarvex::Parameters const& p);
        void onRoomListUpdateEvent(Tarvex::Parameters const& p);
        void onLobbyStatsEvent(Tarvex::Parameters const& p);
        void onSecretUpdateEvent(Tarvex::Parameters const& p);
        void onPunchRelayEvent(Tarvex::Parameters const& p);
        // The destructor calls this first, since the list holds raw pointers that the vector
        // wouldn't free.
        void clearRoomList();
        bool authenticate();
        bool callPeerConnect(Common::JString const& address);
        // Takes the state in which the flow failed as an argument, so the handler doesn't depend
        // on mState at that time; checkFlowTimeout passes the current one.
        void handleConnectionFlowError(int state, int errorCode, Common::JString const& errorString);
        void onArrivalAndAuthentication();
        void onConnectToMasterFinished(bool returningFromGameServer);
        void handleAuthenticationResponse(Tarvex::OperationResponse const& response);
        void handleRegionsResponse(Tarvex::OperationResponse const& response);
        void handleRoomListResponse(Tarvex::OperationResponse const& response);
        void handleWebRpcResponse(Tarvex::OperationResponse const& response);
        void handleLobbyStatsResponse(Tarvex::OperationResponse const& response);
        void handleFindFriendsResponse(Tarvex::OperationResponse const& response);
        void handleRoomOnMaster(Tarvex::OperationResponse const& response);
        void handleRoomOnGameServer(Tarvex::OperationResponse const& response);
        void handleLeaveResponse(Tarvex::OperationResponse const& response);
        void readoutProperties(Common::Hashtable& roomProperties, Common::Hashtable& playerProperties, bool isJoin,
                               int playerNumber);
        void pingBestRegion();
        // Change the state through this, not by assigning mState: it also clears the pending
        // property sends and starts or stops the wait for authentication.
        void setState(int state);
        // Runs at the end of service() and serviceBasic(). It has no timer of its own, so a
        // timeout is noticed no earlier than the next of these calls.
        void checkFlowTimeout();
        // Returns the address unchanged when it has no port or another port than the one to
        // replace.
        Common::JString alternativePort(Common::JString const& address, unsigned short from, unsigned short to) const;
        void logResponse(Tarvex::OperationResponse const& response) const;
        MutablePlayer* createMutablePlayer(int number, Common::Hashtable const& properties);
        // Null is ignored, so the destructor can pass a player that was never made.
        void destroyMutablePlayer(MutablePlayer const* player);
        void destroyMutableRoom(MutableRoom const* room);
        // Replaces the local player by one with this number, its custom properties, name and user ID.
        void renewLocalPlayer(int number, Common::JString const& userID);

        // Not owned; must live as long as the client.
        Listener& mListener;
        // Owned. Allocated after the protocol is settled and freed last, because the other parts
        // send through it.
        Peer* mpPeer;
        // Owned, and serviced after the peer in each service call.
        Internal::PuncherClient* mpPuncherClient = nullptr;
        Common::Logger mLogger;
        Common::JString mGameserverAddress;
        Common::JString mAppVersion;
        Common::JString mAppID;
        // The form of the application ID that the peer's connect receives; computed once in the
        // constructor.
        Common::JString mConnectID;
        Common::JString mMasterserverAddress;
        Common::JString mRoomName;
        Common::JString mCluster;
        Common::JString mSelectedRegion;
        Common::JString mRegionWithBestPing;
        // Null until getLocalPlayer() is first called, so go through that method instead of
        // reading the pointer.
        MutablePlayer* mpLocalPlayer = nullptr;
        // Not owned. It is the factory of the last created player and stays null until there is
        // one, in which case there is nothing to destroy either.
        MutablePlayerFactory* mpPlayerFactory = nullptr;
        // Null until first use. Players created before that are handed a null room.
        MutableRoom* mpCurrentlyJoinedRoom = nullptr;
        MutableRoomFactory* mpRoomFactory = nullptr;
        Common::JString mPendingFlowErrorString;
        // Credentials of the last connect the peer accepted; kept after a disconnect so the next
        // connect can compare them and reuse the user ID.
        AuthenticationValues mAuthenticationValues;
        Common::JVector<Common::JString> mAvailableRegions;
        Common::JVector<Common::JString> mAvailableRegionServers;
        Common::JVector<Common::JVector<unsigned int>> mPingResults;
        Common::JVector<Common::JVector<unsigned int>> mPingSendTimes;
    protected:
        // Filled by the room and lobby operations; read by their responses.
        Common::JVector<LobbyStatsRequest> mLobbyStatsRequestList;
        Common::JVector<Common::JString> mFriendsToFind;
        Common::JVector<FriendInfo> mFriendList;
        unsigned int mFriendListTimestamp = 0;
        bool mIsFetchingFriendList = false;
        std::chrono::steady_clock::time_point mFriendListReceived{};

    private:
        // Written by setState. Several getters compare it with < and >, so the numeric order of
        // ClientState matters.
        int mState = ClientState::UNINITIALIZED;
        int mDisconnectCause = DisconnectCause::NONE;
        int mPendingFlowErrorCode = 0;
        int mPingsPerRegion = 0;
        unsigned char mLobbyJoinOrigin = 0;
        unsigned char mCachedJoinType = 0;
        unsigned char mRegionSelectionMode;
        // The protocol chosen for the game traffic. During a connect with datagram encryption the
        // peer uses WSS towards the name server while this stays UDP.
        unsigned char mConnectionProtocol;
        bool mAutoJoinLobby = true;
        bool mAutoLobbyStats;
        bool mUseAlternativePorts;
        // Decided by each connect(): true only for a start at the name server (type 0) over a
        // protocol other than WS and WSS. Only then do later hops wait for the server's
        // authentication answer; a direct connect to a master server (type 1) starts no such wait.
        bool mAuthOnce = false;
        // Decided by each connect(): needs a build that supports it, the option, UDP and a start
        // at the name server. Otherwise it is false and the connection goes on without it.
        bool mDatagramEncryption = false;
        bool mUseBackgroundSendReceiveThread = false;
        bool mPingRoundRunning = false;
        bool mRejoin = false;
        int mCacheSliceIndex = 0;
        int mCountPlayersIngame = 0;
        int mCountGamesRunning = 0;
        int mCountPlayersOnMaster = 0;
        // Raw pointers, to be emptied through clearRoomList; has to change together with
        // mRoomNameList, as both share their indexes.
        Common::JVector<Room*> mRoomList;
        Common::JVector<Common::JString> mRoomNameList;
        RoomOptions mRoomOptions;
        // When the client started waiting for a server's authentication answer after a hop.
        std::chrono::steady_clock::time_point mAwaitingAuthSince{};
        // Recomputed by every setState and cleared when the timeout is reported, so one wait gives
        // at most one error.
        bool mAwaitingAuth = false;
        // Emptied by setState on any state other than JOINED, so an entry can't be matched with an
        // answer in a later room.
        std::deque<PendingPropertySend> mPendingPropertySends;
    };
} // namespace Quarnel::Brannic
