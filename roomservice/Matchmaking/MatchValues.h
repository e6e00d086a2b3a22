#pragma once

// The matchmaking roles read and write the full value model (tables, dictionaries, arrays), which
// the transport's small codec carries only as raw bytes: these helpers decode a request's
// parameters with the project's deserializer and build answers with its serializer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "roomservice/Message.h"

namespace Kestro::RoomService::Match
{
    using Quarnel::Common::Object;

    std::string utf8(Quarnel::Common::JString const& s);
    Quarnel::Common::JString wide(std::string const& s);

    // A request's parameters as values, in wire order.
    struct Values
    {
        std::vector<std::pair<std::uint8_t, Object>> list;

        Object const* find(std::uint8_t key) const;
        bool has(std::uint8_t key) const { return find(key) != nullptr; }
        // A value of exactly this type (one-letter code) and dimension count, else nullopt.
        std::optional<std::string> string(std::uint8_t key) const;
        std::optional<std::uint8_t> byte(std::uint8_t key) const;
        std::optional<bool> boolean(std::uint8_t key) const;
        std::optional<std::int32_t> integer(std::uint8_t key) const;
        std::optional<std::vector<std::string>> strings(std::uint8_t key) const;
        std::optional<std::vector<std::uint8_t>> bytes(std::uint8_t key) const;
        // The type letter of the value under key (0 when absent), and its dimensions.
        std::uint8_t type(std::uint8_t key) const;
        unsigned dimensions(std::uint8_t key) const;
    };

    // False (with why) when a value is of a kind the serializer cannot read or the section is cut.
    bool decode(Parameters const& params, Protocol p, Values& out, std::string* why);
    // One typed value (custom init data, a parameter's raw bytes).
    bool decodeValue(Bytes const& typedValue, Protocol p, Object& out);

    // Builds a parameter section from values of the project's model.
    class Writer
    {
    public:
        explicit Writer(Protocol p) : mProtocol(p), mParams(p) {}
        Writer& put(std::uint8_t key, Object const& value);
        Writer& string(std::uint8_t key, std::string const& s);
        Writer& byte(std::uint8_t key, std::uint8_t v);
        Writer& boolean(std::uint8_t key, bool v);
        Writer& integer(std::uint8_t key, std::int32_t v);
        Writer& strings(std::uint8_t key, std::vector<std::string> const& list);
        Writer& bytes(std::uint8_t key, std::vector<std::uint8_t> const& data);
        Writer& integers(std::uint8_t key, std::vector<std::int32_t> const& list);
        Writer& booleans(std::uint8_t key, std::vector<bool> const& list);
        bool has(std::uint8_t key) const;
        Parameters take() { return mParams.take(); }

    private:
        Protocol mProtocol;
        ParameterWriter mParams;
        std::vector<std::uint8_t> mKeys;
    };

    Object stringObject(std::string const& s);
    Object stringArrayObject(std::vector<std::string> const& list);
} // namespace Kestro::RoomService::Match
