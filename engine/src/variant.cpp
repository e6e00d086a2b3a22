/*
 * Holds the value types that script-style code passes around: a copy-on-write text of 32-bit code
 * points, a growable list, a dictionary that keeps insertion order, and the Variant that can carry
 * any of them. Text is written in two steps, reserve_own() for a private buffer and then
 * set_length() to close it. Array and Dictionary reach their contents through a shared pointer,
 * and their elements, keys and values are Variants, so copying, comparing, hashing and printing
 * recurse between the containers and Variant. A Variant is a type tag, an ownership mark and
 * sixteen bytes of storage; copy_from() and release() read the tag and the mark together to decide
 * what is shared or freed. Variant::hash() and Variant::operator== have to agree, because the
 * dictionary's table relies on both.
 */
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace godot
{
// ---- String ----

String::Buffer *String::allocate(size_t p_capacity)
{
    // The extra code point is room for the terminating zero, so p_capacity counts text only. The
    // count starts at one and that reference belongs to the caller.
    void *memory = ::operator new(sizeof(Buffer) + (p_capacity + 1) * sizeof(char32_t));
    Buffer *buffer = new (memory) Buffer{{1}, 0, p_capacity};
    buffer->text()[0] = 0;
    return buffer;
}

// Mirrors allocate(): the header was built by placement new in raw memory, so it is destroyed by
// hand and the raw block is then given back. The text behind it consists of plain integers and
// needs no destruction.
void String::free_buffer(Buffer *p_buffer)
{
    p_buffer->~Buffer();
    ::operator delete(p_buffer);
}

// Makes the buffer this String's alone with room for p_capacity code points; the text is kept.
char32_t *String::reserve_own(size_t p_capacity)
{
    // A count of one means no other String reads this buffer, so it may be written in place. The
    // acquire load makes what other holders did before dropping their references visible here.
    // Size and text are left as they were; the caller sets the new length afterwards.
    if (buffer && buffer->refs.load(std::memory_order_acquire) == 1 && buffer->capacity >= p_capacity) {
        return buffer->text();
    }
    // Taking the larger of the two means a request smaller than the present text never cuts it:
    // with 10 code points and a request for 4, the new buffer has room for 10.
    const size_t size = static_cast<size_t>(length());
    Buffer *own = allocate(std::max(p_capacity, size));
    if (size) {
        std::memcpy(own->text(), buffer->text(), size * sizeof(char32_t));
    }
    own->size = size;
    own->text()[size] = 0;
    // The old buffer is let go only after its text has been copied, since this may be its last
    // reference.
    release();
    buffer = own;
    return own->text();
}

// Second half of each write through reserve_own(): fixes the size and the terminator once the code
// points are in place. p_size must not exceed the reserved capacity; at exactly the capacity the
// zero lands in the extra slot made by allocate().
void String::set_length(size_t p_size)
{
    if (!buffer) {
        return;
    }
    buffer->size = p_size;
    buffer->text()[p_size] = 0;
    if (p_size == 0) {
        release(); // the empty text holds no buffer
    }
}

String::String(std::u32string_view p_data)
{
    // Empty input allocates nothing, which keeps the rule that an empty text has no buffer.
    if (!p_data.empty()) {
        char32_t *out = reserve_own(p_data.size());
        std::memcpy(out, p_data.data(), p_data.size() * sizeof(char32_t));
        set_length(p_data.size());
    }
}

String::String(const char *p_latin1)
{
    // A null pointer counts as empty text, and strlen is not called on it.
    const size_t size = p_latin1 ? std::strlen(p_latin1) : 0;
    if (size) {
        char32_t *out = reserve_own(size);
        for (size_t i = 0; i < size; ++i) {
            // Widening goes through unsigned char because plain char may be signed: the byte 0xE9
            // must become U+00E9, not 0xFFFFFFE9.
            out[i] = static_cast<unsigned char>(p_latin1[i]);
        }
        set_length(size);
    }
}

// The null test comes first because building a string_view from a null pointer is undefined.
String::String(const char32_t *p_utf32) : String(p_utf32 ? std::u32string_view(p_utf32) : std::u32string_view()) {}

String::String(const wchar_t *p_wide)
{
    const size_t size = p_wide ? std::wcslen(p_wide) : 0;
    if (size) {
        char32_t *out = reserve_own(size);
        for (size_t i = 0; i < size; ++i) {
            out[i] = static_cast<char32_t>(p_wide[i]);
        }
        set_length(size);
    }
}

String String::utf8(const char *p_utf8, int64_t p_len)
{
    // Decodes p_len bytes, or up to the terminating zero when p_len is negative. A zero byte ends
    // the text even inside a given length. Malformed input does not fail the call: each offending
    // byte becomes U+FFFD and decoding goes on with the next one.
    String result;
    if (!p_utf8) {
        return result;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(p_utf8);
    const size_t size = p_len < 0 ? std::char_traits<char>::length(p_utf8) : static_cast<size_t>(p_len);
    if (size == 0) {
        return result;
    }
    char32_t *out = result.reserve_own(size); // never more code points than bytes
    size_t written = 0;
    bool bad = false;
    for (size_t i = 0; i < size && bytes[i];) {
        const unsigned char lead = bytes[i];
        size_t extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            out[written++] = lead;
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead byte tells how many continuation bytes follow and gives the top bits of the
            // code. For E2 82 AC, extra is 2 and code starts as 0x02; the loop below makes it 0x82
            // and then 0x20AC.
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above cannot start a
            // sequence.
            bad = true;
            out[written++] = 0xFFFD;
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            // The bound is tested before the byte is read, so a sequence cut off by the end of the
            // input is malformed and nothing past the end is touched.
            if (i + k >= size || (bytes[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Smallest code that needs each number of continuation bytes, indexed by extra. It rejects
        // overlong forms: C0 80 decodes to 0, which is below minimum[1] = 0x80. Surrogates and
        // codes above 0x10FFFF are refused in the same test.
        static constexpr char32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (!ok || code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            bad = true;
            out[written++] = 0xFFFD;
            // Steps over the lead byte alone, so a good character right after a broken lead
            // survives: E2 41 gives U+FFFD and then 'A'. One output for one input byte also keeps
            // written within the reserved size.
            ++i;
            continue;
        }
        out[written++] = code;
        i += extra + 1;
    }
    // If the very first byte is zero, written is 0 and this drops the reserved buffer again.
    result.set_length(written);
    // Reported once for the whole text, however many bytes were bad.
    if (bad) {
        _err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Unicode parsing error: Invalid unicode codepoint.", false, true);
    }
    return result;
}

CharString String::utf8() const
{
    // Encodes each code point in one to four bytes. The reserve is a lower bound that is exact for
    // pure ASCII text; the string grows by itself for anything wider.
    std::string out;
    out.reserve(static_cast<size_t>(length()));
    for (char32_t c : view()) {
        // A String can hold values that are not valid code points, for example from the char32_t
        // constructor. They are replaced here, so the output stays well-formed UTF-8.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three-byte form, six bits in each continuation byte: 0x20AC gives E0|2 = E2, then
            // 80|02 = 82, then 80|2C = AC, the reverse of the decoding above.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return CharString(std::move(out));
}

CharString String::ascii() const
{
    std::string out;
    // Each code point outside ASCII becomes one '?', so the result has as many bytes as the text
    // has code points.
    for (char32_t c : view()) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return CharString(std::move(out));
}

String String::num(double p_num, int p_decimals)
{
    // Not-a-number and the infinities are spelled out here, which keeps their text independent of
    // how the C library prints them.
    if (std::isnan(p_num)) {
        return "nan";
    }
    if (std::isinf(p_num)) {
        return p_num < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    // Zero or more p_decimals ask for a fixed number of places, capped at 30. A negative value
    // picks the short form with up to 14 significant digits and no trailing zeros: 0.1 + 0.2
    // prints as 0.3, and 1.0 prints as 1.
    if (p_decimals >= 0) {
        std::snprintf(buffer, sizeof(buffer), "%.*f", p_decimals > 30 ? 30 : p_decimals, p_num);
        return String(buffer);
    }
    std::snprintf(buffer, sizeof(buffer), "%.14g", p_num);
    return String(buffer);
}

String String::num_int64(int64_t p_num, int p_base, bool p_capitalize_hex)
{
    if (p_base < 2 || p_base > 36) {
        p_base = 10;
    }
    const bool negative = p_num < 0;
    // The sign is removed in unsigned arithmetic because the smallest int64_t has no positive
    // counterpart: negating it as signed would overflow, while 0 - 2^63 modulo 2^64 gives the
    // wanted 2^63.
    uint64_t value = negative ? 0 - static_cast<uint64_t>(p_num) : static_cast<uint64_t>(p_num);
    String digits = num_uint64(value, p_base, p_capitalize_hex);
    return negative ? String("-") + digits : digits;
}

String String::num_uint64(uint64_t p_num, int p_base, bool p_capitalize_hex)
{
    // A base outside 2 to 36 has no digits in 0-9 and a-z, so it falls back to decimal.
    if (p_base < 2 || p_base > 36) {
        p_base = 10;
    }
    // 64 places are enough for the longest case, the largest value in base 2. Digits come out
    // lowest first, so the array is filled from its end: 255 in base 16 writes 'f' at 63 and 'f'
    // at 62, and the view starts at 62.
    char32_t digits[64];
    size_t at = sizeof(digits) / sizeof(digits[0]);
    // The test sits at the end so that zero still yields one digit, "0".
    do {
        const unsigned digit = static_cast<unsigned>(p_num % static_cast<unsigned>(p_base));
        digits[--at] = digit < 10 ? U'0' + digit : (p_capitalize_hex ? U'A' : U'a') + digit - 10;
        p_num /= static_cast<unsigned>(p_base);
    } while (p_num);
    return String(std::u32string_view(digits + at, sizeof(digits) / sizeof(digits[0]) - at));
}

bool String::begins_with(const String &p_prefix) const { return view().starts_with(p_prefix.view()); }

bool String::ends_with(const String &p_suffix) const { return view().ends_with(p_suffix.view()); }

int64_t String::find(const String &p_what, int64_t p_from) const
{
    const std::u32string_view data = view();
    // A start equal to the length is allowed: only an empty p_what can match there. A negative
    // start or one beyond the end gives -1, the same answer as not found.
    if (p_from < 0 || static_cast<size_t>(p_from) > data.size()) {
        return -1;
    }
    const size_t at = data.find(p_what.view(), static_cast<size_t>(p_from));
    return at == std::u32string_view::npos ? -1 : static_cast<int64_t>(at);
}

String String::substr(int64_t p_from, int64_t p_len) const
{
    const std::u32string_view data = view();
    // string_view::substr throws when the start is past the end, so such starts are answered here
    // with the empty text.
    if (p_from < 0 || static_cast<size_t>(p_from) >= data.size()) {
        return String();
    }
    // A negative p_len means up to the end, and a p_len that reaches too far is clipped by
    // string_view::substr.
    return String(data.substr(static_cast<size_t>(p_from), p_len < 0 ? std::u32string_view::npos : static_cast<size_t>(p_len)));
}

String String::replace(const String &p_what, const String &p_with) const
{
    const std::u32string_view data = view();
    const std::u32string_view what = p_what.view();
    // An empty pattern matches everywhere without moving the search forward, so the loop below
    // would never end.
    if (what.empty()) {
        return *this;
    }
    std::u32string out;
    size_t at = 0;
    // The search resumes behind the match in the source text. Matches therefore do not overlap and
    // inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t next; (next = data.find(what, at)) != std::u32string_view::npos; at = next + what.size()) {
        out.append(data.substr(at, next - at));
        out.append(p_with.view());
    }
    out.append(data.substr(at));
    return String(out);
}

String String::to_lower() const
{
    std::u32string out(view());
    for (char32_t &c : out) {
        // Only the 26 ASCII letters change; other capitals, such as U+00C9, stay as they are.
        if (c >= U'A' && c <= U'Z') {
            c = c - U'A' + U'a';
        }
    }
    return String(out);
}

String String::operator%(const Variant &p_values) const
{
    // An array supplies one argument for each element, any other value is the single argument. To
    // print an array through one %s, wrap it in another array.
    Array values;
    if (p_values.get_type() == Variant::ARRAY) {
        values = p_values;
    } else {
        values.push_back(p_values);
    }
    const std::u32string_view data = view();
    std::u32string out;
    int64_t next = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        // Only %% and %s are directives here. A % before any other character, or at the very end,
        // is copied as ordinary text. For example "%s of %s%%" with [3, 10] gives "3 of 10%".
        if (data[i] == U'%' && i + 1 < data.size()) {
            if (data[i + 1] == U'%') {
                out += U'%';
                ++i;
                continue;
            }
            if (data[i + 1] == U's') {
                // Too few arguments report an error and return the format text unchanged, not the
                // part built so far.
                ERR_FAIL_COND_V_MSG(next >= values.size(), *this, "Not enough arguments for format string.");
                out.append(String(values[next++]).view());
                ++i;
                continue;
            }
        }
        out += data[i];
    }
    // Arguments left over are an error as well, again answered with the untouched format.
    ERR_FAIL_COND_V_MSG(next < values.size(), *this, "Not all arguments converted during string formatting.");
    return String(out);
}

int64_t String::to_int() const
{
    // As the engine: non-digits are skipped, the first '.' ends the number, overflow saturates.
    bool negative = false;
    // Separates a sign from a later dash: before the first digit each '-' flips the sign, after it
    // a dash is skipped like any other non-digit, so "1-2" reads as 12.
    bool seen_digit = false;
    uint64_t value = 0;
    bool saturated = false;
    for (char32_t c : view()) {
        if (c == U'.') {
            break;
        }
        if (c == U'-' && !seen_digit) {
            negative = !negative;
        } else if (c >= U'0' && c <= U'9') {
            seen_digit = true;
            // Tested before multiplying, so value never passes the int64_t maximum. With value
            // 922337203685477580 a digit 7 still fits and gives the maximum, while a digit 8
            // saturates. For a negative text that digit 8 is the minimum itself, so saturating
            // gives the exact result.
            if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (c - U'0')) / 10) {
                saturated = true;
                break;
            }
            value = value * 10 + (c - U'0');
        }
    }
    if (saturated) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

double String::to_float() const
{
    // Kept in a local because end points into its bytes and is compared with their start
    // afterwards.
    const CharString text = utf8();
    char *end = nullptr;
    const double value = std::strtod(text.get_data(), &end);
    // strtod leaves end at the start when it finds no number, which gives 0.0. Text after a
    // leading number is ignored, so "2.5px" gives 2.5.
    return end == text.get_data() ? 0.0 : value;
}

uint32_t String::hash() const
{
    // Each step is h * 33 + c modulo 2^32: "a" gives 5381 * 33 + 97 = 177670, and the empty text
    // gives 5381. The StringName constructor from char text repeats this loop on its own; the two
    // must change together, or one text would get two entries in the name table.
    uint32_t h = 5381;
    for (char32_t c : view()) {
        h = (h << 5) + h + static_cast<uint32_t>(c);
    }
    return h;
}

String String::operator+(const String &p_other) const
{
    if (p_other.is_empty()) {
        return *this;
    }
    if (is_empty()) {
        return p_other;
    }
    // Room is reserved for exactly both texts. Building a long text piece by piece is the job of
    // operator+=, which leaves spare capacity.
    String out;
    const size_t left = static_cast<size_t>(length());
    const size_t right = static_cast<size_t>(p_other.length());
    char32_t *text = out.reserve_own(left + right);
    std::memcpy(text, ptr(), left * sizeof(char32_t));
    std::memcpy(text + left, p_other.ptr(), right * sizeof(char32_t));
    out.set_length(left + right);
    return out;
}

String &String::operator+=(const String &p_other)
{
    if (p_other.is_empty()) {
        return *this;
    }
    // Past this point the text is not empty, so buffer is set and can be read directly below.
    if (is_empty()) {
        return *this = p_other;
    }
    const String keep(p_other); // the appended text may be this one
    const size_t left = static_cast<size_t>(length());
    const size_t right = static_cast<size_t>(keep.length());
    // Read after keep is made, so a buffer that keep shares is seen as shared and is not written
    // in place. When the buffer is private and large enough, asking for left + right makes
    // reserve_own() hand it back. Otherwise at least double is asked for: 10 code points plus 1
    // reserve 20, so the next nine single appends need no allocation.
    const bool own = buffer->refs.load(std::memory_order_acquire) == 1 && buffer->capacity >= left + right;
    // Appends grow geometrically, so a text built piece by piece stays linear.
    char32_t *text = reserve_own(own ? left + right : std::max(left + right, left * 2));
    std::memcpy(text + left, keep.ptr(), right * sizeof(char32_t));
    set_length(left + right);
    return *this;
}

String operator+(const char *p_left, const String &p_right)
{
    return String(p_left) + p_right;
}

// ---- Array ----

Array::Array() : items(std::make_shared<std::vector<Variant>>()) {}
void Array::push_back(const Variant &p_value) { items->push_back(p_value); }
// A negative size empties the array. Slots added by growing hold default Variants.
void Array::resize(int64_t p_size) { items->resize(p_size < 0 ? 0 : static_cast<size_t>(p_size)); }
void Array::clear() { items->clear(); }

Variant &Array::operator[](int64_t p_index)
{
    static Variant dummy;
    ERR_FAIL_INDEX_V(p_index, size(), dummy);
    return (*items)[static_cast<size_t>(p_index)];
}

const Variant &Array::operator[](int64_t p_index) const
{
    static const Variant nil;
    ERR_FAIL_INDEX_V(p_index, size(), nil);
    return (*items)[static_cast<size_t>(p_index)];
}

// Compares the contents, not the identity of the lists: the lengths first, then each pair with
// Variant::operator==. An int and a float of the same value match, so [1] equals [1.0].
bool Array::operator==(const Array &p_other) const { return *items == *p_other.items; }

Array Array::duplicate(bool p_deep) const
{
    // A shallow copy gets its own list, but nested arrays and dictionaries are pushed as the
    // values they are. A deep copy duplicates these two kinds recursively; every other type takes
    // the plain branch either way.
    Array copy;
    for (const Variant &value : *items) {
        if (p_deep && value.get_type() == Variant::ARRAY) {
            copy.push_back(Array(value).duplicate(true));
        } else if (p_deep && value.get_type() == Variant::DICTIONARY) {
            copy.push_back(Dictionary(value).duplicate(true));
        } else {
            copy.push_back(value);
        }
    }
    return copy;
}

// ---- Dictionary ----

namespace
{
// Keys are equal when of one type and value; a String and a StringName of one text are one key.
bool same_key(const Variant &p_a, const Variant &p_b)
{
    const auto textual = [](Variant::Type t) { return t == Variant::STRING || t == Variant::STRING_NAME; };
    if (textual(p_a.get_type()) && textual(p_b.get_type())) {
        return p_a == p_b; // compares the texts in place
    }
    // The type test makes keys stricter than Variant::operator==, which treats the int 1 and the
    // float 1.0 as equal. As keys they are two entries.
    return p_a.get_type() == p_b.get_type() && p_a == p_b;
}
// Keys that same_key() calls equal must get the same hash here, or a lookup would probe the wrong
// slots and miss them.
struct KeyHash {
    size_t operator()(const Variant &p_key) const
    {
        if (p_key.get_type() == Variant::STRING || p_key.get_type() == Variant::STRING_NAME) {
            return p_key.hash(); // a String and a StringName of one text hash alike
        }
        // Variant::hash() gives 1 and 1.0 the same number, so the type is mixed in to tell them
        // apart. It lands in the high bits: in a small table both still start at the same slot,
        // but their stored hashes differ and same_key() is not called.
        return p_key.hash() ^ (static_cast<size_t>(p_key.get_type()) << 24);
    }
};
} // namespace

// Entries in insertion order; an open-addressed table of entry positions finds a key with one hash
// and no allocation per entry.
struct Dictionary::Data {
    // The hash is kept with the entry so that probing can reject most strangers without comparing
    // keys, and reindex() can move entries without hashing them again.
    struct Entry {
        Variant key;
        Variant value;
        size_t hash;
    };
    // A position in this vector is what slots stores, so removing or reordering entries makes the
    // slots stale until reindex() runs.
    std::vector<Entry> entries;
    std::vector<int32_t> slots; // entry positions, -1 when free; a power of two long, at most half full

    static constexpr int32_t FREE = -1;

    // Gives the slot that holds the key, or the free slot where it would go. slots must not be
    // empty. Probing walks on by one and wraps: in 8 slots a hash of 15 starts at 7 and continues
    // at 0. It ends because the table is at most half full, so a free slot is always met.
    size_t slot_of(const Variant &p_key, size_t p_hash) const
    {
        const size_t mask = slots.size() - 1;
        for (size_t at = p_hash & mask;; at = (at + 1) & mask) {
            const int32_t entry = slots[at];
            if (entry == FREE || (entries[static_cast<size_t>(entry)].hash == p_hash &&
                                  same_key(entries[static_cast<size_t>(entry)].key, p_key))) {
                return at;
            }
        }
    }
    // The pointer aims into entries and is good only until the next insertion, erasure or clear.
    const Entry *find(const Variant &p_key) const
    {
        // Besides being quick, this keeps slot_of() away from a table without slots, as a new or
        // cleared dictionary has.
        if (entries.empty()) {
            return nullptr;
        }
        const int32_t entry = slots[slot_of(p_key, KeyHash()(p_key))];
        return entry == FREE ? nullptr : &entries[static_cast<size_t>(entry)];
    }
    // Rebuilds the table with room for p_count entries, which may be one more than exist now. The
    // size is the smallest power of two that is at least 8 and twice p_count: 4 entries need 8
    // slots, 5 need 16.
    void reindex(size_t p_count)
    {
        size_t size = 8;
        while (size < p_count * 2) {
            size *= 2;
        }
        slots.assign(size, FREE);
        const size_t mask = size - 1;
        // The stored entries have distinct keys, so each just takes the first free slot on its
        // path and no keys are compared.
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t at = entries[i].hash & mask;
            while (slots[at] != FREE) {
                at = (at + 1) & mask;
            }
            slots[at] = static_cast<int32_t>(i);
        }
    }
    // The returned reference points into entries, so another insertion or an erase can invalidate
    // it.
    Variant &get_or_insert(const Variant &p_key)
    {
        const size_t hash = KeyHash()(p_key);
        // Growth comes before the slot is looked up, since reindex() moves the slots. It also
        // creates the first table: with no slots 2 > 0 holds, and with 4 entries in 8 slots 10 > 8
        // leads to 16.
        if ((entries.size() + 1) * 2 > slots.size()) {
            reindex(entries.size() + 1);
        }
        const size_t at = slot_of(p_key, hash);
        if (slots[at] != FREE) {
            return entries[static_cast<size_t>(slots[at])].value;
        }
        // The size before push_back is the position that the new entry is about to take.
        slots[at] = static_cast<int32_t>(entries.size());
        entries.push_back(Entry{p_key, Variant(), hash});
        return entries.back().value;
    }
};

Dictionary::Dictionary() : data(std::make_shared<Data>()) {}
int64_t Dictionary::size() const { return static_cast<int64_t>(data->entries.size()); }
bool Dictionary::has(const Variant &p_key) const { return data->find(p_key) != nullptr; }

// Unlike the non-const operator[], a missing key is not inserted here.
Variant Dictionary::get(const Variant &p_key, const Variant &p_default) const
{
    const Data::Entry *found = data->find(p_key);
    return found ? found->value : p_default;
}

bool Dictionary::erase(const Variant &p_key)
{
    const Data::Entry *found = data->find(p_key);
    if (!found) {
        return false;
    }
    // Closing the gap keeps insertion order but shifts all later positions down by one, so the
    // slots are rebuilt right after it. An erase therefore costs time in proportion to the number
    // of entries.
    data->entries.erase(data->entries.begin() + (found - data->entries.data()));
    data->reindex(data->entries.size());
    return true;
}

void Dictionary::clear()
{
    // Entries and slots have to go together: old slots would name positions that no longer exist.
    data->entries.clear();
    data->slots.clear();
}

Array Dictionary::keys() const
{
    Array result;
    result.resize(size());
    for (size_t i = 0; i < data->entries.size(); ++i) {
        result[static_cast<int64_t>(i)] = data->entries[i].key;
    }
    return result;
}

// Runs through the entries in the same order as keys(), so index i of both arrays belongs to one
// entry.
Array Dictionary::values() const
{
    Array result;
    result.resize(size());
    for (size_t i = 0; i < data->entries.size(); ++i) {
        result[static_cast<int64_t>(i)] = data->entries[i].value;
    }
    return result;
}

// Reading a missing key through this form inserts it with a default value. The const form below
// leaves the dictionary alone and gives a shared nil without reporting an error.
Variant &Dictionary::operator[](const Variant &p_key) { return data->get_or_insert(p_key); }

const Variant &Dictionary::operator[](const Variant &p_key) const
{
    static const Variant nil;
    const Data::Entry *found = data->find(p_key);
    return found ? found->value : nil;
}

bool Dictionary::operator==(const Dictionary &p_other) const
{
    // With equal sizes and unique keys, finding each entry of one side in the other is enough; the
    // reverse need not be checked. Insertion order plays no part.
    if (size() != p_other.size()) {
        return false;
    }
    for (const auto &entry : data->entries) {
        // Keys are matched strictly by type, values by Variant's comparison: {1: 2} equals {1:
        // 2.0} but not {1.0: 2}.
        if (!p_other.has(entry.key) || p_other[entry.key] != entry.value) {
            return false;
        }
    }
    return true;
}

Dictionary Dictionary::duplicate(bool p_deep) const
{
    Dictionary copy;
    // Entries are inserted in their present order, so the copy iterates alike. Keys are taken as
    // they are even in a deep copy; only values are duplicated.
    for (const auto &entry : data->entries) {
        const Variant &value = entry.value;
        if (p_deep && value.get_type() == Variant::ARRAY) {
            copy[entry.key] = Array(value).duplicate(true);
        } else if (p_deep && value.get_type() == Variant::DICTIONARY) {
            copy[entry.key] = Dictionary(value).duplicate(true);
        } else {
            copy[entry.key] = value;
        }
    }
    return copy;
}

// ---- Variant ----

namespace
{
// The type is not checked: the caller must have matched the Variant's type tag to T first, as the
// void pointer carries no record of it.
template <typename T>
const T &unbox(const std::shared_ptr<void> &p_box)
{
    return *static_cast<const T *>(p_box.get());
}


// One element of an Array as the element type of a packed array.
template <typename T>
T element_as(const Variant &p_value)
{
    // Integers go through int64_t and are then narrowed, keeping the low bits: 300 becomes 44 in
    // an 8-bit element. Types that are not numbers use the Variant's own conversion operator.
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(p_value.operator int64_t());
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(p_value.operator double());
    } else {
        return p_value.operator T();
    }
}

template <typename P>
P packed_from_array(const Array &p_array)
{
    // An element that cannot be converted becomes that conversion's fallback and does not stop the
    // rest. As integers, [1, "2", 3.7] gives 1, 2, 3.
    P out;
    out.resize(p_array.size());
    for (int64_t i = 0; i < p_array.size(); ++i) {
        out.ptrw()[i] = element_as<typename P::value_type>(p_array[i]);
    }
    return out;
}

template <typename P>
Array array_from_packed(const P &p_packed)
{
    Array out;
    for (const auto &item : p_packed) {
        out.push_back(Variant(item));
    }
    return out;
}

template <typename P>
String packed_text(const P &p_packed)
{
    String text = "[";
    for (int64_t i = 0; i < p_packed.size(); ++i) {
        const Variant item(p_packed[i]);
        // Text items are put in quotes so that commas within them can be told from separators;
        // other types print as stringify() gives them.
        text += (i ? String(", ") : String("")) +
                (item.get_type() == Variant::STRING ? "\"" + String(item) + "\"" : item.stringify());
    }
    return text + "]";
}

uint32_t bytes_hash(const void *p_data, size_t p_size)
{
    // FNV-1a over the raw bytes: exclusive-or first, then multiply, wrapping at 32 bits. It suits
    // only data whose equal values have equal bytes.
    uint32_t h = 2166136261u;
    const auto *bytes = static_cast<const unsigned char *>(p_data);
    for (size_t i = 0; i < p_size; ++i) {
        h = (h ^ bytes[i]) * 16777619u;
    }
    return h;
}
} // namespace

void _packed_array_index_error(const char *p_function, int64_t p_index, int64_t p_size)
{
    // p_function names the place that was indexed wrongly, while the file and line printed are
    // those of this function.
    _err_print_index_error(p_function, __FILE__, __LINE__, p_index, p_size, "p_index", "size()");
}

// Gives a packed class its constructor from Array by delegating to the class's own copy or move
// constructor with the converted elements.
#define KESTRO_PACKED_FROM_ARRAY(m_class) \
    m_class::m_class(const Array &p_from) : m_class(packed_from_array<m_class>(p_from)) {}
KESTRO_PACKED_FROM_ARRAY(PackedByteArray)
KESTRO_PACKED_FROM_ARRAY(PackedInt32Array)
KESTRO_PACKED_FROM_ARRAY(PackedInt64Array)
KESTRO_PACKED_FROM_ARRAY(PackedFloat32Array)
KESTRO_PACKED_FROM_ARRAY(PackedFloat64Array)
KESTRO_PACKED_FROM_ARRAY(PackedStringArray)
KESTRO_PACKED_FROM_ARRAY(PackedVector2Array)
KESTRO_PACKED_FROM_ARRAY(PackedVector3Array)
KESTRO_PACKED_FROM_ARRAY(PackedColorArray)
KESTRO_PACKED_FROM_ARRAY(PackedVector4Array)
#undef KESTRO_PACKED_FROM_ARRAY

static_assert(sizeof(Variant) == 24 && alignof(Variant) == 8, "the engine's Variant is 24 bytes");
// A String and a shared pointer are built by placement new in the Variant's sixteen inline bytes,
// so both must fit there in size and alignment.
static_assert(sizeof(std::shared_ptr<void>) <= 16 && alignof(std::shared_ptr<void>) <= 8);
static_assert(sizeof(String) <= 16 && alignof(String) <= 8);

// Text sits directly in the inline bytes. OWNS_MORE marks that something there needs destroying,
// and the STRING tag tells release() that it is a String.
Variant::Variant(const String &p_value) : type(STRING), owns(OWNS_MORE) { new (scalar.inline_bytes) String(p_value); }
Variant::Variant(String &&p_value) : type(STRING), owns(OWNS_MORE) { new (scalar.inline_bytes) String(std::move(p_value)); }
// This type and the next four are held behind a shared pointer. Copying such a Variant copies the
// pointer, so both Variants refer to one boxed value; the pointer remembers how to destroy the
// real type even as shared_ptr<void>.
Variant::Variant(const StringName &p_value) : type(STRING_NAME) { set_box(std::make_shared<StringName>(p_value)); }
Variant::Variant(const NodePath &p_value) : type(NODE_PATH) { set_box(std::make_shared<NodePath>(p_value)); }
Variant::Variant(const Callable &p_value) : type(CALLABLE) { set_box(std::make_shared<Callable>(p_value)); }
Variant::Variant(const Dictionary &p_value) : type(DICTIONARY) { set_box(std::make_shared<Dictionary>(p_value)); }
Variant::Variant(const Array &p_value) : type(ARRAY) { set_box(std::make_shared<Array>(p_value)); }

// Small math values live in the Variant itself, as in the engine: copies allocate nothing.
#define KESTRO_INLINE_VARIANT(m_class, m_type)                                                                            \
    static_assert(sizeof(m_class) <= 16 && std::is_trivially_copyable_v<m_class>);            \
    Variant::Variant(const m_class &p_value) : type(m_type) { std::memcpy(scalar.inline_bytes, &p_value, sizeof(m_class)); }
// Each class listed must be trivially copyable and at most 16 bytes, as the macro asserts, because
// it is stored by memcpy and gets no destructor call. RID is written in full since inside Variant
// the bare name means the type tag.
KESTRO_INLINE_VARIANT(Vector2, VECTOR2)
KESTRO_INLINE_VARIANT(Vector2i, VECTOR2I)
KESTRO_INLINE_VARIANT(Rect2, RECT2)
KESTRO_INLINE_VARIANT(Vector3, VECTOR3)
KESTRO_INLINE_VARIANT(Vector3i, VECTOR3I)
KESTRO_INLINE_VARIANT(Vector4, VECTOR4)
KESTRO_INLINE_VARIANT(Quaternion, QUATERNION)
KESTRO_INLINE_VARIANT(Color, COLOR)
KESTRO_INLINE_VARIANT(Rect2i, RECT2I)
KESTRO_INLINE_VARIANT(Vector4i, VECTOR4I)
KESTRO_INLINE_VARIANT(Plane, PLANE)
KESTRO_INLINE_VARIANT(::godot::RID, RID)
#undef KESTRO_INLINE_VARIANT

// A held reference keeps the object's address beside its id, as the engine's Variant does: copies
// and the release reach the object without looking it up (it cannot go while referenced).
namespace
{
// The id fills the front of the inline bytes and the pointer follows it; with 8 bytes each they
// use all 16.
constexpr size_t HELD_AT = sizeof(ObjectIDValue);
static_assert(HELD_AT + sizeof(RefCounted *) <= 16);
} // namespace

Variant::Variant(const Object *p_object) : type(OBJECT)
{
    // A null object still makes an OBJECT Variant, with id 0, which prints as <Object#null> and is
    // not equal to nil.
    scalar.object_id = p_object ? p_object->get_instance_id() : 0;
    // Only reference-counted objects are kept alive by the Variant. Any other object is known by
    // its id alone, so once it is freed a lookup finds nothing and no stale pointer is followed.
    if (auto *counted = p_object ? const_cast<Object *>(p_object)->_standin_as_ref_counted() : nullptr) {
        // If the reference could not be taken, nothing is owned and release() will not give back a
        // reference that was never held.
        owns = counted->reference() ? OWNS_MORE : OWNS_NOTHING;
        std::memcpy(scalar.inline_bytes + HELD_AT, &counted, sizeof(counted));
    }
}

Variant &Variant::assign_shared(const Variant &p_other)
{
    if (this != &p_other) {
        // The copy is made before the old value goes, because p_other may live inside it, for
        // example as an element of the array this Variant holds.
        Variant keep(p_other);
        *this = std::move(keep);
    }
    return *this;
}

// Completes a copy whose raw bytes and type are already in place: it reads the packed pointer and
// the object pointer from this Variant's own storage. It is meant for a source that owns
// something; a plain number would fall into the default branch and be taken for a shared pointer.
void Variant::copy_from(const Variant &p_other)
{
    // Tested ahead of the type, since the packed types have no case below and would be treated as
    // boxed values.
    if (p_other.owns == OWNS_PACKED) {
        kestro_standin::acquire_packed(scalar.packed);
        owns = OWNS_PACKED;
        return;
    }
    switch (p_other.type) {
    case STRING:
        // The bytes already here are a bitwise image of the source's String and hold no reference
        // of their own, so they are overwritten without a destructor call.
        new (scalar.inline_bytes) String(p_other.text());
        owns = OWNS_MORE;
        break;
    case OBJECT: {
        RefCounted *counted;
        // The pointer is moved by memcpy because it sits in a byte array. The object is sure to
        // exist at this point, as the source holds a reference to it.
        std::memcpy(&counted, scalar.inline_bytes + HELD_AT, sizeof(counted));
        owns = counted->reference() ? OWNS_MORE : OWNS_NOTHING;
        break;
    }
    default:
        new (scalar.inline_bytes) std::shared_ptr<void>(p_other.box());
        owns = OWNS_MORE;
        break;
    }
}

void Variant::release()
{
    // Nil first: what the release frees may reach this Variant again (a RefCounted's last reference).
    const Type was = type;
    // Type and mark are saved because both are reset before anything is freed. The caller must own
    // something: with OWNS_NOTHING and an INT, the default branch would destroy a shared pointer
    // that was never built.
    const Owns owned = owns;
    owns = OWNS_NOTHING;
    type = NIL;
    if (owned == OWNS_PACKED) {
        kestro_standin::release_packed(scalar.packed);
        return;
    }
    switch (was) {
    case STRING:
        text().~String();
        break;
    case OBJECT: {
        RefCounted *counted;
        std::memcpy(&counted, scalar.inline_bytes + HELD_AT, sizeof(counted));
        // unreference() is true for the last reference, and then this Variant is the one that has
        // to delete the object.
        if (counted->unreference()) {
            memdelete(counted);
        }
        break;
    }
    default:
        box().~shared_ptr();
        break;
    }
}

String Variant::get_type_name(Type p_type)
{
    // The order must follow the Type enumeration, because the type's number is the index. Numbers
    // outside the range give an empty text.
    static const char *const names[VARIANT_MAX] = {
        "Nil", "bool", "int", "float", "String", "Vector2", "Vector2i", "Rect2", "Rect2i", "Vector3", "Vector3i",
        "Transform2D", "Vector4", "Vector4i", "Plane", "Quaternion", "AABB", "Basis", "Transform3D", "Projection",
        "Color", "StringName", "NodePath", "RID", "Object", "Callable", "Signal", "Dictionary", "Array",
        "PackedByteArray", "PackedInt32Array", "PackedInt64Array", "PackedFloat32Array", "PackedFloat64Array",
        "PackedStringArray", "PackedVector2Array", "PackedVector3Array", "PackedColorArray", "PackedVector4Array"};
    return p_type >= 0 && p_type < VARIANT_MAX ? String(names[p_type]) : String("");
}

// True for a value that differs from its type's default: nonzero numbers, texts and containers
// with content, and math values unequal to a default-constructed one.
bool Variant::booleanize() const
{
    switch (type) {
    case NIL:
        return false;
    case BOOL:
        return scalar.b;
    case INT:
        return scalar.i != 0;
    case FLOAT:
        return scalar.f != 0.0;
    case STRING:
        return !text().is_empty();
    case STRING_NAME:
        return !unbox<StringName>(box()).is_empty();
    case NODE_PATH:
        return !unbox<NodePath>(box()).is_empty();
    case OBJECT:
        // Looks the object up by id, so a Variant whose object has been freed is false even though
        // its id is not zero.
        return ObjectDB::get_instance(scalar.object_id) != nullptr;
    case CALLABLE:
        return !unbox<Callable>(box()).is_null();
    case DICTIONARY:
        return !unbox<Dictionary>(box()).is_empty();
    case ARRAY:
        return !unbox<Array>(box()).is_empty();
    case VECTOR2:
        return inline_value<Vector2>() != Vector2();
    case VECTOR2I:
        return inline_value<Vector2i>() != Vector2i();
    case RECT2:
        return inline_value<Rect2>() != Rect2();
    case VECTOR3:
        return inline_value<Vector3>() != Vector3();
    case VECTOR3I:
        return inline_value<Vector3i>() != Vector3i();
    case VECTOR4:
        return inline_value<Vector4>() != Vector4();
    case QUATERNION:
        return inline_value<Quaternion>() != Quaternion();
    case COLOR:
        return inline_value<Color>() != Color();
    case RID:
        return inline_value<::godot::RID>().is_valid();
    case PACKED_BYTE_ARRAY:
        return !packed_value<PackedByteArray>().is_empty();
    case PACKED_INT32_ARRAY:
        return !packed_value<PackedInt32Array>().is_empty();
    case PACKED_INT64_ARRAY:
        return !packed_value<PackedInt64Array>().is_empty();
    case PACKED_FLOAT32_ARRAY:
        return !packed_value<PackedFloat32Array>().is_empty();
    case PACKED_FLOAT64_ARRAY:
        return !packed_value<PackedFloat64Array>().is_empty();
    case PACKED_STRING_ARRAY:
        return !packed_value<PackedStringArray>().is_empty();
    case PACKED_VECTOR2_ARRAY:
        return !packed_value<PackedVector2Array>().is_empty();
    case PACKED_VECTOR3_ARRAY:
        return !packed_value<PackedVector3Array>().is_empty();
    case PACKED_COLOR_ARRAY:
        return !packed_value<PackedColorArray>().is_empty();
    case PACKED_VECTOR4_ARRAY:
        return !packed_value<PackedVector4Array>().is_empty();
    default:
        // Types without a case of their own, RECT2I, VECTOR4I and PLANE among them, are passed on
        // here. stringify(), hash() and operator== hand over the same way, so a new type needs an
        // answer in all four.
        return transform_booleanize();
    }
}

String Variant::stringify() const
{
    switch (type) {
    case NIL:
        return "<null>";
    case BOOL:
        return scalar.b ? "true" : "false";
    case INT:
        return String::num_int64(scalar.i);
    case FLOAT: {
        String text = String::num(scalar.f);
        // Marks whole floats as floats: 3.0 prints as "3" and becomes "3.0". Text with an
        // exponent, such as 1e+20, is left alone, and the finite test keeps "inf" and "nan" from
        // getting a suffix.
        if (std::isfinite(scalar.f) && text.find(".") < 0 && text.find("e") < 0) {
            text += ".0";
        }
        return text;
    }
    case STRING:
        return text();
    case STRING_NAME:
        return unbox<StringName>(box()).str();
    case NODE_PATH:
        return String(unbox<NodePath>(box()));
    case OBJECT: {
        if (scalar.object_id == 0) {
            return "<Object#null>";
        }
        Object *object = ObjectDB::get_instance(scalar.object_id);
        // A nonzero id that finds nothing means that the object existed and is gone, which is told
        // apart from a null object above.
        if (!object) {
            return "<Freed Object>";
        }
        return "<" + object->get_class() + "#" + String::num_uint64(scalar.object_id) + ">";
    }
    case CALLABLE: {
        const Callable &callable = unbox<Callable>(box());
        if (callable.is_null()) {
            return "";
        }
        Object *object = callable.get_object();
        // The target object may be gone while the callable still names it; the text is then
        // "null::" and the method.
        return (object ? object->get_class() : String("null")) + "::" + callable.get_method().str();
    }
    case DICTIONARY: {
        const Dictionary &dictionary = unbox<Dictionary>(box());
        const Array keys = dictionary.keys();
        if (keys.is_empty()) {
            return "{  }";
        }
        String text = "{ ";
        for (int64_t i = 0; i < keys.size(); ++i) {
            // Only STRING values get quotes, so a StringName key prints bare. One entry with the
            // text key a and the value 1 prints as { "a": 1 }.
            const auto quoted = [](const Variant &v) {
                return v.get_type() == STRING ? String("\"") + String(v) + String("\"") : v.stringify();
            };
            text += (i ? String(", ") : String("")) + quoted(keys[i]) + ": " + quoted(dictionary[keys[i]]);
        }
        return text + " }";
    }
    case ARRAY: {
        const Array &array = unbox<Array>(box());
        String text = "[";
        for (int64_t i = 0; i < array.size(); ++i) {
            const Variant &v = array[i];
            text += (i ? String(", ") : String("")) + (v.get_type() == STRING ? "\"" + String(v) + "\"" : v.stringify());
        }
        return text + "]";
    }
    case VECTOR2:
        return String(inline_value<Vector2>());
    case VECTOR2I:
        return String(inline_value<Vector2i>());
    case RECT2:
        return String(inline_value<Rect2>());
    case VECTOR3:
        return String(inline_value<Vector3>());
    case VECTOR3I:
        return String(inline_value<Vector3i>());
    case VECTOR4:
        return String(inline_value<Vector4>());
    case QUATERNION:
        return String(inline_value<Quaternion>());
    case COLOR:
        return String(inline_value<Color>());
    case RID:
        return "RID(" + String::num_int64(inline_value<::godot::RID>().get_id()) + ")";
    case PACKED_BYTE_ARRAY:
        return packed_text(packed_value<PackedByteArray>());
    case PACKED_INT32_ARRAY:
        return packed_text(packed_value<PackedInt32Array>());
    case PACKED_INT64_ARRAY:
        return packed_text(packed_value<PackedInt64Array>());
    case PACKED_FLOAT32_ARRAY:
        return packed_text(packed_value<PackedFloat32Array>());
    case PACKED_FLOAT64_ARRAY:
        return packed_text(packed_value<PackedFloat64Array>());
    case PACKED_STRING_ARRAY:
        return packed_text(packed_value<PackedStringArray>());
    case PACKED_VECTOR2_ARRAY:
        return packed_text(packed_value<PackedVector2Array>());
    case PACKED_VECTOR3_ARRAY:
        return packed_text(packed_value<PackedVector3Array>());
    case PACKED_COLOR_ARRAY:
        return packed_text(packed_value<PackedColorArray>());
    case PACKED_VECTOR4_ARRAY:
        return packed_text(packed_value<PackedVector4Array>());
    default:
        return transform_stringify();
    }
}

// Values that compare equal should hash equal, across types too; collisions cost only extra
// comparisons. The dictionary adds the type on top of this in KeyHash.
uint32_t Variant::hash() const
{
    switch (type) {
    case BOOL:
        return scalar.b ? 1u : 0u;
    case INT:
        // Folds the upper half into the lower, so integers that differ only above bit 31 do not
        // all collide.
        return static_cast<uint32_t>(scalar.i ^ (scalar.i >> 32));
    case FLOAT: {
        // Whole floats hash as the integer they equal, so 3.0 and 3 agree as they do in
        // operator==. The bound keeps the cast within int64_t; infinities fail it, NaN fails the
        // first test, and both use the hash of the double.
        if (scalar.f == std::floor(scalar.f) && std::fabs(scalar.f) < 9.0e18) {
            const auto whole = static_cast<int64_t>(scalar.f);
            return static_cast<uint32_t>(whole ^ (whole >> 32));
        }
        return static_cast<uint32_t>(std::hash<double>()(scalar.f));
    }
    case STRING:
        return text().hash();
    case STRING_NAME:
        return unbox<StringName>(box()).hash();
    case NODE_PATH:
        return stringify().hash();
    case OBJECT:
        return static_cast<uint32_t>(scalar.object_id ^ (scalar.object_id >> 32));
    case CALLABLE:
        return unbox<Callable>(box()).get_method().hash() ^ static_cast<uint32_t>(unbox<Callable>(box()).get_object_id());
    case ARRAY:
        // Only the length counts: every array of two elements hashes to 2 * 31 + 7 = 69. That is
        // cheap and needs no recursion, but arrays of one length used as keys all collide and are
        // told apart by comparison.
        return static_cast<uint32_t>(unbox<Array>(box()).size()) * 31u + 7u;
    case DICTIONARY:
        return static_cast<uint32_t>(unbox<Dictionary>(box()).size()) * 37u + 11u;
    case VECTOR2:
        return bytes_hash(scalar.inline_bytes, sizeof(Vector2));
    case VECTOR2I:
        return bytes_hash(scalar.inline_bytes, sizeof(Vector2i));
    case RECT2:
        return bytes_hash(scalar.inline_bytes, sizeof(Rect2));
    case VECTOR3:
        return bytes_hash(scalar.inline_bytes, sizeof(Vector3));
    case VECTOR3I:
        return bytes_hash(scalar.inline_bytes, sizeof(Vector3i));
    case VECTOR4:
        return bytes_hash(scalar.inline_bytes, sizeof(Vector4));
    case QUATERNION:
        return bytes_hash(scalar.inline_bytes, sizeof(Quaternion));
    case COLOR:
        return bytes_hash(scalar.inline_bytes, sizeof(Color));
    case RID: {
        // Hashes the id taken out of the value and not the stored bytes, so the result depends on
        // the id alone.
        const int64_t id = inline_value<::godot::RID>().get_id();
        return bytes_hash(&id, sizeof(id));
    }
    case PACKED_BYTE_ARRAY: {
        // As with Array, the length decides and the contents are not read: three elements give 3 *
        // 41 + 13 = 136 for every packed type.
        const auto &packed = packed_value<PackedByteArray>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_INT32_ARRAY: {
        const auto &packed = packed_value<PackedInt32Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_INT64_ARRAY: {
        const auto &packed = packed_value<PackedInt64Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_FLOAT32_ARRAY: {
        const auto &packed = packed_value<PackedFloat32Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_FLOAT64_ARRAY: {
        const auto &packed = packed_value<PackedFloat64Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_STRING_ARRAY: {
        const auto &packed = packed_value<PackedStringArray>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_VECTOR2_ARRAY: {
        const auto &packed = packed_value<PackedVector2Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_VECTOR3_ARRAY: {
        const auto &packed = packed_value<PackedVector3Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_COLOR_ARRAY: {
        const auto &packed = packed_value<PackedColorArray>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    case PACKED_VECTOR4_ARRAY: {
        const auto &packed = packed_value<PackedVector4Array>();
        return static_cast<uint32_t>(packed.size()) * 41u + 13u;
    }
    default:
        return transform_hash();
    }
}

Variant::operator int64_t() const
{
    switch (type) {
    case BOOL:
        return scalar.b ? 1 : 0;
    case INT:
        return scalar.i;
    case FLOAT:
        // Converting NaN or an out-of-range double to an integer is undefined in C++, so these
        // cases are answered before the cast. The bounds are 2^63 and -2^63: the upper one is
        // already too large for int64_t, hence the >=.
        if (std::isnan(scalar.f)) {
            return 0;
        }
        if (scalar.f >= 9.2233720368547758e18) {
            return std::numeric_limits<int64_t>::max();
        }
        if (scalar.f <= -9.2233720368547758e18) {
            return std::numeric_limits<int64_t>::min();
        }
        // The cast drops the fraction towards zero: 3.9 gives 3 and -3.9 gives -3.
        return static_cast<int64_t>(scalar.f);
    case STRING:
        return text().to_int();
    default:
        return 0;
    }
}

double Variant::convert_to_double() const
{
    switch (type) {
    case BOOL:
        return scalar.b ? 1.0 : 0.0;
    case INT:
        // A double holds integers exactly only up to 2^53; larger ones are rounded.
        return static_cast<double>(scalar.i);
    case FLOAT:
        return scalar.f;
    case STRING:
        return text().to_float();
    default:
        return 0.0;
    }
}

// Every type converts, through the same text as printing: the int 5 gives "5" and nil gives
// "<null>". A text held directly comes back without quotes.
Variant::operator String() const { return stringify(); }

Variant::operator StringName() const
{
    if (type == STRING_NAME) {
        return unbox<StringName>(box());
    }
    // Any other type becomes a name by way of its printed text.
    return StringName(stringify());
}

Variant::operator NodePath() const
{
    if (type == NODE_PATH) {
        return unbox<NodePath>(box());
    }
    // Only a String is parsed as a path. Other types, a StringName included, give an empty
    // NodePath.
    return type == STRING ? NodePath(text()) : NodePath();
}

// The id is looked up each time, so a freed object comes back as null and not as a dangling
// pointer.
Variant::operator Object *() const { return type == OBJECT ? ObjectDB::get_instance(scalar.object_id) : nullptr; }
Variant::operator Callable() const { return type == CALLABLE ? unbox<Callable>(box()) : Callable(); }
Variant::operator Dictionary() const { return type == DICTIONARY ? unbox<Dictionary>(box()) : Dictionary(); }
Variant::operator Array() const
{
    switch (type) {
    case ARRAY:
        return unbox<Array>(box());
    case PACKED_BYTE_ARRAY:
        // A packed array is converted element by element into a new Array, so changing the result
        // does not touch the packed data.
        return array_from_packed(packed_value<PackedByteArray>());
    case PACKED_INT32_ARRAY:
        return array_from_packed(packed_value<PackedInt32Array>());
    case PACKED_INT64_ARRAY:
        return array_from_packed(packed_value<PackedInt64Array>());
    case PACKED_FLOAT32_ARRAY:
        return array_from_packed(packed_value<PackedFloat32Array>());
    case PACKED_FLOAT64_ARRAY:
        return array_from_packed(packed_value<PackedFloat64Array>());
    case PACKED_STRING_ARRAY:
        return array_from_packed(packed_value<PackedStringArray>());
    case PACKED_VECTOR2_ARRAY:
        return array_from_packed(packed_value<PackedVector2Array>());
    case PACKED_VECTOR3_ARRAY:
        return array_from_packed(packed_value<PackedVector3Array>());
    case PACKED_COLOR_ARRAY:
        return array_from_packed(packed_value<PackedColorArray>());
    case PACKED_VECTOR4_ARRAY:
        return array_from_packed(packed_value<PackedVector4Array>());
    default:
        return Array();
    }
}

// The float and integer forms of a vector convert into each other; any other type gives the
// default vector without an error. The three conversions after this one follow the same rule.
Variant::operator Vector2() const
{
    if (type == VECTOR2I) {
        return Vector2(inline_value<Vector2i>());
    }
    return type == VECTOR2 ? inline_value<Vector2>() : Vector2();
}
Variant::operator Vector2i() const
{
    if (type == VECTOR2) {
        return Vector2i(inline_value<Vector2>());
    }
    return type == VECTOR2I ? inline_value<Vector2i>() : Vector2i();
}
Variant::operator Vector3() const
{
    if (type == VECTOR3I) {
        return Vector3(inline_value<Vector3i>());
    }
    return type == VECTOR3 ? inline_value<Vector3>() : Vector3();
}
Variant::operator Vector3i() const
{
    if (type == VECTOR3) {
        return Vector3i(inline_value<Vector3>());
    }
    return type == VECTOR3I ? inline_value<Vector3i>() : Vector3i();
}
// This and the next four accept their own type only. Anything else gives the default value
// silently, so check get_type() first where that matters.
Variant::operator Rect2() const { return type == RECT2 ? inline_value<Rect2>() : Rect2(); }
Variant::operator Vector4() const { return type == VECTOR4 ? inline_value<Vector4>() : Vector4(); }
Variant::operator Quaternion() const { return type == QUATERNION ? inline_value<Quaternion>() : Quaternion(); }
Variant::operator Color() const { return type == COLOR ? inline_value<Color>() : Color(); }
Variant::operator ::godot::RID() const { return type == RID ? inline_value<::godot::RID>() : ::godot::RID(); }
// Covers only sources other than a PackedByteArray: called on one, it would return an empty array,
// so the caller must deal with that type itself.
PackedByteArray Variant::bytes_from_other() const
{
    return type == ARRAY ? packed_from_array<PackedByteArray>(unbox<Array>(box())) : PackedByteArray();
}
Variant::operator PackedInt32Array() const
{
    // An Array is converted element by element, the same packed type is returned as held, and
    // everything else gives an empty array. That includes other packed types: 64-bit integers do
    // not convert to 32-bit ones here. The packed conversions below work alike.
    if (type == ARRAY) {
        return packed_from_array<PackedInt32Array>(unbox<Array>(box()));
    }
    return type == PACKED_INT32_ARRAY ? packed_value<PackedInt32Array>() : PackedInt32Array();
}
Variant::operator PackedInt64Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedInt64Array>(unbox<Array>(box()));
    }
    return type == PACKED_INT64_ARRAY ? packed_value<PackedInt64Array>() : PackedInt64Array();
}
Variant::operator PackedFloat32Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedFloat32Array>(unbox<Array>(box()));
    }
    return type == PACKED_FLOAT32_ARRAY ? packed_value<PackedFloat32Array>() : PackedFloat32Array();
}
Variant::operator PackedFloat64Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedFloat64Array>(unbox<Array>(box()));
    }
    return type == PACKED_FLOAT64_ARRAY ? packed_value<PackedFloat64Array>() : PackedFloat64Array();
}
Variant::operator PackedStringArray() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedStringArray>(unbox<Array>(box()));
    }
    return type == PACKED_STRING_ARRAY ? packed_value<PackedStringArray>() : PackedStringArray();
}
Variant::operator PackedVector2Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedVector2Array>(unbox<Array>(box()));
    }
    return type == PACKED_VECTOR2_ARRAY ? packed_value<PackedVector2Array>() : PackedVector2Array();
}
Variant::operator PackedVector3Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedVector3Array>(unbox<Array>(box()));
    }
    return type == PACKED_VECTOR3_ARRAY ? packed_value<PackedVector3Array>() : PackedVector3Array();
}
Variant::operator PackedColorArray() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedColorArray>(unbox<Array>(box()));
    }
    return type == PACKED_COLOR_ARRAY ? packed_value<PackedColorArray>() : PackedColorArray();
}
Variant::operator PackedVector4Array() const
{
    if (type == ARRAY) {
        return packed_from_array<PackedVector4Array>(unbox<Array>(box()));
    }
    return type == PACKED_VECTOR4_ARRAY ? packed_value<PackedVector4Array>() : PackedVector4Array();
}


