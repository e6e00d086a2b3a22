#pragma once

#include <string>

namespace Quarnel::Common
{
    class JString;

    // The UTF-8 form of a wide string: the session layer's one bridge from the foundation's text.
    std::u8string ToStringType(JString const& text);
    // The wide string of UTF-8 bytes; ill-formed sequences become U+FFFD.
    void SetFromUTF8(JString& target, std::u8string_view text);
} // namespace Quarnel::Common
