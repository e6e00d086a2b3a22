#pragma once

// The room-list filter of our master server: a small grammar of its own, never handed to a
// database. Comparisons of listed room properties joined by AND and OR (AND binds tighter),
// with parentheses:
//   filter := term { OR term }      term := cond { AND cond }
//   cond   := "(" filter ")" | name op value
//   name   := letter or "_", then letters, digits or "_" (at most 32)
//   op     := "=" | "<>" | "!=" | "<" | "<=" | ">" | ">="
//   value  := an integer, or text in single quotes (a quote inside written twice)
// Keywords are case-insensitive. A property that is absent, or of another kind than the value,
// makes its comparison false.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Kestro::RoomService::Match
{
    using FilterValue = std::variant<std::int64_t, std::string>;

    class LobbyFilter
    {
    public:
        // nullopt (with why) for text outside the grammar, longer than 1024 characters or nested
        // deeper than 8.
        static std::optional<LobbyFilter> parse(std::string const& text, std::string* why = nullptr);

        bool matches(std::function<std::optional<FilterValue>(std::string const&)> const& property) const;

    private:
        struct Node
        {
            enum Kind
            {
                COMPARE,
                AND,
                OR
            } kind = COMPARE;
            std::string name;
            std::string op;
            FilterValue value;
            std::vector<Node> children;
        };
        static bool eval(Node const& n, std::function<std::optional<FilterValue>(std::string const&)> const& property);

        Node mRoot;
    };
} // namespace Kestro::RoomService::Match
