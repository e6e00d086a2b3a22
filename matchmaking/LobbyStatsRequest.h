/*
 * A small value type naming one lobby by its name and type byte. Both are fixed at construction
 * and change only when the whole object is assigned.
 */
#pragma once

#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // One lobby whose statistics are asked for.
    class LobbyStatsRequest : public Common::ToString
    {
    public:
        LobbyStatsRequest(Common::JString const& name = Common::JString(), unsigned char type = 0)
            : mName(name), mType(type)
        {
        }
        LobbyStatsRequest(LobbyStatsRequest const& toCopy) = default;
        LobbyStatsRequest& operator=(LobbyStatsRequest const& toCopy) = default;
        ~LobbyStatsRequest() override = default;

        Common::JString const& getName() const { return mName; }
        unsigned char getType() const { return mType; }

        using ToString::toString;
        // Without the using declaration above, this override would hide the inherited toString
        // overloads.
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        Common::JString mName;
        unsigned char mType;
    };
} // namespace Quarnel::Brannic
