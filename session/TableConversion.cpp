/*
 * Converts whole tables between session and foundation form and, when that fails, works out which
 * entries are to blame. Both directions first try the plain conversion of the complete table and
 * go entry by entry only after it has failed, so a good table pays nothing extra. The outgoing
 * path then stops at the first value that will not convert; the incoming path collects the good
 * entries in a second table and converts that. Wherever a key has a session form, both reports
 * describe it through the same routine.
 */
#include "session/TableConversion.h"

#include <cstdio>
#include <string>

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/TypeCode.h"
#include "session/ToStringType.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using Quarnel::Common::Object;

    namespace
    {
        std::u8string ascii(std::string const& text) { return std::u8string(text.begin(), text.end()); }

        std::u8string number(double value)
        {
            // The longest result has 24 characters, such as -1.7976931348623157e+308, so 40 bytes
            // suffice and n is the true length. Seventeen significant digits tell any two doubles
            // apart; the price is that 0.1 prints as 0.10000000000000001.
            char buffer[40];
            int const n = std::snprintf(buffer, sizeof buffer, "%.17g", value);
            return ascii(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
        }

        // A foundation key with a session form described as that form; any other by its text.
        std::u8string describeObjectKey(Object const& key)
        {
            SorvicValue value;
            if (key.getDimensions() == 0 && ObjectToValue(key, value))
            {
                SorvicKey converted;
                bool keyLike = true;
                std::visit(
                    [&](auto const& v)
                    {
                        using T = std::decay_t<decltype(v)>;
                        // Only the seven alternatives of SorvicKey pass. A boolean, for example,
                        // converts to a SorvicValue but clears keyLike, so it is described by its
                        // own text.
                        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
                                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                                      std::is_same_v<T, float> || std::is_same_v<T, double> ||
                                      std::is_same_v<T, std::u8string>)
                            converted = v;
                        else
                            keyLike = false;
                    },
                    value.AsVariant());
                if (keyLike)
                    return DescribeKey(converted);
            }
            JString text;
            key.toString(text);
            return Quarnel::Common::ToStringType(text);
        }

        // The key of a foundation table that HashtableToMap reads as a session key.
        bool convertibleKey(Object const& key)
        {
            if (key.getDimensions() != 0 || !key.getData())
                return false;
            namespace Codes = Quarnel::Common::TypeCode;
            switch (key.getType())
            {
            // This list must match what toKey accepts in ValueConversion.cpp: a type listed only
            // here would let a key through that makes the second conversion in
            // ConvertIncomingTable fail for the whole table.
            case Codes::BYTE:
            case Codes::SHORT:
            case Codes::INTEGER:
            case Codes::LONG:
            case Codes::FLOAT:
            case Codes::DOUBLE:
            case Codes::STRING:
                return true;
            default:
                return false;
            }
        }
    } // namespace

    std::u8string DescribeKey(SorvicKey const& key)
    {
        return std::visit(
            [](auto const& v) -> std::u8string
            {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::u8string>)
                    return u8"'" + v + u8"'";
                else if constexpr (std::is_floating_point_v<T>)
                    return number(static_cast<double>(v));
                else
                    return ascii(std::to_string(static_cast<long long>(v)));
            },
            key);
    }

    std::optional<std::u8string> FindUnconvertibleKey(SorvicMap const& map, Hashtable* out)
    {
        Hashtable table;
        if (MapToHashtable(map, table))
        {
            if (out)
                *out = std::move(table);
            return std::nullopt;
        }
        // Both sizes bound the loop because a map whose keys and values differ in number also ends
        // up here.
        for (std::size_t i = 0; i < map.Keys.size() && i < map.Values.size(); ++i)
        {
            Object value;
            if (!ValueToObject(map.Values[i], value))
                return DescribeKey(map.Keys[i]);
        }
        // Every value converts alone: the map itself is malformed (keys and values apart) or too
        // large for a table.
        return map.Keys.empty() ? std::u8string(u8"(table)") : DescribeKey(map.Keys.front());
    }

    IncomingConversion ConvertIncomingTable(Hashtable const& table, SorvicMap& map)
    {
        IncomingConversion report;
        if (HashtableToMap(table, map))
            return report;
        // Keep what converts: the good entries go into a table of their own, converted in one
        // pass, so the result is what HashtableToMap gives for a table without the bad entries.
        Hashtable kept;
        auto const& keys = table.getKeys();
        unsigned int const n = table.getSize() < keys.getSize() ? table.getSize() : keys.getSize();
        SorvicValue scratch;
        for (unsigned int i = 0; i < n; ++i)
        {
            Object const& key = keys[i];
            Object const& value = table[i];
            // scratch only receives the trial result; the conversion that counts is made from kept
            // below.
            if (convertibleKey(key) && ObjectToValue(value, scratch))
            {
                kept.put(key, value);
                continue;
            }
            // The old count is tested, so only the first bad entry sets the key: with bad entries
            // at 2 and 5, Skipped ends as 2 and the key is the one at 2.
            if (report.Skipped++ == 0)
                report.FirstSkippedKey = describeObjectKey(key);
        }
        SorvicMap converted;
        if (!HashtableToMap(kept, converted))
        {
            // Cannot happen for entries that converted one by one; be safe and keep nothing.
            report.Skipped = n;
            // A key recorded by the loop stays; otherwise the table's first key stands for all.
            if (report.FirstSkippedKey.empty() && n > 0)
                report.FirstSkippedKey = describeObjectKey(keys[0]);
            converted = SorvicMap();
        }
        map = std::move(converted);
        return report;
    }

    std::u8string SkippedEntriesText(std::u8string_view what, IncomingConversion const& report)
    {
        std::u8string text(what);
        text += u8": ";
        text += ascii(std::to_string(report.Skipped));
        // A count of 0 also takes the plural and yields a full sentence, so the text makes sense
        // only for a report with losses.
        text += report.Skipped == 1 ? u8" entry could not be converted and was skipped (first key "
                                    : u8" entries could not be converted and were skipped (first key ";
        text += report.FirstSkippedKey;
        text += u8")";
        return text;
    }
} // namespace SorvicCore::Matchmaking
