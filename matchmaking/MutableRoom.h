/*
 * Models the room the client is in and the players in it, with replaceable factories for both.
 * State changes take two routes: the public setters of MutableRoom and MutablePlayer return a bool
 * and take web flags, while the static informants in Internal forward to the room's protected
 * members. Those informants are friends of MutableRoom, so other code outside the class hierarchy
 * cannot alter the player list, the master client number or the option flags directly. The room
 * and the local player both hold a raw Client pointer.
 */
#pragma once

#include "common/Containers/JVector.h"
#include "matchmaking/Player.h"
#include "matchmaking/Room.h"
#include "matchmaking/WebFlags.h"

namespace Quarnel::Brannic
{
    class Client;
    class MutableRoom;

    namespace Internal
    {
        class PlayerMovementInformant;
        class PlayerPropertiesUpdateInformant;
        class RoomOptionFlagsSetter;
    } // namespace Internal

    // The joined room: the listing plus its players, master client and creation options. Changers
    // compare with the model, send through the client and update the model as they say.
    class MutableRoom : public Room
    {
    public:
        // A null plugins pointer, the default, is a different input from a pointer to an empty
        // list; getPlugins() hands the same distinction back to callers.
        MutableRoom(Common::JString const& name, Common::Hashtable const& properties, Client* client,
                    Common::JVector<Common::JString> const& propsListedInLobby = Common::JVector<Common::JString>(),
                    int playerTtl = 0, int emptyRoomTtl = 0, Common::JVector<Common::JString> const* plugins = nullptr,
                    Common::JVector<Common::JString> const& expectedUsers = Common::JVector<Common::JString>(),
                    int roomOptionFlags = 0);
        MutableRoom(MutableRoom const& toCopy);
        ~MutableRoom() override;

        // Both assignments are needed. The MutableRoom one is this class's copy assignment, and
        // the Room one overrides the base's, so that an assignment through a Room reference is
        // also dispatched to this class.
        Room& operator=(Room const& toCopy) override;
        virtual MutableRoom& operator=(MutableRoom const& toCopy);
        // The count is read from the player list itself, so adding or removing a player needs no
        // second counter to be kept in step. The size is narrowed to a byte and is exact up to 255
        // players.
        unsigned char getPlayerCount() const override { return static_cast<unsigned char>(mPlayers.getSize()); }
        bool getIsMutable() const override { return true; }

        bool getIsVisible() const { return mIsVisible; }
        int getMasterClientID() const { return mMasterClientID; }
        int getPlayerTtl() const { return mPlayerTtl; }
        int getEmptyRoomTtl() const { return mEmptyRoomTtl; }
        // Null means that no plugin list was given, and a pointer to an empty list means that an
        // empty one was. The pointer refers to a member, so it must not be kept longer than the
        // room.
        Common::JVector<Common::JString> const* getPlugins() const { return mHasPlugins ? &mPlugins : nullptr; }
        Common::JVector<Common::JString> const& getExpectedUsers() const { return mExpectedUsers; }
        Common::JVector<Common::JString> const& getPropsListedInLobby() const { return mPropsListedInLobby; }
        // The const covers the list, not the players: callers can't add or remove entries here,
        // but the elements are pointers to non-const Player.
        Common::JVector<Player*> const& getPlayers() const { return mPlayers; }
        Player const* getPlayerForNumber(int playerNumber) const;
        int getOptionFlags() const { return mRoomOptionFlags; }
        // The option getters from here on each test one bit of the same integer. With flags 10,
        // which is 8 + 2, getAutoCleanUp() and getPublishUserID() are true and the other four are
        // false.
        bool getAutoCleanUp() const { return mRoomOptionFlags & 2; }
        bool getSuppressRoomEvents() const { return mRoomOptionFlags & 4; }
        bool getPublishUserID() const { return mRoomOptionFlags & 8; }
        bool getDeleteNullProperties() const { return mRoomOptionFlags & 16; }
        bool getBroadcastPropertiesChangeToAll() const { return mRoomOptionFlags & 32; }
        bool getSuppressPlayerInfo() const { return mRoomOptionFlags & 64; }

