/*
 * Converts the text to UTF-8 and appends each byte either as it is or as an escape of three
 * characters, so a character of several bytes becomes several escapes: é is C3 A9 and gives
 * %C3%A9.
 */
#include "common/Helpers/PercentEncoding.h"

#include "common/UTF8String.h"

namespace Quarnel::Common::Helpers
{
    JString percentEncode(JString const& text)
    {
        static constexpr char HEX[] = "0123456789ABCDEF";
        UTF8String const utf8 = text.UTF8Representation();
        char const* bytes = utf8.cstr();
        JString out;
        for (unsigned int i = 0; i < utf8.size(); ++i)
        {
            // Unsigned, because a negative char shifted right by 4 would index HEX before its
            // start.
            unsigned char const b = static_cast<unsigned char>(bytes[i]);
            bool const plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                               b == '-' || b == '_' || b == '.' || b == '~';
            wchar_t unit[3];
            unsigned int n = 0;
            if (plain)
                unit[n++] = static_cast<wchar_t>(b);
            else
            {
                unit[n++] = L'%';
                unit[n++] = static_cast<wchar_t>(HEX[b >> 4]);
                unit[n++] = static_cast<wchar_t>(HEX[b & 0x0F]);
            }
            out += JString(unit, n);
        }
        return out;
    }
} // namespace Quarnel::Common::Helpers
