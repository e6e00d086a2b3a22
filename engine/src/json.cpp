/*
 * Turns a Variant into JSON text. JSON::stringify starts a recursive writer at depth 0, which
 * chooses the form by type and calls itself for array items and dictionary values, while strings
 * and keys are escaped on the way out. The indent decides the layout: an empty one gives compact
 * text, any other puts each item on its own line.
 */
#include <godot_cpp/classes/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace godot
{
namespace
{
String repeat(const String &p_text, int p_count)
{
    String out;
    for (int i = 0; i < p_count; ++i) {
        out += p_text;
    }
    return out;
}

String quoted(const String &p_text)
{
    std::u32string out = U"\"";
    for (char32_t c : p_text.u32()) {
        switch (c) {
        case U'\\': out += U"\\\\"; break;
        case U'"': out += U"\\\""; break;
        case U'\b': out += U"\\b"; break;
        case U'\f': out += U"\\f"; break;
        case U'\n': out += U"\\n"; break;
        case U'\r': out += U"\\r"; break;
        case U'\t': out += U"\\t"; break;
        default:
            if (c < 0x20) {
                static const char32_t digits[] = U"0123456789abcdef";
                out += U"\\u00";
                out += digits[(c >> 4) & 0xF];
                out += digits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += U'"';
    return String(std::move(out));
}

String stringify_at(const Variant &p_value, const String &p_indent, int p_depth, bool p_sort_keys)
{
    // These two strings carry the line break and the space after a colon; repeating an empty
    // indent adds nothing, so both layouts share one path.
    const String end = p_indent.is_empty() ? String() : String("\n");
    const String colon = p_indent.is_empty() ? String(":") : String(": ");
    switch (p_value.get_type()) {
    case Variant::NIL: return "null";
    case Variant::BOOL: return p_value.booleanize() ? "true" : "false";
    case Variant::INT: return String::num_int64(static_cast<int64_t>(p_value));
    case Variant::FLOAT: {
        const double f = static_cast<double>(p_value);
        // JSON has no notation for infinity or NaN.
        if (!std::isfinite(f)) {
            return "null";
        }
        return String::num(f);
    }
    case Variant::ARRAY: {
        const Array items = p_value;
        if (items.is_empty()) {
            return "[]";
        }
        String out = String("[") + end;
        for (int64_t i = 0; i < items.size(); ++i) {
            if (i > 0) {
                out += String(",") + end;
            }
            out += repeat(p_indent, p_depth + 1) + stringify_at(items[i], p_indent, p_depth + 1, p_sort_keys);
        }
        // The closing bracket sits at the depth of the array itself, one less than its items. An
        // indent of two spaces writes [1] as "[", "  1" and "]" on three lines.
        return out + end + repeat(p_indent, p_depth) + "]";
    }
    case Variant::DICTIONARY: {
        const Dictionary entries = p_value;
        if (entries.is_empty()) {
            return "{}";
        }
        const Array key_list = entries.keys();
        std::vector<Variant> keys;
        for (int64_t i = 0; i < key_list.size(); ++i) {
            keys.push_back(key_list[i]);
        }
        if (p_sort_keys) {
            // Keys compare as text, so 10 comes before 9. The stable sort keeps keys with equal
            // text, such as 1 and "1", in their dictionary order.
            std::stable_sort(keys.begin(), keys.end(),
                             [](const Variant &a, const Variant &b) { return a.stringify() < b.stringify(); });
        }
        String out = String("{") + end;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) {
                out += String(",") + end;
            }
            // JSON keys must be strings, so the key 1 is written as "1", but the value is looked
            // up with the original key.
            out += repeat(p_indent, p_depth + 1) + quoted(keys[i].stringify()) + colon +
                   stringify_at(entries[keys[i]], p_indent, p_depth + 1, p_sort_keys);
        }
        return out + end + repeat(p_indent, p_depth) + "}";
    }
    // Strings and the types without a JSON form of their own end up here as quoted text.
    default: return quoted(p_value.stringify());
    }
}
} // namespace

String JSON::stringify(const Variant &p_data, const String &p_indent, bool p_sort_keys, bool /*p_full_precision*/)
{
    return stringify_at(p_data, p_indent, 0, p_sort_keys);
}
} // namespace godot
