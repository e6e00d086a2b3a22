// Protocol 16: big-endian, one-letter type codes, signed 16-bit counts and lengths (32-bit for
// byte arrays).
#include <cstring>

#include "roomservice/MatchCodecDetail.h"

namespace Kestro::RoomService::MatchCodec
{
    namespace
    {
        using State = MatchReader::State;
        constexpr std::size_t MAX = MatchLimits::WIRE_COUNT;

        // Assembles n bytes, at most 8, with the first as the highest: 01 02 gives 0x0102. It does
        // no bounds check, so callers must know that n bytes are left.
        std::uint64_t be(std::uint8_t const* p, int n)
        {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i)
                v = (v << 8) | p[i];
            return v;
        }

        // Leaves the position alone when too few bytes remain.
        bool fixed(State& s, int n, std::uint64_t& v)
        {
            if (!s.have(static_cast<std::size_t>(n)))
                return s.fail("the data ends inside a value");
            v = be(s.d + s.pos, n);
            s.pos += static_cast<std::size_t>(n);
            return true;
        }

        // A signed 16-bit count that the remaining bytes can hold at `each` bytes an element.
        bool count16(State& s, std::size_t each, std::size_t& n)
        {
            std::uint64_t v = 0;
            if (!fixed(s, 2, v))
                return false;
            // The sign comes from the 16-bit cast: FF FF is -1 and refused, 7F FF is 32767, the
            // largest count.
            auto const c = static_cast<std::int16_t>(v);
            if (c < 0)
                return s.fail("negative count");
            n = static_cast<std::size_t>(c);
            // Refusing here keeps a short message from announcing a big container. With 10 bytes
            // left and 2 bytes an element, 5 passes and 6 fails. Zero for `each` skips the test,
            // for callers that don't know the element size yet.
            if (each && n > s.left() / each)
                return s.fail("count beyond the data");
            return true;
        }

        // Bytes one value of this type takes on the wire. 0 means the type has no fixed width, so
        // callers also use the result as the test for a plain number.
        int width(std::uint8_t type)
        {
            switch (type)
            {
            case Kind::BOOL:
            case Kind::BYTE:
                return 1;
            case Kind::SHORT:
                return 2;
            case Kind::INT:
            case Kind::FLOAT:
                return 4;
            case Kind::LONG:
            case Kind::DOUBLE:
                return 8;
            default:
                return 0;
            }
        }

        // Turns wire bits into the 64-bit form kept in `num` and `nums`. Short and int are
        // sign-extended, so a short FF FE becomes -2; a byte stays 0 to 255. Float and double keep
        // their raw bits, and a bool becomes exactly 0 or 1.
        std::int64_t widen(std::uint8_t type, std::uint64_t v)
        {
            switch (type)
            {
            case Kind::BOOL:
                return v != 0;
            case Kind::SHORT:
                return static_cast<std::int16_t>(v);
            case Kind::INT:
                return static_cast<std::int32_t>(v);
            default:
                return static_cast<std::int64_t>(v); // byte, long, float and double bits
            }
        }

        bool bytesOf(State& s, std::size_t n, std::string& out)
        {
            // The length is tested before anything is copied, so a false length allocates nothing.
            if (!s.have(n))
                return s.fail("the data ends inside a value");
            out.assign(reinterpret_cast<char const*>(s.d + s.pos), n);
            s.pos += n;
            return true;
        }

        bool bytesOf(State& s, std::size_t n, Bytes& out)
        {
            if (!s.have(n))
                return s.fail("the data ends inside a value");
            out.assign(s.d + s.pos, s.d + s.pos + n);
            s.pos += n;
            return true;
        }

        bool readString(State& s, MatchValue& out)
        {
            std::size_t n = 0;
            out.type = Kind::STRING;
            return count16(s, 1, n) && bytesOf(s, n, out.text);
        }

        // Length and bytes only. The custom type code comes from the caller, because it may stand
        // before the value, once for a whole array or in a dictionary header.
        bool readCustomPayload(State& s, std::uint8_t code, MatchValue& out)
        {
            std::size_t n = 0;
            out.type = Kind::CUSTOM;
            out.custom = code;
            return count16(s, 1, n) && bytesOf(s, n, out.bytes);
        }

        bool typed(State& s, MatchValue& out, unsigned depth);
        bool payload(State& s, std::uint8_t code, MatchValue& out, unsigned depth);

