#pragma once

// Text and list crossings of the room, event and lobby operations: UTF-8 on this side, wide
// strings of the foundation below.

#include <string>
#include <string_view>
#include <vector>

#include "common/Containers/JVector.h"
#include "common/JString.h"
#include "session/ToStringType.h"

namespace SorvicCore::Matchmaking::SessionText
{
    inline Quarnel::Common::JString Wide(std::u8string_view text)
    {
        Quarnel::Common::JString out;
        Quarnel::Common::SetFromUTF8(out, text);
        return out;
    }

    inline Quarnel::Common::JVector<Quarnel::Common::JString> WideList(std::vector<std::u8string> const& texts)
    {
        Quarnel::Common::JVector<Quarnel::Common::JString> out;
        for (std::u8string const& text : texts)
            out.addElement(Wide(text));
        return out;
    }

    inline std::u8string Utf8(Quarnel::Common::JString const& text) { return Quarnel::Common::ToStringType(text); }
} // namespace SorvicCore::Matchmaking::SessionText
