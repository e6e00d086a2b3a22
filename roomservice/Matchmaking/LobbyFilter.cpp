/*
 * Turns a filter text into a tree of comparisons and evaluates that tree against one set of
 * properties at a time. Parsing is recursive descent: filter() reads terms joined by OR, term()
 * reads conditions joined by AND, and cond() reads one comparison or goes back to filter() for a
 * parenthesised group. The Parser exists only during parse(); the finished tree stays in the
 * LobbyFilter, and matches() walks it, fetching property values through the caller's function.
 */
#include "roomservice/Matchmaking/LobbyFilter.h"

#include <cctype>

namespace Kestro::RoomService::Match
{
    namespace
    {
        // The parsing methods take the node type as a template parameter because LobbyFilter::Node
        // is private and cannot be named here. Each returns false at the first error, and callers
        // pass that straight up.
        class Parser
        {
        public:
            explicit Parser(std::string const& t) : mText(t) {}

            template <typename Node> bool filter(Node& out, int depth)
            {
                // parse() starts at depth 0 and each open parenthesis adds one, so eight nested
                // groups pass and the ninth fails. This bounds the recursion here and later in
                // eval().
                if (depth > 8)
                    return fail("nested too deeply");
                Node first;
                if (!term(first, depth))
                    return false;
                out = std::move(first);
                while (keyword("OR"))
                {
                    Node next;
                    if (!term(next, depth))
                        return false;
                    // The first OR wraps what was read so far in a group; later ones append to it.
                    // "a=1 AND b=2 OR c=3" gives OR[AND[a, b], c], and "a=1 OR b=2 OR c=3" gives
                    // one OR with three children.
                    if (out.kind != Node::OR)
                    {
                        Node group;
                        group.kind = Node::OR;
                        group.children.push_back(std::move(out));
                        out = std::move(group);
                    }
                    out.children.push_back(std::move(next));
                }
                return true;
            }

            template <typename Node> bool term(Node& out, int depth)
            {
                Node first;
                if (!cond(first, depth))
                    return false;
                out = std::move(first);
                while (keyword("AND"))
                {
                    Node next;
                    if (!cond(next, depth))
                        return false;
                    // Same flattening as in filter(): one AND node collects all conditions of the
                    // term.
                    if (out.kind != Node::AND)
                    {
                        Node group;
                        group.kind = Node::AND;
                        group.children.push_back(std::move(out));
                        out = std::move(group);
                    }
                    out.children.push_back(std::move(next));
                }
                return true;
            }

            template <typename Node> bool cond(Node& out, int depth)
            {
                skip();
                if (peek() == '(')
                {
                    ++mPos;
                    // A group gets no node of its own; its content is written directly into the
                    // caller's node.
                    if (!filter(out, depth + 1))
                        return false;
                    skip();
                    if (peek() != ')')
                        return fail("')' expected");
                    ++mPos;
                    return true;
                }
                out.kind = Node::COMPARE;
                if (!name(out.name) || !op(out.op) || !value(out.value))
                    return false;
                return true;
            }

            bool done()
            {
                skip();
                return mPos == mText.size();
            }

            // Stays empty when the grammar was satisfied but text is left over; parse() then
            // supplies its own message.
            std::string why;

        private:
            bool fail(std::string const& w)
            {
                if (why.empty())
                    why = w + " at " + std::to_string(mPos);
                return false;
            }
            // Yields a NUL at the end of the text, which is no letter, digit, quote or
            // parenthesis, so callers need no end test of their own.
            char peek() const { return mPos < mText.size() ? mText[mPos] : '\0'; }
            void skip()
            {
                while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t'))
                    ++mPos;
            }
            static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
            static bool identPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

