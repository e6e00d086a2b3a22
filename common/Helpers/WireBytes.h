/*
 * Stores and loads 16- and 32-bit integers byte by byte, most significant byte first, so the
 * result depends on neither the host's byte order nor the pointer's alignment. The caller
 * guarantees 2 or 4 accessible bytes at p.
 */
#pragma once

// Big-endian numbers in wire formats, read and written in one place for every protocol.

#include <cstdint>

namespace Quarnel::Common::Helpers::WireBytes
{
    inline void putU16(unsigned char* p, std::uint16_t v)
    {
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
    }
    inline void putU32(unsigned char* p, std::uint32_t v)
    {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }
    inline std::uint16_t getU16(unsigned char const* p)
    {
        return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }
    inline std::uint32_t getU32(unsigned char const* p)
    {
        // Each byte is widened to unsigned 32 bits first; as a promoted int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
               std::uint32_t{p[3]};
    }
    inline int getI32(unsigned char const* p)
    {
        return static_cast<int>(getU32(p));
    }
} // namespace Quarnel::Common::Helpers::WireBytes