        // Reads a count, then that many pairs of typed key and typed value. There is no depth test
        // here: typed() ends in payload(), which makes it for each key and value.
        bool readTable(State& s, MatchValue& out, unsigned depth)
        {
            std::size_t n = 0;
            out = MatchValue::table();
            // Each entry needs at least two type codes, hence 2 bytes an entry. The value budget
            // is charged before the first entry is built, and repeated keys count too.
            if (!count16(s, 2, n) || !s.addValues(2 * n))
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

        // Also admits a dictionary, because valueKind() builds on this test; both header routines
        // refuse a dictionary as key separately.
        bool keyKind(std::uint8_t t)
        {
            return t == Kind::ANY || width(t) || t == Kind::STRING || t == Kind::TABLE || t == Kind::DICT;
        }

        bool valueKind(std::uint8_t t)
        {
            return keyKind(t) || t == Kind::CUSTOM;
        }

        // Reads the type description of a dictionary, one level per turn: a key code, then a value
        // code with a 'y' before it for each array dimension. A value that is itself a dictionary,
        // or an array of them, makes another level follow. Levels are appended, so `levels` must
        // come in empty.
        bool readHeader(State& s, std::vector<DictLevel>& levels, std::uint8_t& custom)
        {
            for (;;)
            {
                if (levels.size() >= MatchLimits::DEPTH)
                    return s.fail("dictionary types nested too deep");
                DictLevel l;
                std::uint8_t k = 0, v = 0;
                if (!s.byte(k))
                    return false;
                // On the wire 0 stands for an untyped key, whose entries each carry their own type
                // code.
                l.key = k == 0 ? std::uint8_t{Kind::ANY} : k;
                unsigned j = 0;
                for (;;)
                {
                    if (!s.byte(v))
                        return false;
                    if (v != 'y')
                        break;
                    // The limit also keeps the count within the 8 bits of `dims`.
                    if (++j > MatchLimits::DEPTH)
                        return s.fail("dictionary value dimensions too many");
                }
                l.value = v == 0 ? std::uint8_t{Kind::ANY} : v;
                // The code for ANY in value position means an array of untyped values and so
                // counts as a dimension itself, while 0 means a single untyped value. So 0 gives
                // ANY with 0 dimensions, the ANY code gives ANY with 1, and 'y', 'y', INT gives
                // INT with 2.
                l.dims = static_cast<std::uint8_t>(v == Kind::ANY ? j + 1 : j);
                // A dictionary can't be a key, and untyped values can be nested in only one array
                // dimension.
                if (!keyKind(l.key) || l.key == Kind::DICT || !valueKind(l.value) ||
                    (l.value == Kind::ANY && l.dims > 1))
                    return s.fail("dictionary types this service does not take");
                levels.push_back(l);
                if (l.value != Kind::DICT)
                    break;
            }
            // Only the last level can hold a custom type, since every earlier one holds a
            // dictionary. Its code follows once, after all levels.
            if (levels.back().value == Kind::CUSTOM)
                return s.byte(custom);
            return true;
        }

        bool levelBody(State& s, MatchValue& out, unsigned depth);

        // Reads the entries of a dictionary whose types are already in `d`, from its own header or
        // from the array that contains it. `d.levels` must not be empty, as the first level
        // decides how each entry is read.
        bool readDictBody(State& s, MatchValue& d, unsigned depth)
        {
            std::size_t n = 0;
            if (!count16(s, 1, n) || !s.addValues(2 * n))
                return false;
            DictLevel const l = d.levels.front();
            TableFill fill(d);
            for (std::size_t i = 0; i < n; ++i)
            {
                MatchValue k, v;
                // A typed key comes without a type code, because the header has named it; an
                // untyped one brings its own.
                bool ok = l.key == Kind::ANY ? typed(s, k, depth + 1) : payload(s, l.key, k, depth + 1);
                if (!ok)
                    return false;
                // An array of untyped values has a count and then typed elements, with no element
                // code, so levelBody() can't read it.
                if (l.dims > 0 && l.value == Kind::ANY)
                {
                    std::size_t m = 0;
                    ok = count16(s, 1, m) && s.addValues(m);
                    v.type = Kind::ANY;
                    v.dims = 1;
                    for (std::size_t e = 0; ok && e < m; ++e)
                    {
                        v.items.emplace_back();
                        ok = typed(s, v.items.back(), depth + 1);
                    }
                }
                else if (l.dims > 0)
                {
                    ok = levelBody(s, v, depth + 1);
                    // levelBody() returns a null for an empty array of arrays, as the element type
                    // isn't sent. The header knows it: for INT with 2 dimensions, count 0 and 'y'
                    // become an empty INT array of 2 dimensions. Without this the shape test below
                    // would refuse it.
                    if (ok && v.isNull() && v.count() == 0)
                    {
                        v.type = l.value;
                        v.dims = l.dims;
                    }
                    // The array repeats its element code on the wire, so it can disagree with the
                    // header and has to be compared.
                    ok = ok && (v.is(l.value, l.dims) || s.fail("dictionary value of another shape"));
                }
                else if (l.value == Kind::CUSTOM)
                {
                    // A non-zero code in the header holds for all values. With 0 there, each value
                    // has its own code byte before its length; the writer never produces that
                    // form.
                    std::uint8_t code = d.custom;
                    ok = (d.custom != 0 || s.byte(code)) && readCustomPayload(s, code, v);
                }
                else if (l.value == Kind::ANY)
                    ok = typed(s, v, depth + 1);
                else
                    ok = payload(s, l.value, v, depth + 1);
                if (!ok || !fill.add(s, std::move(k), std::move(v)))
                    return false;
            }
            return true;
        }

        // Also runs, through payload(), for a dictionary that is a value of another one, so the
        // inner dictionary has a header of its own even though the outer header lists its types.
        // Elements of a dictionary array share one header and go to readDictBody() directly.
        bool readDict(State& s, MatchValue& out, unsigned depth)
        {
            out = MatchValue::dictionary({});
            return readHeader(s, out.levels, out.custom) && readDictBody(s, out, depth);
        }

        // One level of a typed array: count, element code, contents.
        bool levelBody(State& s, MatchValue& out, unsigned depth)
        {
            // Tested here as well as in payload(), because sub-arrays and dictionary values come
            // here without passing through it.
            if (depth > MatchLimits::DEPTH)
                return s.fail("values nested too deep");
            std::size_t n = 0;
            std::uint8_t e = 0;
            // The count comes before the element code, so it can't be held against the remaining
            // bytes until the code is known.
            if (!count16(s, 0, n) || !s.byte(e))
                return false;
            out = MatchValue{};
            out.dims = 1;
            out.type = e;
            if (int const w = width(e))
            {
                // Covers all n elements at once, which is why the loop below calls be() without a
                // test of its own. With 10 bytes left, 2 ints pass and 3 fail.
                if (n > s.left() / static_cast<std::size_t>(w))
                    return s.fail("count beyond the data");
                // Bytes are copied in one block into `bytes` rather than `nums` and are not
                // charged to the number budget.
                if (e == Kind::BYTE)
                    return bytesOf(s, n, out.bytes);
                if (!s.addNumbers(n))
                    return false;
                out.nums.reserve(n);
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.nums.push_back(widen(e, be(s.d + s.pos, w)));
                    s.pos += static_cast<std::size_t>(w);
                }
                return true;
            }
            // Every remaining element kind takes at least one byte, so a count above the bytes
            // left can't be honest.
            if (n > s.left() || !s.addValues(n))
                return s.fail("count beyond the data");
            switch (e)
            {
            case 'y':
            {
                // A placeholder: the real element type is known only from the first sub-array.
                out.type = Kind::NUL;
                for (std::size_t i = 0; i < n; ++i)
                {
                    MatchValue sub;
                    if (!levelBody(s, sub, depth + 1))
                        return false;
                    // The first sub-array is compared with itself, so for it only the null and
                    // dimension tests can fail. Later ones must match it in type, custom code,
                    // dimensions and length: sub-arrays of 2 and 3 elements are refused.
                    MatchValue const& first = i ? out.items.front() : sub;
                    if (sub.isNull() || sub.type != first.type || sub.custom != first.custom || sub.dims != first.dims ||
                        sub.count() != first.count() || sub.dims >= 0xFF)
                        return s.fail("sub-arrays of unlike shape");
                    out.items.push_back(std::move(sub));
                }
                if (n == 0)
                {
                    // The element kind does not travel: an empty array of arrays is a null, as
                    // every writer writes it.
                    out = MatchValue{};
                    return true;
                }
                // The outer array takes its description from the first sub-array, one dimension
                // up: two INT arrays of length 2 make an INT array with 2 dimensions.
                out.type = out.items.front().type;
                out.custom = out.items.front().custom;
                out.levels = out.items.front().levels;
                out.dims = static_cast<std::uint8_t>(out.items.front().dims + 1);
                return true;
            }
            case Kind::STRING:
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!readString(s, out.items.back()))
                        return false;
                }
                return true;
            case Kind::TABLE:
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!readTable(s, out.items.back(), depth))
                        return false;
                }
                return true;
            case Kind::CUSTOM:
                // One code byte serves the whole array; each element then has only a length and
                // bytes.
                if (!s.byte(out.custom))
                    return false;
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!readCustomPayload(s, out.custom, out.items.back()))
                        return false;
                }
                return true;
            case Kind::DICT:
                if (!readHeader(s, out.levels, out.custom))
                    return false;
                for (std::size_t i = 0; i < n; ++i)
                {
                    // Each element gets a copy of the shared header, since readDictBody() takes
                    // the types from the dictionary it fills.
                    out.items.push_back(MatchValue::dictionary(out.levels, out.custom));
                    if (!readDictBody(s, out.items.back(), depth))
                        return false;
                }
                return true;
            default:
                return s.fail("unsupported array element code " + std::to_string(e));
            }
        }

        // Reads the contents of a value whose type code is already known, either because typed()
        // has just read it or because a dictionary header named it. Containers call back into
        // typed() or payload() one level deeper, and the test at the top ends that recursion.
        bool payload(State& s, std::uint8_t code, MatchValue& out, unsigned depth)
        {
            if (depth > MatchLimits::DEPTH)
                return s.fail("values nested too deep");
            if (int const w = width(code))
            {
                std::uint64_t v = 0;
                if (!fixed(s, w, v))
                    return false;
                out = MatchValue{};
                out.type = code;
                out.num = widen(code, v);
                return true;
            }
            switch (code)
            {
            case Kind::NUL:
                out = MatchValue{};
                return true;
            case Kind::STRING:
                out = MatchValue{};
                return readString(s, out);
            case 'x':
            {
                std::uint64_t v = 0;
                if (!fixed(s, 4, v))
                    return false;
                // The length is signed, so a negative one must be refused before the cast to
                // size_t makes it huge.
                auto const n = static_cast<std::int32_t>(v);
                if (n < 0)
                    return s.fail("negative count");
                out = MatchValue::byteArray({});
                return bytesOf(s, static_cast<std::size_t>(n), out.bytes);
            }
            case Kind::CUSTOM:
            {
                std::uint8_t k = 0;
                out = MatchValue{};
                return s.byte(k) && readCustomPayload(s, k, out);
            }
            case Kind::TABLE:
                return readTable(s, out, depth);
            case Kind::DICT:
                return readDict(s, out, depth);
            case 'y':
                // The array counts as a nesting level of its own, hence the deeper level passed
                // on.
                return levelBody(s, out, depth + 1);
            case Kind::ANY:
            {
                std::size_t n = 0;
                // Each element has a type code of its own, so one byte an element is the least it
                // can take.
                if (!count16(s, 1, n) || !s.addValues(n))
                    return false;
                out = MatchValue{};
                out.type = Kind::ANY;
                out.dims = 1;
                for (std::size_t i = 0; i < n; ++i)
                {
                    out.items.emplace_back();
                    if (!typed(s, out.items.back(), depth + 1))
                        return false;
                }
                return true;
            }
            default:
                return s.fail("unsupported type code " + std::to_string(code));
            }
        }

        bool typed(State& s, MatchValue& out, unsigned depth)
        {
            std::uint8_t code = 0;
            // Zero bytes before a type code are skipped, so 0, 0, INT reads as an int. Each one
            // uses up input, so the loop ends with the data at the latest.
            do
                if (!s.byte(code))
                    return false;
            while (code == 0);
            if (!s.addValues(1))
                return false;
            return payload(s, code, out, depth);
        }

        // Writing.

        void put(Bytes& out, std::uint64_t v, int n)
        {
            // Highest byte first, the reverse of be(). Only the low n bytes are written.
            for (int i = n - 1; i >= 0; --i)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }

        bool putCount(Bytes& out, std::size_t n)
        {
            // A larger count would not fit the signed 16 bits and would read back as negative:
            // 32768 would be -32768.
            if (n > MAX)
                return false;
            put(out, n, 2);
            return true;
        }

        bool putBytes(Bytes& out, std::uint8_t const* p, std::size_t n)
        {
            if (!putCount(out, n))
                return false;
            out.insert(out.end(), p, p + n);
            return true;
        }

        bool writeTyped(Bytes& out, MatchValue const& v);
        bool writeLevel(Bytes& out, MatchValue const& v);
        bool writeDict(Bytes& out, MatchValue const& v, bool withHeader);

        // Writes contents without a type code, the counterpart of payload(). The caller has
        // written the code already, or a dictionary header or array has named the type for all its
        // members.
        bool writePayload(Bytes& out, MatchValue const& v)
        {
            if (v.isNull())
            {
                out.push_back(Kind::NUL);
                return true;
            }
            if (v.dims != 0)
                return writeLevel(out, v);
            if (int const w = width(v.type))
            {
                // Negative numbers survive because put() keeps the low bytes: -2 as a short is FF
                // FE, which widen() turns back into -2. A bool is reduced to 0 or 1.
                put(out, static_cast<std::uint64_t>(v.type == Kind::BOOL ? (v.num != 0) : v.num), w);
                return true;
            }
            switch (v.type)
            {
            case Kind::STRING:
                return putBytes(out, reinterpret_cast<std::uint8_t const*>(v.text.data()), v.text.size());
            // The custom code is left out here; writeTyped(), writeLevel() or the dictionary
            // header has to supply it.
            case Kind::CUSTOM:
                return putBytes(out, v.bytes.data(), v.bytes.size());
            case Kind::TABLE:
                if (!putCount(out, v.keys.size()))
                    return false;
                for (std::size_t i = 0; i < v.keys.size(); ++i)
                    if (!writeTyped(out, v.keys[i]) || !writeTyped(out, v.items[i]))
                        return false;
                return true;
            case Kind::DICT:
                return writeDict(out, v, true);
            default:
                return false;
            }
        }

        // Writes the type description that readHeader() parses. Levels may already be in `out`
        // when a later one is refused; writeMatchValue() removes them.
        bool writeHeader(Bytes& out, std::vector<DictLevel> const& levels, std::uint8_t custom)
        {
            if (levels.empty())
                return false;
            for (std::size_t i = 0; i < levels.size(); ++i)
            {
                DictLevel const& l = levels[i];
                // Beyond the reader's own limits, two things must hold. A level's value is a
                // dictionary exactly when another level follows, or the reader would look for too
                // many or too few. A single custom value needs a non-zero code, as 0 would tell
                // the reader that each value brings its own.
                if (!keyKind(l.key) || l.key == Kind::DICT || !valueKind(l.value) || (l.value == Kind::ANY && l.dims > 1) ||
                    (l.value == Kind::CUSTOM && l.dims == 0 && custom == 0) || ((l.value == Kind::DICT) != (i + 1 < levels.size())))
                    return false;
                out.push_back(l.key == Kind::ANY ? 0 : l.key);
                // An array of untyped values is one code, without the 'y' that other arrays have:
                // ANY with 1 dimension is the ANY code, with none it is 0.
                if (l.value == Kind::ANY)
                    out.push_back(l.dims ? Kind::ANY : 0);
                else
                {
                    // One 'y' for each dimension, then the type: INT with 2 dimensions becomes
                    // 'y', 'y', INT.
                    out.insert(out.end(), l.dims, 'y');
                    out.push_back(l.value);
                }
            }
            if (levels.back().value == Kind::CUSTOM)
                out.push_back(custom);
            return true;
        }

        // `withHeader` is false for the elements of a dictionary array, whose header writeLevel()
        // has written once in front of them all.
        bool writeDict(Bytes& out, MatchValue const& v, bool withHeader)
        {
            if (withHeader && !writeHeader(out, v.levels, v.custom))
                return false;
            // The empty test is needed for calls without a header, which skip writeHeader() and
            // would reach front() on an empty list.
            if (v.levels.empty() || !putCount(out, v.keys.size()))
                return false;
            DictLevel const l = v.levels.front();
            // Keys and items are parallel lists, so there must be an item for each key.
            for (std::size_t i = 0; i < v.keys.size(); ++i)
            {
                MatchValue const& k = v.keys[i];
                MatchValue const& x = v.items[i];
                // A typed key must have exactly the declared type, because no code goes with it by
                // which a reader could tell the difference.
                if (l.key == Kind::ANY ? !writeTyped(out, k) : (!k.is(l.key) || !writePayload(out, k)))
                    return false;
                bool ok = false;
                if (l.value == Kind::ANY && l.dims == 0)
                    ok = writeTyped(out, x);
                else if (l.value == Kind::ANY)
                {
                    // Count and typed elements without an element code, the form readDictBody()
                    // expects for these arrays.
                    ok = x.is(Kind::ANY, 1) && putCount(out, x.items.size());
                    for (std::size_t e = 0; ok && e < x.items.size(); ++e)
                        ok = writeTyped(out, x.items[e]);
                }
                else if (l.value == Kind::CUSTOM && l.dims == 0)
                    ok = x.is(Kind::CUSTOM) && x.custom == v.custom && writePayload(out, x);
                else
                    ok = x.is(l.value, l.dims) && writePayload(out, x);
                if (!ok)
                    return false;
            }
            return true;
        }

        // count, element code, contents; the arrays of values of more than one dimension have no
        // form both sides read.
        bool writeLevel(Bytes& out, MatchValue const& v)
        {
            // Untyped arrays have a form of their own, written by writeTyped() and writeDict(),
            // and no element code here.
            if (v.type == Kind::ANY || v.isNull() || !putCount(out, v.count()))
                return false;
            if (v.dims > 1)
            {
                out.push_back('y');
                // Each sub-array must be one dimension lower and of the same type; it then writes
                // its own count and element code through the recursion.
                for (auto const& sub : v.items)
                    if (sub.type != v.type || sub.dims + 1 != v.dims || sub.custom != v.custom || !writeLevel(out, sub))
                        return false;
                return true;
            }
            out.push_back(v.type);
            if (int const w = width(v.type))
            {
                // Byte arrays keep their data in `bytes`, all other fixed-width arrays in `nums`.
                if (v.type == Kind::BYTE)
                    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                else
                    for (auto n : v.nums)
                        put(out, static_cast<std::uint64_t>(v.type == Kind::BOOL ? (n != 0) : n), w);
                return true;
            }
            switch (v.type)
            {
            case Kind::STRING:
            // Elements go out without type codes, so one of another type or an array among them
            // can't be expressed and is refused.
            case Kind::TABLE:
                for (auto const& e : v.items)
                    if (e.type != v.type || e.dims != 0 || !writePayload(out, e))
                        return false;
                return true;
            case Kind::CUSTOM:
                out.push_back(v.custom);
                for (auto const& e : v.items)
                    if (!e.is(Kind::CUSTOM) || e.custom != v.custom || !writePayload(out, e))
                        return false;
                return true;
            case Kind::DICT:
                if (!writeHeader(out, v.levels, v.custom))
                    return false;
                // Every element must have the types of the shared header, as nothing in its own
                // bytes would show a difference.
                for (auto const& e : v.items)
                    if (!e.is(Kind::DICT) || e.levels != v.levels || e.custom != v.custom || !writeDict(out, e, false))
                        return false;
                return true;
            default:
                return false;
            }
        }

        // Writes a type code and then the contents, the counterpart of typed(). One-dimensional
        // byte arrays and untyped arrays have codes of their own; any other array goes out as 'y'
        // followed by what writeLevel() writes.
        bool writeTyped(Bytes& out, MatchValue const& v)
        {
            if (v.isNull())
            {
                out.push_back(Kind::NUL);
                return true;
            }
            if (v.dims == 0)
            {
                // Kinds without a single-value form are refused before their code is appended.
                if (!width(v.type) && v.type != Kind::STRING && v.type != Kind::CUSTOM && v.type != Kind::TABLE &&
                    v.type != Kind::DICT)
                    return false;
                out.push_back(v.type);
                if (v.type == Kind::CUSTOM)
                    out.push_back(v.custom);
                return writePayload(out, v);
            }
            // This form has a 32-bit length, so a byte array on its own may pass 32767 bytes,
            // which one written by writeLevel(), as a sub-array or a typed dictionary value, may
            // not.
            if (v.is(Kind::BYTE, 1))
            {
                out.push_back('x');
                put(out, v.bytes.size(), 4);
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                // The length has to fit the signed 32 bits the reader expects. Bytes appended
                // before a refusal are cut off by writeMatchValue().
                return v.bytes.size() <= 0x7FFFFFFF;
            }
            if (v.is(Kind::ANY, 1))
            {
                out.push_back(Kind::ANY);
                if (!putCount(out, v.items.size()))
                    return false;
                for (auto const& e : v.items)
                    if (!writeTyped(out, e))
                        return false;
                return true;
            }
            out.push_back('y');
            return writeLevel(out, v);
        }
    } // namespace

    bool read16(MatchReader::State& s, MatchValue& out, unsigned depth)
    {
        return typed(s, out, depth);
    }

    bool write16(Bytes& out, MatchValue const& v)
    {
        return writeTyped(out, v);
    }
} // namespace Kestro::RoomService::MatchCodec
