// Protocol 18: little-endian, varint counts and lengths, zigzag integers with compact forms,
// one-byte zeros and booleans, bit-packed bool arrays, custom types up to 99 in the code byte.
#include <bit>

#include "roomservice/MatchCodecDetail.h"

namespace Kestro::RoomService::MatchCodec
{
    namespace
    {
        using State = MatchReader::State;
        // Bounds custom payloads in both directions and strings when writing; a longer one makes
        // the call fail rather than being cut.
        constexpr std::size_t MAX_TEXT = MatchLimits::WIRE_COUNT;

        // A named array code from 64 up is its scalar code plus 64, so C_INT 9 gives C_INTS 73;
        // C_VALUES stands outside that range. Codes 11 to 18, the short integer forms, have no
        // names here and appear as literals in kindOf, payload and writeTyped. Codes 27 to 34 hold
        // the whole value, so no payload follows them.
        enum : std::uint8_t
        {
            C_BOOL = 2, C_BYTE = 3, C_SHORT = 4, C_FLOAT = 5, C_DOUBLE = 6, C_STRING = 7, C_NULL = 8, C_INT = 9,
            C_LONG = 10, C_CUSTOM = 19, C_DICT = 20, C_TABLE = 21, C_VALUES = 23, C_FALSE = 27, C_TRUE = 28,
            C_SHORT0 = 29, C_INT0 = 30, C_LONG0 = 31, C_FLOAT0 = 32, C_DOUBLE0 = 33, C_BYTE0 = 34, C_ARRAYS = 64,
            C_BOOLS = 66, C_BYTES = 67, C_SHORTS = 68, C_FLOATS = 69, C_DOUBLES = 70, C_STRINGS = 71, C_INTS = 73,
            C_LONGS = 74, C_CUSTOMS = 83, C_DICTS = 84, C_TABLES = 85, C_COMPACT = 0x80, C_COMPACT_LAST = 0xE4,
        };

        // The model's kind of a code, 0 for none.
        std::uint8_t kindOf(std::uint8_t c)
        {
            switch (c)
            {
            // Both the bare zero and C_VALUES map to ANY, so a caller that must tell a single
            // value of free type from an array of them has to look at the raw code as well.
            case 0: case C_VALUES: return Kind::ANY;
            case C_BOOL: case C_FALSE: case C_TRUE: case C_BOOLS: return Kind::BOOL;
            case C_BYTE: case C_BYTE0: case C_BYTES: return Kind::BYTE;
            case C_SHORT: case C_SHORT0: case C_SHORTS: return Kind::SHORT;
            case C_FLOAT: case C_FLOAT0: case C_FLOATS: return Kind::FLOAT;
            case C_DOUBLE: case C_DOUBLE0: case C_DOUBLES: return Kind::DOUBLE;
            case C_STRING: case C_STRINGS: return Kind::STRING;
            case C_INT: case 11: case 12: case 13: case 14: case C_INT0: case C_INTS: return Kind::INT;
            case C_LONG: case 15: case 16: case 17: case 18: case C_LONG0: case C_LONGS: return Kind::LONG;
            case C_CUSTOM: case C_CUSTOMS: return Kind::CUSTOM;
            case C_DICT: case C_DICTS: return Kind::DICT;
            case C_TABLE: case C_TABLES: return Kind::TABLE;
            default: return c >= C_COMPACT && c <= C_COMPACT_LAST ? Kind::CUSTOM : 0;
            }
        }

        bool arrayCode(std::uint8_t c)
        {
            // C_VALUES is 23, below the 0x40 to 0x7F block of the other array codes, and so needs
            // its own test.
            return c == C_VALUES || (c >= 0x40 && c <= 0x7F);
        }

        // Gives the plain code that has a full payload, not one of the short forms. ANY also ends
        // in 0 here, so writeHeader handles ANY before it takes 0 for a failure.
        std::uint8_t scalarCode(std::uint8_t kind)
        {
            switch (kind)
            {
            case Kind::BOOL: return C_BOOL;
            case Kind::BYTE: return C_BYTE;
            case Kind::SHORT: return C_SHORT;
            case Kind::INT: return C_INT;
            case Kind::LONG: return C_LONG;
            case Kind::FLOAT: return C_FLOAT;
            case Kind::DOUBLE: return C_DOUBLE;
            case Kind::STRING: return C_STRING;
            case Kind::TABLE: return C_TABLE;
            case Kind::DICT: return C_DICT;
            case Kind::CUSTOM: return C_CUSTOM;
            default: return 0;
            }
        }

        // Covers one dimension. Further dimensions are expressed by C_ARRAYS in front, which the
        // callers add themselves.
        std::uint8_t arrayCodeOf(std::uint8_t kind)
        {
            switch (kind)
            {
            case Kind::BOOL: return C_BOOLS;
            case Kind::BYTE: return C_BYTES;
            case Kind::SHORT: return C_SHORTS;
            case Kind::INT: return C_INTS;
            case Kind::LONG: return C_LONGS;
            case Kind::FLOAT: return C_FLOATS;
            case Kind::DOUBLE: return C_DOUBLES;
            case Kind::STRING: return C_STRINGS;
            case Kind::TABLE: return C_TABLES;
            case Kind::DICT: return C_DICTS;
            case Kind::CUSTOM: return C_CUSTOMS;
            case Kind::ANY: return C_VALUES;
            default: return 0;
            }
        }

