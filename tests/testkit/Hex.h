#pragma once

// Hex text to bytes and back, for tests that write expected bytes by hand.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Kestro::Testkit
{
    // Pairs of hex digits; spaces between pairs are only there for reading.
    inline std::vector<unsigned char> hex(std::string_view text)
    {
        std::string digits;
        for (char c : text)
            if (c != ' ')
                digits += c;
        std::vector<unsigned char> out;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        return out;
    }

    inline std::string toHex(unsigned char const* data, std::size_t size)
    {
        static char const digits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < size; ++i)
        {
            out += digits[data[i] >> 4];
            out += digits[data[i] & 15];
        }
        return out;
    }

    inline std::string toHex(std::vector<unsigned char> const& bytes)
    {
        return toHex(bytes.data(), bytes.size());
    }
} // namespace Kestro::Testkit
