/*
 * Turns typed values into bytes and back in two wire formats, with the Protocol argument picking
 * the format on each call. A value is a one-byte type code followed by its payload, while the
 * count and short helpers write bare numbers without a code. Writers append to the output buffer.
 * Readers take a position that moves only when the whole item was there, so a failed read leaves
 * the caller where it began. A second path measures or skips a value from its header without
 * building it, so its size tables must stay in step with the codes and payload lengths of the
 * readers.
 */
#include "roomservice/Values.h"

#include <cstring>

namespace Kestro::RoomService
{
    namespace
    {
        void putLE16(Bytes& out, std::uint16_t v)
        {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }

        // Appends the highest byte first: the shift runs 56, 48, down to 0, so 0x0102030405060708
        // goes out as 01 to 08 in that order.
        void putBE64(Bytes& out, std::uint64_t v)
        {
            for (int s = 56; s >= 0; s -= 8)
                out.push_back(static_cast<std::uint8_t>(v >> s));
        }

        // Folds the sign into the lowest bit so that numbers near zero stay small: 0, -1, 1, -2
        // become 0, 1, 2, 3. The left shift is done unsigned because doubling a large signed value
        // would overflow, and n >> 31 is all ones for a negative n and zero otherwise.
        std::uint32_t zigzag32(std::int32_t n)
        {
            return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
        }

        std::uint64_t zigzag64(std::int64_t n)
        {
            return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
        }

        // True when n bytes can be read at pos. The first test keeps the subtraction from
        // wrapping, and comparing against the remainder avoids pos + n, which could overflow when
        // n is a length taken from the data.
        bool have(Bytes const& d, std::size_t pos, std::size_t n)
        {
            return pos <= d.size() && d.size() - pos >= n;
        }

