/*
 * Fills and prints a lobby's room entries. Properties are merged at construction and again with
 * each update passed through RoomPropertiesCacher. Construction, assignment from another room and
 * caching each draw a new revision, so a holder can spot a possible change by comparing one
 * number.
 */
#include "matchmaking/Room.h"

#include <atomic>

#include "matchmaking/Internal/Text.h"
#include "matchmaking/Internal/TypedRead.h"
#include "matchmaking/Internal/Utils.h"
#include "matchmaking/PropertyKeys.h"

namespace Quarnel::Brannic
{
    using Common::Hashtable;
    using Common::JString;
    using namespace Internal;

    namespace
    {
        // fetch_add returns the value before the addition, so the first revision is 1. Being
        // atomic keeps numbers distinct across threads; relaxed order is enough because the
        // counter doesn't publish other data.
        std::uint64_t nextRevision()
        {
            static std::atomic<std::uint64_t> sequence{0};
            return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
        }
    } // namespace

    Room::Room() : mPlayerCount(0), mMaxPlayers(0), mIsOpen(false), mDirectMode(0), mRevision(nextRevision()) {}

    // A named room counts as open until its properties say otherwise, whereas the default
    // constructor starts closed.
    Room::Room(JString const& name, Hashtable const& properties)
        : mName(name), mPlayerCount(0), mMaxPlayers(0), mIsOpen(true), mDirectMode(0), mRevision(nextRevision())
    {
        // Only this class's own reading runs here, as in any constructor.
        Room::cacheProperties(properties);
    }

    Room::Room(Room const& toCopy) : Room()
    {
        Room::assign(toCopy);
    }

    Room& Room::operator=(Room const& toCopy)
    {
        return assign(toCopy);
    }

    Room& Room::assign(Room const& toCopy)
    {
        // Self-assignment leaves before the revision is renewed, as nothing changes.
        if (this == &toCopy)
            return *this;
        mName = toCopy.mName;
        mPlayerCount = toCopy.mPlayerCount;
        mMaxPlayers = toCopy.mMaxPlayers;
        mIsOpen = toCopy.mIsOpen;
        mDirectMode = toCopy.mDirectMode;
        mCustomProperties = toCopy.mCustomProperties;
        // Drawn anew, not copied, so the copy and its source have different revisions despite
        // equal data.
        mRevision = nextRevision();
        return *this;
    }

    void Room::cacheProperties(Hashtable const& properties)
    {
        readTyped(properties, RoomPropertyKey::MAX_PLAYERS, mMaxPlayers);
        readTyped(properties, RoomPropertyKey::IS_OPEN, mIsOpen);
        readTyped(properties, RoomPropertyKey::PLAYER_COUNT, mPlayerCount);
        readTyped(properties, RoomPropertyKey::DIRECT_MODE, mDirectMode);
        mCustomProperties.put(Utils::stripToCustomProperties(properties));
        // Has to follow the merge, so that a null value first replaces the old entry and is then
        // dropped with its key.
        mCustomProperties = Utils::stripKeysWithNullValues(mCustomProperties);
        // Renewed even if the table changed nothing: a new revision means that data was set, not
        // that it differs.
        mRevision = nextRevision();
    }

    JString& Room::toString(JString& retStr, bool withTypes) const
    {
        return retStr += toString(withTypes, false);
    }

    // The room name appears twice, before the brace and again at the start of the payload: "r1={r1
    // pl: ...}".
    JString Room::toString(bool withTypes, bool withCustomProperties) const
    {
        JString out = mName;
        out += L"={";
        out += payloadToString(withTypes, withCustomProperties);
        return out += L"}";
    }

    JString Room::payloadToString(bool withTypes, bool withCustomProperties) const
    {
        JString out = mName;
        out += L" pl: ";
        // Goes through the virtual getter, not the field, so a subclass with its own count is
        // printed correctly.
        Text::number(out, getPlayerCount());
        out += L" max: ";
        Text::number(out, mMaxPlayers);
        out += L" open: ";
        Text::flag(out, mIsOpen);
        out += L" direct: ";
        Text::number(out, mDirectMode);
        if (withCustomProperties && mCustomProperties.getSize())
        {
            out += L" props:";
            mCustomProperties.toString(out, withTypes);
        }
        return out;
    }

    void Internal::RoomPropertiesCacher::cache(Room& room, Hashtable const& properties)
    {
        room.cacheProperties(properties);
    }
} // namespace Quarnel::Brannic