        bool setMaxPlayers(unsigned char maxPlayers, WebFlags const& webFlags = WebFlags());
        bool setIsOpen(bool isOpen, WebFlags const& webFlags = WebFlags());
        bool setIsVisible(bool isVisible, WebFlags const& webFlags = WebFlags());
        bool setPropsListedInLobby(Common::JVector<Common::JString> const& propsListedInLobby,
                                   Common::JVector<Common::JString> const& expectedList = Common::JVector<Common::JString>(),
                                   WebFlags const& webFlags = WebFlags());
        bool setExpectedUsers(Common::JVector<Common::JString> const& expectedUsers, WebFlags const& webFlags = WebFlags());
        bool setMasterClient(Player const& player);
        bool mergeCustomProperties(Common::Hashtable const& customProperties,
                                   Common::Hashtable const& expectedCustomProperties = Common::Hashtable(),
                                   WebFlags const& webFlags = WebFlags());
        bool addCustomProperties(Common::Hashtable const& customProperties,
                                 Common::Hashtable const& expectedCustomProperties = Common::Hashtable(),
                                 WebFlags const& webFlags = WebFlags());

        using Room::toString;
        virtual Common::JString toString(bool withTypes, bool withCustomProperties, bool withPlayers) const;
        // Fixes withPlayers to false, so a call through a Room reference prints this room without
        // its player list.
        Common::JString toString(bool withTypes, bool withCustomProperties) const override
        {
            return toString(withTypes, withCustomProperties, false);
        }

    protected:
        Room& assign(Room const& toCopy) override;
        void cacheProperties(Common::Hashtable const& properties) override;
        // Same delegation as in toString(): the inherited two-argument form leaves the players
        // out.
        Common::JString payloadToString(bool withTypes, bool withCustomProperties) const override
        {
            return payloadToString(withTypes, withCustomProperties, false);
        }
        // Creation and destruction are separate virtual hooks. A subclass that changes how players
        // are allocated has to override destroyPlayer() to match, or players would be freed in
        // another way than they were made.
        virtual Player* createPlayer(int number, Common::Hashtable const& properties) const;
        virtual void destroyPlayer(Player const* player) const;
        virtual Common::JString payloadToString(bool withTypes, bool withCustomProperties, bool withPlayers) const;

        // Takes a player that already exists, whereas the overload of addPlayer() with a number
        // and properties returns a pointer to the player.
        void addLocalPlayer(Player& player);
        void addPlayer(Player& player);
        Player* addPlayer(int number, Common::Hashtable const& properties);
        bool removePlayer(int number);
        void removeAllPlayers();
        void setPlayers(Common::JVector<Player*> const& players);
        // Gives subclasses and the friends below write access to the pointer list itself. Dropping
        // an entry through it doesn't by itself destroy the player behind it.
        Common::JVector<Player*>& getNonConstPlayers() { return mPlayers; }
        void setMasterClientID(int id);
        // Changes the model only; nothing is sent to the server from here.
        void setOptionFlags(int flags) { mRoomOptionFlags = flags; }

        friend class Internal::PlayerMovementInformant;
        friend class Internal::PlayerPropertiesUpdateInformant;
        friend class Internal::RoomOptionFlagsSetter;

        // Has no default value, unlike the fields after it that hold plain numbers and flags, so
        // each constructor must set it.
        Client* mpClient;
        bool mIsVisible = true;
        Common::JVector<Player*> mPlayers;
        int mMasterClientID = 0;
        Common::JVector<Common::JString> mPropsListedInLobby;
        // Starts at -1, so it differs from the start value 0 of mMasterClientID: the two do not
        // compare equal in a room that has just been set up with defaults.
        int mLocalPlayerNr = -1;
        int mPlayerTtl = 0;
        int mEmptyRoomTtl = 0;
        Common::JVector<Common::JString> mPlugins;
        // Kept beside mPlugins because an empty vector alone can't tell "no list given" from "an
        // empty list given". Code that fills mPlugins must set this too, or getPlugins() still
        // returns null.
        bool mHasPlugins = false;
        Common::JVector<Common::JString> mExpectedUsers;
        int mRoomOptionFlags = 0;

