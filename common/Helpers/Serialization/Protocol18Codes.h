#pragma once

namespace Quarnel::Common::Helpers::Protocol18
{
    // Code bytes of the compact dialect.
    enum Code : unsigned char
    {
        UNKNOWN = 0,
        BOOLEAN = 2,
        BYTE = 3,
        SHORT = 4,
        FLOAT = 5,
        DOUBLE = 6,
        STRING = 7,
        NULL_VALUE = 8,
        COMPRESSED_INT = 9,
        COMPRESSED_LONG = 10,
        INT1 = 11,
        INT1_NEGATIVE = 12,
        INT2 = 13,
        INT2_NEGATIVE = 14,
        LONG1 = 15,
        LONG1_NEGATIVE = 16,
        LONG2 = 17,
        LONG2_NEGATIVE = 18,
        CUSTOM = 19,
        DICTIONARY = 20,
        HASHTABLE = 21,
        OBJECT_ARRAY = 23,
        BOOLEAN_FALSE = 27,
        BOOLEAN_TRUE = 28,
        SHORT_ZERO = 29,
        INT_ZERO = 30,
        LONG_ZERO = 31,
        FLOAT_ZERO = 32,
        DOUBLE_ZERO = 33,
        BYTE_ZERO = 34,
        ARRAY = 0x40,
        BOOLEAN_ARRAY = 0x42,
        BYTE_ARRAY = 0x43,
        SHORT_ARRAY = 0x44,
        FLOAT_ARRAY = 0x45,
        DOUBLE_ARRAY = 0x46,
        STRING_ARRAY = 0x47,
        COMPRESSED_INT_ARRAY = 0x49,
        COMPRESSED_LONG_ARRAY = 0x4A,
        CUSTOM_TYPE_ARRAY = 0x53,
        DICTIONARY_ARRAY = 0x54,
        HASHTABLE_ARRAY = 0x55,
        CUSTOM_TYPE_SLIM = 0x80,
    };

    // Custom codes below this one travel in the code byte (CUSTOM_TYPE_SLIM + code) when written;
    // the reader accepts the slim form up to 0xE4 (custom code 100).
    inline constexpr unsigned char SLIM_CUSTOM_LIMIT = 100;
    inline constexpr unsigned char SLIM_CUSTOM_LAST = 0xE4;

    // Containers nested deeper than this are refused by the writer and the reader alike, so
    // input from outside cannot exhaust the stack.
    inline constexpr unsigned int MAX_NESTING = 64;

    // What the tables of one value may cost to fill is TableFill::MAX_FILL_WORK, the same for both
    // dialects, readers and writers.

    // Strings and custom payloads longer than this are refused by the writer (custom payloads
    // also by the reader, which keeps their length in 16 signed bits).
    inline constexpr unsigned int MAX_PAYLOAD = 32767;
} // namespace Quarnel::Common::Helpers::Protocol18
