/*
 * Turns a request's raw parameters into a list of keys and values, reads them back by type, and
 * encodes values for answers. decode() fills the list in wire order, and the typed getters search
 * it through find(), giving nullopt for a missing key. Writer::put() goes the other way and
 * remembers the keys it added for has().
 */
#include "roomservice/Matchmaking/MatchValues.h"

namespace Kestro::RoomService::Match
{
    MatchValue const* Values::find(std::uint8_t key) const
    {
        // A repeated key: the later value holds, as the client reads it.
        MatchValue const* found = nullptr;
        // No early exit, so the last match stays: with key 255 holding "a" and then "b", the
        // result is "b".
        for (auto const& [k, v] : list)
            if (k == key)
                found = &v;
        return found;
    }

    std::optional<std::string> Values::string(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        return v ? v->asString() : std::nullopt;
    }

    std::optional<std::uint8_t> Values::byte(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        return v ? v->asByte() : std::nullopt;
    }

    std::optional<bool> Values::boolean(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        return v ? v->asBool() : std::nullopt;
    }

    std::optional<std::int32_t> Values::integer(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        return v ? v->asInt() : std::nullopt;
    }

    std::optional<std::vector<std::string>> Values::strings(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        return v ? v->asStrings() : std::nullopt;
    }

    std::optional<std::vector<std::uint8_t>> Values::bytes(std::uint8_t key) const
    {
        MatchValue const* v = find(key);
        // The kind is checked here because the bytes member is read directly.
        if (!v || !v->is(Kind::BYTE, 1))
            return std::nullopt;
        return v->bytes;
    }

    // Reads one value; bytes left over after it are not checked.
    bool decodeValue(Bytes const& typedValue, Protocol p, MatchValue& out)
    {
        MatchReader r(typedValue.data(), typedValue.size(), p);
        return r.read(out);
    }

    bool decode(Parameters const& params, Protocol p, Values& out, std::string* why)
    {
        out.list.clear();
        // The raw section holds every parameter: a key byte, then one typed value. The small codec
        // may have stopped at a table; this reader walks all of it.
        MatchReader reader(params.raw.data(), params.raw.size(), p);
        // The declared count drives the loop: 3 with data for only 2 fails with "parameters end
        // early", while 0 succeeds with an empty list. After a failure, out still holds the
        // parameters read so far.
        for (unsigned i = 0; i < params.count; ++i)
        {
            std::uint8_t key = 0;
            if (!reader.readByte(key))
            {
                if (why)
                    *why = "parameters end early";
                return false;
            }
            MatchValue v;
            if (!reader.read(v))
            {
                if (why)
                    *why = "parameter " + std::to_string(key) + " cannot be read: " + reader.error();
                return false;
            }
            out.list.emplace_back(key, std::move(v));
        }
        return true;
    }

    Writer& Writer::put(std::uint8_t key, MatchValue const& value)
    {
        Bytes typed;
        // A value that cannot be encoded is left out without an error, and its key is not
        // recorded, so has() reports only what was really added.
        if (writeMatchValue(typed, mProtocol, value) && !typed.empty())
        {
            mParams.addRaw(key, typed);
            mKeys.push_back(key);
        }
        return *this;
    }

    bool Writer::has(std::uint8_t key) const
    {
        for (auto k : mKeys)
            if (k == key)
                return true;
        return false;
    }
} // namespace Kestro::RoomService::Match
