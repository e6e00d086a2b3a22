#include "session/RoomListCache.h"

#include <cstring>
#include <utility>

#include "common/Object.h"
#include "common/TypeCode.h"
#include "matchmaking/Room.h"
#include "session/ToStringType.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JVector;
    using Quarnel::Common::Object;
    namespace Codes = Quarnel::Common::TypeCode;

    namespace
    {
        bool sameTable(Hashtable const& a, Hashtable const& b, unsigned int depth);

        // True only when the two values convert to the same session value: the same type and
        // shape and bit for bit the same numbers (0.0 and -0.0 differ, a NaN equals its copy).
        // Shapes not looked into are taken as changed, which only costs a conversion.
        bool sameValue(Object const& a, Object const& b, unsigned int depth)
        {
            if (depth > 64 || a.getType() != b.getType() || a.getDimensions() != b.getDimensions())
                return false;
            unsigned char const type = a.getType();
            if (a.getDimensions() == 0)
            {
                if (type == Codes::FLOAT || type == Codes::DOUBLE)
                {
                    void const* x = a.getData();
                    void const* y = b.getData();
                    if (!x || !y)
                        return x == y;
                    return std::memcmp(x, y, type == Codes::FLOAT ? sizeof(float) : sizeof(double)) == 0;
                }
                if (type == Codes::HASHTABLE)
                {
                    auto const* x = static_cast<Hashtable const*>(a.getData());
                    auto const* y = static_cast<Hashtable const*>(b.getData());
                    if (!x || !y)
                        return x == y;
                    return sameTable(*x, *y, depth + 1);
                }
                if (Codes::isPrimitive(type) || type == Codes::STRING || type == Codes::EG_NULL ||
                    type == Codes::CUSTOM)
                    return a == b;
                return false;
            }
            if (a.getDimensions() != 1 || a.getSizes()[0] != b.getSizes()[0])
                return false;
            int const count = a.getSizes()[0];
            if (type == Codes::FLOAT || type == Codes::DOUBLE)
            {
                void const* x = a.getData();
                void const* y = b.getData();
                if (count <= 0 || !x || !y)
                    return count == 0 && x == y;
                std::size_t const unit = type == Codes::FLOAT ? sizeof(float) : sizeof(double);
                return std::memcmp(x, y, unit * static_cast<std::size_t>(count)) == 0;
            }
            if (type == Codes::OBJECT)
            {
                auto const* x = static_cast<Object const*>(a.getData());
                auto const* y = static_cast<Object const*>(b.getData());
                if (count <= 0 || !x || !y)
                    return count == 0 && x == y;
                for (int i = 0; i < count; ++i)
                    if (!sameValue(x[i], y[i], depth + 1))
                        return false;
                return true;
            }
            if (Codes::isPrimitive(type) || type == Codes::STRING)
                return a == b;
            return false;
        }

        // Same entries in the same order: the order decides the session map's order.
        bool sameTable(Hashtable const& a, Hashtable const& b, unsigned int depth)
        {
            unsigned int const n = a.getSize();
            if (n != b.getSize() || a.getKeys().getSize() != n || b.getKeys().getSize() != n)
                return false;
            for (unsigned int i = 0; i < n; ++i)
                if (!sameValue(a.getKeys()[i], b.getKeys()[i], depth) || !sameValue(a[i], b[i], depth))
                    return false;
            return true;
        }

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
        return source.Clean && source.PlayerCount == room.getPlayerCount() &&
               source.MaxPlayers == room.getMaxPlayers() && source.IsOpen == room.getIsOpen() &&
               source.DirectMode == room.getDirectMode() && source.Name == room.getName() &&
               sameTable(source.Properties, room.getCustomProperties(), 0);
    }

    RoomListCache::Source RoomListCache::sourceOf(Quarnel::Brannic::Room const& room, bool clean)
    {
        Source source;
        source.Name = room.getName();
        source.PlayerCount = room.getPlayerCount();
        source.MaxPlayers = room.getMaxPlayers();
        source.IsOpen = room.getIsOpen();
        source.DirectMode = room.getDirectMode();
        source.Properties = room.getCustomProperties();
        source.Clean = clean;
        return source;
    }

    IncomingConversion RoomListCache::Refresh(JVector<Quarnel::Brannic::Room*> const& rooms)
    {
        IncomingConversion total;
        std::vector<RoomListing> listings;
        std::vector<Source> sources;
        listings.reserve(rooms.getSize());
        sources.reserve(rooms.getSize());
        // The matchmaking list changes in place, appends at its end and closes up after a removal,
        // so the old entry of a room is at the cursor or just after it.
        std::size_t cursor = 0;
        for (unsigned int i = 0; i < rooms.getSize(); ++i)
        {
            Quarnel::Brannic::Room const* room = rooms[i];
            if (!room)
                continue;
            bool kept = false;
            for (std::size_t probe = cursor; probe < mSources.size() && probe < cursor + 2 && !kept; ++probe)
            {
                if (!unchanged(mSources[probe], *room))
                    continue;
                listings.push_back(std::move(mListings[probe]));
                sources.push_back(std::move(mSources[probe]));
                cursor = probe + 1;
                kept = true;
            }
            if (kept)
                continue;
            if (cursor < mSources.size() && mSources[cursor].Name == room->getName())
                ++cursor;
            IncomingConversion report;
            listings.push_back(BuildRoomListing(*room, report));
            sources.push_back(sourceOf(*room, report.Skipped == 0));
            add(total, report);
        }
        mListings = std::move(listings);
        mSources = std::move(sources);
        return total;
    }

    IncomingConversion RoomListCache::Rebuild(JVector<Quarnel::Brannic::Room*> const& rooms)
    {
        mListings.clear();
        mSources.clear();
        return Refresh(rooms);
    }
} // namespace SorvicCore::Matchmaking
