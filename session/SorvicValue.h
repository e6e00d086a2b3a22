#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace SorvicCore::Matchmaking
{
    class SorvicValue;

    // Keys compare by alternative and value: the 32-bit 1 and the 64-bit 1 are different keys,
    // a NaN key equals nothing, 0.0 equals -0.0 (the variant's own equality does exactly this).
    using SorvicKey = std::variant<std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double, std::u8string>;

    // An insertion-ordered flat map: entry i is (Keys[i], Values[i]). Set and Find scan linearly.
    class SorvicMap
    {
    public:
        std::vector<SorvicKey> Keys;
        std::vector<SorvicValue> Values;

        // Insert-or-assign: an existing key keeps its place and takes the new value.
        void Set(SorvicKey key, SorvicValue value);
        // The value of the first key equal to key, or null.
        SorvicValue const* Find(SorvicKey const& key) const;
        SorvicValue* Find(SorvicKey const& key);

        bool operator==(SorvicMap const&) const;
    };

    // A map whose keys all hold the alternative KeyType (0 uint8_t ... 6 text). A KeyType
    // above 6 makes a dictionary that holds nothing.
    class SorvicDictionary
    {
    public:
        std::uint8_t KeyType = 6;
        std::vector<SorvicKey> Keys;
        std::vector<SorvicValue> Values;

        // False, and nothing changes, for a key of another alternative than KeyType.
        bool Set(SorvicKey key, SorvicValue value);
        SorvicValue const* Find(SorvicKey const& key) const;
        SorvicValue* Find(SorvicKey const& key);

        bool operator==(SorvicDictionary const&) const;
    };

    // A value of a custom type code, carried as its serialized bytes and never interpreted.
    struct SorvicCustom
    {
        std::uint8_t TypeCode = 0;
        std::vector<std::uint8_t> Data;

        bool operator==(SorvicCustom const&) const = default;
    };

    // The alternatives' order is the type's identity: conversion tables index by it.
    using SorvicValueBase =
        std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                     std::u8string, std::vector<std::uint8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                     std::vector<std::int64_t>, std::vector<float>, std::vector<double>, std::vector<bool>,
                     std::vector<std::u8string>, std::vector<SorvicValue>, SorvicMap, SorvicDictionary, SorvicCustom>;

    class SorvicValue : public SorvicValueBase
    {
    public:
        using SorvicValueBase::SorvicValueBase;
        using SorvicValueBase::operator=;
        SorvicValue() = default;
        SorvicValue(SorvicValue const&) = default;
        SorvicValue(SorvicValue&&) noexcept = default;
        SorvicValue& operator=(SorvicValue const&) = default;
        SorvicValue& operator=(SorvicValue&&) noexcept = default;
        ~SorvicValue() = default;

        SorvicValueBase const& AsVariant() const { return *this; }
        SorvicValueBase& AsVariant() { return *this; }

        // The value as a 32-bit integer when it holds uint8_t, int16_t or int32_t; otherwise none
        // (also for int64_t, floats, whole or not, and text).
        template <typename T> std::optional<T> TryGetNumber() const
        {
            static_assert(std::is_same_v<T, int>, "only TryGetNumber<int> is defined");
            if (auto const* v = std::get_if<std::uint8_t>(this))
                return static_cast<int>(*v);
            if (auto const* v = std::get_if<std::int16_t>(this))
                return static_cast<int>(*v);
            if (auto const* v = std::get_if<std::int32_t>(this))
                return static_cast<int>(*v);
            return std::nullopt;
        }

        bool operator==(SorvicValue const& other) const;
    };

    // The alternative index of T in SorvicValue.
    template <typename T, std::size_t I = 0> constexpr std::size_t SorvicIndexOf()
    {
        if constexpr (std::is_same_v<std::variant_alternative_t<I, SorvicValueBase>, T>)
            return I;
        else
            return SorvicIndexOf<T, I + 1>();
    }
} // namespace SorvicCore::Matchmaking

// The standard variant operations (std::get, std::visit, std::variant_size ...) see a
// SorvicValue as the variant it is.
template <>
struct std::variant_size<SorvicCore::Matchmaking::SorvicValue>
    : std::variant_size<SorvicCore::Matchmaking::SorvicValueBase>
{
};
template <std::size_t I>
struct std::variant_alternative<I, SorvicCore::Matchmaking::SorvicValue>
    : std::variant_alternative<I, SorvicCore::Matchmaking::SorvicValueBase>
{
};
