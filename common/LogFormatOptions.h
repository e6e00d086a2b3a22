/*
 * Holds the switches that tell Logger::vlog which columns to write before a message, plus a limit
 * on how much of a qualified function name survives. A default-constructed object enables each
 * column and keeps names whole. Setters store their value as given, and Logger takes a copy of the
 * whole object.
 */
#pragma once

#include "common/ToString.h"

namespace Quarnel::Common
{
    // Which columns a logger puts in front of each message.
    class LogFormatOptions : public ToString
    {
    public:
        constexpr LogFormatOptions() = default;
        ~LogFormatOptions() override = default;
        LogFormatOptions(LogFormatOptions const&) = default;
        LogFormatOptions& operator=(LogFormatOptions const&) = default;

        bool getAddDateTime() const { return mAddDateTime; }
        void setAddDateTime(bool addDateTime) { mAddDateTime = addDateTime; }
        bool getAddLevel() const { return mAddLevel; }
        void setAddLevel(bool addLevel) { mAddLevel = addLevel; }
        bool getAddFile() const { return mAddFile; }
        void setAddFile(bool addFile) { mAddFile = addFile; }
        bool getAddFunction() const { return mAddFunction; }
        void setAddFunction(bool addFunction) { mAddFunction = addFunction; }
        // How many "::" qualifiers of a function name are kept (the innermost ones).
        unsigned int getMaxNumberOfNamespaces() const { return mMaxNumberOfNamespaces; }
        void setMaxNumberOfNamespaces(unsigned int maxNumberOfNamespaces)
        {
            mMaxNumberOfNamespaces = maxNumberOfNamespaces;
        }
        bool getAddLine() const { return mAddLine; }
        void setAddLine(bool addLine) { mAddLine = addLine; }

        bool operator==(LogFormatOptions const& other) const;
        bool operator!=(LogFormatOptions const& other) const { return !(*this == other); }

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

    private:
        bool mAddDateTime = true;
        bool mAddLevel = true;
        bool mAddFile = true;
        bool mAddFunction = true;
        // The largest 32-bit value, so functionName, which strips leading qualifiers while their
        // number exceeds this limit, leaves the name as it is. With 1, "A::B::run" becomes
        // "B::run"; with 0 it becomes "run".
        unsigned int mMaxNumberOfNamespaces = 0xFFFFFFFFu;
        bool mAddLine = true;
    };
} // namespace Quarnel::Common
