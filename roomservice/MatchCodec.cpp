/*
 * Holds what the two protocol dialects share: the entry points that pick a dialect by protocol,
 * and the filling of tables without duplicate keys. A read passes the reader's position and work
 * counts to the dialect through State, and the dialect hands each key and value it decodes to
 * TableFill. Failure is sticky: once a reader has a reason recorded, it reads nothing more.
 */
#include "roomservice/MatchCodec.h"

#include <bit>
#include <cmath>

#include "roomservice/MatchCodecDetail.h"

namespace Kestro::RoomService
{
    namespace
    {
        // A key whose equality is that of its compact encoding: no table or dictionary inside (they
        // compare regardless of order) and no NaN (unequal to itself).
        bool plain(MatchValue const& v)
        {
            if (v.type == Kind::TABLE || v.type == Kind::DICT)
                return false;
            if ((v.type == Kind::FLOAT || v.type == Kind::DOUBLE) && v.dims > 0)
                return false; // elements are written as bits: the two zeros would differ
            if (v.type == Kind::FLOAT || v.type == Kind::DOUBLE)
            {
                auto nan = [&v](std::int64_t bits)
                {
                    return v.type == Kind::FLOAT ? std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                                                 : std::isnan(std::bit_cast<double>(bits));
                };
                return !nan(v.num);
            }
            // One unsuitable element makes the whole container unsuitable, as its bytes are part
            // of the container's encoding.
            for (auto const& i : v.items)
                if (!plain(i))
                    return false;
            return true;
        }

        // Protocol 18 writes both zeros of a float as one code, and everything else of a plain value
        // exactly: equal plain values have equal bytes.
        bool canonical(MatchValue const& v, std::string& out)
        {
            if (!plain(v))
                return false;
            // Protocol 18 serves here for values of either protocol, since the bytes are only an
            // index key and are never sent.
            Bytes b;
            if (!MatchCodec::write18(b, v))
                return false;
            out.assign(b.begin(), b.end());
            return true;
        }
    } // namespace

    bool MatchCodec::TableFill::add(MatchReader::State& s, MatchValue key, MatchValue value)
    {
        // The entry is dropped without an error; its value has already been read, so the position
        // is right for the next one.
        if (key.isNull())
            return true;
        std::string c;
        if (canonical(key, c))
        {
            // The index maps encoded keys to positions. A repeated key keeps its first position
            // and takes the last value: 1:x, 2:y, 1:z becomes keys 1, 2 with items z, y.
            auto [it, fresh] = mIndex.try_emplace(std::move(c), mTable.keys.size());
            if (!fresh)
            {
                mTable.keys[it->second] = std::move(key);
                mTable.items[it->second] = std::move(value);
                return true;
            }
        }
        else
        {
            // A NaN key never matches, not even itself, so each one is appended as a new entry.
            for (std::size_t i : mLoose)
                if (mTable.keys[i] == key)
                {
                    mTable.keys[i] = std::move(key);
                    mTable.items[i] = std::move(value);
                    return true;
                }
            // The limit keeps the scan above to at most 1024 comparisons for each added key.
            if (mLoose.size() >= MatchLimits::LOOSE_KEYS)
                return s.fail("too many table keys that are tables or NaN");
            mLoose.push_back(mTable.keys.size());
        }
        mTable.keys.push_back(std::move(key));
        mTable.items.push_back(std::move(value));
        return true;
    }

    bool MatchReader::read(MatchValue& out)
    {
        State s{mData, mSize, mPos, mValues, mNumbers, mWhy};
        if (!mWhy.empty())
            return false;
        if (mPos >= mSize)
            return s.fail("no value left");
        MatchValue v;
        bool const ok = mProtocol == Protocol::P18 ? MatchCodec::read18(s, v, 0) : MatchCodec::read16(s, v, 0);
        if (!ok)
            return s.fail("malformed value");
        // `out` changes only after the whole value was read.
        out = std::move(v);
        return true;
    }

    bool MatchReader::readByte(std::uint8_t& out)
    {
        if (!mWhy.empty() || mPos >= mSize)
            return false;
        out = mData[mPos++];
        return true;
    }

    bool readMatchValue(Bytes const& typedValue, Protocol p, MatchValue& out, std::string* why)
    {
        MatchReader r(typedValue.data(), typedValue.size(), p);
        bool ok = r.read(out);
        if (ok && !r.atEnd())
        {
            ok = false;
            if (why)
                *why = "bytes after the value";
            return false;
        }
        if (!ok && why)
            *why = r.error();
        return ok;
    }

    bool writeMatchValue(Bytes& out, Protocol p, MatchValue const& v)
    {
        // The dialects append as they go and may give up halfway through a container, so the old
        // size is needed to cut the partial bytes off.
        std::size_t const before = out.size();
        bool const ok = p == Protocol::P18 ? MatchCodec::write18(out, v) : MatchCodec::write16(out, v);
        if (!ok)
            out.resize(before);
        return ok;
    }
} // namespace Kestro::RoomService
