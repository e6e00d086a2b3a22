/*
 * Keeps a doubly linked list of log outputs and hands each finished text to them in the order they
 * were added. The LogDetail helpers append single arguments to a message as UTF-8, and the free
 * functions at the end forward to the one process-wide logger. The list owns its nodes but not the
 * outputs, so an output must outlive its registration.
 */
#include "session/Logger.h"

#include <cstdio>

namespace SorvicCore::Common
{
    namespace
    {
        // Holds the global logger without ever destroying it: sinks and late log calls during
        // process exit still find it.
        union GlobalHolder
        {
            // A constexpr constructor lets the holder be initialized at compile time, so static
            // constructors in other source files can already log.
            constexpr GlobalHolder() : logger() {}
            // A union does not destroy its members by itself, so this empty body is what keeps
            // ~Logger from running at exit.
            ~GlobalHolder() {}
            Logger logger;
        };
        // constinit turns any loss of constant initialization into a compile error instead of a
        // silent start-up order problem.
        constinit GlobalHolder globalHolder;

        std::size_t codePoints(std::u8string_view text)
        {
            // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte letter
            // such as C3 A9 counts once.
            std::size_t n = 0;
            for (char8_t c : text)
                if ((c & 0xC0) != 0x80)
                    ++n;
            return n;
        }
    } // namespace

    Logger* const GlobalLogger = &globalHolder.logger;

    namespace LogDetail
    {
        // A maxLength of -1 means a NUL-terminated text. Any other value is an upper bound: the
        // text ends at the first NUL within it, or at the bound if there is none, so an
        // unterminated fixed-size array can be passed. Null appends nothing.
        void appendBytes(std::u8string& out, char const* text, std::size_t maxLength)
        {
            if (!text)
                return;
            std::size_t length = maxLength;
            if (maxLength == static_cast<std::size_t>(-1))
                length = std::strlen(text);
            else if (void const* end = std::memchr(text, 0, maxLength))
                length = static_cast<std::size_t>(static_cast<char const*>(end) - text);
            out.append(reinterpret_cast<char8_t const*>(text), length);
        }

        // Shows the first four code points only when there are more than eight, so at least five
        // stay hidden: "abcdefghi" becomes "abcd***", "abcdefgh" just "***". The fixed three stars
        // do not reveal the length.
        void appendSecret(std::u8string& out, std::u8string_view text)
        {
            constexpr std::size_t shown = 4;
            if (codePoints(text) > 2 * shown)
            {
                std::size_t seen = 0, i = 0;
                // Stops at the lead byte of the fifth code point, so the cut never splits a
                // multi-byte character.
                for (; i < text.size(); ++i)
                    if ((text[i] & 0xC0) != 0x80 && seen++ == shown)
                        break;
                out.append(text.substr(0, i));
            }
            out.append(u8"***");
        }

        void appendDouble(std::u8string& out, double value)
        {
            // As printf's "%f" in the C locale: six decimals, no grouping.
            char digits[400];
            // The largest double needs 309 integer digits, and sign, point and six decimals bring
            // that to 317, so 400 characters always suffice.
            auto const result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
            out.append(reinterpret_cast<char8_t const*>(digits), static_cast<std::size_t>(result.ptr - digits));
        }
    } // namespace LogDetail

    Logger::~Logger()
    {
        for (Node* node = mFirst; node;)
        {
            // Read before the delete, since the link lives in the node being freed.
            Node* next = node->next;
            delete node;
            node = next;
        }
    }

    // The enabled mask is not consulted here. A level with several bits calls several methods on
    // each output: Warning | Error (24) calls Warning, then Error. An output must not remove
    // itself during the call, because its node's next link is read afterwards.
    void Logger::LogMessage(LogLevel level, char8_t const* text)
    {
        if (!text)
            text = u8"";
        auto const bits = static_cast<std::uint8_t>(level);
        for (Node* node = mFirst; node; node = node->next)
        {
            LogOutput* const output = node->output;
            if (bits & static_cast<std::uint8_t>(LogLevel::Trace))
                output->Trace(text);
            if (bits & static_cast<std::uint8_t>(LogLevel::Debug))
                output->Debug(text);
            if (bits & static_cast<std::uint8_t>(LogLevel::Info))
                output->Info(text);
            if (bits & static_cast<std::uint8_t>(LogLevel::Warning))
                output->Warning(text);
            if (bits & static_cast<std::uint8_t>(LogLevel::Error))
                output->Error(text);
        }
    }