        // Starts at the highest byte and shifts down to the lowest, so the bytes 2C 01 give
        // 0x012C, or 300. It checks no bounds: the caller must know that n bytes are there, and n
        // may be at most 8.
        std::uint64_t le(std::uint8_t const* p, int n)
        {
            std::uint64_t v = 0;
            for (int i = n - 1; i >= 0; --i)
                v = (v << 8) | p[i];
            return v;
        }

        // The result is unsigned and not sign-extended; callers that need a signed value narrow it
        // themselves.
        bool fixed(State& s, int n, std::uint64_t& v)
        {
            if (!s.have(static_cast<std::size_t>(n)))
                return s.fail("the data ends inside a value");
            v = le(s.d + s.pos, n);
            s.pos += static_cast<std::size_t>(n);
            return true;
        }

        // At most 5 (32-bit) or 10 (64-bit) bytes belong to a varint; the last one's surplus bits go.
        bool varint(State& s, bool wide, std::uint64_t& v)
        {
            int const most = wide ? 10 : 5;
            v = 0;
            for (int i = 0; i < most; ++i)
            {
                std::uint8_t b = 0;
                if (!s.byte(b))
                    return false;
                // Seven bits come from each byte, lowest group first: AC 02 gives 0x2C plus 2
                // shifted by 7, 44 + 256 = 300. At the tenth byte the shift is 63, so all but one
                // of its bits fall off the top.
                v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
                if (!(b & 0x80))
                    break;
            }
            // Five bytes carry 35 bits, so the top three are cleared here. unzig relies on this
            // for 32-bit values, since a stray high bit would change its result.
            if (!wide)
                v &= 0xFFFFFFFFu;
            return true;
        }

        // A count the remaining bytes can hold at `each` bytes an element (each 0: per 8 elements).
        bool count(State& s, std::size_t each, std::size_t& n)
        {
            std::uint64_t v = 0;
            if (!varint(s, false, v))
                return false;
            if (v > 0x7FFFFFFF)
                return s.fail("count out of range");
            n = static_cast<std::size_t>(v);
            // Rejecting a count that the data cannot hold comes before callers reserve or loop, so
            // a few bytes cannot ask for a huge array. With 10 bytes left, each = 4 allows 2
            // elements, while each = 0 allows 80 bits.
            std::size_t const room = each ? s.left() / each : s.left() * 8;
            if (n > room)
                return s.fail("count beyond the data");
            return true;
        }

        // Reads the length and the bytes, without a type code. count with one byte an element has
        // already shown that n bytes remain, so the copy needs no further check.
        bool text(State& s, MatchValue& out)
        {
            std::size_t n = 0;
            if (!count(s, 1, n))
                return false;
            // Starts from a fresh value so that nothing the caller's object held before shows
            // through in the string.
            out = MatchValue{};
            out.type = Kind::STRING;
            out.text.assign(reinterpret_cast<char const*>(s.d + s.pos), n);
            s.pos += n;
            return true;
        }

        // The type code is a parameter because it reaches the callers in different ways: inside a
        // compact code byte, as a byte after C_CUSTOM, or once for a whole array or dictionary.
        bool customPayload(State& s, std::uint8_t code, MatchValue& out)
        {
            std::size_t n = 0;
            if (!count(s, 1, n))
                return false;
            if (n > MAX_TEXT)
                return s.fail("custom payload longer than 32767 bytes");
            out = MatchValue::customValue(code, Bytes(s.d + s.pos, s.d + s.pos + n));
            s.pos += n;
            return true;
        }

        // Undoes the zigzag mapping, where the lowest bit is the sign. For odd u the right side
        // becomes all ones and flips the rest: 5 gives 2 flipped, which is -3; 4 gives 2. Working
        // in unsigned keeps the negation well defined.
        std::int64_t unzig(std::uint64_t u)
        {
            return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
        }

        // For FLOAT and DOUBLE, v holds the raw bit pattern and not a converted number; the
        // writers rely on the same convention.
        MatchValue number(std::uint8_t kind, std::int64_t v)
        {
            MatchValue m;
            m.type = kind;
            m.num = v;
            return m;
        }

        // These two call each other through the container readers. typed takes the code from the
        // data, payload is told the code; every nested step must pass a larger depth for the limit
        // in payload to work.
        bool typed(State& s, MatchValue& out, unsigned depth);
        bool payload(State& s, std::uint8_t code, MatchValue& out, unsigned depth);

        bool tableBody(State& s, MatchValue& out, unsigned depth)
        {
            std::size_t n = 0;
            out = MatchValue::table();
            // An entry is two typed values of at least one byte each, hence two bytes an element.
            // The 2 * n values are announced before any entry is read, so a refusal comes before
            // the work.
            if (!count(s, 2, n) || !s.addValues(2 * n))
                return false;
            TableFill fill(out);
            for (std::size_t i = 0; i < n; ++i)
            {
                MatchValue k, v;
                if (!typed(s, k, depth + 1) || !typed(s, v, depth + 1) || !fill.add(s, std::move(k), std::move(v)))
                    return false;
            }
            return true;
        }

