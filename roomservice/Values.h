#pragma once

// A small value codec of the room service's own for the message layer: the scalar, string and
// byte-array values that the transport's own operations and the default behaviour need, in protocol
// 16 and protocol 18. Parameters of other types are carried as opaque bytes (see Message.h), so
// handlers that need the full value model can decode them with the project's serializer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "roomservice/Wire.h"

namespace Kestro::RoomService
{
    enum class Protocol : std::uint8_t
    {
        P16 = 0,
        P18 = 1
    };

    struct Null
    {
        bool operator==(Null const&) const = default;
    };

    // One typed value: null, bool, byte, short, int, long, string (UTF-8) or byte array.
    using Value = std::variant<Null, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, std::string, Bytes>;

    // Appends the value with its type code.
    void writeValue(Bytes& out, Protocol p, Value const& v);

    // Reads one typed value of the supported kinds at data[pos]; advances pos. nullopt when the code
    // is another kind or the bytes end early (pos then unchanged).
    std::optional<Value> readValue(Bytes const& data, std::size_t& pos, Protocol p);

    // Skips one typed value of any kind this codec reads; false when it cannot.
    bool skipValue(Bytes const& data, std::size_t& pos, Protocol p);
    // Bytes taken by the typed value at d (size bytes left) when readValue would read it, else 0.
    // Nothing is built, for callers that only walk or copy a parameter section.
    std::size_t typedValueSize(std::uint8_t const* d, std::size_t size, Protocol p);

    // Counts and shorts of the message layer: BE16 count / BE short (16), 1-byte count / LE short (18).
    void writeCount(Bytes& out, Protocol p, unsigned count);
    bool readCount(Bytes const& data, std::size_t& pos, Protocol p, unsigned& count);
    void writeShort(Bytes& out, Protocol p, std::int16_t v);
    bool readShort(Bytes const& data, std::size_t& pos, Protocol p, std::int16_t& v);

    void writeVarint(Bytes& out, std::uint64_t v);
    bool readVarint(Bytes const& data, std::size_t& pos, std::uint64_t& v, int maxBytes = 10);

    // Numeric value as a 64-bit integer, for parameters a caller reads as "a number".
    std::optional<std::int64_t> asInteger(Value const& v);
} // namespace Kestro::RoomService
