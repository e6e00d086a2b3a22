/*
 * Builds the text forms of a friend entry and of the lobby statistics request and response. The
 * three methods append to the caller's string and return it, so the result can be used in a longer
 * expression. Their type flag is unnamed because the output does not depend on it.
 */
#include "matchmaking/FriendInfo.h"

#include "matchmaking/Internal/Text.h"
#include "matchmaking/LobbyStatsRequest.h"
#include "matchmaking/LobbyStatsResponse.h"

namespace Quarnel::Brannic
{
    using Common::JString;
    using namespace Internal;

    // The room is written only for a friend who is online. User u1 in room r1 gives "{u1 on, in
    // room r1}", without a room "{u1 on, not in a room}", and offline "{u1 off}", even if a room
    // is stored.
    JString& FriendInfo::toString(JString& retStr, bool) const
    {
        retStr += L"{";
        retStr += mUserID;
        retStr += L" ";
        if (mIsOnline)
        {
            retStr += L"on, ";
            if (getIsInRoom())
            {
                retStr += L"in room ";
                retStr += mRoom;
            }
            else
                retStr += L"not in a room";
        }
        else
            retStr += L"off";
        return retStr += L"}";
    }

    JString& LobbyStatsRequest::toString(JString& retStr, bool) const
    {
        retStr += L"{name=";
        retStr += mName;
        retStr += L", type=";
        Text::number(retStr, mType);
        return retStr += L"}";
    }

    JString& LobbyStatsResponse::toString(JString& retStr, bool) const
    {
        retStr += L"{name=";
        mName.toString(retStr);
        retStr += L", type=";
        Text::number(retStr, mType);
        retStr += L", peerCount=";
        Text::number(retStr, mPeerCount);
        retStr += L", roomCount=";
        Text::number(retStr, mRoomCount);
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
