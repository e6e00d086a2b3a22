/*
 * Builds a one-line text of the five options in braces, appending each to the caller's string, so
 * that whatever the string held before stays in front.
 */
#include "matchmaking/ClientConstructOptions.h"

#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using namespace Internal;

    // The unnamed flag is ignored, so asking for types gives the same text.
    Common::JString& ClientConstructOptions::toString(Common::JString& retStr, bool) const
    {
        retStr += L"{connectionProtocol=";
        Text::number(retStr, mConnectionProtocol);
        retStr += L", autoLobbyStats=";
        Text::flag(retStr, mAutoLobbyStats);
        retStr += L", regionSelectionMode=";
        Text::number(retStr, mRegionSelectionMode);
        retStr += L", useAlternativePorts=";
        Text::flag(retStr, mUseAlternativePorts);
        retStr += L", serializationProtocol=";
        Text::number(retStr, mSerializationProtocol);
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