bool Variant::operator==(const Variant &p_other) const
{
    const auto numeric = [](Type t) { return t == INT || t == FLOAT; };
    // Only an int against a float is compared as doubles. Two ints go on to the switch and are
    // compared exactly, which matters beyond 2^53.
    if (numeric(type) && numeric(p_other.type) && type != p_other.type) {
        return static_cast<double>(*this) == static_cast<double>(p_other);
    }
    const auto textual = [](Type t) { return t == STRING || t == STRING_NAME; };
    if (textual(type) && textual(p_other.type)) {
        // The spelled-out reference return type lets both texts be compared where they lie;
        // without it the lambda would return a copy of each String.
        const auto text = [](const Variant &p_value) -> const String & {
            return p_value.type == STRING ? p_value.text() : unbox<StringName>(p_value.box()).str();
        };
        return text(*this) == text(p_other);
    }
    // After the two exceptions above, different types are never equal: nil does not equal a null
    // object, and a Vector2 does not equal a Vector2i.
    if (type != p_other.type) {
        return false;
    }
    switch (type) {
    case NIL:
        return true;
    case BOOL:
        return scalar.b == p_other.scalar.b;
    case INT:
        return scalar.i == p_other.scalar.i;
    case FLOAT:
        return scalar.f == p_other.scalar.f;
    case NODE_PATH:
        return unbox<NodePath>(box()) == unbox<NodePath>(p_other.box());
    case OBJECT:
        // Identity is decided by id alone, so two Variants naming one freed object are still
        // equal, and so are two null objects.
        return scalar.object_id == p_other.scalar.object_id;
    case CALLABLE:
        return unbox<Callable>(box()) == unbox<Callable>(p_other.box());
    case DICTIONARY:
        return unbox<Dictionary>(box()) == unbox<Dictionary>(p_other.box());
    case ARRAY:
        return unbox<Array>(box()) == unbox<Array>(p_other.box());
    case VECTOR2:
        return inline_value<Vector2>() == p_other.inline_value<Vector2>();
    case VECTOR2I:
        return inline_value<Vector2i>() == p_other.inline_value<Vector2i>();
    case RECT2:
        return inline_value<Rect2>() == p_other.inline_value<Rect2>();
    case VECTOR3:
        return inline_value<Vector3>() == p_other.inline_value<Vector3>();
    case VECTOR3I:
        return inline_value<Vector3i>() == p_other.inline_value<Vector3i>();
    case VECTOR4:
        return inline_value<Vector4>() == p_other.inline_value<Vector4>();
    case QUATERNION:
        return inline_value<Quaternion>() == p_other.inline_value<Quaternion>();
    case COLOR:
        return inline_value<Color>() == p_other.inline_value<Color>();
    case RID:
        return inline_value<::godot::RID>() == p_other.inline_value<::godot::RID>();
    case PACKED_BYTE_ARRAY:
        return packed_value<PackedByteArray>() == p_other.packed_value<PackedByteArray>();
    case PACKED_INT32_ARRAY:
        return packed_value<PackedInt32Array>() == p_other.packed_value<PackedInt32Array>();
    case PACKED_INT64_ARRAY:
        return packed_value<PackedInt64Array>() == p_other.packed_value<PackedInt64Array>();
    case PACKED_FLOAT32_ARRAY:
        return packed_value<PackedFloat32Array>() == p_other.packed_value<PackedFloat32Array>();
    case PACKED_FLOAT64_ARRAY:
        return packed_value<PackedFloat64Array>() == p_other.packed_value<PackedFloat64Array>();
    case PACKED_STRING_ARRAY:
        return packed_value<PackedStringArray>() == p_other.packed_value<PackedStringArray>();
    case PACKED_VECTOR2_ARRAY:
        return packed_value<PackedVector2Array>() == p_other.packed_value<PackedVector2Array>();
    case PACKED_VECTOR3_ARRAY:
        return packed_value<PackedVector3Array>() == p_other.packed_value<PackedVector3Array>();
    case PACKED_COLOR_ARRAY:
        return packed_value<PackedColorArray>() == p_other.packed_value<PackedColorArray>();
    case PACKED_VECTOR4_ARRAY:
        return packed_value<PackedVector4Array>() == p_other.packed_value<PackedVector4Array>();
    default:
        return transform_equal(p_other);
    }
}

