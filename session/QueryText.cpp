/*
 * Builds the parameter text and the lobby filter from caller data, keeping names and values apart
 * from the syntax around them. The parameter text does this by percent-encoding every key and
 * value before the separators go in; the filter admits only plain identifiers, takes its operators
 * from a fixed table and quotes text values. Both builders append in input order to one string and
 * use its emptiness to decide whether a separator is due. The filter is all or nothing: one bad
 * condition discards what was already built.
 */
#include "session/QueryText.h"

#include <string>

namespace SorvicCore::Matchmaking
{
    namespace
    {
        bool unreserved(char8_t c)
        {
            return (c >= u8'a' && c <= u8'z') || (c >= u8'A' && c <= u8'Z') || (c >= u8'0' && c <= u8'9') ||
                   c == u8'-' || c == u8'.' || c == u8'_' || c == u8'~';
        }

        // The length is checked first because name[0] must exist for the test after it. The ranges
        // are plain ASCII, so a name with any byte of a multi-byte UTF-8 character is refused.
        bool identifier(std::u8string_view name)
        {
            if (name.empty() || name.size() > 32)
                return false;
            auto letter = [](char8_t c) { return (c >= u8'a' && c <= u8'z') || (c >= u8'A' && c <= u8'Z') || c == u8'_'; };
            if (!letter(name[0]))
                return false;
            for (char8_t c : name)
                if (!letter(c) && !(c >= u8'0' && c <= u8'9'))
                    return false;
            // The filter's own words are never property names.
            auto is = [&](std::u8string_view word)
            {
                if (name.size() != word.size())
                    return false;
                // Setting bit 0x20 folds ASCII capitals to lower case: 'A' is 0x41 and becomes
                // 0x61, so "AND", "And" and "and" all match. The loop above has left only letters,
                // digits and "_", and none of the non-letters folds to a letter. "Android" passes,
                // as its length differs.
                for (std::size_t i = 0; i < word.size(); ++i)
                    if ((name[i] | 0x20) != word[i])
                        return false;
                return true;
            };
            return !is(u8"and") && !is(u8"or");
        }

        // Each text brings its own surrounding spaces, so the builder adds none. A value cast from
        // outside the enumeration falls through to null, which BuildLobbyFilter turns into
        // nullopt.
        char8_t const* operatorText(FilterOperator op)
        {
            switch (op)
            {
            case FilterOperator::Equal: return u8" = ";
            case FilterOperator::NotEqual: return u8" <> ";
            case FilterOperator::Less: return u8" < ";
            case FilterOperator::LessOrEqual: return u8" <= ";
            case FilterOperator::Greater: return u8" > ";
            case FilterOperator::GreaterOrEqual: return u8" >= ";
            }
            return nullptr;
        }
    } // namespace

    std::u8string PercentEncode(std::u8string_view text)
    {
        static constexpr char8_t hex[] = u8"0123456789ABCDEF";
        std::u8string out;
        // A lower bound only: an escaped byte takes three places, so the string may still grow.
        out.reserve(text.size());
        for (char8_t c : text)
        {
            if (unreserved(c))
            {
                out.push_back(c);
                continue;
            }
            auto const byte = static_cast<unsigned char>(c);
            out.push_back(u8'%');
            // The high half of the byte comes first: 0xC3 gives 12 and 3, hence "%C3". "%" itself
            // is escaped too, so encoding a text twice changes it again: "%20" becomes "%2520".
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
        return out;
    }

    std::u8string BuildParameterText(std::vector<std::pair<std::u8string, std::u8string>> const& pairs)
    {
        std::u8string out;
        for (auto const& [key, value] : pairs)
        {
            // Even a pair with an empty key and value leaves "=" behind, so the text is empty only
            // before the first pair.
            if (!out.empty())
                out.push_back(u8'&');
            out += PercentEncode(key);
            out.push_back(u8'=');
            out += PercentEncode(value);
        }
        return out;
    }

    std::optional<std::u8string> BuildLobbyFilter(std::vector<FilterCondition> const& conditions)
    {
        std::u8string out;
        for (FilterCondition const& condition : conditions)
        {
            char8_t const* op = operatorText(condition.Operator);
            if (!identifier(condition.Property) || !op)
                return std::nullopt;
            if (!out.empty())
                out += u8" AND ";
            out += condition.Property;
            out += op;
            // A condition whose Value was never set holds the variant's first alternative, the
            // number 0, and is written as such. Numbers stay unquoted, with a leading "-" when
            // negative.
            if (auto const* number = std::get_if<std::int64_t>(&condition.Value))
            {
                std::string const digits = std::to_string(*number);
                out.append(digits.begin(), digits.end());
                continue;
            }
            std::u8string const& text = std::get<std::u8string>(condition.Value);
            out.push_back(u8'\'');
            for (char8_t c : text)
            {
                if (c == u8'\0')
                    return std::nullopt;
                // The extra quote goes in ahead of the original one: the value it's comes out as
                // 'it''s'.
                if (c == u8'\'')
                    out.push_back(u8'\'');
                out.push_back(c);
            }
            out.push_back(u8'\'');
        }
        return out;
    }
} // namespace SorvicCore::Matchmaking
