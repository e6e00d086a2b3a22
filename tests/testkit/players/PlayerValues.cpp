/*
 * Turns the text of a command line into Variants and turns Variants back into one-line text.
 * parse_values() walks the line with one Reader, whose value() picks the kind from the first
 * character and calls itself for array elements and for dictionary keys and values. The methods
 * share the position "at" and move it forward as they consume text; a false return means that
 * error is set and parsing must stop.
 */
#include "tests/testkit/players/PlayerValues.h"

#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cctype>
#include <cstdlib>

using namespace godot;

namespace kestro_player
{
namespace
{
// Nesting is bounded so a runaway line cannot exhaust the stack.
constexpr int MAX_DEPTH = 32;

// Holds the text by reference, so the string must outlive the reader.
struct Reader {
    const std::string &text;
    size_t at = 0;
    std::string error;

    void skip_space()
    {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
    }
    bool fail(const std::string &p_why)
    {
        // The first error wins. An unterminated node path fails in quoted() and again in value(),
        // and the more exact inner message is the one kept.
        if (error.empty()) {
            error = p_why + " at column " + std::to_string(at + 1);
        }
        return false;
    }
    bool expect(char p_c)
    {
        skip_space();
        if (at < text.size() && text[at] == p_c) {
            ++at;
            return true;
        }
        return fail(std::string("expected '") + p_c + "'");
    }
    // The caller has already seen the opening quote at the current position. An escaped n or t
    // becomes a line break or tab, and another escaped character stands for itself, which undoes
    // what the test side's quoted() writes.
    bool quoted(std::string &r_out)
    {
        ++at; // the opening quote
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (at >= text.size()) {
                    // A backslash as the last character has nothing to escape, so the text counts
                    // as unterminated.
                    break;
                }
                const char e = text[at++];
                r_out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                r_out += c;
            }
        }
        return fail("unterminated text");
    }
    // Reads exactly p_count numbers in parentheses. For "(1, 2)" and a count of 2, strtod stops at
    // the comma and then at the closing parenthesis, and its end pointer tells how far to advance.
    bool numbers(std::vector<double> &r_out, size_t p_count)
    {
        if (!expect('(')) {
            return false;
        }
        for (size_t i = 0; i < p_count; ++i) {
            if (i > 0 && !expect(',')) {
                return false;
            }
            skip_space();
            const char *start = text.c_str() + at;
            char *end = nullptr;
            const double v = std::strtod(start, &end);
            if (end == start) {
                return fail("expected a number");
            }
            at += static_cast<size_t>(end - start);
            r_out.push_back(v);
        }
        return expect(')');
    }
    bool value(Variant &r_out, int p_depth)
    {
        // Top-level values have depth 0 and each container adds one, so 33 nested brackets pass if
        // the innermost is empty, while a value inside that one would have depth 33 and fail.
        if (p_depth > MAX_DEPTH) {
            return fail("nested too deeply");
        }
        skip_space();
        if (at >= text.size()) {
            return fail("expected a value");
        }
        const char c = text[at];
        if (c == '"') {
            std::string s;
            if (!quoted(s)) {
                return false;
            }
            r_out = String::utf8(s.c_str());
            return true;
        }
        if (c == '^') {
            ++at;
            std::string s;
            if (at >= text.size() || text[at] != '"' || !quoted(s)) {
                return fail("expected a quoted node path");
            }
            r_out = NodePath(String::utf8(s.c_str()));
            return true;
        }
        if (c == '[') {
            ++at;
            Array array;
            skip_space();
            // The empty array is handled before the loop, because the loop demands a value after
            // each bracket or comma. For the same reason "[1,]" fails with "expected a value" at
            // column 4.
            if (at < text.size() && text[at] == ']') {
                ++at;
                r_out = array;
                return true;
            }
            for (;;) {
                Variant element;
                if (!value(element, p_depth + 1)) {
                    return false;
                }
                array.push_back(element);
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (!expect(']')) {
                    return false;
                }
                r_out = array;
                return true;
            }
        }
        if (c == '{') {
            ++at;
            Dictionary dictionary;
            skip_space();
            if (at < text.size() && text[at] == '}') {
                ++at;
                r_out = dictionary;
                return true;
            }
            for (;;) {
                Variant key;
                Variant element;
                // An unquoted key ends at the colon, so {a:1} has the text key "a". A repeated key
                // keeps its last value.
                if (!value(key, p_depth + 1) || !expect(':') || !value(element, p_depth + 1)) {
                    return false;
                }
                dictionary[key] = element;
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (!expect('}')) {
                    return false;
                }
                r_out = dictionary;
                return true;
            }
        }
        // A bare word: a number, a keyword, a vector or plain text.
        // At the top level a bare word runs to the next space, so "player_joined(2," needs no quotes.
        const size_t start = at;
        // Without this test a top-level "V2(1,2)" would be read as one plain word, since bare
        // words there run to the next space. Inside containers the opening parenthesis ends the
        // word anyway.
        const bool vector = text.compare(at, 3, "V2(") == 0 || text.compare(at, 3, "V3(") == 0;
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) &&
               (p_depth == 0 && !vector ? true : text[at] != ',' && text[at] != ']' && text[at] != '}' && text[at] != ':' && text[at] != '(')) {
            ++at;
        }
        const std::string word = text.substr(start, at - start);
        // These two words are reserved: a bare V2 with no parenthesis after it is an error, so as
        // plain text it needs quotes.
        if (word == "V2" || word == "V3") {
            std::vector<double> v;
            if (!numbers(v, word == "V2" ? 2 : 3)) {
                return false;
            }
            if (word == "V2") {
                r_out = Vector2(real_t(v[0]), real_t(v[1]));
            } else {
                r_out = Vector3(real_t(v[0]), real_t(v[1]), real_t(v[2]));
            }
            return true;
        }
        // Happens only inside a container, when a delimiter stands where a value should be; a
        // top-level word has at least one character.
        if (word.empty()) {
            return fail("expected a value");
        }
        if (word == "null") {
            r_out = Variant();
            return true;
        }
        if (word == "true" || word == "false") {
            r_out = word == "true";
            return true;
        }
        char *end = nullptr;
        // Integers are tried before reals, and each must use up the whole word: 3 becomes an
        // integer, 3.0 and 1e3 become reals, and 12ab stays text.
        const long long integer = std::strtoll(word.c_str(), &end, 10);
        if (end && *end == '\0') {
            r_out = int64_t(integer);
            return true;
        }
        const double real = std::strtod(word.c_str(), &end);
        if (end && *end == '\0') {
            r_out = real;
            return true;
        }
        r_out = String::utf8(word.c_str());
        return true;
    }
};
} // namespace

// Values are appended without clearing r_values, so after a failure it still holds those read
// before the error. An empty or blank text succeeds and adds nothing.
bool parse_values(const std::string &p_text, std::vector<Variant> &r_values, std::string &r_error)
{
    Reader reader{p_text, 0, {}};
    for (;;) {
        reader.skip_space();
        if (reader.at >= p_text.size()) {
            return true;
        }
        Variant value;
        if (!reader.value(value, 0)) {
            r_error = reader.error;
            return false;
        }
        r_values.push_back(value);
    }
}

// Keeps a text within one line for line-based output. Backslashes pass unchanged, so a real line
// break and a written \n look alike afterwards.
std::string one_line(const std::string &p_text)
{
    std::string out;
    out.reserve(p_text.size());
    for (const char c : p_text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// The temporary UTF-8 buffer lives until the whole expression ends, and one_line() has its own
// copy by then.
std::string format_value(const Variant &p_value) { return one_line(p_value.stringify().utf8().get_data()); }
} // namespace kestro_player