String vformat_array(const String &p_format, const Array &p_arguments)
{
    // Looser than String::operator%: %d and %f are known besides %%, any other character after %
    // prints its argument by stringify(), and surplus arguments are ignored. For example "%d of
    // %f" with [2.9, 1] gives "2 of 1.000000".
    const std::u32string &format = p_format.u32();
    String out;
    int64_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A % as the last character has no directive after it and is copied as text.
        if (format[i] != U'%' || i + 1 >= format.size()) {
            out += String(std::u32string(1, format[i]));
            continue;
        }
        // Moves past the % here, and the loop's own step then passes the directive, so neither is
        // copied to the result.
        const char32_t directive = format[++i];
        if (directive == U'%') {
            out += "%";
            continue;
        }
        // Running out of arguments drops what was built and returns the format itself. %% is
        // handled before this test because it uses no argument.
        if (next >= p_arguments.size()) {
            _err_print_error(FUNCTION_STR, __FILE__, __LINE__, "not enough arguments for format string");
            return p_format;
        }
        const Variant &argument = p_arguments[next++];
        if (directive == U'd') {
            out += String::num_int64(static_cast<int64_t>(argument));
        } else if (directive == U'f') {
            out += String::num(static_cast<double>(argument), 6);
        } else {
            out += argument.stringify();
        }
    }
    return out;
}
} // namespace godot
