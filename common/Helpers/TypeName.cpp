/*
 * Turns a mangled type name into a short display name: demangle it, tidy it by text replacement,
 * then strip the qualifiers from the right. The replacements depend on their order, since removing
 * spaces first would stop "unsigned char" from matching.
 */
#include "common/Helpers/TypeName.h"

#include <cstdlib>
#include <cxxabi.h>
#include <initializer_list>

#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Common::Helpers
{
    JString TypeName::cut(char const* mangledName)
    {
        if (!mangledName)
            return JString();
        int status = 0;
        // With a null buffer the result comes from malloc, hence std::free; on failure the raw
        // name is used.
        char* demangled = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
        JString text(demangled && status == 0 ? demangled : mangledName);
        std::free(demangled);

        text = text.replace(JString(L"unsigned char"), JString(ToString::QL_STR_UCHAR));
        for (wchar_t const* keyword : {L"class ", L"struct ", L"union ", L"enum ", L" "})
            text = text.replace(JString(keyword), JString());
        text = text.replace(JString(L"*"), JString(L"[]"));

        // Drop the qualifier in front of each "::", keeping template brackets and separators.
        for (int colon = text.lastIndexOf(L':'); colon >= 0; colon = text.lastIndexOf(L':'))
        {
            // "a::M<b::K,c::V>" becomes "a::M<b::K,V>", then "a::M<K,V>", then "M<K,V>"; every
            // pass removes a colon, so the loop ends.
            JString head = text.substring(0, static_cast<unsigned int>(colon));
            int cutAt = head.lastIndexOf(L'<');
            int comma = head.lastIndexOf(L',');
            if (comma > cutAt)
                cutAt = comma;
            JString kept = cutAt >= 0 ? head.substring(0, static_cast<unsigned int>(cutAt) + 1) : JString();
            kept += text.substring(static_cast<unsigned int>(colon) + 1);
            text = kept;
        }
        return text;
    }
} // namespace Quarnel::Common::Helpers
