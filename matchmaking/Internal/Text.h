#pragma once

#include "common/JString.h"

namespace Quarnel::Brannic::Internal::Text
{
    // Pieces of the text forms: numbers in decimal, booleans as "true" or "false".
    inline Common::JString& number(Common::JString& out, long long value)
    {
        Common::JString text;
        text = value;
        return out += text;
    }
    inline Common::JString& flag(Common::JString& out, bool value)
    {
        return out += value ? L"true" : L"false";
    }
    // What a text form shows for a secret: the mask when it is set, nothing when it is empty.
    inline constexpr wchar_t MASK[] = L"***";
} // namespace Quarnel::Brannic::Internal::Text
