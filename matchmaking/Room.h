#pragma once

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    namespace Internal
    {
        class RoomPropertiesCacher;
    }

    // One entry of a lobby's room list, filled from the property table the server sends.
    class Room : public Common::ToString
    {
    public:
        Room();
        Room(Common::JString const& name, Common::Hashtable const& properties);
        Room(Room const& toCopy);
        ~Room() override = default;

        virtual Room& operator=(Room const& toCopy);
        Common::JString const& getName() const { return mName; }
        virtual unsigned char getPlayerCount() const { return mPlayerCount; }
        unsigned char getMaxPlayers() const { return mMaxPlayers; }
        bool getIsOpen() const { return mIsOpen; }
        unsigned char getDirectMode() const { return mDirectMode; }
        Common::Hashtable const& getCustomProperties() const { return mCustomProperties; }
        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
        virtual Common::JString toString(bool withTypes, bool withCustomProperties) const;
        virtual bool getIsMutable() const { return false; }
        // Rooms are the same room when their names are equal.
        bool operator==(Room const& room) const { return mName == room.mName; }

    protected:
        virtual Room& assign(Room const& toCopy);
        // Well-known keys read with their exact types; custom properties merged, null values deleting.
        virtual void cacheProperties(Common::Hashtable const& properties);
        virtual Common::JString payloadToString(bool withTypes, bool withCustomProperties) const;

        friend class Internal::RoomPropertiesCacher;

        Common::JString mName;
        unsigned char mPlayerCount;
        unsigned char mMaxPlayers;
        bool mIsOpen;
        unsigned char mDirectMode;
        Common::Hashtable mCustomProperties;
    };

    namespace Internal
    {
        // The client's way to update a listing from a properties update.
        class RoomPropertiesCacher
        {
        public:
            static void cache(Room& room, Common::Hashtable const& properties);
        };
    } // namespace Internal
} // namespace Quarnel::Brannic
