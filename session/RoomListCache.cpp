#include "session/RoomListCache.h"

#include <utility>

#include "matchmaking/Room.h"
#include "session/ToStringType.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::JVector;

    namespace
    {
        void add(IncomingConversion& total, IncomingConversion const& part)
        {
            if (part.Skipped && !total.Skipped)
                total.FirstSkippedKey = part.FirstSkippedKey;
            total.Skipped += part.Skipped;
        }
    } // namespace

    RoomListing BuildRoomListing(Quarnel::Brannic::Room const& room, IncomingConversion& report)
    {
        RoomListing listing;
        listing.Name = Quarnel::Common::ToStringType(room.getName());
        listing.PlayerCount = room.getPlayerCount();
        listing.MaxPlayers = room.getMaxPlayers();
        listing.IsOpen = room.getIsOpen();
        listing.DirectMode = room.getDirectMode();
        report = ConvertIncomingTable(room.getCustomProperties(), listing.CustomProperties);
        return listing;
    }

    bool RoomListCache::unchanged(Source const& source, Quarnel::Brannic::Room const& room)
    {
        // A room of the joined game keeps its own model and changes it without a new revision.
        return source.Clean && !room.getIsMutable() && source.Revision == room.getRevision();
    }

    IncomingConversion RoomListCache::Refresh(JVector<Quarnel::Brannic::Room*> const& rooms,
                                              std::vector<RoomListing>& listings)
    {
        IncomingConversion total;
        // A delta that only changed rooms in place leaves every room where it was: listings are
        // replaced where they stand.
        if (listings.size() != mSources.size())
            mSources.clear(); // listings written by someone else: nothing is known about them
        bool inPlace = rooms.getSize() == mSources.size();
        for (unsigned int i = 0; i < rooms.getSize() && inPlace; ++i)
            inPlace = rooms[i] != nullptr;
        if (inPlace)
        {
            for (unsigned int i = 0; i < rooms.getSize(); ++i)
            {
                if (unchanged(mSources[i], *rooms[i]))
                    continue;
                IncomingConversion report;
                listings[i] = BuildRoomListing(*rooms[i], report);
                mSources[i] = Source{rooms[i]->getRevision(), report.Skipped == 0};
                add(total, report);
            }
            return total;
        }
        std::vector<RoomListing> rebuilt;
        std::vector<Source> sources;
        rebuilt.reserve(rooms.getSize());
        sources.reserve(rooms.getSize());
        // The matchmaking list changes in place, appends at its end and closes up after a removal,
        // so the old entry of a room is at the cursor or a few places after it; a changed room
        // takes the cursor's place. A room found nowhere there is converted, which costs time but
        // never changes the result.
        std::size_t cursor = 0;
        for (unsigned int i = 0; i < rooms.getSize(); ++i)
        {
            Quarnel::Brannic::Room const* room = rooms[i];
            if (!room)
                continue;
            bool kept = false;
            for (std::size_t probe = cursor; probe < mSources.size() && probe < cursor + 4 && !kept; ++probe)
            {
                if (!unchanged(mSources[probe], *room))
                    continue;
                rebuilt.push_back(std::move(listings[probe]));
                sources.push_back(std::move(mSources[probe]));
                cursor = probe + 1;
                kept = true;
            }
            if (kept)
                continue;
            if (cursor < mSources.size())
                ++cursor;
            IncomingConversion report;
            rebuilt.push_back(BuildRoomListing(*room, report));
            sources.push_back(Source{room->getRevision(), report.Skipped == 0});
            add(total, report);
        }
        listings = std::move(rebuilt);
        mSources = std::move(sources);
        return total;
    }

    IncomingConversion RoomListCache::Rebuild(JVector<Quarnel::Brannic::Room*> const& rooms,
                                              std::vector<RoomListing>& listings)
    {
        listings.clear();
        mSources.clear();
        return Refresh(rooms, listings);
    }
} // namespace SorvicCore::Matchmaking
