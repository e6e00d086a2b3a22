/*
 * Builds printable texts from the class name found at run time, and wraps the appending toString
 * for callers that want a value.
 */
#include "common/ToString.h"

#include <typeinfo>

#include "common/Helpers/TypeName.h"
#include "common/JString.h"

namespace Quarnel::Common
{
    JString ToString::typeToString() const
    {
        JString text(L"(");
        // ToString is polymorphic, so typeid(*this) names the most derived class.
        text += Helpers::TypeName::cut(typeid(*this).name());
        text += L")";
        return text;
    }

    JString ToString::toString(bool withTypes) const
    {
        JString text;
        toString(text, withTypes);
        return text;
    }

    JString& ToStringDefaultImplementation::toString(JString& retStr, bool) const
    {
        retStr += L"{";
        retStr += Helpers::TypeName::cut(typeid(*this).name());
        return retStr += L"}";
    }
} // namespace Quarnel::Common
