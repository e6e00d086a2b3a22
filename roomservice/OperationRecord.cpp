/*
 * Decodes the parameters of received operations into a tree of values, renders them as text and
 * keeps a bounded, thread-safe record that other threads can query or wait on. Two readers, one
 * for each wire dialect, share a base with the primitive reads and both fill the same
 * RecordedValue, using one set of type letters, so the text code need not know the protocol.
 * RecordingHandler passes each operation to OperationRecord::add before its inner handler runs.
 * There the raw section is walked parameter by parameter, the log line is built with secret keys
 * masked, and both are stored under the mutex. Waiters and the log callback are served after the
 * lock is released.
 */
#include "roomservice/OperationRecord.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "roomservice/DefaultBehaviour.h"

namespace Kestro::RoomService
{
    namespace
    {
        // Nesting limit tested when values, nested arrays and dictionary bodies are entered. Depth
        // 32 is still read and depth 33 fails.
        constexpr unsigned MAX_DEPTH = 32;

        // Both dialects share the walk; only the primitives differ. Dialect gives count and typed.
        template <class Dialect> class Reader
        {
        public:
            // Both arguments are kept as references: the buffer must outlive the reader, and the
            // caller's own position moves as bytes are consumed.
            Reader(Bytes const& data, std::size_t& pos) : d(data), p(pos) {}

            // Gives 0 when the position lies past the end, where the unsigned subtraction would
            // wrap to a huge number.
            std::size_t left() const { return p <= d.size() ? d.size() - p : 0; }

            // A table: a count, then that many typed key and value pairs.
            bool hashtable(RecordedValue& out, unsigned depth)
            {
                // Calls the dialect's count and typed without virtual functions; Dialect is the
                // derived class itself.
                auto& self = static_cast<Dialect&>(*this);
                std::uint64_t n = 0;
                // Each pair needs at least two bytes, one type code for the key and one for the
                // value, so a count larger than half the remaining bytes is refused before the
                // loop. The entries are appended to out, which must therefore arrive empty.
                if (!self.count(n, 2))
                    return false;
                out.type = 'h';
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    RecordedEntry e;
                    if (!self.typed(e.first, depth + 1) || !self.typed(e.second, depth + 1))
                        return false;
                    out.entries.push_back(std::move(e));
                }
                return true;
            }

            // A text: its length in the dialect's count, then its bytes.
            bool string(std::string& s)
            {
                std::uint64_t n = 0;
                std::uint8_t const* at = nullptr;
                if (!static_cast<Dialect&>(*this).count(n, 1) || !take(n, at))
                    return false;
                s.assign(reinterpret_cast<char const*>(at), n);
                return true;
            }

            bool byte(std::uint8_t& v)
            {
                if (left() < 1)
                    return false;
                v = d[p++];
                return true;
            }
            // Hands out a pointer into the buffer without copying. On failure the position does
            // not move and the pointer is left as it was.
            bool take(std::size_t n, std::uint8_t const*& at)
            {
                if (left() < n)
                    return false;
                at = d.data() + p;
                p += n;
                return true;
            }
            // Most significant byte first: 01 2C gives 300. No sign is applied here; callers cast
            // to the signed width they need.
            bool be(unsigned width, std::uint64_t& v)
            {
                std::uint8_t const* at = nullptr;
                if (!take(width, at))
                    return false;
                v = 0;
                for (unsigned i = 0; i < width; ++i)
                    v = (v << 8) | at[i];
                return true;
            }
            // Least significant byte first, so the loop runs from the last byte down: 2C 01 gives
            // 300.
            bool le(unsigned width, std::uint64_t& v)
            {
                std::uint8_t const* at = nullptr;
                if (!take(width, at))
                    return false;
                v = 0;
                for (unsigned i = width; i > 0; --i)
                    v = (v << 8) | at[i - 1];
                return true;
            }
            // Seven bits per byte, lowest group first, with bit 7 meaning that more follows: AC 02
            // gives 44 + (2 << 7) = 300. Fails when the data ends or when byte number maxBytes
            // still announces another.
            bool varint(std::uint64_t& v, unsigned maxBytes)
            {
                v = 0;
                for (unsigned i = 0; i < maxBytes; ++i)
                {
                    std::uint8_t b = 0;
                    if (!byte(b))
                        return false;
                    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
                    if (!(b & 0x80))
                        return true;
                }
                return false;
            }
            // A count whose elements take at least minEach bytes each.
            bool fits(std::uint64_t n, std::size_t minEach) const
            {
                // Divides the remaining bytes instead of multiplying n, which could overflow. With
                // minEach 0 only the general upper limit applies, and the caller has to bound the
                // count in another way.
                return minEach == 0 ? n <= 0x7FFFFFFF : n <= left() / minEach;
            }

            Bytes const& d;
            std::size_t& p;
        };

