#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "session/LogOutput.h"

namespace SorvicCore::Common
{
    // A credential (application id, token, secret) as a log piece: the text never reaches a sink
    // in the clear. Texts of more than eight characters keep their first four, so two ids can
    // still be told apart; shorter ones are hidden entirely.
    struct Secret
    {
        std::u8string_view text;
    };

    namespace LogDetail
    {
        template <typename> inline constexpr bool unsupportedPiece = false;

        template <typename T>
        concept ExplicitlyTextual = requires(T const& piece) { static_cast<std::u8string>(piece); };

        void appendBytes(std::u8string& out, char const* text, std::size_t maxLength);
        void appendSecret(std::u8string& out, std::u8string_view text);
        void appendDouble(std::u8string& out, double value);

        template <typename I> void appendInteger(std::u8string& out, I value)
        {
            char digits[24];
            auto const result = std::to_chars(digits, digits + sizeof digits, value);
            out.append(reinterpret_cast<char8_t const*>(digits), static_cast<std::size_t>(result.ptr - digits));
        }

        // The rendering of one piece, appended to out.
        template <typename T> void append(std::u8string& out, T const& piece)
        {
            using D = std::remove_cv_t<T>;
            if constexpr (std::is_array_v<D>)
            {
                using E = std::remove_cv_t<std::remove_extent_t<D>>;
                static_assert(std::is_same_v<E, char> || std::is_same_v<E, char8_t>, "not a text piece");
                // Up to the terminating NUL, never past the array.
                appendBytes(out, reinterpret_cast<char const*>(piece), std::extent_v<D>);
            }
            else if constexpr (std::is_same_v<D, char const*> || std::is_same_v<D, char*> ||
                               std::is_same_v<D, char8_t const*> || std::is_same_v<D, char8_t*>)
                appendBytes(out, reinterpret_cast<char const*>(piece), static_cast<std::size_t>(-1));
            else if constexpr (std::is_same_v<D, std::nullptr_t>)
                return;
            else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>)
                out.append(reinterpret_cast<char8_t const*>(piece.data()), piece.size());
            else if constexpr (std::is_same_v<D, std::u8string> || std::is_same_v<D, std::u8string_view>)
                out.append(piece);
            else if constexpr (std::is_same_v<D, Secret>)
                appendSecret(out, piece.text);
            else if constexpr (std::is_same_v<D, bool>)
                out.append(piece ? u8"True" : u8"False");
            else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char8_t>)
                out.push_back(static_cast<char8_t>(piece));
            else if constexpr (std::is_integral_v<D>)
                appendInteger(out, piece);
            else if constexpr (std::is_enum_v<D>)
                appendInteger(out, static_cast<std::underlying_type_t<D>>(piece));
            else if constexpr (std::is_floating_point_v<D>)
                appendDouble(out, static_cast<double>(piece));
            else if constexpr (ExplicitlyTextual<D>)
                out.append(static_cast<std::u8string>(piece));
            else
                static_assert(unsupportedPiece<D>, "a log piece must be text, a number, a bool or convert to text");
        }
    } // namespace LogDetail

    // The logger of the session layer and everything above it: a level bit mask and an ordered
    // list of sinks it does not own. Not synchronised: it lives on the engine's main thread.
    class Logger
    {
    public:
        static constexpr std::uint8_t DefaultMask = 30;

        constexpr Logger() = default;
        ~Logger();
        Logger(Logger const&) = delete;
        Logger& operator=(Logger const&) = delete;

        // Nothing is converted unless the level is enabled; a failure while building or
        // delivering the text is reported on stderr and never reaches the caller.
        template <typename... Args> void Log(LogLevel level, Args const&... pieces)
        {
            if (!IsLogEnabled(level)) [[likely]]
                return;
            LogEnabled(level, pieces...);
        }

        // The pieces joined with nothing between them.
        template <typename... Args> static std::u8string Format(Args const&... pieces)
        {
            std::u8string text;
            (LogDetail::append(text, pieces), ...);
            return text;
        }

        // Hands text to every sink, for every bit of level, without looking at the mask. A sink's
        // exception propagates. A null text is delivered as the empty text.
        void LogMessage(LogLevel level, char8_t const* text);
        static void ReportLogFailure() noexcept;

        void LogEnable(LogLevel level) { mMask = static_cast<std::uint8_t>(mMask | static_cast<std::uint8_t>(level)); }
        void LogDisable(LogLevel level)
        {
            mMask = static_cast<std::uint8_t>(mMask & ~static_cast<std::uint8_t>(level));
        }
        void SetLogLevelsFromBitmask(std::uint8_t mask) { mMask = mask; }
        bool IsLogEnabled(LogLevel level) const { return (mMask & static_cast<std::uint8_t>(level)) != 0; }
        std::uint8_t GetLogLevelBitmask() const { return mMask; }
        // Six Info lines through GlobalLogger describing this logger's mask.
        void PrintLogLevels() const;

        // A null sink is ignored; a sink may stand in the list more than once.
        void AddLogOutput(LogOutput* output);
        // Drops every entry of output; true when there was one. The sink itself is left alone.
        bool RemoveLogOutput(LogOutput* output);
        std::size_t LogOutputCount() const { return mCount; }

    private:
        struct Node
        {
            LogOutput* output;
            Node* previous;
            Node* next;
        };

        template <typename... Args> [[gnu::noinline]] void LogEnabled(LogLevel level, Args const&... pieces) noexcept
        {
            try
            {
                std::u8string const text = Format(pieces...);
                LogMessage(level, text.c_str());
            }
            catch (...)
            {
                ReportLogFailure();
            }
        }

        Node* mFirst = nullptr;
        Node* mLast = nullptr;
        std::size_t mCount = 0;
        std::uint8_t mMask = DefaultMask;
    };

    // The process-wide logger: set up before any other static initializer runs (it needs no code
    // to run) and never destroyed.
    extern Logger* const GlobalLogger;

    void SetLogLevelsFromBitmask(std::uint8_t mask);
    void LogEnable(LogLevel level);
    void LogDisable(LogLevel level);
    bool IsLogEnabled(LogLevel level);
    void PrintLogLevels();
    void AddLogOutput(LogOutput* output);
    bool RemoveLogOutput(LogOutput* output);
    std::size_t LogOutputCount();
    // One text piece; a null text logs as the empty text.
    void Log(LogLevel level, char8_t const* text);
    // "trace", "debug", "info", "warning" or "error", exactly; false leaves level unchanged.
    bool TryGetLogLevelFromString(char8_t const* name, LogLevel& level);
} // namespace SorvicCore::Common