        // The types in front of a dictionary body, outermost level first. The raw codes of level 0
        // are kept beside the kinds because a kind does not fix the layout: C_INT is followed by a
        // varint, code 11 by a single byte, and both are INT.
        struct Header
        {
            std::vector<DictLevel> levels;
            std::uint8_t custom = 0;
            std::uint8_t keyCode = 0;   // of level 0
            std::uint8_t valueCode = 0; // of level 0
        };

        // Reads a key code and a value code per level, and goes round again while the value is
        // itself a dictionary. The custom type byte, if there is one, belongs to the innermost
        // level and ends the header.
        bool header(State& s, Header& h)
        {
            for (;;)
            {
                // Tested before the level is read, so a run of dictionary codes cannot grow the
                // list past the limit.
                if (h.levels.size() >= MatchLimits::DEPTH)
                    return s.fail("dictionary types nested too deep");
                std::uint8_t k = 0, v = 0;
                unsigned j = 0;
                if (!s.byte(k))
                    return false;
                for (;;)
                {
                    if (!s.byte(v))
                        return false;
                    // Each C_ARRAYS in front of the value code adds one dimension. The bytes 64 64
                    // 73 give j = 2, and the array code 73 adds one more, so the value is a
                    // three-dimensional INT array.
                    if (v != C_ARRAYS)
                        break;
                    if (++j > MatchLimits::DEPTH)
                        return s.fail("dictionary value dimensions too many");
                }
                DictLevel l;
                l.key = kindOf(k);
                l.value = kindOf(v);
                l.dims = static_cast<std::uint8_t>(j + (arrayCode(v) ? 1 : 0));
                // A key of free type must be written as a bare zero; C_VALUES has the same kind
                // but is refused. Arrays, custom types and dictionaries are refused as keys as
                // well, matching the test in writeHeader.
                bool const keyOk = l.key == Kind::ANY ? k == 0 : (l.key && !arrayCode(k) && l.key != Kind::CUSTOM && l.key != Kind::DICT);
                if (!keyOk || !l.value || (l.value == Kind::ANY && l.dims > 1))
                    return s.fail("dictionary types this service does not take");
                // dictBody needs the codes of the outermost level alone, because a nested
                // dictionary repeats its own header in front of its body.
                if (h.levels.empty())
                {
                    h.keyCode = k;
                    h.valueCode = v;
                }
                h.levels.push_back(l);
                if (l.value != Kind::DICT)
                {
                    // A zero byte here leaves h.custom at 0, which dictBody takes to mean that the
                    // type code stands in front of each value instead.
                    if (v == C_CUSTOM)
                        return s.byte(h.custom);
                    if (v >= C_COMPACT)
                        h.custom = static_cast<std::uint8_t>(v - C_COMPACT);
                    return true;
                }
            }
        }

        // Fills d, which the caller has already set up with its levels and custom type. Keys and
        // values of a fixed type come without a code, so payload is called with the code from the
        // header; those of free type go through typed.
        bool dictBody(State& s, Header const& h, MatchValue& d, unsigned depth)
        {
            std::size_t n = 0;
            if (!count(s, 1, n) || !s.addValues(2 * n))
                return false;
            DictLevel const l = h.levels.front();
            TableFill fill(d);
            for (std::size_t i = 0; i < n; ++i)
            {
                MatchValue k, v;
                bool ok = h.keyCode == 0 ? typed(s, k, depth + 1) : payload(s, h.keyCode, k, depth + 1);
                if (!ok)
                    return false;
                // Values of two or more dimensions carry their own code even though the header
                // names the type, so they are read as typed and then compared with the declared
                // kind and dimensions. A null is let through in that place.
                if (h.valueCode == 0 || l.dims >= 2)
                    ok = typed(s, v, depth + 1) &&
                         (h.valueCode == 0 || v.isNull() || v.is(l.value, l.dims) || s.fail("dictionary value of another shape"));
                else if (h.valueCode == C_CUSTOM)
                {
                    // The code from the header serves for all values when it is not 0; otherwise
                    // one is read for each value, and the local copy keeps h unchanged for the
                    // next entry.
                    std::uint8_t code = h.custom;
                    ok = (h.custom != 0 || s.byte(code)) && customPayload(s, code, v);
                }
                else
                    ok = payload(s, h.valueCode, v, depth + 1);
                if (!ok || !fill.add(s, std::move(k), std::move(v)))
                    return false;
            }
            return true;
        }

        // One header serves the whole array when many is set: header, count, then the bodies one
        // after another. A single dictionary is the header and one body.
        bool dictionaries(State& s, bool many, MatchValue& out, unsigned depth)
        {
            Header h;
            if (!header(s, h))
                return false;
            if (!many)
            {
                out = MatchValue::dictionary(h.levels, h.custom);
                return dictBody(s, h, out, depth);
            }
            std::size_t n = 0;
            if (!count(s, 1, n) || !s.addValues(n))
                return false;
            out = MatchValue::dictionary(h.levels, h.custom);
            out.dims = 1;
            for (std::size_t i = 0; i < n; ++i)
            {
                // The element is put in place first and filled there. Each one gets the levels and
                // custom type again, because writeArray compares them with those of the array.
                out.items.push_back(MatchValue::dictionary(h.levels, h.custom));
                if (!dictBody(s, h, out.items.back(), depth))
                    return false;
            }
            return true;
        }

