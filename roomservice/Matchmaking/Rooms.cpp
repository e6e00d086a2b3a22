/*
 * Keeps a mutex-guarded map of room summaries and tells one listener about each publish and each
 * successful removal. Readers get copies, so nothing they hold refers into the map.
 */
#include "roomservice/Matchmaking/Rooms.h"

namespace Kestro::RoomService::Match
{
    void RoomDirectory::publish(RoomSummary const& room)
    {
        std::function<void(RoomSummary const&, bool)> listener;
        {
            std::lock_guard lock(mMutex);
            mRooms[room.name] = room;
            // Copied under the lock and called after it is released, so the listener may call find
            // or list without locking mMutex a second time.
            listener = mListener;
        }
        if (listener)
            listener(room, false);
    }

    void RoomDirectory::remove(std::string const& name)
    {
        std::function<void(RoomSummary const&, bool)> listener;
        RoomSummary gone;
        {
            std::lock_guard lock(mMutex);
            auto it = mRooms.find(name);
            // An unknown name ends here without telling the listener.
            if (it == mRooms.end())
                return;
            // Copied before the erase, which invalidates the iterator.
            gone = it->second;
            mRooms.erase(it);
            listener = mListener;
        }
        if (listener)
            listener(gone, true);
    }

    void RoomDirectory::setListener(std::function<void(RoomSummary const&, bool)> listener)
    {
        std::lock_guard lock(mMutex);
        mListener = std::move(listener);
    }

    std::optional<RoomSummary> RoomDirectory::find(std::string const& name) const
    {
        std::lock_guard lock(mMutex);
        auto it = mRooms.find(name);
        if (it == mRooms.end())
            return std::nullopt;
        return it->second;
    }

    std::vector<RoomSummary> RoomDirectory::list() const
    {
        std::lock_guard lock(mMutex);
        std::vector<RoomSummary> out;
        for (auto const& [name, room] : mRooms)
            out.push_back(room);
        return out;
    }

    std::string RoomDirectory::freshName()
    {
        std::lock_guard lock(mMutex);
        for (;;)
        {
            // The counter moves on even when the name is taken: with room-1 published and mNext at
            // 1, the result is room-2 and mNext ends at 3.
            std::string name = "room-" + std::to_string(mNext++);
            if (!mRooms.count(name))
                return name;
        }
    }
} // namespace Kestro::RoomService::Match
