// A set of flags of one enumeration, as the binding kit passes them.
#pragma once

#include <cstdint>

namespace godot
{
template <typename T>
class BitField
{
public:
    constexpr BitField() = default;
    constexpr BitField(int64_t p_value) : value(p_value) {}
    constexpr BitField(T p_value) : value(static_cast<int64_t>(p_value)) {}
    constexpr bool has_flag(T p_flag) const { return (value & static_cast<int64_t>(p_flag)) != 0; }
    constexpr operator int64_t() const { return value; }

private:
    int64_t value = 0;
};
} // namespace godot
