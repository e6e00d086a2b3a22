#pragma once

// Conversions that name what failed. The plain conversions of ValueConversion.h are all or
// nothing and silent; here an outgoing map that cannot be sent names its first bad key, and an
// incoming table keeps every entry that converts and says what it left out.

#include <cstddef>
#include <optional>
#include <string>

#include "session/SorvicValue.h"

namespace Quarnel::Common
{
    class Hashtable;
}

namespace SorvicCore::Matchmaking
{
    // A key as it appears in a message: texts in single quotes, numbers in decimal.
    std::u8string DescribeKey(SorvicKey const& key);

    // nullopt when MapToHashtable takes the map (the table is then in out, when given);
    // otherwise the description of the first key whose entry cannot convert, and out untouched.
    std::optional<std::u8string> FindUnconvertibleKey(SorvicMap const& map, Quarnel::Common::Hashtable* out = nullptr);

    struct IncomingConversion
    {
        // Entries left out because their key or value has no session form.
        std::size_t Skipped = 0;
        // The first of them, described as DescribeKey does (for foundation keys without a
        // session form, their own text form).
        std::u8string FirstSkippedKey;
    };

    // map becomes every entry of table that converts, in the table's order; the others are
    // counted in the result. Linear in the table's size like HashtableToMap, which it is when
    // every entry converts.
    IncomingConversion ConvertIncomingTable(Quarnel::Common::Hashtable const& table, SorvicMap& map);

    // The one text that reports a table converted with losses, e.g.
    // "Room properties: 2 entries could not be converted and were skipped (first key 'x')".
    std::u8string SkippedEntriesText(std::u8string_view what, IncomingConversion const& report);
} // namespace SorvicCore::Matchmaking
