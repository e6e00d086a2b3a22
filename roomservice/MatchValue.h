#pragma once

// The full value model the matchmaking roles receive and send: scalars, strings, byte and typed
// arrays of any dimension, arrays of values, hashtables, dictionaries with their type information
// and custom values kept by code as opaque bytes. It is the room service's own, so a fault in the
// client's model cannot pass as agreement; the codec is in MatchCodec.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "roomservice/Wire.h"

namespace Kestro::RoomService
{
    // Type letters of the model; they are the protocol-16 wire codes as well.
    namespace Kind
    {
        enum : std::uint8_t
        {
            NUL = '*',
            BOOL = 'o',
            BYTE = 'b',
            SHORT = 'k',
            INT = 'i',
            LONG = 'l',
            FLOAT = 'f',
            DOUBLE = 'd',
            STRING = 's',
            TABLE = 'h',
            DICT = 'D',
            ANY = 'z', // a value of any kind: the elements of an array of values, untyped dictionary slots
            CUSTOM = 'c',
        };
    }

    // One level of a dictionary's type information: level 0 describes the dictionary, a value kind
    // DICT at level i says the values are dictionaries described from level i + 1 on.
    struct DictLevel
    {
        std::uint8_t key = Kind::ANY;
        std::uint8_t value = Kind::ANY;
        std::uint8_t dims = 0; // of the values
        bool operator==(DictLevel const&) const = default;
    };

    struct MatchValue
    {
        std::uint8_t type = Kind::NUL; // the element kind for arrays
        std::uint8_t custom = 0;       // the custom type code of CUSTOM values and arrays
        std::uint8_t dims = 0;         // 0: a single value

        // Storage, by shape:
        //   BOOL, BYTE, SHORT, INT, LONG scalars: num (the value); FLOAT, DOUBLE: num (the bit pattern)
        //   STRING: text (UTF-8); CUSTOM: bytes (the payload)
        //   one-dimensional BYTE arrays: bytes; BOOL, SHORT, INT, LONG, FLOAT, DOUBLE arrays: nums
        //   one-dimensional STRING, TABLE, DICT, CUSTOM and ANY arrays: items (single values)
        //   two or more dimensions: items (the sub-arrays, one dimension less each)
        //   TABLE and DICT: keys, with items[i] the value of keys[i], in insertion order
        //   DICT and arrays of DICT: levels, and custom for CUSTOM values at the innermost level
        std::int64_t num = 0;
        std::string text;
        Bytes bytes;
        std::vector<std::int64_t> nums;
        std::vector<MatchValue> items;
        std::vector<MatchValue> keys;
        std::vector<DictLevel> levels;

        // Builders.
        static MatchValue null() { return {}; }
        static MatchValue boolean(bool v);
        static MatchValue byte(std::uint8_t v);
        static MatchValue int16(std::int16_t v);
        static MatchValue int32(std::int32_t v);
        static MatchValue int64(std::int64_t v);
        static MatchValue float32(float v);
        static MatchValue float64(double v);
        static MatchValue string(std::string v);
        static MatchValue customValue(std::uint8_t code, Bytes payload);
        static MatchValue byteArray(Bytes v);
        static MatchValue intArray(std::vector<std::int32_t> const& v);
        static MatchValue boolArray(std::vector<bool> const& v);
        static MatchValue stringArray(std::vector<std::string> const& v);
        static MatchValue table();
        static MatchValue dictionary(std::vector<DictLevel> levels, std::uint8_t custom = 0);

        // Shape questions.
        bool is(std::uint8_t kind, unsigned dimensions = 0) const { return type == kind && dims == dimensions; }
        bool isNull() const { return type == Kind::NUL; }
        // Elements of the first dimension, or entries of a table or dictionary.
        std::size_t count() const;

        // Scalars of exactly this kind, else nullopt.
        std::optional<bool> asBool() const;
        std::optional<std::uint8_t> asByte() const;
        std::optional<std::int32_t> asInt() const;
        std::optional<std::string> asString() const;
        // BYTE, SHORT, INT or LONG as a 64-bit integer.
        std::optional<std::int64_t> asInteger() const;
        std::optional<std::vector<std::string>> asStrings() const;
        std::optional<std::vector<std::int32_t>> asInts() const;

        // Tables and dictionaries: a null key is ignored; an equal key has its entry replaced in place.
        void put(MatchValue key, MatchValue value);
        MatchValue const* get(MatchValue const& key) const;
        void remove(MatchValue const& key);

        // Equal kind, dimensions, sizes and contents (custom values: code and payload). Floats compare
        // as numbers (NaN is unequal to itself); tables and dictionaries regardless of entry order,
        // dictionaries regardless of type information.
        bool operator==(MatchValue const& other) const;
    };
} // namespace Kestro::RoomService
