#pragma once

#include "common/Containers/JVector.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    class RaiseEventOptions;

    // To whom a direct (peer-to-peer) message goes, and whether it may fall back to the relay.
    class SendDirectOptions : public Common::ToString
    {
    public:
        SendDirectOptions(Common::JVector<int> const& targetPlayers = Common::JVector<int>(), bool fallbackRelay = false,
                          unsigned char receiverGroup = 0);
        // Targets and receiver group of the raise options; fallbackRelay false.
        SendDirectOptions(RaiseEventOptions const& raiseEventOptions);
        SendDirectOptions(SendDirectOptions const& toCopy) = default;
        SendDirectOptions& operator=(SendDirectOptions const& toCopy);
        // Takes targets and receiver group; fallbackRelay stays as it is.
        SendDirectOptions& operator=(RaiseEventOptions const& raiseEventOptions);
        ~SendDirectOptions() override = default;

        Common::JVector<int> const& getTargetPlayers() const { return mTargetPlayers; }
        SendDirectOptions& setTargetPlayers(Common::JVector<int> const& targetPlayers);
        bool getFallbackRelay() const { return mFallbackRelay; }
        SendDirectOptions& setFallbackRelay(bool fallbackRelay);
        unsigned char getReceiverGroup() const { return mReceiverGroup; }
        SendDirectOptions& setReceiverGroup(unsigned char receiverGroup);

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        Common::JVector<int> mTargetPlayers;
        bool mFallbackRelay;
        unsigned char mReceiverGroup;
    };
} // namespace Quarnel::Brannic
