#pragma once

#include "session/SorvicValue.h"

namespace Quarnel::Common
{
    class Hashtable;
    class Object;
} // namespace Quarnel::Common

namespace SorvicCore::Matchmaking
{
    // Containers nested deeper than this are refused in both directions, as the wire codecs
    // refuse them, so a crafted value cannot drive the conversion's recursion further.
    inline constexpr unsigned int MaxValueNesting = 64;

    // The only crossings between session values and foundation values. Each one builds its
    // result apart and writes the output only on success, replacing all of it; on false the
    // output is exactly as before. Nothing here logs.
    //
    // Tables from the network may be large: building a map or a dictionary from a foundation
    // table takes time linear in its entries (an index replaces the scan past a few entries),
    // with the same result as inserting the entries one by one.
    bool ObjectToValue(Quarnel::Common::Object const& object, SorvicValue& value);
    bool ValueToObject(SorvicValue const& value, Quarnel::Common::Object& object);
    bool HashtableToMap(Quarnel::Common::Hashtable const& table, SorvicMap& map);
    bool MapToHashtable(SorvicMap const& map, Quarnel::Common::Hashtable& table);
} // namespace SorvicCore::Matchmaking
