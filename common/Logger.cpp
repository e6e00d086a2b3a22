#include "common/Logger.h"

#include <cwchar>
#include <ctime>
#include <sys/time.h>

#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace
    {
        constexpr unsigned int LEVEL_WIDTH = 7;
        constexpr unsigned int FILE_WIDTH = 30;
        constexpr unsigned int FUNCTION_WIDTH = 60;
        constexpr unsigned int LINE_WIDTH = 5;

        constexpr std::size_t FIRST_MESSAGE_CAPACITY = 1024;
        // glibc's vswprintf fails the same way for "too long" and for an encoding error, so the
        // doubling stops here instead of growing without end on a bad argument.
        constexpr std::size_t MAX_MESSAGE_CAPACITY = 1024 * 1024;

        wchar_t const* levelName(int level)
        {
            switch (level)
            {
            case DebugLevel::FATAL:
                return L"FATAL";
            case DebugLevel::ERRORS:
                return L"ERROR";
            case DebugLevel::WARNINGS:
                return L"WARNING";
            case DebugLevel::INFO:
                return L"INFO";
            case DebugLevel::ALL:
                return L"DEBUG";
            default:
                return L"UNKNOWN";
            }
        }

        // Bytes the character takes in UTF-8.
        unsigned int utf8Size(wchar_t c)
        {
            auto u = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(c));
            return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        }

        // Local date and time with microseconds, "%Y-%m-%d %H:%M:%S,%06d", from the wall clock.
        JString timeStamp()
        {
            timeval now{};
            gettimeofday(&now, nullptr);
            time_t seconds = now.tv_sec;
            tm local{};
            char date[64] = {};
            if (!localtime_r(&seconds, &local) || !std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local))
                return JString();
            wchar_t text[96] = {};
            std::swprintf(text, sizeof text / sizeof text[0], L"%s,%06d", date, static_cast<int>(now.tv_usec));
            return JString(text);
        }

        // The part of the path after its last separator; a separator at index 0 keeps the whole.
        JString fileName(wchar_t const* file)
        {
            if (!file)
                return JString();
            JString path(file);
            int slash = path.lastIndexOf(L'/');
            if (slash > 0)
                return path.substring(static_cast<unsigned int>(slash) + 1);
            int backslash = path.lastIndexOf(L'\\');
            if (backslash > 0)
                return path.substring(static_cast<unsigned int>(backslash) + 1);
            return path;
        }

        // Keeps the innermost maxNamespaces qualifiers of the function name.
        JString functionName(wchar_t const* function, unsigned int maxNamespaces, bool printBrackets)
        {
            wchar_t const* text = function ? function : L"";
            unsigned int colons = 0;
            for (wchar_t const* c = text; *c; ++c)
                if (*c == L':')
                    ++colons;
            unsigned int n = colons / 2;
            while (n > maxNamespaces)
            {
                wchar_t const* colon = std::wcschr(text, L':');
                if (!colon)
                    break;
                text = colon[1] ? colon + 2 : colon + 1;
                --n;
            }
            JString name(text);
            if (printBrackets)
                name += L"()";
            return name;
        }

        // Formats into a zeroed buffer of 1024 wide characters, doubling while the text does
        // not fit. Returns false (message omitted) on any other failure.
        bool formatMessage(JString& out, wchar_t const* format, va_list args)
        {
            if (!format)
                return false;
            for (std::size_t capacity = FIRST_MESSAGE_CAPACITY; capacity <= MAX_MESSAGE_CAPACITY; capacity *= 2)
            {
                wchar_t* buffer = MemoryManagement::allocateArray<wchar_t>(capacity);
                va_list attempt;
                va_copy(attempt, args);
                int written = std::vswprintf(buffer, capacity, format, attempt);
                va_end(attempt);
                if (written >= 0)
                {
                    out += JString(buffer, static_cast<unsigned int>(written) ? static_cast<unsigned int>(written) : 0);
                    MemoryManagement::deallocateArray(buffer);
                    return true;
                }
                MemoryManagement::deallocateArray(buffer);
            }
            return false;
        }
    } // namespace

    bool Logger::setDebugOutputLevel(int debugOutputLevel)
    {
        if (debugOutputLevel > DebugLevel::ALL)
            return false;
        mDebugOutputLevel = debugOutputLevel;
        return true;
    }

    void Logger::setListener(BaseListener const& listener)
    {
        mpListener = const_cast<BaseListener*>(&listener);
    }

    void Logger::setListener(std::nullptr_t)
    {
        mpListener = nullptr;
    }

    void Logger::setFormatOptions(LogFormatOptions const& formatOptions)
    {
        mFormatOptions = formatOptions;
    }

    void Logger::log(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets,
                     unsigned int line, wchar_t const* format, ...) const
    {
        va_list args;
        va_start(args, format);
        vlog(debugLevel, file, function, printBrackets, line, format, args);
        va_end(args);
    }

    void Logger::vlog(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets,
                      unsigned int line, wchar_t const* format, va_list args) const
    {
        if (debugLevel > mDebugOutputLevel || !mpListener)
            return;
        JString text;
        if (mFormatOptions.getAddDateTime())
        {
            text += timeStamp();
            text += L" ";
        }
        if (mFormatOptions.getAddLevel())
        {
            text += padString(JString(levelName(debugLevel)), LEVEL_WIDTH);
            text += L" ";
        }
        if (mFormatOptions.getAddFile())
        {
            text += padString(fileName(file), FILE_WIDTH);
            text += L" ";
        }
        if (mFormatOptions.getAddFunction())
        {
            text += padString(functionName(function, mFormatOptions.getMaxNumberOfNamespaces(), printBrackets),
                              FUNCTION_WIDTH);
            text += L" ";
        }
        if (mFormatOptions.getAddLine())
        {
            JString number;
            number = line;
            text += padString(number, LINE_WIDTH);
            text += L" ";
        }
        formatMessage(text, format, args);
        mpListener->debugReturn(debugLevel, text);
    }

    JString Logger::padString(JString const& text, unsigned int width)
    {
        unsigned int bytes = 0;
        for (unsigned int i = 0; i < text.length() && bytes < width; ++i)
            bytes += utf8Size(text[i]);
        if (bytes >= width)
            return text;
        static constexpr wchar_t spaces[] = L"                                                                ";
        constexpr unsigned int chunk = sizeof spaces / sizeof spaces[0] - 1;
        JString result(text);
        for (unsigned int missing = width - bytes; missing > 0;)
        {
            unsigned int n = missing < chunk ? missing : chunk;
            result += JString(spaces, n);
            missing -= n;
        }
        return result;
    }

    bool Logger::operator==(Logger const& other) const
    {
        return mDebugOutputLevel == other.mDebugOutputLevel && mpListener == other.mpListener &&
               mFormatOptions == other.mFormatOptions;
    }

    JString& Logger::toString(JString& retStr, bool withTypes) const
    {
        retStr += L"{debugLevel: ";
        JString level;
        level = mDebugOutputLevel;
        retStr += level;
        retStr += L", formatOptions: ";
        mFormatOptions.toString(retStr, withTypes);
        return retStr += L"}";
    }
} // namespace Quarnel::Common
