/*
 * Builds, reads, edits and compares the tagged values of the model. The builders set type and dims
 * and fill the storage member that belongs to that shape; the readers test the same tags before
 * they touch that member, so tags and storage have to agree. Tables and dictionaries are two
 * parallel vectors, keys and items, which put() and remove() change together. Those two and get()
 * find keys with operator==, which for tables calls get() again, so changing what counts as equal
 * also changes which keys collide.
 */
#include "roomservice/MatchValue.h"

#include <bit>
#include <cstring>

namespace Kestro::RoomService
{
    namespace
    {
        MatchValue scalar(std::uint8_t type, std::int64_t num)
        {
            MatchValue v;
            v.type = type;
            v.num = num;
            return v;
        }

        MatchValue array(std::uint8_t type)
        {
            MatchValue v;
            v.type = type;
            v.dims = 1;
            return v;
        }

        // Floating kinds are turned back from bits and compared as numbers, so 0.0 equals -0.0
        // although their bits differ, and a NaN equals nothing. A FLOAT sits in the low 32 bits of
        // num, hence the narrowing before the cast.
        bool sameNumber(std::uint8_t type, std::int64_t a, std::int64_t b)
        {
            if (type == Kind::FLOAT)
                return std::bit_cast<float>(static_cast<std::uint32_t>(a)) == std::bit_cast<float>(static_cast<std::uint32_t>(b));
            if (type == Kind::DOUBLE)
                return std::bit_cast<double>(a) == std::bit_cast<double>(b);
            return a == b;
        }

        // Looks up each key of a in b instead of comparing by position, which makes entry order
        // irrelevant. One direction is enough because the sizes match and put() keeps equal keys
        // out. The cost grows with the square of the entry count.
        bool sameEntries(MatchValue const& a, MatchValue const& b)
        {
            if (a.keys.size() != b.keys.size())
                return false;
            for (std::size_t i = 0; i < a.keys.size(); ++i)
            {
                MatchValue const* other = b.get(a.keys[i]);
                if (!other || !(i < a.items.size() && *other == a.items[i]))
                    return false;
            }
            return true;
        }
    } // namespace

    MatchValue MatchValue::boolean(bool v) { return scalar(Kind::BOOL, v ? 1 : 0); }
    MatchValue MatchValue::byte(std::uint8_t v) { return scalar(Kind::BYTE, v); }
    MatchValue MatchValue::int16(std::int16_t v) { return scalar(Kind::SHORT, v); }
    MatchValue MatchValue::int32(std::int32_t v) { return scalar(Kind::INT, v); }
    MatchValue MatchValue::int64(std::int64_t v) { return scalar(Kind::LONG, v); }
    // The step through uint32_t zero-extends the bits: -1.0f is 0xBF800000 and is stored as the
    // positive 3212836864, which sameNumber() narrows back.
    MatchValue MatchValue::float32(float v) { return scalar(Kind::FLOAT, std::bit_cast<std::uint32_t>(v)); }
    MatchValue MatchValue::float64(double v) { return scalar(Kind::DOUBLE, std::bit_cast<std::int64_t>(v)); }

    MatchValue MatchValue::string(std::string v)
    {
        MatchValue m;
        m.type = Kind::STRING;
        m.text = std::move(v);
        return m;
    }

    MatchValue MatchValue::customValue(std::uint8_t code, Bytes payload)
    {
        MatchValue m;
        m.type = Kind::CUSTOM;
        m.custom = code;
        m.bytes = std::move(payload);
        return m;
    }

    MatchValue MatchValue::byteArray(Bytes v)
    {
        MatchValue m = array(Kind::BYTE);
        m.bytes = std::move(v);
        return m;
    }

    MatchValue MatchValue::intArray(std::vector<std::int32_t> const& v)
    {
        MatchValue m = array(Kind::INT);
        m.nums.assign(v.begin(), v.end());
        return m;
    }

    MatchValue MatchValue::boolArray(std::vector<bool> const& v)
    {
        MatchValue m = array(Kind::BOOL);
        for (bool b : v)
            m.nums.push_back(b ? 1 : 0);
        return m;
    }

    MatchValue MatchValue::stringArray(std::vector<std::string> const& v)
    {
        MatchValue m = array(Kind::STRING);
        for (auto const& s : v)
            m.items.push_back(string(s));
        return m;
    }

    MatchValue MatchValue::table()
    {
        MatchValue m;
        m.type = Kind::TABLE;
        return m;
    }

