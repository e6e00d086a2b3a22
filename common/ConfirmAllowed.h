/*
 * Maps a C++ type at compile time to the codes that describe it inside an Object. Plain values,
 * strings, tables and dictionaries take their code from ConfirmAllowedScalar, classes derived from
 * CustomTypeBase supply their own custom code, and pointers are treated as one-dimensional arrays
 * of their element type. Whatever matches none of these falls to the primary template, which only
 * reports that it is not allowed.
 */
#pragma once

#include <type_traits>

#include "common/CustomTypeBase.h"
#include "common/TypeCode.h"

namespace Quarnel::Common
{
    // Declarations are enough here, since the specialisations only name these classes; their
    // headers need not be included.
    class JString;
    class Object;
    class Hashtable;
    template <typename K, typename V> class Dictionary;

    namespace Helpers
    {
        // Type code, custom code and dimension count an Object holding a T has. allowed is false
        // for types an Object cannot hold.
        template <typename T, typename = void> struct ConfirmAllowed
        {
            // No codes are defined here, so reading ConfirmAllowed<unsigned int>::typeCode does
            // not compile; test allowed first.
            static constexpr bool allowed = false;
        };

        template <unsigned char Code> struct ConfirmAllowedScalar
        {
            static constexpr bool allowed = true;
            static constexpr unsigned char typeCode = Code;
            static constexpr unsigned char customTypeCode = 0;
            static constexpr unsigned int dimensions = 0;
        };

        template <> struct ConfirmAllowed<bool> : ConfirmAllowedScalar<TypeCode::BOOLEAN>
        {
        };
        template <> struct ConfirmAllowed<unsigned char> : ConfirmAllowedScalar<TypeCode::BYTE>
        {
        };
        template <> struct ConfirmAllowed<short> : ConfirmAllowedScalar<TypeCode::SHORT>
        {
        };
        template <> struct ConfirmAllowed<int> : ConfirmAllowedScalar<TypeCode::INTEGER>
        {
        };
        // The match is on the exact type: long is distinct from long long, even where both have 64
        // bits, and is not allowed.
        template <> struct ConfirmAllowed<long long> : ConfirmAllowedScalar<TypeCode::LONG>
        {
        };
        template <> struct ConfirmAllowed<float> : ConfirmAllowedScalar<TypeCode::FLOAT>
        {
        };
        template <> struct ConfirmAllowed<double> : ConfirmAllowedScalar<TypeCode::DOUBLE>
        {
        };
        template <> struct ConfirmAllowed<JString> : ConfirmAllowedScalar<TypeCode::STRING>
        {
        };
        template <> struct ConfirmAllowed<Hashtable> : ConfirmAllowedScalar<TypeCode::HASHTABLE>
        {
        };
        // Key and value types leave no trace in the codes: Dictionary<int, JString> and
        // Dictionary<short, int> both give DICTIONARY.
        template <typename K, typename V>
        struct ConfirmAllowed<Dictionary<K, V>> : ConfirmAllowedScalar<TypeCode::DICTIONARY>
        {
        };

        // A registered custom class: 'c' with the class's own code.
        template <typename T> struct ConfirmAllowed<T, std::enable_if_t<std::is_base_of_v<CustomTypeBase, T>>>
        {
            static constexpr bool allowed = true;
            static constexpr unsigned char typeCode = TypeCode::CUSTOM;
            // This TypeCode is a member of the custom class, not the TypeCode that supplies CUSTOM
            // above. T must be a complete type for the base class test.
            static constexpr unsigned char customTypeCode = T::TypeCode;
            static constexpr unsigned int dimensions = 0;
        };

        // Arrays: the element's codes with one dimension. Object elements give 'z' arrays.
        template <typename E> struct ConfirmAllowedArray
        {
            static constexpr bool allowed = true;
            // The element's own entry supplies the codes: int const* gives INTEGER, custom code 0
            // and one dimension.
            static constexpr unsigned char typeCode = ConfirmAllowed<E>::typeCode;
            static constexpr unsigned char customTypeCode = ConfirmAllowed<E>::customTypeCode;
            static constexpr unsigned int dimensions = 1;
        };
        // Object has no ConfirmAllowed entry of its own to take codes from, so its arrays need
        // this specialisation.
        template <> struct ConfirmAllowedArray<Object>
        {
            static constexpr bool allowed = true;
            static constexpr unsigned char typeCode = TypeCode::OBJECT;
            static constexpr unsigned char customTypeCode = 0;
            static constexpr unsigned int dimensions = 1;
        };

        template <typename E> struct ConfirmAllowed<E*> : ConfirmAllowedArray<E>
        {
        };
        // Without this form, int const* would match E* with E as int const, for which there is no
        // scalar entry.
        template <typename E> struct ConfirmAllowed<E const*> : ConfirmAllowedArray<E>
        {
        };
    } // namespace Helpers
} // namespace Quarnel::Common
