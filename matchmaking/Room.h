#pragma once

#include <cstdint>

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
        // Taken anew from one process-wide sequence whenever this room's listed data is set, so
        // two readings are equal only when they are of the same room with nothing changed between
        // them (a room made later never meets an earlier room's revision).
        std::uint64_t getRevision() const { return mRevision; }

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
        std::uint64_t mRevision;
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