    MatchValue MatchValue::dictionary(std::vector<DictLevel> levels, std::uint8_t custom)
    {
        MatchValue m;
        m.type = Kind::DICT;
        m.levels = std::move(levels);
        m.custom = custom;
        return m;
    }

    // Has to pick the same storage member as the builders for each shape. A string, a number or
    // another single value counts 0, and an array of two or more dimensions counts its sub-arrays:
    // a 2 by 3 INT array gives 2, from items.
    std::size_t MatchValue::count() const
    {
        if (dims == 0)
            return (type == Kind::TABLE || type == Kind::DICT) ? keys.size() : 0;
        if (dims == 1 && type == Kind::BYTE)
            return bytes.size();
        if (dims == 1 && (type == Kind::BOOL || type == Kind::SHORT || type == Kind::INT || type == Kind::LONG ||
                          type == Kind::FLOAT || type == Kind::DOUBLE))
            return nums.size();
        return items.size();
    }

    std::optional<bool> MatchValue::asBool() const
    {
        return is(Kind::BOOL) ? std::optional<bool>(num != 0) : std::nullopt;
    }

    std::optional<std::uint8_t> MatchValue::asByte() const
    {
        return is(Kind::BYTE) ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(num)) : std::nullopt;
    }

    std::optional<std::int32_t> MatchValue::asInt() const
    {
        return is(Kind::INT) ? std::optional<std::int32_t>(static_cast<std::int32_t>(num)) : std::nullopt;
    }

    std::optional<std::string> MatchValue::asString() const
    {
        return is(Kind::STRING) ? std::optional<std::string>(text) : std::nullopt;
    }

    std::optional<std::int64_t> MatchValue::asInteger() const
    {
        // FLOAT and DOUBLE are left out because their num holds a bit pattern, not the value.
        if (dims != 0 || (type != Kind::BYTE && type != Kind::SHORT && type != Kind::INT && type != Kind::LONG))
            return std::nullopt;
        return num;
    }

    std::optional<std::vector<std::string>> MatchValue::asStrings() const
    {
        if (!is(Kind::STRING, 1))
            return std::nullopt;
        std::vector<std::string> out;
        for (auto const& s : items)
            out.push_back(s.text);
        return out;
    }

    std::optional<std::vector<std::int32_t>> MatchValue::asInts() const
    {
        if (!is(Kind::INT, 1))
            return std::nullopt;
        std::vector<std::int32_t> out;
        for (auto n : nums)
            out.push_back(static_cast<std::int32_t>(n));
        return out;
    }

    void MatchValue::put(MatchValue key, MatchValue value)
    {
        if (key.isNull())
            return;
        // The scan makes each put() linear in the entries already there. A key holding NaN equals
        // no key, itself included, so it is appended anew each time and get() cannot find it.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key)
            {
                keys[i] = std::move(key);
                items[i] = std::move(value);
                return;
            }
        keys.push_back(std::move(key));
        items.push_back(std::move(value));
    }

    // The pointer goes into items, so the next put() or remove() may leave it dangling.
    MatchValue const* MatchValue::get(MatchValue const& key) const
    {
        for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i)
            if (keys[i] == key)
                return &items[i];
        return nullptr;
    }

    void MatchValue::remove(MatchValue const& key)
    {
        for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i)
            if (keys[i] == key)
            {
                // Both vectors lose the same index and later entries move down together, which
                // keeps the pairs matched and in insertion order.
                keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }

    bool MatchValue::operator==(MatchValue const& o) const
    {
        if (type != o.type || dims != o.dims || (type == Kind::CUSTOM && custom != o.custom))
            return false;
        if (type == Kind::NUL)
            return true;
        if (dims == 0)
        {
            switch (type)
            {
            case Kind::STRING:
                return text == o.text;
            case Kind::CUSTOM:
                return bytes == o.bytes;
            case Kind::TABLE:
            case Kind::DICT:
                return sameEntries(*this, o);
            default:
                return sameNumber(type, num, o.num);
            }
        }
        // For values stored by shape, equal counts keep the index loops below within o.nums and
        // o.items.
        if (count() != o.count())
            return false;
        if (dims == 1 && type == Kind::BYTE)
            return bytes == o.bytes;
        // An empty numeric array falls through to the items loop, which then has nothing to
        // compare, and the result is true.
        if (dims == 1 && !nums.empty())
        {
            for (std::size_t i = 0; i < nums.size(); ++i)
                if (!sameNumber(type, nums[i], o.nums[i]))
                    return false;
            return true;
        }
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!(items[i] == o.items[i]))
                return false;
        return true;
    }
} // namespace Kestro::RoomService
