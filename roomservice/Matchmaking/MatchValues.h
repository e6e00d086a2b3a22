#pragma once

// The matchmaking roles read and write the full value model (tables, dictionaries, arrays), which
// the transport's small codec carries only as raw bytes: these helpers decode a request's
// parameters with the room service's own codec and build answers with it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/MatchCodec.h"
#include "roomservice/MatchValue.h"
#include "roomservice/Message.h"

namespace Kestro::RoomService::Match
{
    inline MatchValue byteKey(std::uint8_t k)
    {
        return MatchValue::byte(k);
    }

    // A request's parameters as values, in wire order.
    struct Values
    {
        std::vector<std::pair<std::uint8_t, MatchValue>> list;

        MatchValue const* find(std::uint8_t key) const;
        bool has(std::uint8_t key) const { return find(key) != nullptr; }
        // A value of exactly this kind and dimension count, else nullopt.
        std::optional<std::string> string(std::uint8_t key) const;
        std::optional<std::uint8_t> byte(std::uint8_t key) const;
        std::optional<bool> boolean(std::uint8_t key) const;
        std::optional<std::int32_t> integer(std::uint8_t key) const;
        std::optional<std::vector<std::string>> strings(std::uint8_t key) const;
        std::optional<std::vector<std::uint8_t>> bytes(std::uint8_t key) const;
    };

    // False (with why) when a value is malformed or the section is cut.
    bool decode(Parameters const& params, Protocol p, Values& out, std::string* why);
    // One typed value (custom init data, a parameter's raw bytes).
    bool decodeValue(Bytes const& typedValue, Protocol p, MatchValue& out);

    // Builds a parameter section; a value the protocol has no form for is left out.
    class Writer
    {
    public:
        explicit Writer(Protocol p) : mProtocol(p), mParams(p) {}
        Writer& put(std::uint8_t key, MatchValue const& value);
        Writer& string(std::uint8_t key, std::string const& s) { return put(key, MatchValue::string(s)); }
        Writer& byte(std::uint8_t key, std::uint8_t v) { return put(key, MatchValue::byte(v)); }
        Writer& boolean(std::uint8_t key, bool v) { return put(key, MatchValue::boolean(v)); }
        Writer& integer(std::uint8_t key, std::int32_t v) { return put(key, MatchValue::int32(v)); }
        Writer& strings(std::uint8_t key, std::vector<std::string> const& list) { return put(key, MatchValue::stringArray(list)); }
        Writer& bytes(std::uint8_t key, std::vector<std::uint8_t> const& data) { return put(key, MatchValue::byteArray(data)); }
        Writer& integers(std::uint8_t key, std::vector<std::int32_t> const& list) { return put(key, MatchValue::intArray(list)); }
        Writer& booleans(std::uint8_t key, std::vector<bool> const& list) { return put(key, MatchValue::boolArray(list)); }
        bool has(std::uint8_t key) const;
        Parameters take() { return mParams.take(); }

    private:
        Protocol mProtocol;
        ParameterWriter mParams;
        std::vector<std::uint8_t> mKeys;
    };
} // namespace Kestro::RoomService::Match
