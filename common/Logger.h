#pragma once

#include <cstdarg>
#include <cstddef>

#include "common/BaseListener.h"
#include "common/LogFormatOptions.h"
#include "common/ToString.h"

namespace Quarnel::Common
{
    // A message of level L is produced when L <= the logger's debug output level.
    namespace DebugLevel
    {
        enum DebugLevel : int
        {
            OFF = -1,
            FATAL = 0,
            ERRORS = 1,
            WARNINGS = 2,
            INFO = 3,
            ALL = 4
        };
    }

    // Builds one line per message (time stamp, level, file, function, line, text) and hands it
    // to the listener. Without a listener everything is dropped. Not synchronised: each logger
    // is used on its owner's thread.
    class Logger : public ToString
    {
    public:
        constexpr explicit Logger(int debugOutputLevel = DebugLevel::WARNINGS) : mDebugOutputLevel(debugOutputLevel) {}
        ~Logger() override = default;
        Logger(Logger const&) = default;
        Logger& operator=(Logger const&) = default;

        int getDebugOutputLevel() const { return mDebugOutputLevel; }
        // Levels above 4 are refused (false); negative ones silence every message.
        bool setDebugOutputLevel(int debugOutputLevel);

        // The listener is not owned; it must outlive its use or be detached with nullptr.
        void setListener(BaseListener const& listener);
        void setListener(std::nullptr_t);
        BaseListener* getListener() const { return mpListener; }

        LogFormatOptions const& getFormatOptions() const { return mFormatOptions; }
        void setFormatOptions(LogFormatOptions const& formatOptions);

        // Callers test getDebugOutputLevel() first, then build arguments (see QL_LOG).
        virtual void log(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets,
                         unsigned int line, wchar_t const* format, ...) const;
        void vlog(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets, unsigned int line,
                  wchar_t const* format, va_list args) const;

        // text padded on the right with spaces to at least width UTF-8 bytes.
        static JString padString(JString const& text, unsigned int width);

        bool operator==(Logger const& other) const;
        bool operator!=(Logger const& other) const { return !(*this == other); }

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

    private:
        int mDebugOutputLevel;
        BaseListener* mpListener = nullptr;
        LogFormatOptions mFormatOptions;
    };

    namespace Internal
    {
        // __func__ widened without allocating; function names are plain ASCII.
        class WideFunctionName
        {
        public:
            explicit WideFunctionName(char const* name)
            {
                std::size_t i = 0;
                for (; name && name[i] && i + 1 < sizeof(mText) / sizeof(mText[0]); ++i)
                    mText[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
                mText[i] = L'\0';
            }
            wchar_t const* cstr() const { return mText; }

        protected:
            WideFunctionName() = default;
            wchar_t mText[256];
        };

        // The qualified name ("Ns::Class::function") taken from GCC's __PRETTY_FUNCTION__
        // ("ret Ns::Class::function(args) const [with ...]"), for the builds whose log lines
        // carry qualified names (Windows): mingw's __func__ and __FUNCTION__ are unqualified.
        class QualifiedFunctionName : public WideFunctionName
        {
        public:
            explicit QualifiedFunctionName(char const* pretty)
            {
                std::size_t begin = 0, end = 0;
                if (pretty)
                {
                    // The parameter list opens at the first '(' outside template brackets; the
                    // name starts after the last space before it outside them.
                    int depth = 0;
                    std::size_t i = 0;
                    for (; pretty[i]; ++i)
                    {
                        char const c = pretty[i];
                        if (c == '<')
                            ++depth;
                        else if (c == '>' && depth > 0)
                            --depth;
                        else if (depth == 0 && c == ' ')
                            begin = i + 1;
                        else if (depth == 0 && c == '(')
                            break;
                    }
                    end = i;
                }
                std::size_t n = 0;
                for (std::size_t i = begin; i < end && n + 1 < sizeof(mText) / sizeof(mText[0]); ++i)
                    mText[n++] = static_cast<wchar_t>(static_cast<unsigned char>(pretty[i]));
                mText[n] = L'\0';
            }
        };
    } // namespace Internal
} // namespace Quarnel::Common

#define QL_WIDEN_LITERAL_(x) L##x
#define QL_WIDEN_LITERAL(x) QL_WIDEN_LITERAL_(x)

// The log-site convention: level test first, arguments only when the message is produced.
// Usage: QL_LOG(logger, DebugLevel::ERRORS, L"bad size %d", size);
// The function column: unqualified on Linux and Apple builds, qualified with its namespaces and
// class on Windows builds.
#if defined(_WIN32)
#define QL_LOG_FUNCTION_NAME() ::Quarnel::Common::Internal::QualifiedFunctionName(__PRETTY_FUNCTION__).cstr()
#else
#define QL_LOG_FUNCTION_NAME() ::Quarnel::Common::Internal::WideFunctionName(__func__).cstr()
#endif
#define QL_LOG(logger, level, ...)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if ((logger).getDebugOutputLevel() >= (level))                                                                 \
            (logger).log((level), QL_WIDEN_LITERAL(__FILE__), QL_LOG_FUNCTION_NAME(), true, __LINE__, __VA_ARGS__);    \
    } while (false)