        // The branch is picked at compile time for each alternative of Value. The last one catches
        // whatever the others did not name and needs only size, begin and end, so a new
        // container-like alternative would be written as 'x' unless it gets its own branch.
        void write16(Bytes& out, Value const& v)
        {
            std::visit(
                [&out](auto const& x)
                {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, Null>)
                        out.push_back('*');
                    else if constexpr (std::is_same_v<T, bool>)
                    {
                        out.push_back('o');
                        out.push_back(x ? 1 : 0);
                    }
                    else if constexpr (std::is_same_v<T, std::uint8_t>)
                    {
                        out.push_back('b');
                        out.push_back(x);
                    }
                    else if constexpr (std::is_same_v<T, std::int16_t>)
                    {
                        out.push_back('k');
                        Wire::putU16(out, static_cast<std::uint16_t>(x));
                    }
                    else if constexpr (std::is_same_v<T, std::int32_t>)
                    {
                        out.push_back('i');
                        Wire::putU32(out, static_cast<std::uint32_t>(x));
                    }
                    else if constexpr (std::is_same_v<T, std::int64_t>)
                    {
                        out.push_back('l');
                        putBE64(out, static_cast<std::uint64_t>(x));
                    }
                    else if constexpr (std::is_same_v<T, std::string>)
                    {
                        // Strings are cut to 32767 bytes because read16 takes the length as a
                        // signed 16-bit number and refuses negatives; 32768 would come back as
                        // -32768. The cut counts bytes, so it can split a multi-byte character.
                        std::size_t const n = x.size() > 32767 ? 32767 : x.size();
                        out.push_back('s');
                        Wire::putU16(out, static_cast<std::uint16_t>(n));
                        out.insert(out.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    else
                    {
                        out.push_back('x');
                        Wire::putU32(out, static_cast<std::uint32_t>(x.size()));
                        out.insert(out.end(), x.begin(), x.end());
                    }
                },
                v);
        }

        // Picks a short form where the value allows one. Zero of each integer width has its own
        // code, so the width survives the round trip: a zero int16 is 0x1D, a zero int32 0x1E and
        // a zero int64 0x1F.
        void write18(Bytes& out, Value const& v)
        {
            std::visit(
                [&out](auto const& x)
                {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, Null>)
                        out.push_back(0x08);
                    else if constexpr (std::is_same_v<T, bool>)
                        out.push_back(x ? 0x1C : 0x1B);
                    else if constexpr (std::is_same_v<T, std::uint8_t>)
                    {
                        if (x == 0)
                            out.push_back(0x22);
                        else
                        {
                            out.push_back(0x03);
                            out.push_back(x);
                        }
                    }
                    else if constexpr (std::is_same_v<T, std::int16_t>)
                    {
                        if (x == 0)
                            out.push_back(0x1D);
                        else
                        {
                            out.push_back(0x04);
                            putLE16(out, static_cast<std::uint16_t>(x));
                        }
                    }
                    else if constexpr (std::is_same_v<T, std::int32_t>)
                    {
                        // The sign goes into the code and the magnitude into the payload, in one
                        // or two bytes if it fits. 200 is 0B C8, -200 is 0C C8, 300 is 0D 2C 01
                        // and -300 is 0E 2C 01. Beyond 65535 either way the zigzag varint takes
                        // over: 70000 becomes 140000, written 09 E0 C5 08.
                        std::int64_t const w = x;
                        if (x == 0)
                            out.push_back(0x1E);
                        else if (w > 0 && w <= 255)
                        {
                            out.push_back(0x0B);
                            out.push_back(static_cast<std::uint8_t>(w));
                        }
                        else if (w < 0 && w >= -255)
                        {
                            out.push_back(0x0C);
                            out.push_back(static_cast<std::uint8_t>(-w));
                        }
                        else if (w > 0 && w <= 65535)
                        {
                            out.push_back(0x0D);
                            putLE16(out, static_cast<std::uint16_t>(w));
                        }
                        else if (w < 0 && w >= -65535)
                        {
                            out.push_back(0x0E);
                            putLE16(out, static_cast<std::uint16_t>(-w));
                        }
                        else
                        {
                            out.push_back(0x09);
                            writeVarint(out, zigzag32(x));
                        }
                    }
                    else if constexpr (std::is_same_v<T, std::int64_t>)
                    {
                        if (x == 0)
                            out.push_back(0x1F);
                        else
                        {
                            out.push_back(0x0A);
                            // Zigzag comes first because a varint of a plain negative would have
                            // its top bits set and take ten bytes; -3 becomes 5 and takes one.
                            writeVarint(out, zigzag64(x));
                        }
                    }
                    else if constexpr (std::is_same_v<T, std::string>)
                    {
                        // The same cap as in write16, although the varint length could carry more.
                        // read18 does not enforce it and accepts longer strings.
                        std::size_t const n = x.size() > 32767 ? 32767 : x.size();
                        out.push_back(0x07);
                        writeVarint(out, n);
                        out.insert(out.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    else
                    {
                        out.push_back(0x43);
                        writeVarint(out, x.size());
                        out.insert(out.end(), x.begin(), x.end());
                    }
                },
                v);
        }

        // Works on a copy of the position and leaves r empty when a payload is cut short or the
        // code is unknown. Both cases end in nullopt with pos unchanged, so the caller cannot tell
        // them apart.
        std::optional<Value> read16(Bytes const& d, std::size_t& pos)
        {
            if (!have(d, pos, 1))
                return std::nullopt;
            std::size_t p = pos + 1;
            std::optional<Value> r;
            switch (d[pos])
            {
            case '*':
                r = Null{};
                break;
            case 'o':
                // The comma keeps the assignment and the advance under the one if, so p moves only
                // when the byte was there. A nonzero byte other than 1 also reads as true.
                if (have(d, p, 1))
                    r = d[p] != 0, p += 1;
                break;
            case 'b':
                if (have(d, p, 1))
                    r = d[p], p += 1;
                break;
            case 'k':
                if (have(d, p, 2))
                    r = static_cast<std::int16_t>(Wire::getU16(&d[p])), p += 2;
                break;
            case 'i':
                if (have(d, p, 4))
                    r = static_cast<std::int32_t>(Wire::getU32(&d[p])), p += 4;
                break;
            case 'l':
                if (have(d, p, 8))
                {
                    // The eight bytes are read as two 32-bit halves, the high half first, to match
                    // putBE64. The cast before the shift matters: shifting a 32-bit value by 32 is
                    // undefined.
                    std::uint64_t v = (static_cast<std::uint64_t>(Wire::getU32(&d[p])) << 32) | Wire::getU32(&d[p + 4]);
                    r = static_cast<std::int64_t>(v);
                    p += 8;
                }
                break;
            case 's':
                if (have(d, p, 2))
                {
                    // Read as signed, so a length with the top bit set turns negative and is
                    // refused before it is converted to size_t, where it would become huge.
                    std::int16_t const n = static_cast<std::int16_t>(Wire::getU16(&d[p]));
                    // The payload starts after the two length bytes. With the code at 0, p is 1; a
                    // length of 2 takes bytes 3 and 4 and leaves p at 5.
                    if (n >= 0 && have(d, p + 2, static_cast<std::size_t>(n)))
                    {
                        r = std::string(d.begin() + static_cast<std::ptrdiff_t>(p + 2),
                                        d.begin() + static_cast<std::ptrdiff_t>(p + 2 + n));
                        p += 2 + static_cast<std::size_t>(n);
                    }
                }
                break;
            case 'x':
                if (have(d, p, 4))
                {
                    // The same signed check as for strings, on four length bytes. The bounds test
                    // comes before the copy, so a false length cannot cause a large allocation.
                    std::int32_t const n = static_cast<std::int32_t>(Wire::getU32(&d[p]));
                    if (n >= 0 && have(d, p + 4, static_cast<std::size_t>(n)))
                    {
                        r = Bytes(d.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                  d.begin() + static_cast<std::ptrdiff_t>(p + 4 + static_cast<std::size_t>(n)));
                        p += 4 + static_cast<std::size_t>(n);
                    }
                }
                break;
            default:
                break;
            }
            // The one place where the caller's position moves, and only after a value was built.
            if (r)
                pos = p;
            return r;
        }

        // Accepts more codes than write18 produces: 0x02 for a boolean with a payload byte, and
        // 0x0F to 0x12 for short int64 forms. Failure works as in read16, with nullopt and pos
        // unchanged.
        std::optional<Value> read18(Bytes const& d, std::size_t& pos)
        {
            if (!have(d, pos, 1))
                return std::nullopt;
            std::size_t p = pos + 1;
            std::optional<Value> r;
            // Low byte first, so 2C 01 gives 300. It reads two bytes unchecked; callers must test
            // have(d, p, 2) before.
            auto le16 = [&d](std::size_t at) { return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8)); };
            std::uint64_t u = 0;
            switch (d[pos])
            {
            case 0x08:
                r = Null{};
                break;
            case 0x02:
                if (have(d, p, 1))
                    r = d[p] != 0, p += 1;
                break;
            case 0x1B:
                r = false;
                break;
            case 0x1C:
                r = true;
                break;
            case 0x03:
                if (have(d, p, 1))
                    r = d[p], p += 1;
                break;
            case 0x22:
                r = std::uint8_t{0};
                break;
            case 0x04:
                if (have(d, p, 2))
                    r = static_cast<std::int16_t>(le16(p)), p += 2;
                break;
            case 0x1D:
                r = std::int16_t{0};
                break;
            case 0x09:
                // readVarint advances p itself. Five groups of seven bits hold 35 bits, enough for
                // 32; the cast below drops what lies above.
                if (readVarint(d, p, u, 5))
                {
                    auto const z = static_cast<std::uint32_t>(u);
                    // Undoes zigzag32: ~(z & 1) + 1 is zero for an even z and all ones for an odd
                    // one. 4 gives 2 ^ 0 = 2, and 5 gives 2 with all bits flipped, which is -3.
                    r = static_cast<std::int32_t>((z >> 1) ^ (~(z & 1) + 1));
                }
                break;
            case 0x0B:
                if (have(d, p, 1))
                    r = static_cast<std::int32_t>(d[p]), p += 1;
                break;
            case 0x0C:
                if (have(d, p, 1))
                    r = -static_cast<std::int32_t>(d[p]), p += 1;
                break;
            case 0x0D:
                if (have(d, p, 2))
                    r = static_cast<std::int32_t>(le16(p)), p += 2;
                break;
            case 0x0E:
                // The magnitude is unsigned and reaches 65535, so the result needs the int32 even
                // though the payload is two bytes.
                if (have(d, p, 2))
                    r = -static_cast<std::int32_t>(le16(p)), p += 2;
                break;
            case 0x1E:
                r = std::int32_t{0};
                break;
            case 0x0A:
                // Ten bytes is the limit because 64 bits need ten groups of seven.
                if (readVarint(d, p, u, 10))
                    r = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
                break;
            // This and the next three codes are int64 values with a one- or two-byte magnitude,
            // the sign being in the code. They mirror 0x0B to 0x0E but keep the wider type.
            case 0x0F:
                if (have(d, p, 1))
                    r = static_cast<std::int64_t>(d[p]), p += 1;
                break;
            case 0x10:
                if (have(d, p, 1))
                    r = -static_cast<std::int64_t>(d[p]), p += 1;
                break;
            case 0x11:
                if (have(d, p, 2))
                    r = static_cast<std::int64_t>(le16(p)), p += 2;
                break;
            case 0x12:
                if (have(d, p, 2))
                    r = -static_cast<std::int64_t>(le16(p)), p += 2;
                break;
            case 0x1F:
                r = std::int64_t{0};
                break;
            case 0x07:
            case 0x43:
                // The order matters: readVarint moves p to the first payload byte, and only then
                // can have() test the u bytes that follow.
                if (readVarint(d, p, u, 5) && have(d, p, u))
                {
                    auto const b = d.begin() + static_cast<std::ptrdiff_t>(p);
                    auto const e = b + static_cast<std::ptrdiff_t>(u);
                    // pos has not moved yet, so d[pos] is still the type code that tells the
                    // string from the byte array.
                    if (d[pos] == 0x07)
                        r = std::string(b, e);
                    else
                        r = Bytes(b, e);
                    p += u;
                }
                break;
            default:
                break;
            }
            if (r)
                pos = p;
            return r;
        }
    } // namespace