            // Consumes the word only on a full match, otherwise just the blanks before it. The
            // word must be given in upper case, since only the text's side is folded.
            bool keyword(char const* word)
            {
                skip();
                std::size_t const n = std::char_traits<char>::length(word);
                if (mText.size() - mPos < n)
                    return false;
                for (std::size_t i = 0; i < n; ++i)
                    if (std::toupper(static_cast<unsigned char>(mText[mPos + i])) != word[i])
                        return false;
                // The word must end here: in "a=1 ORDER=2" the D after OR keeps ORDER from being
                // read as the keyword.
                if (mPos + n < mText.size() && identPart(mText[mPos + n]))
                    return false;
                mPos += n;
                return true;
            }
            bool name(std::string& out)
            {
                skip();
                if (!identStart(peek()))
                    return fail("property name expected");
                std::size_t const start = mPos;
                while (identPart(peek()))
                    ++mPos;
                if (mPos - start > 32)
                    return fail("property name too long");
                out = mText.substr(start, mPos - start);
                // A keyword in place of a name means an operand is missing, as in "a=1 AND OR
                // b=2".
                if (out == "AND" || out == "OR" || out == "and" || out == "or")
                    return fail("property name expected");
                return true;
            }
            bool op(std::string& out)
            {
                skip();
                // The two-character operators come first; otherwise "<=" would be taken as "<" and
                // its "=" left for value() to reject.
                for (char const* candidate : {"<>", "!=", "<=", ">=", "=", "<", ">"})
                {
                    std::string const c = candidate;
                    if (mText.compare(mPos, c.size(), c) == 0)
                    {
                        // Both spellings of "not equal" are stored as "<>", so compare() has to
                        // know only one.
                        out = c == "!=" ? "<>" : c;
                        mPos += c.size();
                        return true;
                    }
                }
                return fail("comparison expected");
            }
            bool value(FilterValue& out)
            {
                skip();
                if (peek() == '\'')
                {
                    // A doubled quote stands for one quote inside the text.
                    std::string text;
                    std::size_t from = mPos + 1;
                    for (;;)
                    {
                        std::size_t const end = mText.find('\'', from);
                        if (end == std::string::npos)
                            return fail("unterminated text");
                        text.append(mText, from, end - from);
                        // For 'it''s' the first round appends "it" and one quote and resumes
                        // behind the pair; the second appends "s" and finds the closing quote.
                        if (end + 1 < mText.size() && mText[end + 1] == '\'')
                        {
                            text.push_back('\'');
                            from = end + 2;
                            continue;
                        }
                        // The position moves only once the closing quote is found, so an
                        // unterminated text is reported at its opening quote.
                        mPos = end + 1;
                        break;
                    }
                    out = std::move(text);
                    return true;
                }
                std::size_t const start = mPos;
                if (peek() == '-')
                    ++mPos;
                std::size_t const digits = mPos;
                while (std::isdigit(static_cast<unsigned char>(peek())))
                    ++mPos;
                // A lone minus has no digits and fails. At most 18 digits, leading zeros included,
                // always fit 64 bits, so std::stoll below cannot throw.
                if (mPos == digits || mPos - digits > 18)
                    return fail("number or text expected");
                out = static_cast<std::int64_t>(std::stoll(mText.substr(start, mPos - start)));
                return true;
            }

            // Only a reference: the text must outlive the parser.
            std::string const& mText;
            std::size_t mPos = 0;
        };

        template <typename T> bool compare(T const& a, std::string const& op, T const& b)
        {
            if (op == "=")
                return a == b;
            if (op == "<>")
                return a != b;
            if (op == "<")
                return a < b;
            if (op == "<=")
                return a <= b;
            if (op == ">")
                return a > b;
            // op() stores no other operator than the six, so ">=" is what remains.
            return a >= b;
        }
    } // namespace

    std::optional<LobbyFilter> LobbyFilter::parse(std::string const& text, std::string* why)
    {
        if (text.size() > 1024)
        {
            if (why)
                *why = "filter longer than 1024 characters";
            return std::nullopt;
        }
        Parser p(text);
        LobbyFilter f;
        // The order matters: done() is asked only after a successful filter(), so an empty reason
        // can only mean leftover text, as in "a=1 b=2".
        if (!p.filter(f.mRoot, 0) || !p.done())
        {
            if (why)
                *why = p.why.empty() ? "unexpected text after the filter" : p.why;
            return std::nullopt;
        }
        return f;
    }

    bool LobbyFilter::matches(std::function<std::optional<FilterValue>(std::string const&)> const& property) const
    {
        return eval(mRoot, property);
    }

    bool LobbyFilter::eval(Node const& n, std::function<std::optional<FilterValue>(std::string const&)> const& property)
    {
        // AND and OR stop at the first child that decides the result, so the property function may
        // not be called for the rest.
        switch (n.kind)
        {
        case Node::AND:
            for (auto const& c : n.children)
                if (!eval(c, property))
                    return false;
            return true;
        case Node::OR:
            for (auto const& c : n.children)
                if (eval(c, property))
                    return true;
            return false;
        case Node::COMPARE:
            break;
        }
        auto have = property(n.name);
        // An absent property fails every operator, "<>" included: "lvl <> 5" does not match when
        // there is no lvl. Equal indexes also guarantee that the std::get calls below find the
        // kind they ask for.
        if (!have || have->index() != n.value.index())
            return false;
        if (auto const* i = std::get_if<std::int64_t>(&*have))
            return compare(*i, n.op, std::get<std::int64_t>(n.value));
        return compare(std::get<std::string>(*have), n.op, std::get<std::string>(n.value));
    }
} // namespace Kestro::RoomService::Match
