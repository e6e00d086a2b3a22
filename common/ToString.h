#pragma once

namespace Quarnel::Common
{
    class JString;

    // Root of every printable class: a type text "(Name)" and a value text, optionally with
    // type prefixes. Classes that override toString(JString&, bool) should add
    // `using ToString::toString;` so the by-value form stays visible.
    class ToString
    {
    public:
        constexpr ToString() = default;
        virtual ~ToString() = default;

        // "(" + short name of the dynamic class + ")".
        virtual JString typeToString() const;
        // Appends the value text to retStr and returns it.
        virtual JString& toString(JString& retStr, bool withTypes = false) const = 0;
        JString toString(bool withTypes = false) const;

        static constexpr wchar_t QL_STR_CHAR[] = L"char";
        static constexpr wchar_t QL_STR_SCHAR[] = L"schar";
        static constexpr wchar_t QL_STR_UCHAR[] = L"uchar";
        static constexpr wchar_t QL_STR_SHORT[] = L"short";
        static constexpr wchar_t QL_STR_USHORT[] = L"ushort";
        static constexpr wchar_t QL_STR_INT[] = L"int";
        static constexpr wchar_t QL_STR_UINT[] = L"uint";
        static constexpr wchar_t QL_STR_LONG[] = L"long";
        static constexpr wchar_t QL_STR_ULONG[] = L"ulong";
        static constexpr wchar_t QL_STR_LONGLONG[] = L"longlong";
        static constexpr wchar_t QL_STR_ULONGLONG[] = L"ulonglong";
        static constexpr wchar_t QL_STR_FLOAT[] = L"float";
        static constexpr wchar_t QL_STR_DOUBLE[] = L"double";
        static constexpr wchar_t QL_STR_LONGDOUBLE[] = L"longdouble";
        static constexpr wchar_t QL_STR_BOOL[] = L"bool";

    protected:
        ToString(ToString const&) = default;
        ToString& operator=(ToString const&) = default;
    };

    // For classes with nothing to show: the value text is "{Name}", with or without types.
    class ToStringDefaultImplementation : public virtual ToString
    {
    public:
        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;
    };
} // namespace Quarnel::Common
