#pragma once

// The session client's copy of the lobby's room list. The matchmaking client keeps the list and
// changes it in place on every delta the master server sends; the session list is rebuilt from
// it after each change. A room whose revision is the one its listing was built from is the same
// room with nothing changed, so it keeps its listing instead of being converted again: a delta
// costs a look at each room's revision and a conversion per changed room, and the result is
// always what a full rebuild gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Containers/JVector.h"
#include "session/Lobby.h"
#include "session/TableConversion.h"

namespace Quarnel::Brannic
{
    class Room;
}

namespace SorvicCore::Matchmaking
{
    // The listing of one room: custom properties converted entry by entry, the ones that do not
    // convert counted in report.
    RoomListing BuildRoomListing(Quarnel::Brannic::Room const& room, IncomingConversion& report);

    // What the listings of a session client's room list were built from. The listings live with
    // their owner (a reference to them goes to subscribers); only this cache writes them.
    class RoomListCache
    {
    public:
        // Rebuilds listings from rooms, in order, skipping null entries. The result counts the
        // property entries left out of the listings converted in this call.
        IncomingConversion Refresh(Quarnel::Common::JVector<Quarnel::Brannic::Room*> const& rooms,
                                   std::vector<RoomListing>& listings);
        // Every room converted anew, as if nothing was cached.
        IncomingConversion Rebuild(Quarnel::Common::JVector<Quarnel::Brannic::Room*> const& rooms,
                                   std::vector<RoomListing>& listings);

    private:
        // What a listing was built from.
        struct Source
        {
            std::uint64_t Revision = 0;
            // Whether the properties converted without losses: only then is a kept listing
            // exactly a fresh conversion's result with no report owed.
            bool Clean = true;
        };
        static bool unchanged(Source const& source, Quarnel::Brannic::Room const& room);

        std::vector<Source> mSources;
    };
} // namespace SorvicCore::Matchmaking
