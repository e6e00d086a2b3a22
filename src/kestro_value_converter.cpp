/*
 * Translates Godot values, texts and Dictionaries into their session layer forms and back. Two
 * switches carry the single values, one on the Variant's type going out and one on the session
 * variant's index coming in; the public functions call into them, and two table templates run them
 * once per entry. A caller that knows the entry's key passes it along, and a lossy value is then
 * reported through the engine's warnings. The set of reported keys and the flag that ends
 * reporting are shared by both directions and last for the whole process.
 */
#include "src/kestro_value_converter.h"

#include "src/kestro_project_settings.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <variant>

using namespace godot;
using SorvicCore::Matchmaking::SorvicDictionary;
using SorvicCore::Matchmaking::SorvicKey;
using SorvicCore::Matchmaking::SorvicMap;
using SorvicCore::Matchmaking::SorvicValue;

namespace
{
constexpr int LOG_LEVEL_WARNING = 2;
// Keys remembered as reported: bounded, since other players choose them.
constexpr size_t MAX_REPORTED_KEYS = 256;
// A key is shown up to this many bytes (cut at a character boundary), control bytes as '?'.
constexpr size_t MAX_SHOWN_KEY_BYTES = 64;

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised.
std::unordered_set<std::string> &reported_keys()
{
    static std::unordered_set<std::string> keys;
    return keys;
}
// Once set, report_loss returns before it looks at the set; forget_reported_losses clears it.
bool reports_exhausted = false;

std::string shown_key(std::u8string_view p_key)
{
    size_t length = p_key.size();
    if (length > MAX_SHOWN_KEY_BYTES) {
        length = MAX_SHOWN_KEY_BYTES;
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a lead byte.
        // If a three-byte character fills bytes 62 to 64, length goes from 64 to 63 to 62 and the
        // whole character is left out. The index is in range because the key is longer than the
        // limit here.
        while (length > 0 && (static_cast<unsigned char>(p_key[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::string out;
    out.reserve(length + 3);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(p_key[i]);
        // Bytes from 0x80 up pass unchanged, so characters of several bytes survive, while a line
        // break in a key cannot split the warning.
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    if (length < p_key.size()) {
        out += "...";
    }
    return out;
}

// One warning per key and direction for the whole process.
void report_loss(char p_direction, std::u8string_view p_key, const std::string &p_what)
{
    // Below the warning level nothing is remembered either, so a key can still be reported if the
    // level is raised later.
    if (KestroProjectSettings::get_log_level() < LOG_LEVEL_WARNING || reports_exhausted) {
        return;
    }
    const std::string key = shown_key(p_key);
    // The direction leads the id: a key hp gives >hp when sent and <hp when read, and each may
    // warn once. The id uses the shown form, so long keys that are cut to the same text count as
    // one. The kind of loss is not part of it, so a second kind of loss for the same key stays
    // quiet.
    std::string id(1, p_direction);
    id += key;
    std::unordered_set<std::string> &keys = reported_keys();
    if (keys.count(id)) {
        return;
    }
    // With 256 ids stored, the next new one gets this closing notice in place of its own warning,
    // and the set grows no further.
    if (keys.size() >= MAX_REPORTED_KEYS) {
        reports_exhausted = true;
        WARN_PRINT("[Kestro Godot] Further values lost in conversion are not reported.");
        return;
    }
    keys.insert(id);
    std::string text = "[Kestro Godot] Value of key '";
    text.append(key).append("' ").append(p_what);
    WARN_PRINT(String::utf8(text.data(), static_cast<int64_t>(text.size())));
}

std::string engine_type_name(const Variant &p_value)
{
    const CharString name = Variant::get_type_name(p_value.get_type()).utf8();
    return std::string(name.get_data(), static_cast<size_t>(name.length()));
}

// A null p_key only silences the reports; the returned value is the same with or without it.
SorvicValue convert_to_session(const Variant &p_value, const std::u8string_view *p_key)
{
    switch (p_value.get_type()) {
    case Variant::BOOL:
        return SorvicValue(static_cast<bool>(p_value));
    case Variant::INT: {
        const int64_t whole = p_value;
        // 2147483647 still goes out as 32 bits, 2147483648 as 64.
        if (whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()) {
            return SorvicValue(static_cast<int32_t>(whole));
        }
        // Wrapping to 32 bits would corrupt ids and times: the session layer carries 64 bits.
        return SorvicValue(whole);
    }
    case Variant::FLOAT: {
        const double wide = p_value;
        const float narrow = static_cast<float>(wide);
        // Widening the narrowed value back shows whether anything was lost: 0.5 comes back equal
        // and stays quiet, 0.1 does not and is reported. The finite test is needed because NaN is
        // unequal even to itself and would be reported each time.
        if (p_key && std::isfinite(wide) && static_cast<double>(narrow) != wide) {
            report_loss('>', *p_key, "is sent as a 32-bit float and loses precision.");
        }
        return SorvicValue(narrow);
    }
    case Variant::STRING:
        return SorvicValue(KestroValueConverter::godot_string_to_u8(p_value));
    // Null, StringName, arrays and engine vectors land here, among others. StringName is a type of
    // its own and does not match the STRING case.
    default:
        if (p_key) {
            std::string what = "(";
            what.append(engine_type_name(p_value)).append(") has no session form and is sent as 0.");
            report_loss('>', *p_key, what);
        }
        return SorvicValue(int32_t(0));
    }
}

// Covers the indexes that have no case in convert_to_engine. An alternative that gains a case
// there no longer needs its text here.
const char *session_type_name(size_t p_index)
{
    switch (p_index) {
    case 10:
        return "a vector of 16-bit integers";
    case 12:
        return "a vector of 64-bit integers";
    case 14:
        return "a vector of 64-bit floats";
    case 15:
        return "a vector of bools";
    case 17:
        return "a vector of values";
    case 18:
        return "a map";
    case 19:
        return "a dictionary";
    default:
        return "a custom value";
    }
}

// Table B, with the key of a table entry for the report of a value that has no engine form.
Variant convert_to_engine(const SorvicValue &p_value, const std::u8string *p_key)
{
    // The case numbers are positions in SorvicValue's list of alternatives. Reordering that list,
    // or inserting into it, means renumbering both this switch and session_type_name.
    switch (p_value.index()) {
    case 0:
        return Variant();
    case 1:
        return Variant(std::get<1>(p_value));
    case 2:
        return Variant(static_cast<int64_t>(std::get<2>(p_value)));
    case 3:
        return Variant(static_cast<int64_t>(std::get<3>(p_value)));
    case 4:
        return Variant(static_cast<int64_t>(std::get<4>(p_value)));
    case 5:
        return Variant(std::get<5>(p_value));
    case 6:
        return Variant(static_cast<double>(std::get<6>(p_value)));
    case 7:
        return Variant(std::get<7>(p_value));
    case 8:
        return Variant(KestroValueConverter::to_godot_string(std::get<8>(p_value)));
    case 9: {
        const std::vector<uint8_t> &bytes = std::get<9>(p_value);
        PackedByteArray out;
        out.resize(static_cast<int64_t>(bytes.size()));
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!bytes.empty()) {
            std::memcpy(out.ptrw(), bytes.data(), bytes.size());
        }
        return Variant(out);
    }
    case 11: {
        const std::vector<int32_t> &items = std::get<11>(p_value);
        PackedInt32Array out;
        out.resize(static_cast<int64_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            out.set(static_cast<int64_t>(i), items[i]);
        }
        return Variant(out);
    }
    case 13: {
        const std::vector<float> &items = std::get<13>(p_value);
        PackedFloat32Array out;
        out.resize(static_cast<int64_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            out.set(static_cast<int64_t>(i), items[i]);
        }
        return Variant(out);
    }
    case 16:
        return Variant(KestroValueConverter::vector_to_packed_strings(std::get<16>(p_value)));
    default:
        if (p_key) {
            std::string what = "(";
            what.append(session_type_name(p_value.index())).append(") has no engine form and is read as null.");
            report_loss('<', *p_key, what);
        }
        return Variant();
    }
}

template <typename Table>
Dictionary table_to_dictionary(const Table &p_table)
{
    Dictionary out;
    // Keys and Values are parallel lists; stopping at the shorter one keeps both indexes in range
    // if their lengths differ.
    const size_t count = std::min(p_table.Keys.size(), p_table.Values.size());
    for (size_t i = 0; i < count; ++i) {
        const auto *key = std::get_if<std::u8string>(&p_table.Keys[i]);
        // An entry whose key is not text is skipped whole, without a warning.
        if (!key) {
            continue;
        }
        out[KestroValueConverter::to_godot_string(*key)] = convert_to_engine(p_table.Values[i], key);
    }
    return out;
}

// Table must offer Keys, Values and Set; it is used with SorvicMap and SorvicDictionary.
template <typename Table>
Table dictionary_to_table(const Dictionary &p_dictionary)
{
    Table out;
    // Keys and values come in the same order: the values need no lookups. A value is thus read
    // under its own key (a lookup under the key's text would miss 1 for "1").
    const Array keys = p_dictionary.keys();
    const Array values = p_dictionary.values();
    const int64_t count = std::min(keys.size(), values.size());
    out.Keys.reserve(static_cast<size_t>(count));
    out.Values.reserve(static_cast<size_t>(count));
    // Distinct String keys have distinct texts: they are appended as they come. Only a key of
    // another type can meet a text seen before (1 and "1"), so then every entry goes through Set.
    bool all_strings = true;
    for (int64_t i = 0; i < count && all_strings; ++i) {
        all_strings = keys[i].get_type() == Variant::STRING;
    }
    for (int64_t i = 0; i < count; ++i) {
        const Variant &key = keys[i];
        std::u8string text = KestroValueConverter::godot_string_to_u8(String(key));
        const std::u8string_view shown = text;
        // The conversion must come before text is moved into the table below, because shown is a
        // view of text's bytes.
        SorvicValue value = convert_to_session(values[i], &shown);
        if (all_strings) {
            out.Keys.emplace_back(std::move(text));
            out.Values.push_back(std::move(value));
        } else {
            // For a Dictionary with 1 mapped to a, then the String 1 mapped to b, both keys become
            // the text 1. Set leaves one entry, holding b, where plain appending would leave two.
            out.Set(SorvicKey(std::move(text)), std::move(value));
        }
    }
    return out;
}
} // namespace

namespace KestroValueConverter
{
// The bytes are copied as they stand: input that is not valid UTF-8 stays invalid.
std::u8string to_u8string(const std::string &p_text) { return std::u8string(p_text.begin(), p_text.end()); }

std::u8string_view to_u8string_view(const std::string &p_text)
{
    return std::u8string_view(reinterpret_cast<const char8_t *>(p_text.data()), p_text.size());
}

std::u8string u8string_from_view(const char8_t *p_data, size_t p_length)
{
    // Building a string from a null pointer is undefined, so null gives the empty text whatever
    // p_length says.
    return p_data ? std::u8string(p_data, p_length) : std::u8string();
}

// Works in two passes that must follow the same rules: the first counts the bytes, the second
// writes them. If they disagreed, the writes would run past the end of out or leave zero bytes at
// its tail.
std::u8string godot_string_to_u8(const String &p_text)
{
    // Measured first, then encoded straight into the result: one allocation, no CharString.
    const int64_t length = p_text.length();
    std::u8string out;
    if (length <= 0) {
        return out;
    }
    const char32_t *code = p_text.ptr();
    // Rejects the surrogate range and anything above the last Unicode code point, neither of which
    // may be encoded in UTF-8.
    const auto valid = [](char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
    size_t bytes = 0;
    for (int64_t i = 0; i < length; ++i) {
        // Not a character: the engine writes the replacement character (3 bytes) too.
        const char32_t c = valid(code[i]) ? code[i] : 0xFFFD;
        // The codes 0x41, 0xE9, 0x20AC and 0x1F600 take 1, 2, 3 and 4 bytes, 10 in total.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    out.resize(bytes);
    char8_t *at = out.data();
    // Each code needs at least one byte, so the totals match only if every code took exactly one.
    // A replaced code counts three, so none can be present and code can be copied without the
    // valid test.
    if (bytes == static_cast<size_t>(length)) { // all ASCII: one byte each
        for (int64_t i = 0; i < length; ++i) {
            at[i] = static_cast<char8_t>(code[i]);
        }
        return out;
    }
    for (int64_t i = 0; i < length; ++i) {
        const char32_t c = valid(code[i]) ? code[i] : 0xFFFD;
        if (c < 0x80) {
            *at++ = static_cast<char8_t>(c);
            continue;
        }
        // The branches write the lead and middle bytes, and the shared line after them writes the
        // last one. 0x20AC takes the middle branch: 0xE2, then 0x82, and finally 0xAC.
        if (c < 0x800) {
            *at++ = static_cast<char8_t>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *at++ = static_cast<char8_t>(0xE0 | (c >> 12));
            *at++ = static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *at++ = static_cast<char8_t>(0xF0 | (c >> 18));
            *at++ = static_cast<char8_t>(0x80 | ((c >> 12) & 0x3F));
            *at++ = static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
        }
        *at++ = static_cast<char8_t>(0x80 | (c & 0x3F));
    }
    return out;
}

String to_godot_string(std::u8string_view p_text)
{
    // An empty view may carry a null pointer, so it is answered before the data is touched.
    if (p_text.empty()) {
        return String();
    }
    // The length is passed because a view need not end in a terminator.
    return String::utf8(reinterpret_cast<const char *>(p_text.data()), static_cast<int64_t>(p_text.size()));
}

String cstr_to_godot_string(const char *p_text) { return p_text ? String::utf8(p_text) : String(); }

std::vector<std::u8string> packed_strings_to_vector(const PackedStringArray &p_strings)
{
    std::vector<std::u8string> out;
    out.reserve(static_cast<size_t>(p_strings.size()));
    for (int64_t i = 0; i < p_strings.size(); ++i) {
        out.push_back(godot_string_to_u8(p_strings[i]));
    }
    return out;
}

PackedStringArray vector_to_packed_strings(const std::vector<std::u8string> &p_strings)
{
    PackedStringArray out;
    out.resize(static_cast<int64_t>(p_strings.size()));
    for (size_t i = 0; i < p_strings.size(); ++i) {
        out.set(static_cast<int64_t>(i), to_godot_string(p_strings[i]));
    }
    return out;
}

SorvicValue variant_to_sorvic_value(const Variant &p_value) { return convert_to_session(p_value, nullptr); }

SorvicValue variant_to_sorvic_value(const Variant &p_value, std::u8string_view p_key)
{
    return convert_to_session(p_value, &p_key);
}

// Without a key, a value that has no engine form becomes null with no warning.
Variant sorvic_value_to_variant(const SorvicValue &p_value) { return convert_to_engine(p_value, nullptr); }

Dictionary map_to_dictionary(const SorvicMap &p_map) { return table_to_dictionary(p_map); }
Dictionary dictionary_to_variant(const SorvicDictionary &p_dictionary) { return table_to_dictionary(p_dictionary); }
SorvicMap dictionary_to_map(const Dictionary &p_dictionary) { return dictionary_to_table<SorvicMap>(p_dictionary); }

SorvicDictionary dictionary_to_sorvic_dictionary(const Dictionary &p_dictionary)
{
    return dictionary_to_table<SorvicDictionary>(p_dictionary);
}

// Both parts are reset together: with the flag still set, report_loss would return before it
// looked at the emptied set.
void forget_reported_losses()
{
    reported_keys().clear();
    reports_exhausted = false;
}
} // namespace KestroValueConverter
