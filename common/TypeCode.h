#pragma once

namespace Quarnel::Common
{
    // One-letter type codes of Object values; the letter is the byte on the wire and in memory.
    namespace TypeCode
    {
        inline constexpr unsigned char EG_NULL = '*';
        inline constexpr unsigned char BOOLEAN = 'o';
        inline constexpr unsigned char BYTE = 'b';
        inline constexpr unsigned char SHORT = 'k';
        inline constexpr unsigned char INTEGER = 'i';
        inline constexpr unsigned char LONG = 'l';
        inline constexpr unsigned char FLOAT = 'f';
        inline constexpr unsigned char DOUBLE = 'd';
        inline constexpr unsigned char STRING = 's';
        inline constexpr unsigned char HASHTABLE = 'h';
        inline constexpr unsigned char DICTIONARY = 'D';
        inline constexpr unsigned char OBJECT = 'z';
        inline constexpr unsigned char CUSTOM = 'c';

        // True for the codes whose single values live inline in an Object.
        constexpr bool isPrimitive(unsigned char type)
        {
            return type == BOOLEAN || type == BYTE || type == SHORT || type == INTEGER || type == LONG ||
                   type == FLOAT || type == DOUBLE;
        }

        // Width of one element of a primitive array; 0 for the other codes.
        constexpr unsigned int primitiveSize(unsigned char type)
        {
            switch (type)
            {
            case BOOLEAN:
            case BYTE:
                return 1;
            case SHORT:
                return 2;
            case INTEGER:
            case FLOAT:
                return 4;
            case LONG:
            case DOUBLE:
                return 8;
            default:
                return 0;
            }
        }

        constexpr bool isSupported(unsigned char type)
        {
            return isPrimitive(type) || type == EG_NULL || type == STRING || type == HASHTABLE || type == DICTIONARY ||
                   type == OBJECT || type == CUSTOM;
        }
    } // namespace TypeCode
} // namespace Quarnel::Common
