#include "session/ToStringType.h"

#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/JString.h"

namespace Quarnel::Common
{
    // The wire codec's UTF-8 routines give the bytes of UTF8Representation and
    // setFromUTF8Characters without a converter call per string.
    std::u8string ToStringType(JString const& text)
    {
        std::u8string out(Helpers::Utf8Wire::size(text), u8'\0');
        if (!out.empty())
            Helpers::Utf8Wire::encode(text, reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }

    void SetFromUTF8(JString& target, std::u8string_view text)
    {
        Helpers::Utf8Wire::decode(reinterpret_cast<unsigned char const*>(text.data()),
                                  static_cast<unsigned int>(text.size()), target);
    }
} // namespace Quarnel::Common