    // Seven bits per byte, lowest group first, with the top bit set while more follow: 300 is AC
    // 02. Testing at the end of the loop makes zero come out as one 00 byte rather than nothing.
    void writeVarint(Bytes& out, std::uint64_t v)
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

    // Fails when the data ends or when maxBytes bytes all carry the continuation bit. pos then
    // stays put, but v has been overwritten with zero or partial bits, so it must not be used.
    // maxBytes may be at most 10, since an eleventh group would shift by 70.
    bool readVarint(Bytes const& data, std::size_t& pos, std::uint64_t& v, int maxBytes)
    {
        v = 0;
        std::size_t p = pos;
        for (int i = 0; i < maxBytes; ++i)
        {
            if (p >= data.size())
                return false;
            std::uint8_t const b = data[p++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
            {
                pos = p;
                return true;
            }
        }
        return false;
    }

    void writeValue(Bytes& out, Protocol p, Value const& v)
    {
        if (p == Protocol::P18)
            write18(out, v);
        else
            write16(out, v);
    }

    std::optional<Value> readValue(Bytes const& data, std::size_t& pos, Protocol p)
    {
        return p == Protocol::P18 ? read18(data, pos) : read16(data, pos);
    }

    namespace
    {
        // Length of a varint of at most maxBytes at d, 0 when cut short or too long; *v its value.
        std::size_t varintAt(std::uint8_t const* d, std::size_t size, int maxBytes, std::uint64_t* v)
        {
            // The accumulation of readVarint on a raw pointer. Here the output is written only on
            // success, and the length returned takes the place of an advancing position.
            std::uint64_t r = 0;
            for (int i = 0; i < maxBytes; ++i)
            {
                // Tested before the byte is touched, so a call with size 0 reads nothing.
                if (static_cast<std::size_t>(i) >= size)
                    return 0;
                r |= static_cast<std::uint64_t>(d[i] & 0x7F) << (7 * i);
                if (!(d[i] & 0x80))
                {
                    *v = r;
                    return static_cast<std::size_t>(i) + 1;
                }
            }
            return 0;
        }

        // Fixed sizes (code included) of the kinds read16/read18 take; 0 for the others.
        std::size_t fixed16(std::uint8_t code)
        {
            // Each size is the code byte plus what read16 consumes for it, such as 1 + 8 for 'l'.
            // A change to a payload there has to be repeated here.
            switch (code)
            {
            case '*':
                return 1;
            case 'o':
            case 'b':
                return 2;
            case 'k':
                return 3;
            case 'i':
                return 5;
            case 'l':
                return 9;
            // Strings and byte arrays end up here too, since their size depends on a length field;
            // typedValueSize works those out itself.
            default:
                return 0;
            }
        }

        std::size_t fixed18(std::uint8_t code)
        {
            // Grouped by payload: the code alone, one byte after it, or two bytes after it. Varint
            // and length-prefixed kinds fall to the default, as unknown codes do.
            switch (code)
            {
            case 0x08:
            case 0x1B:
            case 0x1C:
            case 0x22:
            case 0x1D:
            case 0x1E:
            case 0x1F:
                return 1;
            case 0x02:
            case 0x03:
            case 0x0B:
            case 0x0C:
            case 0x0F:
            case 0x10:
                return 2;
            case 0x04:
            case 0x0D:
            case 0x0E:
            case 0x11:
            case 0x12:
                return 3;
            default:
                return 0;
            }
        }
    } // namespace

    // Gives the full size of the value at d, code included, or 0 when it is unknown or does not
    // fit in size. Zero is free to mean failure because the shortest value takes one byte. Only
    // the code and length fields are looked at, not the contents.
    std::size_t typedValueSize(std::uint8_t const* d, std::size_t size, Protocol p)
    {
        if (size == 0)
            return 0;
        std::uint8_t const code = d[0];
        if (p == Protocol::P16)
        {
            if (std::size_t const n = fixed16(code))
                return n <= size ? n : 0;
            // The three bytes are the code and the length field. Requiring them first keeps size -
            // 3 from wrapping below; a shorter input falls through to the return of 0.
            if (code == 's' && size >= 3)
            {
                auto const n = static_cast<std::int16_t>(Wire::getU16(d + 1));
                return n >= 0 && size - 3 >= static_cast<std::size_t>(n) ? 3 + static_cast<std::size_t>(n) : 0;
            }
            if (code == 'x' && size >= 5)
            {
                auto const n = static_cast<std::int32_t>(Wire::getU32(d + 1));
                return n >= 0 && size - 5 >= static_cast<std::size_t>(n) ? 5 + static_cast<std::size_t>(n) : 0;
            }
            return 0;
        }
        if (std::size_t const n = fixed18(code))
            return n <= size ? n : 0;
        std::uint64_t v = 0;
        switch (code)
        {
        case 0x09:
        case 0x0A:
        {
            // The varint is measured, not decoded for use: v is ignored and only its byte count n
            // matters. The limits of 5 and 10 are those of read18.
            std::size_t const n = varintAt(d + 1, size - 1, code == 0x09 ? 5 : 10, &v);
            return n ? 1 + n : 0;
        }
        case 0x07:
        case 0x43:
        {
            std::size_t const n = varintAt(d + 1, size - 1, 5, &v);
            // n is at most size - 1, so the subtraction cannot wrap, and comparing the remainder
            // with v avoids adding an untested length. For 07 03 and three characters, size is 5
            // and n is 1: 3 bytes remain, v is 3, and the result is 1 + 1 + 3 = 5.
            if (n == 0 || size - 1 - n < v)
                return 0;
            return 1 + n + static_cast<std::size_t>(v);
        }
        default:
            return 0;
        }
    }

    bool skipValue(Bytes const& data, std::size_t& pos, Protocol p)
    {
        // Keeps the subtraction in the next call from wrapping. A pos exactly at the end passes,
        // but then the size is 0 and the skip fails there.
        if (pos > data.size())
            return false;
        std::size_t const n = typedValueSize(data.data() + pos, data.size() - pos, p);
        if (n == 0)
            return false;
        pos += n;
        return true;
    }

    // One byte in P18 and two otherwise. The casts keep only the low bits, so the caller has to
    // hold count to 255 or 65535 respectively.
    void writeCount(Bytes& out, Protocol p, unsigned count)
    {
        if (p == Protocol::P18)
            out.push_back(static_cast<std::uint8_t>(count));
        else
            Wire::putU16(out, static_cast<std::uint16_t>(count));
    }

    // Checks only that the count itself is there, not that so many items follow; the reads of the
    // items have to find that out. On failure count and pos keep their old values.
    bool readCount(Bytes const& data, std::size_t& pos, Protocol p, unsigned& count)
    {
        std::size_t const n = p == Protocol::P18 ? 1 : 2;
        if (!have(data, pos, n))
            return false;
        count = p == Protocol::P18 ? data[pos] : Wire::getU16(&data[pos]);
        pos += n;
        return true;
    }

    // A bare 16-bit number without a type code, for places where the type is already known to both
    // sides. The P18 form is low byte first, so -2 is FE FF.
    void writeShort(Bytes& out, Protocol p, std::int16_t v)
    {
        if (p == Protocol::P18)
            putLE16(out, static_cast<std::uint16_t>(v));
        else
            Wire::putU16(out, static_cast<std::uint16_t>(v));
    }

    bool readShort(Bytes const& data, std::size_t& pos, Protocol p, std::int16_t& v)
    {
        if (!have(data, pos, 2))
            return false;
        // The bytes are joined as an int, where FE FF is 65534; the cast to int16 restores the
        // sign and gives -2.
        v = p == Protocol::P18 ? static_cast<std::int16_t>(data[pos] | (data[pos + 1] << 8))
                               : static_cast<std::int16_t>(Wire::getU16(&data[pos]));
        pos += 2;
        return true;
    }

    // Lets a caller accept a number whatever integer width it was sent in. The byte is unsigned,
    // so it gives 0 to 255, while the other widths keep their sign. Null, booleans, strings and
    // byte arrays give nullopt; a boolean is not taken as 0 or 1.
    std::optional<std::int64_t> asInteger(Value const& v)
    {
        if (auto const* b = std::get_if<std::uint8_t>(&v))
            return *b;
        if (auto const* s = std::get_if<std::int16_t>(&v))
            return *s;
        if (auto const* i = std::get_if<std::int32_t>(&v))
            return *i;
        if (auto const* l = std::get_if<std::int64_t>(&v))
            return *l;
        return std::nullopt;
    }
} // namespace Kestro::RoomService