        // Copies the bit pattern with memcpy, since reading it through a pointer of another type
        // is undefined. Width 4 takes the low 32 bits as a float; any other width is read as a
        // double.
        double bitsToReal(std::uint64_t bits, unsigned width)
        {
            if (width == 4)
            {
                std::uint32_t b = static_cast<std::uint32_t>(bits);
                float f;
                std::memcpy(&f, &b, 4);
                return f;
            }
            double v;
            std::memcpy(&v, &bits, 8);
            return v;
        }

        // Undoes zigzag coding, where small negative numbers stay short: 0, 1, 2, 3 become 0, -1,
        // 1, -2. For 3, the shift gives 1, and 1 ^ -1 is -2.
        std::int64_t unzigzag(std::uint64_t u)
        {
            return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
        }

        // ------------------------------------------------------------------ big-endian dialect

        class Reader16 : public Reader<Reader16>
        {
            friend class Reader<Reader16>;

        public:
            using Reader::Reader;

            // Reads the type letter and then the payload. payload is also called directly where an
            // array or dictionary header has already given the letter.
            bool typed(RecordedValue& out, unsigned depth)
            {
                std::uint8_t code = 0;
                return byte(code) && payload(static_cast<char>(code), out, depth);
            }

        private:
            // Counts are two bytes and signed on the wire, so one with the top bit set would be
            // negative and is refused; 32767 is the largest.
            bool count(std::uint64_t& n, std::size_t minEach)
            {
                std::uint64_t raw = 0;
                if (!be(2, raw) || (raw & 0x8000))
                    return false;
                n = raw;
                return minEach == 0 || fits(n, minEach);
            }

            // Expects the custom type code to have been read already, because an array of custom
            // values gives it once for all its elements. The content is kept as raw bytes.
            bool custom(std::uint8_t code, RecordedValue& out)
            {
                std::uint64_t n = 0;
                std::uint8_t const* at = nullptr;
                if (!count(n, 1) || !take(n, at))
                    return false;
                out.type = 'c';
                out.customType = code;
                out.bytes.assign(at, at + n);
                return true;
            }

            // Size of the fixed-width letters. 0 means that the letter has another layout or is
            // unknown, and payload then goes on to its second switch.
            static unsigned width(char t)
            {
                switch (t)
                {
                case 'o':
                case 'b':
                    return 1;
                case 'k':
                    return 2;
                case 'i':
                case 'f':
                    return 4;
                case 'l':
                case 'd':
                    return 8;
                default:
                    return 0;
                }
            }

            bool payload(char t, RecordedValue& out, unsigned depth)
            {
                // Tested before out is touched, so data nested too deeply makes the whole read
                // fail instead of giving a shortened value.
                if (depth > MAX_DEPTH)
                    return false;
                // Starts from a fresh value, so nothing from an earlier use of out remains in the
                // result.
                out = RecordedValue();
                out.type = t;
                if (t == '*')
                    return true;
                if (unsigned const w = width(t))
                {
                    std::uint64_t v = 0;
                    if (!be(w, v))
                        return false;
                    // The casts restore the sign at the wire width: FFFF as 'k' becomes -1. 'b' is
                    // unsigned, so FF stays 255.
                    if (t == 'f' || t == 'd')
                        out.real = bitsToReal(v, w);
                    else if (t == 'o')
                        out.integer = v != 0;
                    else if (t == 'b')
                        out.integer = static_cast<std::int64_t>(v);
                    else if (t == 'k')
                        out.integer = static_cast<std::int16_t>(v);
                    else if (t == 'i')
                        out.integer = static_cast<std::int32_t>(v);
                    else
                        out.integer = static_cast<std::int64_t>(v);
                    return true;
                }
                switch (t)
                {
                case 's':
                    return string(out.text);
                case 'x':
                {
                    std::uint64_t n = 0;
                    std::uint8_t const* at = nullptr;
                    // This length is four bytes, unlike the other counts. take compares it with
                    // the remaining data before the loop creates an element for each byte.
                    if (!be(4, n) || (n & 0x80000000u) || !take(n, at))
                        return false;
                    // Changes the letter to 'b' with one dimension, the same shape that the
                    // compact dialect produces for a byte array, so both print alike.
                    out.type = 'b';
                    out.dims = 1;
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        RecordedValue e;
                        e.type = 'b';
                        e.integer = at[i];
                        out.elements.push_back(e);
                    }
                    return true;
                }
                case 'c':
                {
                    std::uint8_t code = 0;
                    return byte(code) && custom(code, out);
                }
                case 'h':
                    return hashtable(out, depth);
                case 'D':
                    return dictionary(out, depth);
                case 'y':
                    // level rebuilds out completely, so the 'y' stored above is replaced by the
                    // element letter and the number of dimensions.
                    return level(out, depth + 1);
                case 'z':
                    return objects(out, depth);
                default:
                    return false;
                }
            }

