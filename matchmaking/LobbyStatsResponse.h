/*
 * A value type for one lobby's name, type byte, peer count and room count. The constructor sets
 * all of them, and afterwards only whole-object assignment changes them, so copies are independent
 * records.
 */
#pragma once

#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // One lobby's statistics as the server reports them.
    class LobbyStatsResponse : public Common::ToString
    {
    public:
        // With no arguments this gives an empty name and zero counts, so a zero count alone cannot
        // tell an unfilled record from an empty lobby.
        LobbyStatsResponse(Common::JString const& name = Common::JString(), unsigned char type = 0, int peerCount = 0,
                           int roomCount = 0)
            : mName(name), mType(type), mPeerCount(peerCount), mRoomCount(roomCount)
        {
        }
        LobbyStatsResponse(LobbyStatsResponse const& toCopy) = default;
        LobbyStatsResponse& operator=(LobbyStatsResponse const& toCopy) = default;
        ~LobbyStatsResponse() override = default;

        Common::JString const& getName() const { return mName; }
        unsigned char getType() const { return mType; }
        int getPeerCount() const { return mPeerCount; }
        int getRoomCount() const { return mRoomCount; }

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        Common::JString mName;
        unsigned char mType;
        int mPeerCount;
        int mRoomCount;
    };
} // namespace Quarnel::Brannic
