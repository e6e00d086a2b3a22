#pragma once

// Builders for the two texts a game hands to the servers that are often made from player input:
// the custom-authentication parameter text and the room-list filter of SQL-type lobbies. Both are
// passed on unchanged by the client, so anything typed by a player must go through these instead
// of being pasted into the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace SorvicCore::Matchmaking
{
    // Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") as "%XX" with
    // upper-case hexadecimal digits; UTF-8 text is encoded byte by byte.
    std::u8string PercentEncode(std::u8string_view text);

    // "key=value&key=value" with keys and values percent-encoded, in the given order, for
    // AuthenticationValues::Parameters.
    std::u8string BuildParameterText(std::vector<std::pair<std::u8string, std::u8string>> const& pairs);

    enum class FilterOperator : std::uint8_t
    {
        Equal,
        NotEqual,
        Less,
        LessOrEqual,
        Greater,
        GreaterOrEqual,
    };

    // One comparison of a lobby-listed room property with a typed value.
    struct FilterCondition
    {
        std::u8string Property;
        FilterOperator Operator = FilterOperator::Equal;
        std::variant<std::int64_t, std::u8string> Value;
    };

    // The conditions joined by AND, e.g. "C0 = 'red' AND C1 >= 3". A property name must be a
    // plain identifier (a letter or "_", then letters, digits or "_", at most 32, not AND or OR):
    // any other name gives nullopt. Text values are single-quoted with every quote doubled, so a value can never
    // end its literal; a value holding a NUL gives nullopt. An empty list gives the empty text.
    std::optional<std::u8string> BuildLobbyFilter(std::vector<FilterCondition> const& conditions);
} // namespace SorvicCore::Matchmaking