            bool objects(RecordedValue& out, unsigned depth)
            {
                std::uint64_t n = 0;
                if (!count(n, 1))
                    return false;
                out.type = 'z';
                out.dims = 1;
                // Allocating up front is bounded because count has already limited n to the number
                // of bytes left.
                out.elements.resize(n);
                for (auto& e : out.elements)
                    if (!typed(e, depth + 1))
                        return false;
                return true;
            }

            // Reads an array whose elements share one type letter, written once after the count.
            // For nested arrays it calls itself, and the type and dimensions come up from the
            // inner level.
            bool level(RecordedValue& out, unsigned depth)
            {
                if (depth > MAX_DEPTH)
                    return false;
                std::uint64_t n = 0;
                std::uint8_t e = 0;
                if (!count(n, 0) || !byte(e))
                    return false;
                char const t = static_cast<char>(e);
                out = RecordedValue();
                out.dims = 1;
                out.type = t;
                if (t == 'y')
                {
                    // A nested array needs at least three bytes, two for its count and one for its
                    // element letter. The count was read before the letter was known, so the limit
                    // is applied here.
                    if (!fits(n, 3))
                        return false;
                    // Stays '*' when the outer array is empty, since no inner array is there to
                    // name the type.
                    out.type = '*';
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        RecordedValue sub;
                        if (!level(sub, depth + 1))
                            return false;
                        out.type = sub.type;
                        out.customType = sub.customType;
                        // One more than the inner level: an array of int arrays gets sub.dims 1
                        // and ends with type 'i' and dims 2. The last inner array read decides the
                        // values.
                        out.dims = sub.dims + 1;
                        out.elements.push_back(std::move(sub));
                    }
                    return true;
                }
                if (t == 'z')
                {
                    // Each row is an object array of its own, whose elements carry their own type
                    // codes, hence two dimensions.
                    out.dims = 2;
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        RecordedValue row;
                        if (!objects(row, depth + 1))
                            return false;
                        out.elements.push_back(std::move(row));
                    }
                    return true;
                }
                std::uint8_t customCode = 0;
                // The custom type code stands once, before the elements, and is passed to custom
                // for each of them.
                if (t == 'c' && !byte(customCode))
                    return false;
                out.customType = customCode;
                RecordedValue header;
                bool const dicts = t == 'D';
                // An array of dictionaries has one shared header; each element then holds just a
                // count and its entries.
                if (dicts && !dictionaryHeader(header))
                    return false;
                unsigned const w = width(t);
                // Letters without a fixed width are taken as at least two bytes each, which is the
                // size of a count or text length in this dialect.
                if (!fits(n, w ? w : 2))
                    return false;
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    RecordedValue el;
                    bool ok = t == 'c' ? custom(customCode, el)
                              : dicts  ? dictionaryBody(header, el, depth + 1)
                              : t == 'h' ? (el.type = 'h', hashtable(el, depth + 1))
                                         : payload(t, el, depth + 1);
                    if (!ok)
                        return false;
                    out.elements.push_back(std::move(el));
                }
                return true;
            }

            // Only the top level's letters are kept; a nested dictionary value reads its own header.
            bool dictionaryHeader(RecordedValue& header)
            {
                std::uint8_t k = 0, v = 0;
                if (!byte(k) || !byte(v))
                    return false;
                unsigned arrays = 0;
                // Each 'y' in front of the value letter adds one array level, and their number is
                // limited to MAX_DEPTH.
                while (v == 'y')
                {
                    if (++arrays > MAX_DEPTH || !byte(v))
                        return false;
                }
                // A zero byte stands for a key or value without a fixed type. It is stored as 'z',
                // and dictionaryBody then reads a type code with each such item.
                header.keyType = k == 0 ? 'z' : static_cast<char>(k);
                header.valueType = v == 0 ? 'z' : static_cast<char>(v);
                // A 'z' written out is itself an object array and counts as a level, while a zero
                // byte does not: 'z' alone gives 1, 'y' then 'z' gives 2, and a zero byte gives 0.
                header.dims = v == 'z' ? arrays + 1 : arrays;
                // Deeper levels of a dictionary-of-dictionaries header are skipped here.
                if (header.valueType == 'D' && !dictionaryHeaderRest())
                    return false;
                if (header.valueType == 'c' && !byte(header.customType))
                    return false;
                return true;
            }

            bool dictionaryHeaderRest()
            {
                RecordedValue inner;
                return dictionaryHeader(inner);
            }

            bool dictionary(RecordedValue& out, unsigned depth)
            {
                RecordedValue header;
                return dictionaryHeader(header) && dictionaryBody(header, out, depth);
            }

            bool dictionaryBody(RecordedValue const& header, RecordedValue& out, unsigned depth)
            {
                if (depth > MAX_DEPTH)
                    return false;
                std::uint64_t n = 0;
                // Two bytes per entry is the least accepted, which rejects an oversized count
                // before the entries are read.
                if (!count(n, 2))
                    return false;
                out = RecordedValue();
                out.type = 'D';
                out.keyType = header.keyType;
                out.valueType = header.valueType;
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    RecordedEntry e;
                    bool ok = header.keyType == 'z' ? typed(e.first, depth + 1)
                                                    : payload(header.keyType, e.first, depth + 1);
                    if (!ok)
                        return false;
                    // Without array levels the header decides: 'z' reads a type code first, 'c'
                    // uses the custom type from the header, and other letters go straight to their
                    // payload.
                    if (header.dims == 0)
                        ok = header.valueType == 'z'   ? typed(e.second, depth + 1)
                             : header.valueType == 'c' ? custom(header.customType, e.second)
                                                       : payload(header.valueType, e.second, depth + 1);
                    else
                        ok = header.valueType == 'z' && header.dims == 1 ? objects(e.second, depth + 1)
                                                                         : level(e.second, depth + 1);
                    if (!ok)
                        return false;
                    out.entries.push_back(std::move(e));
                }
                return true;
            }
        };

        // ------------------------------------------------------------------ compact dialect

        char letterOfCode(std::uint8_t code)
        {
            switch (code)
            {
            case 0:
            case 23:
                return 'z';
            case 2:
            case 27:
            case 28:
            case 66:
                return 'o';
            case 3:
            case 34:
            case 67:
                return 'b';
            case 4:
            case 29:
            case 68:
                return 'k';
            case 5:
            case 32:
            case 69:
                return 'f';
            case 6:
            case 33:
            case 70:
                return 'd';
            case 7:
            case 71:
                return 's';
            case 8:
                return '*';
            case 9:
            case 11:
            case 12:
            case 13:
            case 14:
            case 30:
            case 73:
                return 'i';
            case 10:
            case 15:
            case 16:
            case 17:
            case 18:
            case 31:
            case 74:
                return 'l';
            case 19:
            case 83:
                return 'c';
            case 20:
            case 84:
                return 'D';
            case 21:
            case 85:
                return 'h';
            default:
                return code >= 128 && code <= 228 ? 'c' : 0;
            }
        }

        class Reader18 : public Reader<Reader18>
        {
            friend class Reader<Reader18>;

        public:
            using Reader::Reader;

            bool typed(RecordedValue& out, unsigned depth)
            {
                std::uint8_t code = 0;
                return byte(code) && value(code, out, depth);
            }

        private:
            bool count(std::uint64_t& n, std::size_t minEach)
            {
                // Counts are varints of up to five bytes. Those can hold more than 31 bits, so
                // larger values are refused before being compared with the remaining data.
                return varint(n, 5) && n <= 0x7FFFFFFF && (minEach == 0 || fits(n, minEach));
            }

            bool custom(std::uint8_t code, RecordedValue& out)
            {
                std::uint64_t n = 0;
                std::uint8_t const* at = nullptr;
                // No minimum is needed in the count, because take checks the length against the
                // remaining bytes.
                if (!count(n, 0) || !take(n, at))
                    return false;
                out.type = 'c';
                out.customType = code;
                out.bytes.assign(at, at + n);
                return true;
            }

            static void number(RecordedValue& out, char t, std::int64_t v)
            {
                out.type = t;
                out.integer = v;
            }

            // Reads the payload for a code that was already consumed, either from the data or from
            // a dictionary header. Code 0 is accepted in a header as "no fixed type" but is
            // refused here.
            bool value(std::uint8_t code, RecordedValue& out, unsigned depth)
            {
                if (depth > MAX_DEPTH)
                    return false;
                out = RecordedValue();
                std::uint64_t v = 0;
                std::uint8_t b = 0;
                switch (code)
                {
                case 2:
                    if (!byte(b))
                        return false;
                    number(out, 'o', b != 0);
                    return true;
                case 3:
                    if (!byte(b))
                        return false;
                    number(out, 'b', b);
                    return true;
                case 4:
                    if (!le(2, v))
                        return false;
                    number(out, 'k', static_cast<std::int16_t>(v));
                    return true;
                case 5:
                case 6:
                    if (!le(code == 5 ? 4 : 8, v))
                        return false;
                    out.type = code == 5 ? 'f' : 'd';
                    out.real = bitsToReal(v, code == 5 ? 4 : 8);
                    return true;
                case 7:
                    out.type = 's';
                    return string(out.text);
                case 8:
                    out.type = '*';
                    return true;
                case 9:
                case 10:
                    // The 32-bit form allows five varint bytes and the 64-bit form ten. The 32-bit
                    // value is narrowed before unzigzag so that surplus high bits do not reach the
                    // result.
                    if (!varint(v, code == 9 ? 5 : 10))
                        return false;
                    number(out, code == 9 ? 'i' : 'l',
                           code == 9 ? static_cast<std::int32_t>(unzigzag(static_cast<std::uint32_t>(v))) : unzigzag(v));
                    return true;
                case 11:
                case 12:
                case 15:
                case 16:
                    if (!byte(b))
                        return false;
                    // Small numbers take one byte, with the sign held in the code itself: code 12
                    // with byte 5 is the 'i' value -5, and code 16 gives the same number as 'l'.
                    number(out, code <= 12 ? 'i' : 'l', (code == 12 || code == 16) ? -std::int64_t(b) : std::int64_t(b));
                    return true;
                case 13:
                case 14:
                case 17:
                case 18:
                    if (!le(2, v))
                        return false;
                    // The same scheme with two little-endian bytes: code 14 with 2C 01 is the 'i'
                    // value -300.
                    number(out, code <= 14 ? 'i' : 'l', (code == 14 || code == 18) ? -std::int64_t(v) : std::int64_t(v));
                    return true;
                case 27:
                case 28:
                    // Codes 27 and 28 are false and true and take no payload bytes.
                    number(out, 'o', code == 28);
                    return true;
                case 29:
                case 30:
                case 31:
                case 34:
                    // The code alone means zero for its type, so no bytes are read.
                    number(out, letterOfCode(code), 0);
                    return true;
                case 32:
                case 33:
                    out.type = code == 32 ? 'f' : 'd';
                    return true;
                case 19:
                    // The long form names the custom type in a byte of its own; the default branch
                    // handles codes that include it.
                    return byte(b) && custom(b, out);
                case 20:
                    return dictionaries(out, depth, false);
                case 84:
                    return dictionaries(out, depth, true);
                case 21:
                    return hashtable(out, depth);
                case 23:
                {
                    std::uint64_t n = 0;
                    if (!count(n, 1))
                        return false;
                    out.type = 'z';
                    out.dims = 1;
                    // count has limited n to the bytes left, so this allocation cannot grow far
                    // beyond what was received.
                    out.elements.resize(n);
                    for (auto& e : out.elements)
                        if (!typed(e, depth + 1))
                            return false;
                    return true;
                }
                case 64:
                    return arrayOfArrays(out, depth);
                case 66:
                {
                    std::uint64_t n = 0;
                    std::uint8_t const* at = nullptr;
                    // Booleans are packed eight to a byte, so the count is not compared with the
                    // bytes left; take checks the rounded-up size instead. Ten values need two
                    // bytes.
                    if (!count(n, 0) || !take((n + 7) / 8, at))
                        return false;
                    out.type = 'o';
                    out.dims = 1;
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        RecordedValue e;
                        // The lowest bit comes first: element 9 is bit 1 of the second byte.
                        number(e, 'o', (at[i / 8] >> (i % 8)) & 1);
                        out.elements.push_back(e);
                    }
                    return true;
                }
                case 67:
                case 68:
                case 69:
                case 70:
                {
                    // Bytes per element for codes 67 to 70. Elements have a fixed width and no
                    // varint coding, so the count can be checked exactly against the data.
                    unsigned const w = code == 67 ? 1 : code == 68 ? 2 : code == 69 ? 4 : 8;
                    std::uint64_t n = 0;
                    if (!count(n, w))
                        return false;
                    out.type = letterOfCode(code);
                    out.dims = 1;
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        RecordedValue e;
                        if (!le(w, v))
                            return false;
                        if (code >= 69)
                        {
                            e.type = out.type;
                            e.real = bitsToReal(v, w);
                        }
                        else
                            number(e, out.type, code == 68 ? static_cast<std::int16_t>(v) : static_cast<std::int64_t>(v));
                        out.elements.push_back(e);
                    }
                    return true;
                }
                case 71:
                {
                    std::uint64_t n = 0;
                    if (!count(n, 1))
                        return false;
                    out.type = 's';
                    out.dims = 1;
                    out.elements.resize(n);
                    for (auto& e : out.elements)
                    {
                        e.type = 's';
                        if (!string(e.text))
                            return false;
                    }
                    return true;
                }
                case 73:
                case 74:
                {
                    std::uint64_t n = 0;
                    if (!count(n, 1))
                        return false;
                    out.type = code == 73 ? 'i' : 'l';
                    out.dims = 1;
                    for (std::uint64_t i = 0; i < n; ++i)
                    {
                        if (!varint(v, code == 73 ? 5 : 10))
                            return false;
                        RecordedValue e;
                        number(e, out.type,
                               code == 73 ? static_cast<std::int32_t>(unzigzag(static_cast<std::uint32_t>(v))) : unzigzag(v));
                        out.elements.push_back(e);
                    }
                    return true;
                }
                case 83:
                {
                    std::uint64_t n = 0;
                    // The custom type byte follows the count and holds for all elements, each of
                    // which then has its own length.
                    if (!count(n, 1) || !byte(b))
                        return false;
                    out.type = 'c';
                    out.dims = 1;
                    out.customType = b;
                    out.elements.resize(n);
                    for (auto& e : out.elements)
                        if (!custom(b, e))
                            return false;
                    return true;
                }
                case 85:
                {
                    std::uint64_t n = 0;
                    if (!count(n, 1))
                        return false;
                    out.type = 'h';
                    out.dims = 1;
                    out.elements.resize(n);
                    for (auto& e : out.elements)
                        if (!hashtable(e, depth + 1))
                            return false;
                    return true;
                }
                default:
                    // Short form with the type inside the code: 130 is custom type 2. It covers
                    // types 0 to 100.
                    if (code >= 128 && code <= 228)
                        return custom(static_cast<std::uint8_t>(code - 128), out);
                    return false;
                }
            }

            bool arrayOfArrays(RecordedValue& out, unsigned depth)
            {
                std::uint64_t n = 0;
                if (!count(n, 1))
                    return false;
                out.dims = 1;
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    RecordedValue e;
                    // Each element carries its own type code and must itself be an array; a scalar
                    // makes the read fail.
                    if (!typed(e, depth + 1) || e.dims == 0)
                        return false;
                    out.type = e.type;
                    out.customType = e.customType;
                    // Taken from the element just read, so an array of int arrays ends with type
                    // 'i' and dims 2. An empty outer array keeps one dimension and no element
                    // type.
                    out.dims = e.dims + 1;
                    out.elements.push_back(std::move(e));
                }
                return true;
            }

            struct Header
            {
                std::uint8_t keyCode = 0;
                std::uint8_t valueCode = 0;
                unsigned dims = 0;
                std::uint8_t customType = 0;
            };

            // Reads the key code and value code of a dictionary, along with the number of array
            // levels in the value. Fails on codes that letterOfCode does not know.
            bool header(Header& h)
            {
                if (!byte(h.keyCode) || !byte(h.valueCode))
                    return false;
                unsigned prefixes = 0;
                while (h.valueCode == 0x40)
                {
                    if (++prefixes > MAX_DEPTH || !byte(h.valueCode))
                        return false;
                }
                // Prefixes count one level each, and an array code adds another: 40 40 49 is two
                // prefixes plus the int array code 73, so dims is 3 and the letter is 'i'.
                h.dims = prefixes + ((h.valueCode == 23 || (h.valueCode >= 0x40 && h.valueCode <= 0x7F)) ? 1 : 0);
                if (letterOfCode(h.keyCode) == 0 || letterOfCode(h.valueCode) == 0)
                    return false;
                // A dictionary as value is followed by its own key and value codes. They are read
                // to move past them, and inner is then discarded.
                if (letterOfCode(h.valueCode) == 'D' && h.dims == 0)
                {
                    Header inner;
                    if (!header(inner))
                        return false;
                }
                if (h.valueCode == 19 && h.dims == 0 && !byte(h.customType))
                    return false;
                // For the short custom form the type comes out of the code, so body can treat both
                // forms alike.
                if (h.valueCode >= 128 && h.valueCode <= 228)
                    h.customType = static_cast<std::uint8_t>(h.valueCode - 128);
                return true;
            }

            // Handles a single dictionary and an array of them. In the array the header is written
            // once, before the count, and each element is just a body.
            bool dictionaries(RecordedValue& out, unsigned depth, bool array)
            {
                Header h;
                if (!header(h))
                    return false;
                if (!array)
                    return body(h, out, depth);
                std::uint64_t n = 0;
                if (!count(n, 1))
                    return false;
                out.type = 'D';
                out.dims = 1;
                out.elements.resize(n);
                for (auto& e : out.elements)
                    if (!body(h, e, depth + 1))
                        return false;
                return true;
            }

            bool body(Header const& h, RecordedValue& out, unsigned depth)
            {
                if (depth > MAX_DEPTH)
                    return false;
                std::uint64_t n = 0;
                // Entries of constant keys and values take no bytes; more than two of them would
                // repeat a key, so a count cannot run far past the data.
                if (!count(n, 0) || n > left() + 2)
                    return false;
                out = RecordedValue();
                out.type = 'D';
                out.keyType = letterOfCode(h.keyCode);
                out.valueType = letterOfCode(h.valueCode);
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    RecordedEntry e;
                    // Key code 0 means that each key has its own type code; otherwise the code
                    // from the header applies and the data holds bare payloads.
                    bool ok = h.keyCode == 0 ? typed(e.first, depth + 1) : value(h.keyCode, e.first, depth + 1);
                    if (!ok)
                        return false;
                    // Values of two or more levels also carry their own type code. One level is
                    // covered by the array code in the header, which value reads directly.
                    if (h.valueCode == 0 || h.dims >= 2)
                        ok = typed(e.second, depth + 1);
                    else if (h.valueCode == 19 || (h.valueCode >= 128 && h.valueCode <= 228))
                    {
                        std::uint8_t c = h.customType;
                        ok = (h.valueCode != 19 || c != 0 || byte(c)) && custom(c, e.second);
                    }
                    else
                        ok = value(h.valueCode, e.second, depth + 1);
                    if (!ok)
                        return false;
                    out.entries.push_back(std::move(e));
                }
                return true;
            }
        };

        // Declared ahead because appendTyped, appendElements and appendBare call one another.
        void appendBare(std::string& out, RecordedValue const& v);

        // Writes the type in front of the value: an int 5 is i:5, custom type 3 with bytes 0A FF
        // is c3:0aff, and an int array is i[]:[1, 2]. Null is a bare asterisk.
        void appendTyped(std::string& out, RecordedValue const& v)
        {
            if (v.type == '*' && v.dims == 0)
            {
                out += '*';
                return;
            }
            out += v.type;
            if (v.type == 'c' && v.dims == 0)
                out += std::to_string(v.customType);
            for (unsigned i = 0; i < v.dims; ++i)
                out += "[]";
            // Tables and dictionaries open with their own bracket, so the colon is left out:
            // h{b:1=i:5} or D<b,i>{b:1=i:5}.
            if (v.dims == 0 && (v.type == 'h' || v.type == 'D'))
            {
                appendBare(out, v);
                return;
            }
            out += ':';
            appendBare(out, v);
        }

        // Goes down one level per dimension, so two levels of ints read as [[1, 2], [3]]. The
        // element type is not repeated, except in object arrays, where each element may have
        // another type.
        void appendElements(std::string& out, RecordedValue const& v, unsigned dims)
        {
            out += '[';
            for (std::size_t i = 0; i < v.elements.size(); ++i)
            {
                if (i)
                    out += ", ";
                RecordedValue const& e = v.elements[i];
                if (dims > 1)
                    appendElements(out, e, dims - 1);
                else if (v.type == 'z')
                    appendTyped(out, e);
                else
                    appendBare(out, e);
            }
            out += ']';
        }

        void appendBare(std::string& out, RecordedValue const& v)
        {
            if (v.dims > 0)
            {
                appendElements(out, v, v.dims);
                return;
            }
            char buffer[64];
            switch (v.type)
            {
            case '*':
                out += '*';
                break;
            case 'o':
                out += v.integer ? "true" : "false";
                break;
            case 'b':
            case 'k':
            case 'i':
            case 'l':
                out += std::to_string(v.integer);
                break;
            case 'f':
            case 'd':
                // %g keeps six significant digits, so the text suits reading and not an exact
                // comparison: 1234567 appears as 1.23457e+06.
                std::snprintf(buffer, sizeof buffer, "%g", v.real);
                out += buffer;
                break;
            case 's':
                out += '"';
                out += v.text;
                out += '"';
                break;
            case 'c':
                for (std::uint8_t b : v.bytes)
                {
                    std::snprintf(buffer, sizeof buffer, "%02x", b);
                    out += buffer;
                }
                break;
            case 'h':
            case 'D':
                if (v.type == 'D')
                {
                    out += '<';
                    // The question mark keeps the brackets readable when the key or value type was
                    // never set.
                    out += v.keyType ? v.keyType : '?';
                    out += ',';
                    out += v.valueType ? v.valueType : '?';
                    out += '>';
                }
                out += '{';
                for (std::size_t i = 0; i < v.entries.size(); ++i)
                {
                    if (i)
                        out += ", ";
                    appendTyped(out, v.entries[i].first);
                    out += '=';
                    appendTyped(out, v.entries[i].second);
                }
                out += '}';
                break;
            default:
                out += '?';
                break;
            }
        }
    } // namespace

    std::string RecordedValue::toText() const
    {
        std::string out;
        appendTyped(out, *this);
        return out;
    }

    // Matches scalar byte keys only, so an 'i' key with the same number is not found. The first
    // match wins if a key occurs twice. The pointer leads into this value's entries and is valid
    // as long as they are.
    RecordedValue const* RecordedValue::get(std::uint8_t byteKey) const
    {
        for (auto const& [k, v] : entries)
            if (k.dims == 0 && k.type == 'b' && k.integer == byteKey)
                return &v;
        return nullptr;
    }

    RecordedValue const* RecordedValue::get(std::string const& stringKey) const
    {
        for (auto const& [k, v] : entries)
            if (k.dims == 0 && k.type == 's' && k.text == stringKey)
                return &v;
        return nullptr;
    }

    // Decodes one value, type code included, starting at pos and leaving pos behind it. On failure
    // pos may have stopped inside the value and out may be partly filled, so neither should be
    // used to go on.
    bool readRecordedValue(Bytes const& data, std::size_t& pos, Protocol protocol, RecordedValue& out)
    {
        if (protocol == Protocol::P18)
            return Reader18(data, pos).typed(out, 0);
        return Reader16(data, pos).typed(out, 0);
    }

    // Returns the first parameter with this key, or null. The pointer refers to the operation's
    // own list, so it must not outlive the operation.
    RecordedValue const* RecordedOperation::find(std::uint8_t key) const
    {
        for (auto const& [k, v] : parameters)
            if (k == key)
                return &v;
        return nullptr;
    }

    std::vector<std::uint8_t> RecordedOperation::keys() const
    {
        std::vector<std::uint8_t> out;
        for (auto const& p : parameters)
            out.push_back(p.first);
        return out;
    }

    // Keys in masked show as three asterisks instead of their value, and a record that was cut
    // short ends in a marker: {1=i:5, 2=***, undecoded}. The mask affects this text and not the
    // stored parameters.
    std::string RecordedOperation::parametersText(std::set<std::uint8_t> const& masked) const
    {
        std::string out = "{";
        for (std::size_t i = 0; i < parameters.size(); ++i)
        {
            if (i)
                out += ", ";
            out += std::to_string(parameters[i].first);
            out += '=';
            if (masked.count(parameters[i].first))
                out += "***";
            else
                out += parameters[i].second.toText();
        }
        if (!decoded)
            out += parameters.empty() ? "undecoded" : ", undecoded";
        return out + "}";
    }

    OperationRecord::OperationRecord(std::function<void(std::string const&)> log, std::set<std::uint8_t> secretKeys)
        : mLog(std::move(log)), mSecretKeys(std::move(secretKeys))
    {
    }

    // Decodes from the raw section instead of the codec's list, which ends at the first kind that
    // codec cannot read.
    void OperationRecord::add(Session const& session, OperationRequest const& request, MessageInfo const& info)
    {
        RecordedOperation op;
        op.peerID = session.peerID();
        op.code = request.code;
        op.reliable = info.reliable;
        op.channel = info.channel;
        op.encrypted = info.encrypted;
        op.protocol = session.protocol();
        Bytes const& raw = request.params.raw;
        std::size_t pos = 0;
        for (unsigned i = 0; i < request.params.count; ++i)
        {
            // The count promised more parameters than the bytes hold; those read so far are kept
            // and the operation is marked as not decoded.
            if (pos >= raw.size())
            {
                op.decoded = false;
                break;
            }
            std::uint8_t const key = raw[pos++];
            RecordedValue value;
            if (!readRecordedValue(raw, pos, op.protocol, value))
            {
                // Without the length of this value the start of the next parameter is unknown, so
                // the walk has to stop here.
                op.decoded = false;
                break;
            }
            op.parameters.emplace_back(key, std::move(value));
        }
        // Built before op is moved into the list below, and outside the lock, since rendering a
        // large value may take time.
        std::string const line = "peer " + std::to_string(op.peerID) + ": operation " + std::to_string(op.code) +
                                 (op.reliable ? " reliable" : " unreliable") + " channel " +
                                 std::to_string(op.channel) + (op.encrypted ? " encrypted " : " plain ") +
                                 op.parametersText(mSecretKeys);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Both lists stop growing at MAX_OPERATIONS and keep the oldest entries. Later
            // operations still reach the log callback.
            if (mOperations.size() < MAX_OPERATIONS)
                mOperations.push_back(std::move(op));
            if (mLogLines.size() < MAX_OPERATIONS)
                mLogLines.push_back(line);
        }
        mChanged.notify_all();
        // Called without the lock, so a callback may use operations() or logLines(), which take
        // the same mutex.
        if (mLog)
            mLog(line);
    }

    std::vector<RecordedOperation> OperationRecord::operations() const
    {
        // Returns a copy, so the caller can go through it while other operations are being added.
        std::lock_guard<std::mutex> lock(mMutex);
        return mOperations;
    }

    std::vector<RecordedOperation> OperationRecord::operations(std::uint8_t code) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<RecordedOperation> out;
        for (auto const& op : mOperations)
            if (op.code == code)
                out.push_back(op);
        return out;
    }

    // Waits until at least count operations are stored, counting those already there, and returns
    // false if the time runs out first. As the list is capped, a count above MAX_OPERATIONS cannot
    // be reached.
    bool OperationRecord::waitFor(std::size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tested before waiting and after each wake-up, so neither an early add
        // nor a spurious wake-up gives a wrong answer.
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return mOperations.size() >= count; });
    }

    // Empties both lists, which also makes room again after the limit was reached. A later waitFor
    // counts from zero.
    void OperationRecord::clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOperations.clear();
        mLogLines.clear();
    }

    std::vector<std::string> OperationRecord::logLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLogLines;
    }

    // A null inner handler is replaced by DefaultBehaviour, so onOperation can call mInner without
    // a test. The record has no such fallback and must not be null.
    RecordingHandler::RecordingHandler(std::shared_ptr<OperationRecord> record, std::shared_ptr<OperationHandler> inner)
        : mRecord(std::move(record)), mInner(inner ? std::move(inner) : std::make_shared<DefaultBehaviour>())
    {
    }

    void RecordingHandler::onOperation(Session& session, OperationRequest const& request, MessageInfo const& info)
    {
        // Recorded first, so that by the time the inner handler's answer reaches the client, the
        // operation can already be found in the record.
        mRecord->add(session, request, info);
        mInner->onOperation(session, request, info);
    }
} // namespace Kestro::RoomService
