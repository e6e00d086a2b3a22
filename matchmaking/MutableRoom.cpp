/*
 * Keeps the local model of a room and its players and turns changes to it into property requests.
 * Setters compare with the cached value, send through the client and, depending on the property,
 * either update the cache at once or leave that to a later incoming table, which cacheProperties
 * applies. The room owns the plain players in its list but only borrows the mutable local player.
 * The informants at the end apply player arrivals and updates to that same list, and the factories
 * pair each allocation with its release.
 */
#include "matchmaking/MutableRoom.h"

#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/Internal/TypedRead.h"
#include "matchmaking/Internal/Utils.h"
#include "matchmaking/PropertyKeys.h"

namespace Quarnel::Brannic
{
    using Common::Hashtable;
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using Common::ValueObject;
    using Internal::readTyped;
    namespace Utils = Internal::Utils;

    namespace
    {
        // Order counts: {a, b} and {b, a} differ, so a setter given the same names in another
        // order still sends them.
        bool sameStrings(JVector<JString> const& a, JVector<JString> const& b)
        {
            if (a.getSize() != b.getSize())
                return false;
            for (unsigned int i = 0; i < a.getSize(); ++i)
                if (a[i] != b[i])
                    return false;
            return true;
        }

        // Same entries, whatever their order.
        bool sameTable(Hashtable const& a, Hashtable const& b)
        {
            if (a.getSize() != b.getSize())
                return false;
            // Keys are unique within a table, so with equal sizes it is enough to find each key of
            // a in b. For {x:1, y:2} against {x:1, z:2}, the lookup of y fails and the tables
            // differ.
            auto const& keys = a.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                Object const* other = b.getValue(keys[i]);
                if (!other || !(*other == *a.getValue(keys[i])))
                    return false;
            }
            return true;
        }

        Object stringArray(JVector<JString> const& list)
        {
            return ValueObject<JString const*>(list.getCArray(), static_cast<int>(list.getSize()));
        }

        // A null pointer, another type, a single string or missing data gives an empty list, never
        // a partial one. The type and dimension tests must come before the cast, since getData
        // carries no type of its own.
        JVector<JString> readStrings(Object const* o)
        {
            JVector<JString> out;
            if (!o || o->getType() != Common::TypeCode::STRING || o->getDimensions() != 1 || !o->getData())
                return out;
            auto const* data = static_cast<JString const*>(o->getData());
            for (int i = 0; i < o->getSizes()[0]; ++i)
                out.addElement(data[i]);
            return out;
        }

