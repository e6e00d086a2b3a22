/*
 * Compares log format options field by field and renders them as brace-enclosed text with a true
 * or false word per switch.
 */
#include "common/LogFormatOptions.h"

#include "common/JString.h"

namespace Quarnel::Common
{
    namespace
    {
        // The result points to a string literal, so it stays valid throughout the program and must
        // not be freed.
        wchar_t const* flag(bool value)
        {
            return value ? L"true" : L"false";
        }
    } // namespace

    bool LogFormatOptions::operator==(LogFormatOptions const& other) const
    {
        return mAddDateTime == other.mAddDateTime && mAddLevel == other.mAddLevel && mAddFile == other.mAddFile &&
               mAddFunction == other.mAddFunction && mMaxNumberOfNamespaces == other.mMaxNumberOfNamespaces &&
               mAddLine == other.mAddLine;
    }

    // Appends to whatever retStr already holds, so a caller wanting only this text must pass an
    // empty string.
    JString& LogFormatOptions::toString(JString& retStr, bool) const
    {
        retStr += L"{addTime: ";
        retStr += flag(mAddDateTime);
        retStr += L", addLevel: ";
        retStr += flag(mAddLevel);
        retStr += L", addFile: ";
        retStr += flag(mAddFile);
        retStr += L", addFunction: ";
        retStr += flag(mAddFunction);
        retStr += L", addLine: ";
        retStr += flag(mAddLine);
        return retStr += L"}";
    }
} // namespace Quarnel::Common
