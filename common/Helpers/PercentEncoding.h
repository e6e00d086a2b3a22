#pragma once

#include "common/JString.h"

namespace Quarnel::Common::Helpers
{
    // The text's UTF-8 bytes, every byte but A-Z a-z 0-9 - _ . ~ as %XX: a query value that no
    // character of a name or id can turn into another parameter.
    JString percentEncode(JString const& text);
} // namespace Quarnel::Common::Helpers
