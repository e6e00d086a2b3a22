/*
 * Holds the settings that travel with a raised event and prints them for logs. The setters return
 * the object itself, so calls can be chained, and they store values without checking ranges. The
 * target list is the exception: the constructor and setTargetPlayers share one path that turns a
 * null pointer or a count of zero or less into an empty list.
 */
#include "matchmaking/RaiseEventOptions.h"

#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using namespace Internal;

    // mTargetPlayers is missing from the initialiser list because it starts empty and is filled in
    // the body.
    RaiseEventOptions::RaiseEventOptions(unsigned char channelID, unsigned char eventCaching, int const* targetPlayers,
                                         short numTargetPlayers, unsigned char receiverGroup,
                                         unsigned char interestGroup, WebFlags const& webFlags, int cacheSliceIndex,
                                         bool encrypt)
        : mChannelID(channelID), mEventCaching(eventCaching), mReceiverGroup(receiverGroup),
          mInterestGroup(interestGroup), mWebFlags(webFlags), mCacheSliceIndex(cacheSliceIndex), mEncrypt(encrypt)
    {
        setTargetPlayers(targetPlayers, numTargetPlayers);
    }

    // Copies field by field, so a new field has to be added here by hand; the defaulted copy
    // constructor picks it up by itself.
    RaiseEventOptions& RaiseEventOptions::operator=(RaiseEventOptions const& toCopy)
    {
        mChannelID = toCopy.mChannelID;
        mEventCaching = toCopy.mEventCaching;
        mTargetPlayers = toCopy.mTargetPlayers;
        mReceiverGroup = toCopy.mReceiverGroup;
        mInterestGroup = toCopy.mInterestGroup;
        mWebFlags = toCopy.mWebFlags;
        mCacheSliceIndex = toCopy.mCacheSliceIndex;
        mEncrypt = toCopy.mEncrypt;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setChannelID(unsigned char channelID)
    {
        mChannelID = channelID;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setEventCaching(unsigned char eventCaching)
    {
        mEventCaching = eventCaching;
        return *this;
    }

    // The pointer leads into this object's own list. Don't hold on to it across setTargetPlayers
    // or an assignment, which replace the list.
    int const* RaiseEventOptions::getTargetPlayers() const
    {
        return mTargetPlayers.getSize() ? mTargetPlayers.getCArray() : nullptr;
    }

    RaiseEventOptions& RaiseEventOptions::setTargetPlayers(int const* targetPlayers, int count)
    {
        // Copied before the old list goes, in case the numbers are this list's own.
        Common::JVector<int> copy;
        // The count is tested before the cast, since -1 as an unsigned int would be a huge length.
        // With {4, 7, 9} and a count of 2, the list becomes {4, 7}.
        if (targetPlayers && count > 0)
            copy = Common::JVector<int>(targetPlayers, static_cast<unsigned int>(count));
        mTargetPlayers = copy;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setReceiverGroup(unsigned char receiverGroup)
    {
        mReceiverGroup = receiverGroup;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setInterestGroup(unsigned char interestGroup)
    {
        mInterestGroup = interestGroup;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setWebFlags(WebFlags const& webFlags)
    {
        // Passes on the flag value alone, through the getter and setter of WebFlags.
        mWebFlags.setFlags(webFlags.getFlags());
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setCacheSliceIndex(int cacheSliceIndex)
    {
        mCacheSliceIndex = cacheSliceIndex;
        return *this;
    }

    RaiseEventOptions& RaiseEventOptions::setEncrypt(bool encrypt)
    {
        mEncrypt = encrypt;
        return *this;
    }

    // Appends to retStr. The unnamed argument is withTypes, which has no effect here: the nested
    // list and flags are printed with false whatever the caller asked for.
    Common::JString& RaiseEventOptions::toString(Common::JString& retStr, bool) const
    {
        retStr += L"{channelID=";
        Text::number(retStr, mChannelID);
        retStr += L", eventCaching=";
        Text::number(retStr, mEventCaching);
        retStr += L", targetPlayers=";
        mTargetPlayers.toString(retStr, false);
        retStr += L", receiverGroup=";
        Text::number(retStr, mReceiverGroup);
        retStr += L", interestGroup=";
        Text::number(retStr, mInterestGroup);
        retStr += L", webFlags=";
        mWebFlags.toString(retStr, false);
        retStr += L", cacheSliceIndex=";
        Text::number(retStr, mCacheSliceIndex);
        retStr += L", encrypt=";
        Text::flag(retStr, mEncrypt);
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
