/*
 * Appends the raw flag byte and then its four named bits to a string, so for 5 the number comes
 * first, and httpForward and sendSync are reported as set.
 */
#include "matchmaking/WebFlags.h"

#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using namespace Internal;

    Common::JString& WebFlags::toString(Common::JString& retStr, bool) const
    {
        Text::number(retStr, mWebFlags);
        retStr += L" {httpForward: ";
        Text::flag(retStr, getHttpForward());
        retStr += L", SendAuthCookie: ";
        Text::flag(retStr, getSendAuthCookie());
        retStr += L", sendSync: ";
        Text::flag(retStr, getSendSync());
        retStr += L", sendState: ";
        Text::flag(retStr, getSendState());
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