    private:
        void copyFrom(MutableRoom const& other);
        void freePlayers();
    };

    // The local player: a Player that sends its changes through the client.
    class MutablePlayer : public Player
    {
    public:
        MutablePlayer(int number, Common::Hashtable const& properties, MutableRoom const* room, Client* client);
        // The defaulted copy takes over the client's address, so a copy works through the same
        // client. The defaulted destructor doesn't delete that client, which therefore has to
        // outlive the players that use it.
        MutablePlayer(MutablePlayer const& toCopy) = default;
        ~MutablePlayer() override = default;

        Player& operator=(Player const& toCopy) override;
        virtual MutablePlayer& operator=(MutablePlayer const& toCopy);
        bool getIsMutable() const override { return true; }

        bool setName(Common::JString const& name, WebFlags const& webFlags = WebFlags());
        bool mergeCustomProperties(Common::Hashtable const& customProperties, WebFlags const& webFlags = WebFlags());
        bool addCustomProperties(Common::Hashtable const& customProperties, WebFlags const& webFlags = WebFlags());

    protected:
        Player& assign(Player const& toCopy) override;

    private:
        Client* mpClient;
    };

    // Subclass this to have rooms of your own type created. The room goes back through destroy(),
    // so both functions should be overridden as a pair when the way of allocating changes.
    class MutableRoomFactory
    {
    public:
        virtual ~MutableRoomFactory() = default;
        virtual MutableRoom* create(Common::JString const& name, Common::Hashtable const& properties, Client* client,
                                    Common::JVector<Common::JString> const& propsListedInLobby, int playerTtl,
                                    int emptyRoomTtl, Common::JVector<Common::JString> const* plugins,
                                    Common::JVector<Common::JString> const& expectedUsers, int roomOptionFlags);
        virtual void destroy(MutableRoom const* room);
    };

    // The same pattern for the local player: the return type is MutablePlayer, and the client is
    // passed along because that player sends its own changes.
    class MutablePlayerFactory
    {
    public:
        virtual ~MutablePlayerFactory() = default;
        virtual MutablePlayer* create(int number, Common::Hashtable const& properties, MutableRoom const* room,
                                      Client* client);
        virtual void destroy(MutablePlayer const* player);
    };

    namespace Internal
    {
        // Has only static functions, so unlike the two factories above it can't be replaced by a
        // subclass.
        class PlayerFactory
        {
        public:
            static Player* create(int number, Common::Hashtable const& properties, MutableRoom const* room);
            static void destroy(Player const* player);
        };

        // Builds a Room from just a name and properties; without a client argument the result has
        // nothing to send changes through.
        class RoomFactory
        {
        public:
            static Room* create(Common::JString const& name, Common::Hashtable const& properties);
            static void destroy(Room const* room);
        };

        class PlayerMovementInformant
        {
        public:
            static void onEnterLocal(MutableRoom& room, Player& player) { room.addLocalPlayer(player); }
            static void onEnterRemote(MutableRoom& room, int number, Common::Hashtable const& properties);
            static bool onLeaveRemote(MutableRoom& room, int number) { return room.removePlayer(number); }
            // When the local player leaves, the whole player list goes, not just the local entry.
            static void onLeaveLocal(MutableRoom& room) { room.removeAllPlayers(); }
            static void onMasterClientChanged(MutableRoom& room, int number) { room.setMasterClientID(number); }
            // The client replaces its local player: the room must not keep the old one's address.
            static void onLocalPlayerReplaced(MutableRoom& room, Player const* old, Player* replacement);
        };

        class PlayerPropertiesUpdateInformant
        {
        public:
            static void onUpdate(MutableRoom& room, int number, Common::Hashtable const& properties);
            static bool setIsInactive(MutableRoom& room, int number, bool isInactive);
        };

        class RoomOptionFlagsSetter
        {
        public:
            // Replaces the whole set of bits instead of adding to it: setting 8 on a room that has
            // 10 leaves 8, which turns automatic clean-up off.
            static void set(MutableRoom& room, int flags) { room.setOptionFlags(flags); }
        };
    } // namespace Internal
} // namespace Quarnel::Brannic