        MatchValue arrayOf(std::uint8_t kind)
        {
            MatchValue m;
            m.type = kind;
            m.dims = 1;
            return m;
        }

        // Reads elements of a fixed width with no code between them. count has checked the room
        // for all n at this width, so the loop reads without testing the end each time.
        bool numbers(State& s, std::uint8_t kind, int width, MatchValue& out)
        {
            std::size_t n = 0;
            if (!count(s, static_cast<std::size_t>(width), n) || !s.addNumbers(n))
                return false;
            out = arrayOf(kind);
            out.nums.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
            {
                std::uint64_t const v = le(s.d + s.pos, width);
                // The cast through 16 bits restores the sign, so FE FF becomes -2. Floats and
                // doubles keep their bits as they are, to be written back unchanged.
                out.nums.push_back(kind == Kind::SHORT ? static_cast<std::int16_t>(v) : static_cast<std::int64_t>(v));
                s.pos += static_cast<std::size_t>(width);
            }
            return true;
        }

        // Reads what follows a code that is already known, whether typed took it from the data or
        // a dictionary header named it. A failed read can leave out partly filled.
        bool payload(State& s, std::uint8_t code, MatchValue& out, unsigned depth)
        {
            // Nested typed values come through here, so this one test bounds the recursion for
            // arrays, tables and dictionaries alike.
            if (depth > MatchLimits::DEPTH)
                return s.fail("values nested too deep");
            std::uint64_t v = 0;
            std::size_t n = 0;
            switch (code)
            {
            case C_BOOL:
                if (!fixed(s, 1, v))
                    return false;
                out = number(Kind::BOOL, v != 0);
                return true;
            case C_BYTE:
                if (!fixed(s, 1, v))
                    return false;
                out = number(Kind::BYTE, static_cast<std::int64_t>(v));
                return true;
            case C_SHORT:
                if (!fixed(s, 2, v))
                    return false;
                out = number(Kind::SHORT, static_cast<std::int16_t>(v));
                return true;
            case C_FLOAT:
                if (!fixed(s, 4, v))
                    return false;
                // The four bytes stay a bit pattern in num with the upper half zero; writeTyped
                // turns them back with a bit cast.
                out = number(Kind::FLOAT, static_cast<std::int64_t>(v));
                return true;
            case C_DOUBLE:
                if (!fixed(s, 8, v))
                    return false;
                out = number(Kind::DOUBLE, static_cast<std::int64_t>(v));
                return true;
            case C_STRING:
                return text(s, out);
            case C_NULL:
                out = MatchValue{};
                return true;
            case C_INT:
                if (!varint(s, false, v))
                    return false;
                out = number(Kind::INT, static_cast<std::int32_t>(unzig(v)));
                return true;
            case C_LONG:
                if (!varint(s, true, v))
                    return false;
                out = number(Kind::LONG, unzig(v));
                return true;
            case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18:
            {
                // The four forms repeat for INT from 11 and for LONG from 15: one-byte positive,
                // one-byte negative, two-byte positive, two-byte negative. Code 14 with 2C 01 has
                // offset 3, so two bytes and negative: INT -300. Code 16 with 07 has offset 5, so
                // one byte and negative: LONG -7.
                int const w = (code - 11) % 4 < 2 ? 1 : 2;
                bool const negative = (code - 11) % 2 == 1;
                if (!fixed(s, w, v))
                    return false;
                auto const x = static_cast<std::int64_t>(v);
                // The bytes hold the magnitude, at most 65535, so the negation cannot overflow.
                out = number(code <= 14 ? Kind::INT : Kind::LONG, negative ? -x : x);
                return true;
            }
            case C_FALSE: out = number(Kind::BOOL, 0); return true;
            case C_TRUE: out = number(Kind::BOOL, 1); return true;
            case C_SHORT0: out = number(Kind::SHORT, 0); return true;
            case C_INT0: out = number(Kind::INT, 0); return true;
            case C_LONG0: out = number(Kind::LONG, 0); return true;
            case C_FLOAT0: out = number(Kind::FLOAT, 0); return true;
            case C_DOUBLE0: out = number(Kind::DOUBLE, 0); return true;
            case C_BYTE0: out = number(Kind::BYTE, 0); return true;
            case C_CUSTOM:
            {
                std::uint8_t k = 0;
                return s.byte(k) && customPayload(s, k, out);
            }
            case C_DICT:
                return dictionaries(s, false, out, depth);
            case C_DICTS:
                return dictionaries(s, true, out, depth);
            case C_TABLE:
                return tableBody(s, out, depth);
            case C_VALUES:
                if (!count(s, 1, n) || !s.addValues(n))
                    return false;
                out = arrayOf(Kind::ANY);
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!typed(s, out.items.back(), depth + 1))
                        return false;
                }
                return true;
            case C_ARRAYS:
            {
                if (!count(s, 1, n) || !s.addValues(n))
                    return false;
                // The kind is not known until the first sub-array has been read, so the result is
                // built apart under a placeholder kind and moved to out at the end.
                MatchValue r = arrayOf(Kind::NUL);
                for (std::size_t i = 0; i < n; ++i)
                {
                    MatchValue sub;
                    if (!typed(s, sub, depth + 1))
                        return false;
                    // For the first element this refers to sub itself, so the comparisons hold
                    // trivially and just the tests for null and for zero dimensions count. Later
                    // elements are held against the first, the length included: sub-arrays of 3
                    // and 4 numbers are refused.
                    MatchValue const& first = i ? r.items.front() : sub;
                    if (sub.dims == 0 || sub.isNull() || sub.type != first.type || sub.custom != first.custom ||
                        sub.dims != first.dims || sub.count() != first.count())
                        return s.fail("sub-arrays of unlike shape");
                    r.items.push_back(std::move(sub));
                }
                if (n == 0)
                {
                    // The element kind does not travel: an empty array of arrays is a null, as
                    // every writer writes it.
                    out = MatchValue{};
                    return true;
                }
                {
                    // All sub-arrays agree in kind, custom type and dimensions by now, so the
                    // first one can speak for them. The outer array has one dimension more than
                    // its parts.
                    r.type = r.items.front().type;
                    r.custom = r.items.front().custom;
                    r.levels = r.items.front().levels;
                    r.dims = static_cast<std::uint8_t>(r.items.front().dims + 1);
                }
                out = std::move(r);
                return true;
            }
            case C_BOOLS:
            {
                if (!count(s, 0, n) || !s.addNumbers(n))
                    return false;
                // Rounds up to whole bytes: 10 booleans take 17 / 8 = 2 bytes, with six bits of
                // the second left unused.
                std::size_t const bytes = (n + 7) / 8;
                if (!s.have(bytes))
                    return s.fail("count beyond the data");
                out = arrayOf(Kind::BOOL);
                out.nums.reserve(n);
                // Bits are taken from the lowest up, so element 9 is bit 1 of the second byte. The
                // position moves once, after the loop, because the index is relative to the start
                // of the bits.
                for (std::size_t i = 0; i < n; ++i)
                    out.nums.push_back((s.d[s.pos + i / 8] >> (i % 8)) & 1);
                s.pos += bytes;
                return true;
            }
            case C_BYTES:
                if (!count(s, 1, n))
                    return false;
                out = MatchValue::byteArray(Bytes(s.d + s.pos, s.d + s.pos + n));
                s.pos += n;
                return true;
            case C_SHORTS:
                return numbers(s, Kind::SHORT, 2, out);
            case C_FLOATS:
                return numbers(s, Kind::FLOAT, 4, out);
            case C_DOUBLES:
                return numbers(s, Kind::DOUBLE, 8, out);
            case C_INTS:
            case C_LONGS:
            {
                if (!count(s, 1, n) || !s.addNumbers(n))
                    return false;
                out = arrayOf(code == C_INTS ? Kind::INT : Kind::LONG);
                out.nums.reserve(n);
                for (std::size_t i = 0; i < n; ++i)
                {
                    // One byte an element was just the least that count could demand; a varint may
                    // be longer, so each read can still run out of data.
                    if (!varint(s, code == C_LONGS, v))
                        return false;
                    out.nums.push_back(code == C_INTS ? static_cast<std::int32_t>(unzig(v)) : unzig(v));
                }
                return true;
            }
            case C_STRINGS:
                if (!count(s, 1, n) || !s.addValues(n))
                    return false;
                out = arrayOf(Kind::STRING);
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!text(s, out.items.back()))
                        return false;
                }
                return true;
            case C_CUSTOMS:
            {
                std::uint8_t k = 0;
                // The order on the wire is count, then one type code, then the payloads.
                // writeArray puts them in the same order, unlike dictionary arrays, where the
                // types come before the count.
                if (!count(s, 1, n) || !s.addValues(n) || !s.byte(k))
                    return false;
                out = arrayOf(Kind::CUSTOM);
                out.custom = k;
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!customPayload(s, k, out.items.back()))
                        return false;
                }
                return true;
            }
            case C_TABLES:
                if (!count(s, 1, n) || !s.addValues(n))
                    return false;
                out = arrayOf(Kind::TABLE);
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    // The tables of such an array have no code of their own, so tableBody is
                    // called directly and the added depth is passed on to their entries.
                    if (!tableBody(s, out.items.back(), depth + 1))
                        return false;
                }
                return true;
            default:
                if (code >= C_COMPACT && code <= C_COMPACT_LAST)
                    return customPayload(s, static_cast<std::uint8_t>(code - C_COMPACT), out);
                return s.fail("unsupported type code " + std::to_string(code));
            }
        }

        // Reads one value with its code in front. Containers that announced their elements before
        // calling this have them counted again here, one by one.
        bool typed(State& s, MatchValue& out, unsigned depth)
        {
            std::uint8_t code = 0;
            // Zero bytes before a code are skipped, not treated as a value. The loop ends at the
            // latest when the data does, since each turn consumes a byte.
            do
                if (!s.byte(code))
                    return false;
            while (code == 0);
            if (!s.addValues(1))
                return false;
            return payload(s, code, out, depth);
        }

        // Writing.

        void putLE(Bytes& out, std::uint64_t v, int n)
        {
            // Writes the low n bytes, lowest first. Negative numbers work because callers convert
            // them to unsigned before: -2 in two bytes is FE FF, which the reader sign-extends
            // again.
            for (int i = 0; i < n; ++i)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }

        // The body runs before the test so that zero still yields one byte. 300 gives AC 02: the
        // low seven bits 0x2C with the continuation bit, then 2.
        void putVarint(Bytes& out, std::uint64_t v)
        {
            do
            {
                std::uint8_t b = v & 0x7F;
                v >>= 7;
                if (v)
                    b |= 0x80;
                out.push_back(b);
            } while (v);
        }

        // Narrows first, so that the sign spread by x >> 31 is that of the 32-bit number. -3
        // becomes FFFFFFFA xor FFFFFFFF, which is 5, while 3 becomes 6; small numbers of either
        // sign stay short.
        void zig32(Bytes& out, std::int64_t n)
        {
            auto const x = static_cast<std::int32_t>(n);
            putVarint(out, (static_cast<std::uint32_t>(x) << 1) ^ static_cast<std::uint32_t>(x >> 31));
        }

        // Same mapping over the full 64 bits. Using this for an INT would spoil nothing small, but
        // the reader keeps just 32 bits there, so the two must be paired by kind.
        void zig64(Bytes& out, std::int64_t n)
        {
            putVarint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
        }

        // Serves strings and custom payloads alike, as both are a length and raw bytes. The limit
        // is tested before the length goes out.
        bool putText(Bytes& out, std::uint8_t const* p, std::size_t n)
        {
            if (n > MAX_TEXT)
                return false;
            putVarint(out, n);
            out.insert(out.end(), p, p + n);
            return true;
        }

        // Counterparts of typed and payload: writeTyped puts a code in front, writeBare leaves it
        // to the surroundings. withCode makes the same choice for one-dimensional arrays.
        bool writeTyped(Bytes& out, MatchValue const& v);
        bool writeBare(Bytes& out, MatchValue const& v);
        bool writeArray(Bytes& out, MatchValue const& v, bool withCode);

        // Writes the types in the form header reads them. Bytes of earlier levels may already be
        // in out when a later level is refused.
        bool writeHeader(Bytes& out, std::vector<DictLevel> const& levels, std::uint8_t custom)
        {
            if (levels.empty())
                return false;
            for (std::size_t i = 0; i < levels.size(); ++i)
            {
                DictLevel const& l = levels[i];
                // ANY has no scalar code and is allowed by itself; the other kinds must have one,
                // and custom types and dictionaries cannot be keys.
                bool const keyOk = l.key == Kind::ANY ||
                                   (scalarCode(l.key) && l.key != Kind::CUSTOM && l.key != Kind::DICT);
                // The last part demands that each level but the last has a dictionary as its
                // value, and that the last has not. The reader finds the end of the header by that
                // rule alone, so a list that breaks it could not be read back.
                if (!keyOk || (l.value == Kind::ANY && l.dims > 1) ||
                    ((l.value == Kind::DICT) != (i + 1 < levels.size())))
                    return false;
                out.push_back(l.key == Kind::ANY ? 0 : scalarCode(l.key));
                if (l.value == Kind::ANY)
                {
                    out.push_back(l.dims ? C_VALUES : 0);
                    continue;
                }
                if (l.dims >= 1)
                {
                    // One C_ARRAYS for each dimension beyond the first, then the array code: a
                    // three-dimensional INT value gives 64 64 73, and a one-dimensional one just
                    // 73.
                    out.insert(out.end(), l.dims - 1u, C_ARRAYS);
                    std::uint8_t const c = arrayCodeOf(l.value);
                    if (!c)
                        return false;
                    out.push_back(c);
                }
                else if (l.value == Kind::CUSTOM)
                {
                    // Type 5 becomes the single byte 0x85, type 150 the two bytes 19 and 150. Type
                    // 0 thus takes the compact form, which leaves a zero after C_CUSTOM free for
                    // its separate meaning in dictBody.
                    if (custom < 100)
                        out.push_back(static_cast<std::uint8_t>(C_COMPACT + custom));
                    else
                    {
                        out.push_back(C_CUSTOM);
                        out.push_back(custom);
                    }
                }
                else
                {
                    std::uint8_t const c = scalarCode(l.value);
                    if (!c)
                        return false;
                    out.push_back(c);
                }
            }
            return true;
        }

        // keys and items run in parallel, so items must hold at least as many elements as keys.
        bool writeTableBody(Bytes& out, MatchValue const& v)
        {
            putVarint(out, v.keys.size());
            for (std::size_t i = 0; i < v.keys.size(); ++i)
                if (!writeTyped(out, v.keys[i]) || !writeTyped(out, v.items[i]))
                    return false;
            return true;
        }

        // The header must already have been written from the same levels, as the body leaves out
        // the codes that the first level fixes.
        bool writeDictBody(Bytes& out, MatchValue const& v)
        {
            if (v.levels.empty())
                return false;
            DictLevel const l = v.levels.front();
            putVarint(out, v.keys.size());
            for (std::size_t i = 0; i < v.keys.size(); ++i)
            {
                MatchValue const& k = v.keys[i];
                MatchValue const& x = v.items[i];
                // A key of fixed type has no code on the wire, so one of another kind would be
                // read wrongly; it is refused instead.
                if (l.key == Kind::ANY ? !writeTyped(out, k) : (!k.is(l.key) || !writeBare(out, k)))
                    return false;
                // Four shapes of value follow. Free values carry a code; a nested dictionary
                // repeats its own header; a null is allowed where values have two or more
                // dimensions, since the reader expects a code there. Other values must match the
                // declared kind, and a single custom value must have the dictionary's type,
                // because its own code is not written.
                bool ok = false;
                if (l.value == Kind::ANY && l.dims == 0)
                    ok = writeTyped(out, x);
                else if (l.value == Kind::DICT && l.dims == 0)
                    ok = x.is(Kind::DICT) && writeHeader(out, x.levels, x.custom) && writeDictBody(out, x);
                else if (l.dims >= 2 && x.isNull())
                    ok = writeTyped(out, x);
                else
                    ok = x.is(l.value, l.dims) && (l.value != Kind::CUSTOM || l.dims != 0 || x.custom == v.custom) &&
                         writeBare(out, x);
                if (!ok)
                    return false;
            }
            return true;
        }

        bool writeBare(Bytes& out, MatchValue const& v)
        {
            if (v.isNull())
            {
                out.push_back(C_NULL);
                return true;
            }
            // Asks for no code, yet two or more dimensions get C_ARRAYS all the same, which is
            // what dictBody expects when it reads such values as typed.
            if (v.dims != 0)
                return writeArray(out, v, false);
            switch (v.type)
            {
            case Kind::BOOL: out.push_back(v.num != 0 ? 1 : 0); return true;
            case Kind::BYTE: out.push_back(static_cast<std::uint8_t>(v.num)); return true;
            case Kind::SHORT: putLE(out, static_cast<std::uint64_t>(v.num), 2); return true;
            case Kind::FLOAT: putLE(out, static_cast<std::uint64_t>(v.num), 4); return true;
            case Kind::DOUBLE: putLE(out, static_cast<std::uint64_t>(v.num), 8); return true;
            case Kind::INT: zig32(out, v.num); return true;
            case Kind::LONG: zig64(out, v.num); return true;
            case Kind::STRING: return putText(out, reinterpret_cast<std::uint8_t const*>(v.text.data()), v.text.size());
            case Kind::CUSTOM: return putText(out, v.bytes.data(), v.bytes.size());
            case Kind::TABLE: return writeTableBody(out, v);
            case Kind::DICT: return writeDictBody(out, v);
            default: return false;
            }
        }

        // Writes code if needed, dictionary types if any, count, custom type if any, and then the
        // elements. The readers consume the parts in exactly this order.
        bool writeArray(Bytes& out, MatchValue const& v, bool withCode)
        {
            if (v.isNull())
            {
                out.push_back(C_NULL);
                return true;
            }
            if (withCode || v.dims >= 2)
            {
                std::uint8_t const c = v.dims >= 2 ? std::uint8_t{C_ARRAYS} : arrayCodeOf(v.type);
                if (!c)
                    return false;
                out.push_back(c);
            }
            // The types of a dictionary array stand before its count and are written once for all
            // elements.
            if (v.dims == 1 && v.type == Kind::DICT && !writeHeader(out, v.levels, v.custom))
                return false;
            putVarint(out, v.count());
            if (v.dims == 1 && v.type == Kind::CUSTOM)
                out.push_back(v.custom);
            if (v.dims >= 2)
            {
                // Sub-arrays are written with their code because the reader takes them through
                // typed. Each must have one dimension less and the same kind and custom type.
                for (auto const& sub : v.items)
                    if (sub.type != v.type || sub.dims + 1 != v.dims || sub.custom != v.custom || !writeArray(out, sub, true))
                        return false;
                return true;
            }
            switch (v.type)
            {
            case Kind::BYTE: out.insert(out.end(), v.bytes.begin(), v.bytes.end()); return true;
            case Kind::SHORT: for (auto n : v.nums) putLE(out, static_cast<std::uint64_t>(n), 2); return true;
            case Kind::FLOAT: for (auto n : v.nums) putLE(out, static_cast<std::uint64_t>(n), 4); return true;
            case Kind::DOUBLE: for (auto n : v.nums) putLE(out, static_cast<std::uint64_t>(n), 8); return true;
            case Kind::INT: for (auto n : v.nums) zig32(out, n); return true;
            case Kind::LONG: for (auto n : v.nums) zig64(out, n); return true;
            case Kind::BOOL:
            {
                std::size_t const at = out.size();
                // The new bytes start as zero, so the loop has to set just the bits of true
                // elements, and the spare bits of the last byte stay zero.
                out.resize(at + (v.nums.size() + 7) / 8, 0);
                for (std::size_t i = 0; i < v.nums.size(); ++i)
                    if (v.nums[i] != 0)
                        out[at + i / 8] = static_cast<std::uint8_t>(out[at + i / 8] | (1u << (i % 8)));
                return true;
            }
            case Kind::ANY:
                for (auto const& e : v.items)
                    if (!writeTyped(out, e))
                        return false;
                return true;
            case Kind::STRING:
            case Kind::TABLE:
                // No code separates the elements, so an element of another kind would shift all
                // that follows; the kind is checked before each write.
                for (auto const& e : v.items)
                    if (!e.is(v.type) || !writeBare(out, e))
                        return false;
                return true;
            case Kind::CUSTOM:
                for (auto const& e : v.items)
                    if (!e.is(Kind::CUSTOM) || e.custom != v.custom || !writeBare(out, e))
                        return false;
                return true;
            case Kind::DICT:
                // The elements share the one header written above, so their levels and custom type
                // must equal those of the array.
                for (auto const& e : v.items)
                    if (!e.is(Kind::DICT) || e.levels != v.levels || e.custom != v.custom || !writeDictBody(out, e))
                        return false;
                return true;
            default:
                return false;
            }
        }

        void compact(Bytes& out, std::int64_t x, std::uint8_t zero, std::uint8_t first, std::uint8_t full, bool wide)
        {
            // first: the one-byte positive form; +1 one-byte negative, +2 two-byte positive, +3 two-byte negative
            if (x == 0)
                out.push_back(zero);
            else if (x > 0 && x <= 255)
                out.insert(out.end(), {first, static_cast<std::uint8_t>(x)});
            else if (x > 0 && x <= 65535)
            {
                // The value goes out as a two-byte magnitude: with first = 11, 300 is written as
                // 13 2C 01 in code and bytes, and -300 as 14 2C 01.
                out.push_back(static_cast<std::uint8_t>(first + 2));
                putLE(out, static_cast<std::uint64_t>(x), 2);
            }
            else if (x < 0 && x >= -255)
                out.insert(out.end(), {static_cast<std::uint8_t>(first + 1), static_cast<std::uint8_t>(-x)});
            else if (x < 0 && x >= -65535)
            {
                out.push_back(static_cast<std::uint8_t>(first + 3));
                putLE(out, static_cast<std::uint64_t>(-x), 2);
            }
            else
            {
                // Takes magnitudes above 65535. The lowest 64-bit number also ends here, so it is
                // never negated in the branches above.
                out.push_back(full);
                wide ? zig64(out, x) : zig32(out, x);
            }
        }

        // Chooses the shortest form this writer knows for a single value and always puts a code
        // first, so typed can read it without context.
        bool writeTyped(Bytes& out, MatchValue const& v)
        {
            if (v.isNull())
            {
                out.push_back(C_NULL);
                return true;
            }
            if (v.dims != 0)
                return writeArray(out, v, true);
            switch (v.type)
            {
            case Kind::BOOL: out.push_back(v.num != 0 ? C_TRUE : C_FALSE); return true;
            case Kind::BYTE:
                if (v.num == 0)
                    out.push_back(C_BYTE0);
                else
                    out.insert(out.end(), {C_BYTE, static_cast<std::uint8_t>(v.num)});
                return true;
            case Kind::SHORT:
                if (v.num == 0)
                    out.push_back(C_SHORT0);
                else
                {
                    out.push_back(C_SHORT);
                    putLE(out, static_cast<std::uint64_t>(v.num), 2);
                }
                return true;
            case Kind::FLOAT:
                // Compares as a number and not as bits, so negative zero also takes the one-byte
                // form and reads back as plain zero. In arrays and typed dictionary values the
                // bits are written as they stand.
                if (std::bit_cast<float>(static_cast<std::uint32_t>(v.num)) == 0.0f)
                    out.push_back(C_FLOAT0);
                else
                {
                    out.push_back(C_FLOAT);
                    putLE(out, static_cast<std::uint64_t>(v.num), 4);
                }
                return true;
            case Kind::DOUBLE:
                if (std::bit_cast<double>(v.num) == 0.0)
                    out.push_back(C_DOUBLE0);
                else
                {
                    out.push_back(C_DOUBLE);
                    putLE(out, static_cast<std::uint64_t>(v.num), 8);
                }
                return true;
            // Narrowing to 32 bits before the choice keeps the short forms and zig32 in agreement
            // about the value.
            case Kind::INT: compact(out, static_cast<std::int32_t>(v.num), C_INT0, 11, C_INT, false); return true;
            case Kind::LONG: compact(out, v.num, C_LONG0, 15, C_LONG, true); return true;
            case Kind::STRING:
                out.push_back(C_STRING);
                return writeBare(out, v);
            case Kind::CUSTOM:
                if (v.custom < 100)
                    out.push_back(static_cast<std::uint8_t>(C_COMPACT + v.custom));
                else
                    out.insert(out.end(), {C_CUSTOM, v.custom});
                return writeBare(out, v);
            case Kind::TABLE:
                out.push_back(C_TABLE);
                return writeTableBody(out, v);
            case Kind::DICT:
                out.push_back(C_DICT);
                return writeHeader(out, v.levels, v.custom) && writeDictBody(out, v);
            default:
                return false;
            }
        }
    } // namespace

    // Entry for reading one value with its code, starting at the current position of s. depth is
    // the nesting the caller has already used up and counts toward the limit.
    bool read18(MatchReader::State& s, MatchValue& out, unsigned depth)
    {
        return typed(s, out, depth);
    }

    // Appends to out and does not clear it. After a false return out may hold the first part of
    // the value, so the caller must drop what was added.
    bool write18(Bytes& out, MatchValue const& v)
    {
        return writeTyped(out, v);
    }
} // namespace Kestro::RoomService::MatchCodec
