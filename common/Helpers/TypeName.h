#pragma once

#include <typeinfo>

namespace Quarnel::Common
{
    class JString;
}

namespace Quarnel::Common::Helpers
{
    class TypeName
    {
    public:
        // Short, namespace-free name of a run-time type name: "JString", "JVector<uchar>",
        // "Dictionary<JString,Object>", "JString[]" for a pointer.
        static JString cut(char const* mangledName);
    };
} // namespace Quarnel::Common::Helpers
