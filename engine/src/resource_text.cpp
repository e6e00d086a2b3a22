/*
 * Turns an object's stored properties into lines of the form "name = value" and sets them on an
 * object again from such text. Saving walks the property list and hands each value to
 * value_to_text; loading splits the text into lines and hands what follows the equals sign to
 * text_to_value. The two value functions are a pair: a form written by one has to be recognised by
 * the other with the same type, so a new type needs a change in both. A line that cannot be read
 * is reported and passed over, and the rest still loads.
 */
#include "internal.hpp"

#include <kestro_standin/resource_text.hpp>

#include <godot_cpp/core/error_macros.hpp>

#include <cmath>
#include <cstdio>

namespace kestro_standin
{
using namespace godot;

namespace
{
// A line break has to be escaped because load_resource_text cuts the text into lines before it
// looks at quotes. The five characters escaped here are the ones unquote restores.
String quoted(const String &p_text)
{
    std::u32string out = U"\"";
    for (char32_t c : p_text.u32()) {
        switch (c) {
        case U'"':
            out += U"\\\"";
            break;
        case U'\\':
            out += U"\\\\";
            break;
        case U'\n':
            out += U"\\n";
            break;
        case U'\r':
            out += U"\\r";
            break;
        case U'\t':
            out += U"\\t";
            break;
        default:
            out += c;
        }
    }
    return String(out + U"\"");
}

// A quoted text starting at p_from; the position after the closing quote, or npos.
size_t unquote(const std::u32string &p_text, size_t p_from, String &r_text)
{
    if (p_from >= p_text.size() || p_text[p_from] != U'"') {
        return std::u32string::npos;
    }
    std::u32string out;
    for (size_t i = p_from + 1; i < p_text.size(); ++i) {
        const char32_t c = p_text[i];
        if (c == U'"') {
            // The result is written only once the closing quote is found; on failure r_text keeps
            // what it had.
            r_text = String(out);
            return i + 1;
        }
        if (c != U'\\') {
            out += c;
            continue;
        }
        // Steps onto the escaped character; a backslash at the very end has none, so the text is
        // refused.
        if (++i >= p_text.size()) {
            return std::u32string::npos;
        }
        switch (p_text[i]) {
        case U'n':
            out += U'\n';
            break;
        case U'r':
            out += U'\r';
            break;
        case U't':
            out += U'\t';
            break;
        case U'"':
        case U'\\':
            out += p_text[i];
            break;
        default:
            return std::u32string::npos;
        }
    }
    return std::u32string::npos;
}

// The carriage return is included so that lines ending in CR LF read the same. Line feeds are not,
// since the loader has already split on them.
std::u32string trimmed(const std::u32string &p_text)
{
    size_t begin = 0;
    size_t end = p_text.size();
    while (begin < end && (p_text[begin] == U' ' || p_text[begin] == U'\t' || p_text[begin] == U'\r')) {
        ++begin;
    }
    while (end > begin && (p_text[end - 1] == U' ' || p_text[end - 1] == U'\t' || p_text[end - 1] == U'\r')) {
        --end;
    }
    return p_text.substr(begin, end - begin);
}

bool parse_integer(const std::u32string &p_text, int64_t &r_value)
{
    // The longest value that fits, -9223372036854775808, has 20 characters with its sign.
    if (p_text.empty() || p_text.size() > 20) {
        return false;
    }
    size_t i = p_text[0] == U'-' ? 1 : 0;
    if (i == p_text.size()) {
        return false;
    }
    uint64_t value = 0;
    for (; i < p_text.size(); ++i) {
        if (p_text[i] < U'0' || p_text[i] > U'9') {
            return false;
        }
        const uint64_t digit = p_text[i] - U'0';
        // Tested before multiplying, since the unsigned product would wrap silently: value * 10 +
        // digit fits exactly when value is at most (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    const bool negative = p_text[0] == U'-';
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (value > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) {
        return false;
    }
    // Negating while still unsigned avoids signed overflow for the smallest value, whose positive
    // counterpart does not fit in int64_t.
    r_value = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}
} // namespace

String value_to_text(const Variant &p_value)
{
    switch (p_value.get_type()) {
    case Variant::NIL:
        return "null";
    case Variant::BOOL:
        return p_value.booleanize() ? "true" : "false";
    case Variant::INT:
        return String::num_int64(int64_t(p_value));
    case Variant::FLOAT: {
        char buffer[40];
        // Seventeen significant digits are enough to get the same double back.
        std::snprintf(buffer, sizeof(buffer), "%.17g", double(p_value));
        String text(buffer);
        // A whole number such as 3.0 prints as "3", which would be read back as an integer, so it
        // becomes "3.0". Text with a point or an exponent is already distinct, and the search for
        // "n" leaves inf and nan as they are.
        return text.find(".") < 0 && text.find("e") < 0 && text.find("n") < 0 ? text + ".0" : text;
    }
    case Variant::STRING:
        return quoted(p_value);
    case Variant::STRING_NAME:
        // The ampersand keeps a StringName apart from a String with the same text.
        return "&" + quoted(String(StringName(p_value)));
    case Variant::NODE_PATH:
        return "NodePath(" + quoted(String(NodePath(p_value))) + ")";
    default:
        // An unsupported type reports an error and is written as null, so the line itself stays
        // readable.
        ERR_FAIL_V_MSG("null", "The stand-in's resource text does not write " + Variant::get_type_name(p_value.get_type()) + ".");
    }
}

// Tries the forms from the most specific to the loosest, with floats last. False means that none
// fits, and r_value is then unchanged.
bool text_to_value(const String &p_text, Variant &r_value)
{
    const std::u32string text = trimmed(p_text.u32());
    if (text == U"null") {
        r_value = Variant();
        return true;
    }
    if (text == U"true" || text == U"false") {
        r_value = text == U"true";
        return true;
    }
    int64_t integer = 0;
    // Comes before the float so that 5 stays an integer while 5.0 does not. An integer too large
    // for int64_t fails here and is read as a float further down.
    if (parse_integer(text, integer)) {
        r_value = integer;
        return true;
    }
    String inner;
    if (!text.empty() && text[0] == U'"') {
        // The closing quote must end the text: for "a" b, unquote returns 3 but the size is 5, so
        // it is refused.
        if (unquote(text, 0, inner) != text.size()) {
            return false;
        }
        r_value = inner;
        return true;
    }
    if (text.size() > 1 && text[0] == U'&') {
        if (unquote(text, 1, inner) != text.size()) {
            return false;
        }
        r_value = StringName(inner);
        return true;
    }
    const std::u32string node_path = U"NodePath(";
    if (text.compare(0, node_path.size(), node_path) == 0) {
        const size_t end = unquote(text, node_path.size(), inner);
        // end is the position after the closing quote, where the bracket must be the last
        // character. In NodePath("a") that is index 12 of 13. The npos test comes first, so that
        // text is not indexed with it.
        if (end == std::u32string::npos || end + 1 != text.size() || text[end] != U')') {
            return false;
        }
        r_value = NodePath(inner);
        return true;
    }
    // A float: the engine's own reader accepts the usual decimal and exponent forms.
    const std::string narrow = String(text).utf8().get_data();
    // strtod would also take hexadecimal, inf, nan and leading blanks; the list of characters
    // shuts these out.
    if (narrow.empty() || narrow.size() > 64 || narrow.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char *end = nullptr;
    const double value = std::strtod(narrow.c_str(), &end);
    // Everything must be consumed: "1.5-2" passes the character test, but strtod stops after 1.5.
    if (end != narrow.c_str() + narrow.size()) {
        return false;
    }
    r_value = value;
    return true;
}

String save_resource_text(const Object &p_resource)
{
    String text = "[resource]\n";
    const TypedArray<Dictionary> list = p_resource.get_property_list();
    for (int64_t i = 0; i < list.size(); ++i) {
        const Dictionary entry = list[i];
        const int64_t usage = entry.get("usage", 0);
        // Only properties marked for storage are written; headings are left out even if they carry
        // that flag.
        if ((usage & PROPERTY_USAGE_STORAGE) == 0 ||
            (usage & (PROPERTY_USAGE_CATEGORY | PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP)) != 0) {
            continue;
        }
        const StringName name = entry.get("name", "");
        text += String(name) + " = " + value_to_text(p_resource.get(name)) + "\n";
    }
    return text;
}

Error load_resource_text(Object &p_resource, const String &p_text)
{
    const std::u32string &text = p_text.u32();
    bool failed = false;
    size_t start = 0;
    int line_number = 0;
    // The bound includes size() so that the piece after a final line break is handled as an empty
    // line; start then moves to size() + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(U'\n', start);
        if (end == std::u32string::npos) {
            end = text.size();
        }
        ++line_number;
        const std::u32string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Blank lines, section headers and lines starting with a semicolon hold no property; the
        // header's name is not checked.
        if (line.empty() || line[0] == U'[' || line[0] == U';') {
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them but a name
        // may not.
        const size_t equals = line.find(U'=');
        Variant value;
        if (equals == std::u32string::npos || equals == 0 || !text_to_value(String(line.substr(equals + 1)), value)) {
            _err_print_error(FUNCTION_STR, __FILE__, __LINE__,
                             "Resource text line " + String::num_int64(line_number) + " cannot be read; it is skipped.");
            failed = true;
            continue;
        }
        p_resource.set(StringName(String(trimmed(line.substr(0, equals)))), value);
    }
    // An error does not mean that nothing changed: the readable lines have already been set on the
    // object.
    return failed ? ERR_PARSE_ERROR : OK;
}
} // namespace kestro_standin
