/*
 * Declares the bundle of optional settings that Peer::opRaiseEvent takes. An object built without
 * arguments is ready to use, and callers change what they need through chained setters. It owns
 * its target numbers, so the caller's array may go away once the constructor or setter has
 * returned.
 */
#pragma once

#include "common/Containers/JVector.h"
#include "common/ToString.h"
#include "matchmaking/WebFlags.h"

namespace Quarnel::Brannic
{
    // How a room event is sent and to whom.
    class RaiseEventOptions : public Common::ToString
    {
    public:
        // Serves as the default constructor as well. It isn't explicit, so a lone byte converts to
        // options with that channel ID: passing 5 where options are expected means channel 5.
        RaiseEventOptions(unsigned char channelID = 0, unsigned char eventCaching = 0, int const* targetPlayers = nullptr,
                          short numTargetPlayers = 0, unsigned char receiverGroup = 0, unsigned char interestGroup = 0,
                          WebFlags const& webFlags = WebFlags(), int cacheSliceIndex = 0, bool encrypt = false);
        RaiseEventOptions(RaiseEventOptions const& toCopy) = default;
        RaiseEventOptions& operator=(RaiseEventOptions const& toCopy);
        ~RaiseEventOptions() override = default;

        unsigned char getChannelID() const { return mChannelID; }
        RaiseEventOptions& setChannelID(unsigned char channelID);
        unsigned char getEventCaching() const { return mEventCaching; }
        RaiseEventOptions& setEventCaching(unsigned char eventCaching);
        // The first target number, or null when there are none.
        int const* getTargetPlayers() const;
        // Narrowed to short, so the count holds for lists of up to 32767 numbers, although
        // setTargetPlayers accepts an int.
        short getNumTargetPlayers() const { return static_cast<short>(mTargetPlayers.getSize()); }
        // A copy of the first count numbers; a count of 0 (or a null pointer) empties the list.
        RaiseEventOptions& setTargetPlayers(int const* targetPlayers, int count);
        unsigned char getReceiverGroup() const { return mReceiverGroup; }
        RaiseEventOptions& setReceiverGroup(unsigned char receiverGroup);
        unsigned char getInterestGroup() const { return mInterestGroup; }
        RaiseEventOptions& setInterestGroup(unsigned char interestGroup);
        // A reference into this object, valid as long as the object is; a later setWebFlags shows
        // through it.
        WebFlags const& getWebFlags() const { return mWebFlags; }
        RaiseEventOptions& setWebFlags(WebFlags const& webFlags);
        int getCacheSliceIndex() const { return mCacheSliceIndex; }
        RaiseEventOptions& setCacheSliceIndex(int cacheSliceIndex);
        bool getEncrypt() const { return mEncrypt; }
        RaiseEventOptions& setEncrypt(bool encrypt);

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        unsigned char mChannelID;
        unsigned char mEventCaching;
        // Empty means that no players are targeted by number, and getTargetPlayers then returns
        // null.
        Common::JVector<int> mTargetPlayers;
        unsigned char mReceiverGroup;
        unsigned char mInterestGroup;
        WebFlags mWebFlags;
        int mCacheSliceIndex;
        bool mEncrypt;
    };
} // namespace Quarnel::Brannic
