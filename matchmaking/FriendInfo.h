/*
 * Holds what is known about one friend: the user ID, the online flag and the room name. The values
 * are set at construction and have no setters; only assigning a whole object changes them.
 */
#pragma once

#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // One answer of a find-friends query.
    class FriendInfo : public Common::ToString
    {
    public:
        // The defaults describe an offline friend with an empty ID and no room.
        FriendInfo(Common::JString const& userID = Common::JString(), bool isOnline = false,
                   Common::JString const& room = Common::JString())
            : mUserID(userID), mIsOnline(isOnline), mRoom(room)
        {
        }
        FriendInfo(FriendInfo const& toCopy) = default;
        FriendInfo& operator=(FriendInfo const& toCopy) = default;
        ~FriendInfo() override = default;

        // The strings are returned by value, so a caller may keep the result after this object is
        // gone.
        Common::JString getUserID() const { return mUserID; }
        bool getIsOnline() const { return mIsOnline; }
        Common::JString getRoom() const { return mRoom; }
        // Whether a room is named; the online flag is not consulted.
        bool getIsInRoom() const { return mRoom.length() != 0; }

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        Common::JString mUserID;
        bool mIsOnline;
        // An empty name stands for no room; there is no separate flag for it.
        Common::JString mRoom;
    };
} // namespace Quarnel::Brannic
