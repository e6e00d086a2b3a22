#include "common/Helpers/TypeName.h"

#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <string_view>

#include "common/JString.h"

namespace Quarnel::Common::Helpers
{
    namespace
    {
        void replaceAll(std::string& text, std::string_view what, std::string_view with)
        {
            for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
                text.replace(at, what.size(), with);
        }
    } // namespace

    JString TypeName::cut(char const* mangledName)
    {
        if (!mangledName)
            return JString();
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
        std::string text = demangled && status == 0 ? demangled : mangledName;
        std::free(demangled);

        replaceAll(text, "unsigned char", "uchar");
        for (std::string_view keyword : {"class ", "struct ", "union ", "enum "})
            replaceAll(text, keyword, "");
        replaceAll(text, " ", "");
        replaceAll(text, "*", "[]");

        // Drop the qualifier in front of each "::", keeping template brackets and separators.
        for (std::size_t colon = text.rfind(':'); colon != std::string::npos; colon = text.rfind(':'))
        {
            std::string head = text.substr(0, colon);
            std::size_t cutAt = head.find_last_of("<,");
            std::string kept = cutAt == std::string::npos ? std::string() : head.substr(0, cutAt + 1);
            text = kept + text.substr(colon + 1);
        }
        return JString(text.c_str());
    }
} // namespace Quarnel::Common::Helpers
