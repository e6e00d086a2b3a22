/*
 * Declares the read view of a room member. The public side offers getters and assignment, while
 * the setters are protected and reached through two small friend classes, one for the room pointer
 * and one for properties and the inactive flag. Subclasses can extend copying, caching and
 * printing by overriding the protected virtual methods.
 */
#pragma once

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // A forward declaration is enough, as this header just stores a pointer; the source file
    // includes the full type to ask for the master client ID.
    class MutableRoom;
    namespace Internal
    {
        // Declared ahead of Player so that the friend declarations can name them.
        class PlayerMutableRoomPointerSetter;
        class PlayerPropertiesCacher;
    } // namespace Internal

    // One member of the joined room.
    class Player : public Common::ToString
    {
    public:
        Player();
        Player(int number, Common::Hashtable const& properties, MutableRoom const* room);
        Player(Player const& toCopy);
        ~Player() override = default;

        // Forwards to the virtual assign, so a subclass adds its own fields by overriding that.
        virtual Player& operator=(Player const& toCopy);
        int getNumber() const { return mNumber; }
        Common::JString const& getName() const { return mName; }
        Common::JString const& getUserID() const { return mUserID; }
        Common::Hashtable const& getCustomProperties() const { return mCustomProperties; }
        bool getIsInactive() const { return mIsInactive; }
        // Whether this player's number is the master client ID of its room (false without one).
        bool getIsMasterClient() const;
        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
        // Unlike the overload above, this one returns a new string and can include the custom
        // properties.
        virtual Common::JString toString(bool withTypes, bool withCustomProperties) const;
        virtual bool getIsMutable() const { return false; }
        // Players are the same player when their numbers are equal.
        bool operator==(Player const& player) const { return mNumber == player.mNumber; }

    protected:
        virtual Player& assign(Player const& toCopy);
        virtual void setMutableRoomPointer(MutableRoom const* room);
        virtual void setIsInactive(bool isInactive);
        virtual void cacheProperties(Common::Hashtable const& properties);
        virtual Common::JString payloadToString(bool withTypes, bool withCustomProperties) const;

        friend class Internal::PlayerMutableRoomPointerSetter;
        friend class Internal::PlayerPropertiesCacher;

        int mNumber;
        Common::JString mName;
        Common::JString mUserID;
        Common::Hashtable mCustomProperties;
        // Not owned: the destructor leaves it alone and copies share it. Whoever destroys or
        // replaces the room must reset it first, because getIsMasterClient follows it whenever it
        // isn't null.
        MutableRoom const* mpRoom;
        bool mIsInactive;
    };

    namespace Internal
    {
        // The client's ways into a player record.
        class PlayerMutableRoomPointerSetter
        {
        public:
            static void setMutableRoomPointer(Player& player, MutableRoom const* room);
        };

        class PlayerPropertiesCacher
        {
        public:
            static void cache(Player& player, Common::Hashtable const& properties);
            static void setIsInactive(Player& player, bool isInactive);
        };
    } // namespace Internal
} // namespace Quarnel::Brannic
