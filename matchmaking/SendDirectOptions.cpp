/*
 * Implements the options for a direct message, filled either from explicit values or from
 * RaiseEventOptions. Both routes from RaiseEventOptions use targetsOf(), which turns a raw pointer
 * and count into a list. The setters store their argument and return the object for chaining.
 */
#include "matchmaking/SendDirectOptions.h"

#include "matchmaking/Internal/Text.h"
#include "matchmaking/RaiseEventOptions.h"

namespace Quarnel::Brannic
{
    using namespace Internal;

    namespace
    {
        // The count is read only when the pointer isn't null, so a null target array gives an
        // empty list whatever count goes with it.
        Common::JVector<int> targetsOf(RaiseEventOptions const& options)
        {
            Common::JVector<int> list;
            if (options.getTargetPlayers())
                list = Common::JVector<int>(options.getTargetPlayers(),
                                            static_cast<unsigned int>(options.getNumTargetPlayers()));
            return list;
        }
    } // namespace

    SendDirectOptions::SendDirectOptions(Common::JVector<int> const& targetPlayers, bool fallbackRelay,
                                         unsigned char receiverGroup)
        : mTargetPlayers(targetPlayers), mFallbackRelay(fallbackRelay), mReceiverGroup(receiverGroup)
    {
    }

    SendDirectOptions::SendDirectOptions(RaiseEventOptions const& raiseEventOptions)
        : mTargetPlayers(targetsOf(raiseEventOptions)), mFallbackRelay(false),
          mReceiverGroup(raiseEventOptions.getReceiverGroup())
    {
    }

    SendDirectOptions& SendDirectOptions::operator=(SendDirectOptions const& toCopy)
    {
        mTargetPlayers = toCopy.mTargetPlayers;
        mFallbackRelay = toCopy.mFallbackRelay;
        mReceiverGroup = toCopy.mReceiverGroup;
        return *this;
    }

    // Targets set earlier are replaced, not merged: raise options without a target array leave an
    // empty list here.
    SendDirectOptions& SendDirectOptions::operator=(RaiseEventOptions const& raiseEventOptions)
    {
        mTargetPlayers = targetsOf(raiseEventOptions);
        mReceiverGroup = raiseEventOptions.getReceiverGroup();
        return *this;
    }

    SendDirectOptions& SendDirectOptions::setTargetPlayers(Common::JVector<int> const& targetPlayers)
    {
        mTargetPlayers = targetPlayers;
        return *this;
    }

    SendDirectOptions& SendDirectOptions::setFallbackRelay(bool fallbackRelay)
    {
        mFallbackRelay = fallbackRelay;
        return *this;
    }

    SendDirectOptions& SendDirectOptions::setReceiverGroup(unsigned char receiverGroup)
    {
        mReceiverGroup = receiverGroup;
        return *this;
    }

    // The type switch is unnamed because it has no effect here. Text is appended to what retStr
    // already holds.
    Common::JString& SendDirectOptions::toString(Common::JString& retStr, bool) const
    {
        retStr += L"{targetPlayers=";
        mTargetPlayers.toString(retStr, false);
        retStr += L", fallbackRelay=";
        Text::flag(retStr, mFallbackRelay);
        retStr += L", receiverGroup=";
        Text::number(retStr, mReceiverGroup);
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
