/*
 * Keeps the record of one room member: number, name, user ID and custom properties, plus a pointer
 * to the room. Property tables enter through cacheProperties, both at construction and later
 * through PlayerPropertiesCacher, and are merged into what is already held. The master client
 * check asks the room each time, so it follows a change of master without any update here.
 */
#include "matchmaking/Player.h"

#include "matchmaking/Internal/Text.h"
#include "matchmaking/Internal/TypedRead.h"
#include "matchmaking/Internal/Utils.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/PropertyKeys.h"

namespace Quarnel::Brannic
{
    using Common::Hashtable;
    using Common::JString;
    using namespace Internal;

    // Number -1 and no room mark a player that has not been filled in. Two such players compare
    // equal, since equality looks at the number alone.
    Player::Player() : mNumber(-1), mpRoom(nullptr), mIsInactive(false) {}

    Player::Player(int number, Hashtable const& properties, MutableRoom const* room)
        : mNumber(number), mpRoom(room), mIsInactive(false)
    {
        Player::cacheProperties(properties);
    }

    // Delegates first so that the number, the pointer and the flag have values before assign
    // overwrites them.
    Player::Player(Player const& toCopy) : Player()
    {
        Player::assign(toCopy);
    }

    Player& Player::operator=(Player const& toCopy)
    {
        return assign(toCopy);
    }

    // Copies the room pointer as well, so the copy refers to the same room as its source.
    Player& Player::assign(Player const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        mNumber = toCopy.mNumber;
        mName = toCopy.mName;
        mUserID = toCopy.mUserID;
        mCustomProperties = toCopy.mCustomProperties;
        mpRoom = toCopy.mpRoom;
        mIsInactive = toCopy.mIsInactive;
        return *this;
    }

    bool Player::getIsMasterClient() const
    {
        return mpRoom && mNumber == mpRoom->getMasterClientID();
    }

    void Player::setMutableRoomPointer(MutableRoom const* room)
    {
        mpRoom = room;
    }

    void Player::setIsInactive(bool isInactive)
    {
        mIsInactive = isInactive;
    }

    void Player::cacheProperties(Hashtable const& properties)
    {
        readTyped(properties, PlayerPropertyKey::PLAYER_NAME, mName);
        readTyped(properties, PlayerPropertyKey::IS_INACTIVE, mIsInactive);
        readTyped(properties, PlayerPropertyKey::USER_ID, mUserID);
        // Merge first, strip second: a null value must overwrite the old entry before it can
        // remove it. With {a:1, b:2} held, an update of {b:null, c:3} gives {a:1, b:null, c:3} and
        // then {a:1, c:3}.
        mCustomProperties.put(Utils::stripToCustomProperties(properties));
        mCustomProperties = Utils::stripKeysWithNullValues(mCustomProperties);
    }

    JString& Player::toString(JString& retStr, bool withTypes) const
    {
        // Appends to what retStr already holds, and leaves out the custom properties.
        return retStr += toString(withTypes, false);
    }

    // Number 3 named Ann with user ID u1 gives "3={num: 3 name: Ann userID: u1}".
    JString Player::toString(bool withTypes, bool withCustomProperties) const
    {
        JString out;
        Text::number(out, mNumber);
        out += L"={";
        out += payloadToString(withTypes, withCustomProperties);
        return out += L"}";
    }

    JString Player::payloadToString(bool withTypes, bool withCustomProperties) const
    {
        JString out = L"num: ";
        Text::number(out, mNumber);
        out += L" name: ";
        out += mName;
        out += L" userID: ";
        out += mUserID;
        if (withCustomProperties && mCustomProperties.getSize())
        {
            out += L" props: ";
            mCustomProperties.toString(out, withTypes);
        }
        return out;
    }

    void Internal::PlayerMutableRoomPointerSetter::setMutableRoomPointer(Player& player, MutableRoom const* room)
    {
        player.setMutableRoomPointer(room);
    }

    void Internal::PlayerPropertiesCacher::cache(Player& player, Hashtable const& properties)
    {
        // The call is virtual, so a subclass that overrides cacheProperties gets the update too.
        player.cacheProperties(properties);
    }

    void Internal::PlayerPropertiesCacher::setIsInactive(Player& player, bool isInactive)
    {
        player.setIsInactive(isInactive);
    }
} // namespace Quarnel::Brannic