    void Logger::ReportLogFailure() noexcept
    {
        // Writes straight to stderr, as going through the logger again could fail the same way.
        std::fputs("SorvicCore::Common::Logger: log call failed (exception suppressed)\n", stderr);
    }

    void Logger::PrintLogLevels() const
    {
        // One copy of the mask is taken, so all the lines describe the same state even if an
        // output changes the levels meanwhile.
        std::uint8_t const mask = mMask;
        auto bit = [mask](int b) { return (mask >> b & 1) != 0; };
        GlobalLogger->Log(LogLevel::Info, u8"Trace   : ", bit(0));
        GlobalLogger->Log(LogLevel::Info, u8"Debug   : ", bit(1));
        GlobalLogger->Log(LogLevel::Info, u8"Info    : ", bit(2));
        GlobalLogger->Log(LogLevel::Info, u8"Warning : ", bit(3));
        GlobalLogger->Log(LogLevel::Info, u8"Error   : ", bit(4));
        // The ninth element stays zero as the terminator. The highest bit comes first: Info,
        // Warning and Error (4 + 8 + 16 = 28) print as 00011100.
        char8_t bits[9] = {};
        for (int b = 7; b >= 0; --b)
            bits[7 - b] = bit(b) ? u8'1' : u8'0';
        GlobalLogger->Log(LogLevel::Info, u8"Bitset  : ", bits);
    }

    void Logger::AddLogOutput(LogOutput* output)
    {
        if (!output)
            return;
        // Allocated before any link changes, so a failed allocation leaves the list as it was.
        // Duplicates are not filtered: an output added twice gets every text twice.
        Node* node = new Node{output, mLast, nullptr};
        (mLast ? mLast->next : mFirst) = node;
        mLast = node;
        ++mCount;
    }

    // Removes every registration of the output, not just the first, and returns false if there was
    // none. The output itself is not deleted.
    bool Logger::RemoveLogOutput(LogOutput* output)
    {
        if (!output)
            return false;
        bool removed = false;
        for (Node* node = mFirst; node;)
        {
            Node* next = node->next;
            // A missing neighbour means the node is at an end of the list, so mFirst or mLast is
            // moved instead; removing the only node leaves both null.
            if (node->output == output)
            {
                (node->previous ? node->previous->next : mFirst) = node->next;
                (node->next ? node->next->previous : mLast) = node->previous;
                delete node;
                --mCount;
                removed = true;
            }
            node = next;
        }
        return removed;
    }

    void SetLogLevelsFromBitmask(std::uint8_t mask)
    {
        GlobalLogger->SetLogLevelsFromBitmask(mask);
    }
    void LogEnable(LogLevel level)
    {
        GlobalLogger->LogEnable(level);
    }
    void LogDisable(LogLevel level)
    {
        GlobalLogger->LogDisable(level);
    }
    bool IsLogEnabled(LogLevel level)
    {
        return GlobalLogger->IsLogEnabled(level);
    }
    void PrintLogLevels()
    {
        GlobalLogger->PrintLogLevels();
    }
    void AddLogOutput(LogOutput* output)
    {
        GlobalLogger->AddLogOutput(output);
    }
    bool RemoveLogOutput(LogOutput* output)
    {
        return GlobalLogger->RemoveLogOutput(output);
    }
    std::size_t LogOutputCount()
    {
        return GlobalLogger->LogOutputCount();
    }
    void Log(LogLevel level, char8_t const* text)
    {
        GlobalLogger->Log(level, text);
    }

    // The match is exact and case-sensitive: "warning" is found, "Warning" is not. On false, level
    // keeps its value.
    bool TryGetLogLevelFromString(char8_t const* name, LogLevel& level)
    {
        if (!name)
            return false;
        static constexpr struct
        {
            std::u8string_view name;
            LogLevel level;
        } names[] = {{u8"trace", LogLevel::Trace},
                     {u8"debug", LogLevel::Debug},
                     {u8"info", LogLevel::Info},
                     {u8"warning", LogLevel::Warning},
                     {u8"error", LogLevel::Error}};
        std::u8string_view const text(name);
        for (auto const& entry : names)
            if (entry.name == text)
            {
                level = entry.level;
                return true;
            }
        return false;
    }
} // namespace SorvicCore::Common
