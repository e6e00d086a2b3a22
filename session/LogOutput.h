#pragma once

#include <cstdint>

namespace SorvicCore::Common
{
    // One bit per level; a value may carry several bits, and every operation treats it bit by bit.
    enum class LogLevel : std::uint8_t
    {
        Trace = 1,
        Debug = 2,
        Info = 4,
        Warning = 8,
        Error = 16,
    };

    constexpr LogLevel operator|(LogLevel a, LogLevel b)
    {
        return static_cast<LogLevel>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
    }
    constexpr LogLevel operator&(LogLevel a, LogLevel b)
    {
        return static_cast<LogLevel>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
    }

    // A sink of finished log texts. The text is UTF-8, NUL-terminated and valid only during the
    // call; the logger adds no prefix, time or line feed, so printing is entirely the sink's job.
    class LogOutput
    {
    public:
        virtual ~LogOutput() = default;
        virtual void Trace(char8_t const* text) = 0;
        virtual void Debug(char8_t const* text) = 0;
        virtual void Info(char8_t const* text) = 0;
        virtual void Warning(char8_t const* text) = 0;
        virtual void Error(char8_t const* text) = 0;
    };
} // namespace SorvicCore::Common