        JString boolText(bool value)
        {
            JString s;
            s = value;
            return s;
        }
    } // namespace

    // A null plugins pointer and a pointer to an empty list both leave mPlugins empty; mHasPlugins
    // is what tells them apart.
    MutableRoom::MutableRoom(JString const& name, Hashtable const& properties, Client* client,
                             JVector<JString> const& propsListedInLobby, int playerTtl, int emptyRoomTtl,
                             JVector<JString> const* plugins, JVector<JString> const& expectedUsers,
                             int roomOptionFlags)
        : Room(name, properties)
        , mpClient(client)
        , mPropsListedInLobby(propsListedInLobby)
        , mPlayerTtl(playerTtl)
        , mEmptyRoomTtl(emptyRoomTtl)
        , mPlugins(plugins ? *plugins : JVector<JString>())
        , mHasPlugins(plugins != nullptr)
        , mExpectedUsers(expectedUsers)
        , mRoomOptionFlags(roomOptionFlags)
    {
        // Runs after the members have their arguments, so values in the properties win over them.
        // A master client number that differs from the field's initial one already reaches the
        // client from here, while the room is still being constructed.
        MutableRoom::cacheProperties(properties);
    }

    // The base copies its own part and copyFrom the rest. The player list is still empty here, so
    // the release at the start of copyFrom has nothing to free.
    MutableRoom::MutableRoom(MutableRoom const& toCopy) : Room(toCopy), mpClient(toCopy.mpClient)
    {
        copyFrom(toCopy);
    }

    // The mutable local player outlives the room; the plain players go with it.
    MutableRoom::~MutableRoom()
    {
        freePlayers();
    }

    void MutableRoom::freePlayers()
    {
        // Both tests are needed to spare the local player: a plain Player that happens to carry
        // the local number is owned by the room and has to be freed.
        for (unsigned int i = 0; i < mPlayers.getSize(); ++i)
            if (mPlayers[i]->getNumber() != mLocalPlayerNr || !mPlayers[i]->getIsMutable())
                destroyPlayer(mPlayers[i]);
        mPlayers.removeAllElements();
    }

    // Players are duplicated; the other room's local player is shared and keeps its own room
    // pointer, so it never dangles when a copy goes.
    void MutableRoom::copyFrom(MutableRoom const& other)
    {
        if (&other == this)
            return;
        // Must run before mLocalPlayerNr is overwritten. If this room's local player is 2 and the
        // other's is 5, taking over the 5 first would make player 2 look like an owned one and
        // free it.
        freePlayers();
        mpClient = other.mpClient;
        mIsVisible = other.mIsVisible;
        mMasterClientID = other.mMasterClientID;
        mPropsListedInLobby = other.mPropsListedInLobby;
        mLocalPlayerNr = other.mLocalPlayerNr;
        mPlayerTtl = other.mPlayerTtl;
        mEmptyRoomTtl = other.mEmptyRoomTtl;
        mPlugins = other.mPlugins;
        mHasPlugins = other.mHasPlugins;
        mExpectedUsers = other.mExpectedUsers;
        mRoomOptionFlags = other.mRoomOptionFlags;
        for (unsigned int i = 0; i < other.mPlayers.getSize(); ++i)
        {
            Player* p = other.mPlayers[i];
            if (p->getIsMutable() && p->getNumber() == other.mLocalPlayerNr)
                mPlayers.addElement(p);
            else
            {
                Player* copy = Common::MemoryManagement::allocate<Player>(*p);
                // The copy has to refer to this room, as the other one may be destroyed first.
                Internal::PlayerMutableRoomPointerSetter::setMutableRoomPointer(*copy, this);
                mPlayers.addElement(copy);
            }
        }
    }

    Room& MutableRoom::operator=(Room const& toCopy)
    {
        return assign(toCopy);
    }

    MutableRoom& MutableRoom::operator=(MutableRoom const& toCopy)
    {
        assign(toCopy);
        return *this;
    }

    // Both assignment operators end here, so assigning through a Room reference copies as much as
    // assigning a MutableRoom. From a plain Room only the base part is taken, and the players,
    // client and options stay as they were. The getIsMutable test is what makes the downcast
    // valid.
    Room& MutableRoom::assign(Room const& toCopy)
    {
        if (&toCopy == this)
            return *this;
        Room::assign(toCopy);
        if (toCopy.getIsMutable())
            copyFrom(static_cast<MutableRoom const&>(toCopy));
        return *this;
    }

    // Returns null when no player has the number. The pointer stays owned as before and is valid
    // only until that player is removed or the list is freed.
    Player const* MutableRoom::getPlayerForNumber(int playerNumber) const
    {
        for (unsigned int i = 0; i < mPlayers.getSize(); ++i)
            if (mPlayers[i]->getNumber() == playerNumber)
                return mPlayers[i];
        return nullptr;
    }

    // Applies an incoming property table to the cache without sending anything. Keys that are
    // absent leave their fields alone, so a partial update is fine.
    void MutableRoom::cacheProperties(Hashtable const& properties)
    {
        readTyped(properties, RoomPropertyKey::IS_VISIBLE, mIsVisible);
        // Presence decides here, not type: a null value under the key clears the list, which is
        // how an emptied list arrives, since setExpectedUsers sends null for it.
        if (properties.getValue(static_cast<unsigned char>(RoomPropertyKey::EXPECTED_USERS)))
            mExpectedUsers = readStrings(properties.getValue(static_cast<unsigned char>(RoomPropertyKey::EXPECTED_USERS)));
        // The client is told of a new master from inside this step, before the lobby property
        // list, the clean-up flag and the base fields have been taken from the same table.
        int master = mMasterClientID;
        if (readTyped(properties, RoomPropertyKey::MASTER_CLIENT_ID, master))
            setMasterClientID(master);
        if (properties.getValue(static_cast<unsigned char>(RoomPropertyKey::PROPS_LISTED_IN_LOBBY)))
            mPropsListedInLobby = readStrings(properties.getValue(static_cast<unsigned char>(RoomPropertyKey::PROPS_LISTED_IN_LOBBY)));
        // The auto-clean-up bit follows the flag's value (an echo of true must not clear it).
        bool cleanUp = false;
        // Only bit 2 changes: flags 5 with true become 7, and flags 7 with false become 5. A
        // missing or mistyped value leaves the flags alone.
        if (readTyped(properties, RoomPropertyKey::CLEANUP_CACHE_ON_LEAVE, cleanUp))
            mRoomOptionFlags = cleanUp ? (mRoomOptionFlags | 2) : (mRoomOptionFlags & ~2);
        Room::cacheProperties(properties);
    }

    void MutableRoom::setMasterClientID(int id)
    {
        // Repeated reports of the same master stop here, so the client hears of each change once.
        if (id == mMasterClientID)
            return;
        int const previous = mMasterClientID;
        // Stored before the client is told, so code run by that call already reads the new number.
        mMasterClientID = id;
        if (mpClient)
            mpClient->onMasterClientChanged(id, previous);
    }

    // False means that nothing was sent: the value was already current, there is no client, or the
    // client refused. The cache changes only after the send is accepted, so after a false the same
    // call can be tried again. setIsOpen and setIsVisible follow the same pattern.
    bool MutableRoom::setMaxPlayers(unsigned char maxPlayers, WebFlags const& webFlags)
    {
        if (maxPlayers == mMaxPlayers || !mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::MAX_PLAYERS), ValueObject<unsigned char>(maxPlayers));
        if (!mpClient->opSetPropertiesOfRoom(p, Hashtable(), webFlags))
            return false;
        mMaxPlayers = maxPlayers;
        return true;
    }

    bool MutableRoom::setIsOpen(bool isOpen, WebFlags const& webFlags)
    {
        if (isOpen == mIsOpen || !mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::IS_OPEN), ValueObject<bool>(isOpen));
        if (!mpClient->opSetPropertiesOfRoom(p, Hashtable(), webFlags))
            return false;
        mIsOpen = isOpen;
        return true;
    }

    bool MutableRoom::setIsVisible(bool isVisible, WebFlags const& webFlags)
    {
        if (isVisible == mIsVisible || !mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::IS_VISIBLE), ValueObject<bool>(isVisible));
        if (!mpClient->opSetPropertiesOfRoom(p, Hashtable(), webFlags))
            return false;
        mIsVisible = isVisible;
        return true;
    }

    bool MutableRoom::setPropsListedInLobby(JVector<JString> const& props, JVector<JString> const& expectedList,
                                            WebFlags const& webFlags)
    {
        if (sameStrings(props, mPropsListedInLobby) || !mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::PROPS_LISTED_IN_LOBBY), stringArray(props));
        Hashtable expected;
        // An empty expected list means an unconditional change, so no expected entry is sent at
        // all.
        if (expectedList.getSize())
            expected.put(static_cast<unsigned char>(RoomPropertyKey::PROPS_LISTED_IN_LOBBY), stringArray(expectedList));
        if (!mpClient->opSetPropertiesOfRoom(p, expected, webFlags))
            return false;
        // With an expected list the server may still turn the change down, so the cache waits for
        // the incoming properties. True then says only that the request was sent.
        if (!expectedList.getSize())
            mPropsListedInLobby = props;
        return true;
    }

    // Sends the cached list as the expected value, which makes the change conditional on nobody
    // having altered it meanwhile. The cache is not touched here; cacheProperties takes the new
    // list when it arrives.
    bool MutableRoom::setExpectedUsers(JVector<JString> const& expectedUsers, WebFlags const& webFlags)
    {
        if (sameStrings(expectedUsers, mExpectedUsers) || !mpClient)
            return false;
        Hashtable p;
        // An empty list goes out as a null Object, in the new value and in the expected one alike.
        p.put(static_cast<unsigned char>(RoomPropertyKey::EXPECTED_USERS), expectedUsers.getSize() ? stringArray(expectedUsers) : Object());
        Hashtable expected;
        expected.put(static_cast<unsigned char>(RoomPropertyKey::EXPECTED_USERS), mExpectedUsers.getSize() ? stringArray(mExpectedUsers) : Object());
        return mpClient->opSetPropertiesOfRoom(p, expected, webFlags);
    }

    // With master 1 and player 3, this sends 3 with 1 as the expected value. mMasterClientID stays
    // 1 until setMasterClientID is called with the new number, so true does not mean that the
    // master has changed.
    bool MutableRoom::setMasterClient(Player const& player)
    {
        if (player.getNumber() == mMasterClientID || !mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(player.getNumber()));
        Hashtable expected;
        expected.put(static_cast<unsigned char>(RoomPropertyKey::MASTER_CLIENT_ID), ValueObject<int>(mMasterClientID));
        return mpClient->opSetPropertiesOfRoom(p, expected, WebFlags());
    }

    // Adds, overwrites and removes custom properties, a null value meaning removal. Entries whose
    // key is not a string are dropped first, so well-known properties cannot be changed this way.
    bool MutableRoom::mergeCustomProperties(Hashtable const& customProperties, Hashtable const& expected,
                                            WebFlags const& webFlags)
    {
        Hashtable const changes = Utils::stripToCustomProperties(customProperties);
        if (!changes.getSize() || !mpClient)
            return false;
        // Works out the outcome on a copy. From {a:1, b:2}, the change {a:null} gives {a:null,
        // b:2} and, once stripped, {b:2}. Removing a key that is not there gives the same table
        // again, so nothing is sent.
        Hashtable merged = mCustomProperties;
        merged.put(changes);
        merged = Utils::stripKeysWithNullValues(merged);
        if (sameTable(merged, mCustomProperties))
            return false;
        // Only the changes are sent, with their nulls, because the stripped result would no longer
        // say which keys to remove.
        if (!mpClient->opSetPropertiesOfRoom(changes, expected, webFlags))
            return false;
        // With expected values the outcome is the server's to decide, so neither the cache nor the
        // listener is touched yet.
        if (!expected.getSize())
        {
            // Updated before the listener runs, so a listener that reads the room sees the merged
            // properties.
            mCustomProperties = merged;
            mpClient->listener().onRoomPropertiesChange(changes);
        }
        return true;
    }

    // Drops null values before merging, so this can add or overwrite but never remove; removal
    // needs mergeCustomProperties.
    bool MutableRoom::addCustomProperties(Hashtable const& customProperties, Hashtable const& expected,
                                          WebFlags const& webFlags)
    {
        return mergeCustomProperties(Utils::stripKeysWithNullValues(customProperties), expected, webFlags);
    }

    Player* MutableRoom::createPlayer(int number, Hashtable const& properties) const
    {
        return Internal::PlayerFactory::create(number, properties, this);
    }

    void MutableRoom::destroyPlayer(Player const* player) const
    {
        Internal::PlayerFactory::destroy(player);
    }

    // Recording the number is what later protects this player from being freed, so a mutable local
    // player has to come in through here and keep that number.
    void MutableRoom::addLocalPlayer(Player& player)
    {
        mLocalPlayerNr = player.getNumber();
        mPlayers.addElement(&player);
    }

    // The room takes over the player and later frees it through PlayerFactory, unless it is the
    // mutable local one, so a plain player must come from the matching allocator.
    void MutableRoom::addPlayer(Player& player)
    {
        mPlayers.addElement(&player);
    }

    Player* MutableRoom::addPlayer(int number, Hashtable const& properties)
    {
        Player* player = createPlayer(number, properties);
        mPlayers.addElement(player);
        return player;
    }

    // The local player belongs to the client: taken out of the list, never freed here.
    bool MutableRoom::removePlayer(int number)
    {
        for (unsigned int i = 0; i < mPlayers.getSize(); ++i)
            if (mPlayers[i]->getNumber() == number)
            {
                // The pointer is kept before the slot goes, as it is still needed to decide on the
                // release. Returning straight after the removal also avoids going on with an index
                // that has shifted.
                Player* player = mPlayers[i];
                mPlayers.removeElementAt(i);
                if (!(player->getIsMutable() && number == mLocalPlayerNr))
                    destroyPlayer(player);
                return true;
            }
        return false;
    }

    void MutableRoom::removeAllPlayers()
    {
        freePlayers();
    }

    void MutableRoom::setPlayers(JVector<Player*> const& players)
    {
        mPlayers = players;
    }

    JString MutableRoom::toString(bool withTypes, bool withCustomProperties, bool withPlayers) const
    {
        JString out = mName;
        out += L"={";
        out += payloadToString(withTypes, withCustomProperties, withPlayers);
        return out += L"}";
    }

    JString MutableRoom::payloadToString(bool withTypes, bool withCustomProperties, bool withPlayers) const
    {
        // The base is asked to leave out custom properties and players, because this method
        // appends them itself at the end and they would otherwise appear twice.
        JString out = Room::payloadToString(false, false);
        out += JString(L" visible: ") + boolText(mIsVisible);
        out += JString(L" masterClient: ") + mMasterClientID;
        out += JString(L" playerTtl: ") + mPlayerTtl;
        out += JString(L" emptyRoomTtl: ") + mEmptyRoomTtl;
        out += L" plugins: ";
        // Without a plugin list the label stands alone, while a given but empty list prints as an
        // empty list.
        if (mHasPlugins)
            out += mPlugins.toString();
        out += JString(L" expectedUsers: ") + mExpectedUsers.toString();
        out += JString(L" autoCleanUp: ") + boolText(getAutoCleanUp());
        out += JString(L" suppressRoomEvents: ") + boolText(getSuppressRoomEvents());
        out += JString(L" publishUserID: ") + boolText(getPublishUserID());
        out += JString(L" deleteNullProperties: ") + boolText(getDeleteNullProperties());
        out += JString(L" broadcastPropertiesChangeToAll: ") + boolText(getBroadcastPropertiesChangeToAll());
        out += JString(L" suppressPlayerInfo: ") + boolText(getSuppressPlayerInfo());
        if (mPropsListedInLobby.getSize())
            out += JString(L" propsListedInLobby: ") + mPropsListedInLobby.toString();
        if (withCustomProperties && mCustomProperties.getSize())
            out += JString(L" props: ") + mCustomProperties.toString(withTypes);
        if (withPlayers && mPlayers.getSize())
        {
            out += L" players: ";
            for (unsigned int i = 0; i < mPlayers.getSize(); ++i)
            {
                if (i)
                    out += L", ";
                out += mPlayers[i]->toString(withTypes, withCustomProperties);
            }
        }
        return out;
    }

    // ---- MutablePlayer ----

    MutablePlayer::MutablePlayer(int number, Hashtable const& properties, MutableRoom const* room, Client* client)
        : Player(number, properties, room), mpClient(client)
    {
    }

    Player& MutablePlayer::operator=(Player const& toCopy)
    {
        return assign(toCopy);
    }

    MutablePlayer& MutablePlayer::operator=(MutablePlayer const& toCopy)
    {
        assign(toCopy);
        return *this;
    }

    // A plain Player has no client to take, so the present one stays. As with rooms, the
    // getIsMutable test guards the downcast.
    Player& MutablePlayer::assign(Player const& toCopy)
    {
        Player::assign(toCopy);
        if (toCopy.getIsMutable())
            mpClient = static_cast<MutablePlayer const&>(toCopy).mpClient;
        return *this;
    }

    bool MutablePlayer::setName(JString const& name, WebFlags const& webFlags)
    {
        if (name == mName)
            return false;
        // Stored before any send, so a player without a client keeps the name for later. False
        // therefore does not mean that the name is unchanged: it can also mean that it was only
        // set locally.
        mName = name;
        if (!mpClient)
            return false;
        Hashtable p;
        p.put(static_cast<unsigned char>(PlayerPropertyKey::PLAYER_NAME), ValueObject<JString>(name));
        return mpClient->opSetPropertiesOfPlayer(mNumber, p, Hashtable(), webFlags);
    }

    // Works like the room's merge, but takes no expected values and may succeed locally without a
    // send. The return value says whether the change was sent, not whether the cached properties
    // changed: without a client they change and the result is still false.
    bool MutablePlayer::mergeCustomProperties(Hashtable const& customProperties, WebFlags const& webFlags)
    {
        Hashtable const changes = Utils::stripToCustomProperties(customProperties);
        if (!changes.getSize())
            return false;
        Hashtable const kept = mCustomProperties;
        Hashtable merged = mCustomProperties;
        merged.put(changes);
        merged = Utils::stripKeysWithNullValues(merged);
        if (sameTable(merged, kept))
            return false;
        // Outside a room the change is local and goes with the next join; inside one a refused send
        // changes nothing rather than being reported as a change the server never got. The send goes
        // first, so that the client can note what the model held (a refusal by the server puts it back).
        bool const sent = mpClient && mpClient->opSetPropertiesOfPlayer(mNumber, changes, Hashtable(), webFlags);
        // Three outcomes follow: sent, so the model changes and the result is true; not sent
        // outside a game room, so the model changes and the result is false; not sent inside one,
        // so nothing changes.
        if (!sent && mpClient && mpClient->getIsInGameRoom())
            return false;
        // The model is updated before the listener is told, so a listener that reads the player
        // finds the new properties.
        mCustomProperties = merged;
        if (mpClient)
            mpClient->listener().onPlayerPropertiesChange(mNumber, changes);
        return sent;
    }

    bool MutablePlayer::addCustomProperties(Hashtable const& customProperties, WebFlags const& webFlags)
    {
        return mergeCustomProperties(Utils::stripKeysWithNullValues(customProperties), webFlags);
    }

    // ---- factories and informants ----

    MutableRoom* MutableRoomFactory::create(JString const& name, Hashtable const& properties, Client* client,
                                            JVector<JString> const& propsListedInLobby, int playerTtl,
                                            int emptyRoomTtl, JVector<JString> const* plugins,
                                            JVector<JString> const& expectedUsers, int roomOptionFlags)
    {
        return Common::MemoryManagement::allocate<MutableRoom>(name, properties, client, propsListedInLobby, playerTtl,
                                                               emptyRoomTtl, plugins, expectedUsers, roomOptionFlags);
    }

    // Accepts null. The cast is needed because callers hold const pointers while the release takes
    // a mutable one; the room must come from create, so that allocation and release match.
    void MutableRoomFactory::destroy(MutableRoom const* room)
    {
        if (room)
            Common::MemoryManagement::deallocate(const_cast<MutableRoom*>(room));
    }

    MutablePlayer* MutablePlayerFactory::create(int number, Hashtable const& properties, MutableRoom const* room,
                                                Client* client)
    {
        return Common::MemoryManagement::allocate<MutablePlayer>(number, properties, room, client);
    }

    void MutablePlayerFactory::destroy(MutablePlayer const* player)
    {
        if (player)
            Common::MemoryManagement::deallocate(const_cast<MutablePlayer*>(player));
    }

    Player* Internal::PlayerFactory::create(int number, Hashtable const& properties, MutableRoom const* room)
    {
        return Common::MemoryManagement::allocate<Player>(number, properties, room);
    }

    void Internal::PlayerFactory::destroy(Player const* player)
    {
        if (player)
            Common::MemoryManagement::deallocate(const_cast<Player*>(player));
    }

    Room* Internal::RoomFactory::create(JString const& name, Hashtable const& properties)
    {
        return Common::MemoryManagement::allocate<Room>(name, properties);
    }

    void Internal::RoomFactory::destroy(Room const* room)
    {
        if (room)
            Common::MemoryManagement::deallocate(const_cast<Room*>(room));
    }

    // A number already in the list is a player coming back: the entry is reused, marked active and
    // given the new properties, so pointers to it stay valid. Only an unknown number gets a new
    // player.
    void Internal::PlayerMovementInformant::onEnterRemote(MutableRoom& room, int number, Hashtable const& properties)
    {
        for (unsigned int i = 0; i < room.mPlayers.getSize(); ++i)
            if (room.mPlayers[i]->getNumber() == number)
            {
                PlayerPropertiesCacher::setIsInactive(*room.mPlayers[i], false);
                PlayerPropertiesUpdateInformant::onUpdate(room, number, properties);
                return;
            }
        room.addPlayer(number, properties);
    }

    // Matches by pointer, not number, since the replacement may carry another number. It takes the
    // old slot only if its number is the room's local one; otherwise, or when it is null, the slot
    // is removed. Neither object is freed here.
    void Internal::PlayerMovementInformant::onLocalPlayerReplaced(MutableRoom& room, Player const* old,
                                                                 Player* replacement)
    {
        for (unsigned int i = 0; i < room.mPlayers.getSize(); ++i)
            if (room.mPlayers[i] == old)
            {
                if (replacement && replacement->getNumber() == room.mLocalPlayerNr)
                    room.mPlayers[i] = replacement;
                else
                    room.mPlayers.removeElementAt(i);
                return;
            }
    }

    // An unknown number is ignored: no player is created for properties that arrive without an
    // entry.
    void Internal::PlayerPropertiesUpdateInformant::onUpdate(MutableRoom& room, int number,
                                                            Hashtable const& properties)
    {
        for (unsigned int i = 0; i < room.mPlayers.getSize(); ++i)
            if (room.mPlayers[i]->getNumber() == number)
                PlayerPropertiesCacher::cache(*room.mPlayers[i], properties);
    }

    // False tells the caller that no player has this number and nothing was marked. The player
    // stays in the list while inactive, which lets onEnterRemote find it again.
    bool Internal::PlayerPropertiesUpdateInformant::setIsInactive(MutableRoom& room, int number, bool isInactive)
    {
        for (unsigned int i = 0; i < room.mPlayers.getSize(); ++i)
            if (room.mPlayers[i]->getNumber() == number)
            {
                PlayerPropertiesCacher::setIsInactive(*room.mPlayers[i], isInactive);
                return true;
            }
        return false;
    }
} // namespace Quarnel::Brannic
