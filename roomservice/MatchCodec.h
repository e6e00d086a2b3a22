#pragma once

// The room service's reader and writer of the full value model (MatchValue.h) in protocol 16 and
// protocol 18. Both sides of the wire are written apart from the client's codec. The reader takes
// bytes from any client: it never reads past its buffer, bounds nesting and the work a message can
// cause, and refuses malformed input with a reason. The writer refuses values the protocol has no
// form for and leaves the output as it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include "roomservice/MatchValue.h"
#include "roomservice/Values.h"

namespace Kestro::RoomService
{
    namespace MatchLimits
    {
        inline constexpr unsigned DEPTH = 64;               // nested containers in one value
        inline constexpr std::size_t VALUES = 1u << 18;     // values built from one reader
        inline constexpr std::size_t NUMBERS = 1u << 22;    // elements of numeric arrays from one reader
        inline constexpr std::size_t LOOSE_KEYS = 1024;     // table keys compared one by one (tables, NaN)
        inline constexpr std::size_t WIRE_COUNT = 32767;    // protocol 16 counts, strings and payloads
    }

    class MatchReader
    {
    public:
        MatchReader(std::uint8_t const* data, std::size_t size, Protocol p) : mData(data), mSize(size), mProtocol(p) {}

        // One value with its type code. False on malformed input (error() says why); the reader
        // should not be used further then.
        bool read(MatchValue& out);
        // One raw byte (a parameter key); false at the end.
        bool readByte(std::uint8_t& out);
        bool atEnd() const { return mPos >= mSize; }
        std::size_t position() const { return mPos; }
        std::string const& error() const { return mWhy; }

        // Used by the dialects.
        struct State;

    private:
        std::uint8_t const* mData;
        std::size_t mSize;
        Protocol mProtocol;
        std::size_t mPos = 0;
        std::size_t mValues = 0;
        std::size_t mNumbers = 0;
        std::string mWhy;
    };

    // One typed value from a buffer that holds nothing else (trailing bytes are refused).
    bool readMatchValue(Bytes const& typedValue, Protocol p, MatchValue& out, std::string* why = nullptr);

    // Appends the value with its type code; false, with out unchanged, when it has no form in p.
    bool writeMatchValue(Bytes& out, Protocol p, MatchValue const& v);
} // namespace Kestro::RoomService
