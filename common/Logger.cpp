/*
 * Turns a log call into one line of text and hands it to the listener. log wraps its variable
 * arguments and passes them to vlog, which drops messages above the output level, appends the
 * enabled columns in a fixed order and then has formatMessage expand the caller's format.
 * formatMessage normally tries vswprintf with growing buffers and falls back to formatPiecewise,
 * which handles one conversion at a time and widens narrow text itself. The argument list is read
 * through copies throughout, so a failed attempt can be followed by another from the first
 * argument.
 */
#include "common/Logger.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <ctime>
#include <cwchar>
#include <string>

#include "common/Helpers/LogTimeStamp.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace
    {
        // These widths are minimums in UTF-8 bytes, since padString does not cut: a longer value
        // pushes the columns after it to the right. Seven is the length of "WARNING" and
        // "UNKNOWN", the longest level names.
        constexpr unsigned int LEVEL_WIDTH = 7;
        constexpr unsigned int FILE_WIDTH = 30;
        constexpr unsigned int FUNCTION_WIDTH = 60;
        constexpr unsigned int LINE_WIDTH = 5;

        // Doubling from here to the limit below gives eleven attempts: 1024, 2048 and so on up to
        // 1048576.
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
            // Reached for values outside 0 to 4, such as OFF (-1).
            default:
                return L"UNKNOWN";
            }
        }

        // Bytes the character takes in UTF-8.
        unsigned int utf8Size(wchar_t c)
        {
            auto u = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(c));
            // For example U+0041 takes 1 byte, U+00E9 takes 2, U+20AC takes 3 and U+1F600 takes 4.
            return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        }

        // The part of the path after its last separator; a separator at index 0 keeps the whole.
        JString fileName(wchar_t const* file)
        {
            // An empty name still goes through padString in vlog, so the column stays in place,
            // filled with spaces.
            if (!file)
                return JString();
            JString path(file);
            // In "src/net/Peer.cpp" the last slash is at index 7, so the text from index 8,
            // "Peer.cpp", is returned.
            int slash = path.lastIndexOf(L'/');
            if (slash > 0)
                return path.substring(static_cast<unsigned int>(slash) + 1);
            // Backslashes count only when no forward slash past index 0 was found.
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
            // Each "::" holds two colons: "A::B::run" has four, so n is 2. With maxNamespaces 1
            // the loop runs once, drops "A::" and leaves "B::run".
            unsigned int n = colons / 2;
            while (n > maxNamespaces)
            {
                wchar_t const* colon = std::wcschr(text, L':');
                if (!colon)
                    break;
                // Skips both colons of the pair. The check on colon[1] keeps the pointer from
                // passing the terminator when a single colon ends the name.
                text = colon[1] ? colon + 2 : colon + 1;
                --n;
            }
            JString name(text);
            if (printBrackets)
                name += L"()";
            return name;
        }

        // Text of a narrow argument as wide characters: UTF-8 where the bytes form it, U+FFFD for
        // each byte that does not. vswprintf converts narrow strings through the locale, which
        // in the C locale fails on every byte above 0x7F and loses the whole line.
        std::wstring widen(char const* s)
        {
            std::wstring out;
            auto const* p = reinterpret_cast<unsigned char const*>(s);
            while (*p)
            {
                unsigned char const b = *p;
                // The number of continuation bytes the lead byte announces. The value 4 marks a
                // byte that cannot start a character: a continuation byte on its own, or 0xF8 and
                // above.
                unsigned int need = b < 0x80             ? 0
                                    : (b & 0xE0) == 0xC0 ? 1
                                    : (b & 0xF0) == 0xE0 ? 2
                                    : (b & 0xF8) == 0xF0 ? 3
                                                         : 4;
                if (need == 0)
                {
                    out += static_cast<wchar_t>(b);
                    ++p;
                    continue;
                }
                // Takes the payload bits of the lead byte; each continuation byte then adds six.
                // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
                std::uint32_t code = need == 1 ? (b & 0x1Fu) : need == 2 ? (b & 0x0Fu) : (b & 0x07u);
                unsigned int i = 1;
                // A string that ends inside a character is not read past its end, because the
                // terminating zero fails the continuation test and stops the loop.
                for (; need < 4 && i <= need && (p[i] & 0xC0) == 0x80; ++i)
                    code = (code << 6) | (p[i] & 0x3Fu);
                // The smallest code point that needs 1, 2 or 3 continuation bytes. Anything lower
                // is an overlong form: C0 80 would decode to 0, which is below 0x80, and is
                // rejected.
                static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
                if (need == 4 || i <= need || code < smallest[need] || code > 0x10FFFF ||
                    (code >= 0xD800 && code <= 0xDFFF))
                {
                    out += static_cast<wchar_t>(0xFFFD);
                    // Moves on by one byte only, so the bytes after a bad lead are examined
                    // afresh. E2 82 41 gives U+FFFD twice and then "A".
                    ++p;
                    continue;
                }
                out += static_cast<wchar_t>(code);
                p += need + 1;
            }
            return out;
        }

        // wint_t as it travels through "...": 16 bits on Windows, so promoted to int there.
        using PromotedWint = std::conditional_t<(sizeof(std::wint_t) < sizeof(int)), int, std::wint_t>;

        // One conversion of spec (with its '*' values) into out; false when it cannot be formatted.
        template <typename T>
        bool formatOne(std::wstring& out, std::wstring const& spec, int const* stars, int starCount, T value)
        {
            // Retries with 256, 1024 and so on up to 1048576 characters. The value is an ordinary
            // parameter, so unlike a va_list it can be passed again on each attempt.
            for (std::size_t capacity = 256; capacity <= MAX_MESSAGE_CAPACITY; capacity *= 4)
            {
                std::wstring buffer(capacity, L'\0');
                // Star values go in front of the value, width before precision, the order in which
                // the format consumes them.
                int n = starCount == 0 ? std::swprintf(buffer.data(), capacity, spec.c_str(), value)
                        : starCount == 1
                            ? std::swprintf(buffer.data(), capacity, spec.c_str(), stars[0], value)
                            : std::swprintf(buffer.data(), capacity, spec.c_str(), stars[0], stars[1], value);
                if (n >= 0 && static_cast<std::size_t>(n) < capacity)
                {
                    out.append(buffer.data(), static_cast<std::size_t>(n));
                    return true;
                }
            }
            return false;
        }

        // The slow path after vswprintf failed: the format is walked conversion by conversion and
        // narrow strings are widened here, so a non-ASCII %s argument no longer drops the line.
        // Positional arguments and unknown conversions still fail.
        bool formatPiecewise(std::wstring& out, wchar_t const* format, va_list args)
        {
            va_list ap;
            // Works on a copy so that the caller's list stays at its first argument. The copy must
            // be ended, which is why errors inside the loop clear ok and break instead of
            // returning.
            va_copy(ap, args);
            bool ok = true;
            for (wchar_t const* p = format; ok && *p;)
            {
                if (*p != L'%')
                {
                    out += *p++;
                    continue;
                }
                // Remembers the percent sign, so that spec can later take the whole conversion,
                // flags and width included.
                wchar_t const* const start = p++;
                if (*p == L'%')
                {
                    out += L'%';
                    ++p;
                    continue;
                }
                // A conversion can have at most two stars, one for the width and one for the
                // precision.
                int stars[2] = {0, 0};
                int starCount = 0;
                // The test of *p is needed because wcschr also finds the terminator of its search
                // string; without it the loop would run past the end of the format. The length
                // modifier loop below needs it for the same reason.
                while (*p && std::wcschr(L"-+ #0'", *p))
                    ++p;
                if (*p == L'*')
                {
                    // The star's int precedes the value in the argument list, so it has to be
                    // taken now.
                    stars[starCount++] = va_arg(ap, int);
                    ++p;
                }
                while (*p >= L'0' && *p <= L'9')
                    ++p;
                // In "%1$s" the digit has just been skipped as if it were a width, and the dollar
                // sign shows that it was an argument position. Arguments are read strictly in
                // order here, so this is refused.
                if (*p == L'$')
                {
                    ok = false;
                    break;
                }
                if (*p == L'.')
                {
                    ++p;
                    if (*p == L'*')
                    {
                        stars[starCount++] = va_arg(ap, int);
                        ++p;
                    }
                    while (*p >= L'0' && *p <= L'9')
                        ++p;
                }
                wchar_t const* const lengthStart = p;
                while (*p && std::wcschr(L"hlLjzt", *p))
                    ++p;
                std::wstring const length(lengthStart, p);
                wchar_t const conversion = *p;
                // The format ended inside a conversion, as in "50%".
                if (!conversion)
                {
                    ok = false;
                    break;
                }
                ++p;
                // The complete conversion, for example "%-8.3f", with any star left in place for
                // formatOne to fill.
                std::wstring spec(start, p);
                switch (conversion)
                {
                case L'd':
                case L'i':
                    // The type given to va_arg must match what the caller passed, or later
                    // arguments are read from the wrong place. The h and hh forms take the int
                    // branch, because such values are promoted to int when passed through "...".
                    if (length == L"l")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, long));
                    else if (length == L"ll")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, long long));
                    else if (length == L"j")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, std::intmax_t));
                    else if (length == L"z" || length == L"t")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, std::ptrdiff_t));
                    else
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, int));
                    break;
                case L'o':
                case L'u':
                case L'x':
                case L'X':
                    if (length == L"l")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, unsigned long));
                    else if (length == L"ll")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, unsigned long long));
                    else if (length == L"j")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, std::uintmax_t));
                    else if (length == L"z" || length == L"t")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, std::size_t));
                    else
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, unsigned int));
                    break;
                case L'e':
                case L'E':
                case L'f':
                case L'F':
                case L'g':
                case L'G':
                case L'a':
                case L'A':
                    // A float argument arrives as double, so only the L modifier needs a type of
                    // its own.
                    if (length == L"L")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, long double));
                    else
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, double));
                    break;
                case L'c':
                    if (length == L"l")
                        // (wint_t, 16 bits on Windows, arrives promoted to int.)
                        ok = formatOne(out, spec, stars, starCount,
                                       static_cast<std::wint_t>(va_arg(ap, PromotedWint)));
                    else
                    {
                        // A narrow character: one byte, widened like the strings (as Latin-1 when alone).
                        int const c = va_arg(ap, int);
                        // Swaps the modifier and letter for "lc", keeping flags, width and
                        // precision: in "%5hc" two characters from index 2 are replaced, which
                        // gives "%5lc".
                        spec.replace(spec.size() - 1 - length.size(), length.size() + 1, L"lc");
                        ok = formatOne(out, spec, stars, starCount,
                                       static_cast<std::wint_t>(static_cast<unsigned char>(c)));
                    }
                    break;
                case L's':
                    if (length == L"l")
                        ok = formatOne(out, spec, stars, starCount, va_arg(ap, wchar_t const*));
                    else
                    {
                        char const* narrow = va_arg(ap, char const*);
                        // A null pointer prints as "(null)". The converted text lives until
                        // formatOne has copied it into out.
                        std::wstring const wide = widen(narrow ? narrow : "(null)");
                        // "%-10s" becomes "%-10ls", so width and precision now count wide
                        // characters, not bytes.
                        spec.replace(spec.size() - 1 - length.size(), length.size() + 1, L"ls");
                        ok = formatOne(out, spec, stars, starCount, wide.c_str());
                    }
                    break;
                case L'p':
                    ok = formatOne(out, spec, stars, starCount, va_arg(ap, void*));
                    break;
                // The pointer is still taken from the list, so that the next conversion reads its
                // own argument.
                case L'n':
                    (void)va_arg(ap, void*); // counts nothing: a log line writes to no caller's memory
                    break;
                // The type of the argument is unknown, so it cannot be skipped and nothing after
                // it could be read correctly.
                default:
                    ok = false;
                    break;
                }
            }
            va_end(ap);
            return ok;
        }

        // Collects the text in a local string first, so a failure halfway leaves out unchanged and
        // no partial message reaches the line.
        bool formatPiecewiseInto(JString& out, wchar_t const* format, va_list args)
        {
            std::wstring text;
            if (!formatPiecewise(text, format, args))
                return false;
            out += JString(text.c_str(), static_cast<unsigned int>(text.size()));
            return true;
        }

        // True on Windows builds when the format has a narrow %s or %c conversion.
        bool hasNarrowTextConversion([[maybe_unused]] wchar_t const* format)
        {
#if defined(_WIN32)
            for (wchar_t const* p = format; *p; ++p)
            {
                if (*p != L'%')
                    continue;
                ++p;
                // p is on the second percent sign and the loop's own step moves past it, so "%%s"
                // is not taken for a string conversion.
                if (*p == L'%')
                    continue;
                bool wide = false;
                // Skips flags, width, precision and modifiers up to the conversion letter, noting
                // an l or w that marks the text as wide.
                while (*p && !std::wcschr(L"diouxXeEfFgGaAcspn", *p))
                {
                    if (*p == L'l' || *p == L'w')
                        wide = true;
                    ++p;
                }
                if ((*p == L's' || *p == L'c') && !wide)
                    return true;
                // Leaves at the terminator; the loop's increment would otherwise step beyond it.
                if (!*p)
                    break;
            }
#endif
            return false;
        }

        // Formats into a zeroed buffer of 1024 wide characters, doubling while the text does
        // not fit; when that fails (glibc cannot tell an encoding error from a short buffer), the
        // piecewise path takes over. Returns false (message omitted) only when both fail.
        bool formatMessage(JString& out, wchar_t const* format, va_list args)
        {
            // vlog ignores the result, so a null format still delivers a line that has just its
            // columns.
            if (!format)
                return false;
            // mingw's stdio widens narrow strings byte by byte (Latin-1); they are UTF-8 here, so
            // formats with narrow text take the path that decodes it, as glibc's failure does.
            if (hasNarrowTextConversion(format))
                return formatPiecewiseInto(out, format, args);
            for (std::size_t capacity = FIRST_MESSAGE_CAPACITY; capacity <= MAX_MESSAGE_CAPACITY; capacity *= 2)
            {
                wchar_t* buffer = MemoryManagement::allocateArray<wchar_t>(capacity);
                va_list attempt;
                // vswprintf consumes the list it is given, so each attempt needs a fresh copy.
                va_copy(attempt, args);
                int written = std::vswprintf(buffer, capacity, format, attempt);
                va_end(attempt);
                // A cut text answers -1 from glibc but the full length from mingw's C99 stdio.
                if (written >= 0 && static_cast<std::size_t>(written) < capacity)
                {
                    out += JString(buffer, static_cast<unsigned int>(written) ? static_cast<unsigned int>(written) : 0);
                    MemoryManagement::deallocateArray(buffer);
                    return true;
                }
                MemoryManagement::deallocateArray(buffer);
            }
            // Reached after an encoding error or a text too long for the largest buffer. The
            // piecewise path applies the limit to each conversion, not to the whole text, so a
            // long message made of shorter parts can still succeed.
            return formatPiecewiseInto(out, format, args);
        }
    } // namespace

    bool Logger::setDebugOutputLevel(int debugOutputLevel)
    {
        // A refused value leaves the current level in force.
        if (debugOutputLevel > DebugLevel::ALL)
            return false;
        mDebugOutputLevel = debugOutputLevel;
        return true;
    }

    void Logger::setListener(BaseListener const& listener)
    {
        // Stores just the address. The const is cast away because vlog calls debugReturn through a
        // non-const pointer.
        mpListener = const_cast<BaseListener*>(&listener);
    }

    void Logger::setListener(std::nullptr_t)
    {
        mpListener = nullptr;
    }

    void Logger::setFormatOptions(LogFormatOptions const& formatOptions)
    {
        // Stores a copy, so later changes to the caller's object have no effect until it is set
        // again.
        mFormatOptions = formatOptions;
    }

    void Logger::log(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets,
                     unsigned int line, wchar_t const* format, ...) const
    {
        va_list args;
        // format has to stay the last named parameter, because va_start finds the variable
        // arguments after it.
        va_start(args, format);
        vlog(debugLevel, file, function, printBrackets, line, format, args);
        va_end(args);
    }

    void Logger::vlog(int debugLevel, wchar_t const* file, wchar_t const* function, bool printBrackets,
                      unsigned int line, wchar_t const* format, va_list args) const
    {
        // Lower numbers are more severe: at output level 2, messages of level 0 to 2 pass and 3 is
        // dropped. The listener is checked here as well, before any text is built.
        if (debugLevel > mDebugOutputLevel || !mpListener)
            return;
        JString text;
        // Each column brings its own trailing space, so switching one off leaves no gap in the
        // line.
        if (mFormatOptions.getAddDateTime())
        {
            text += Helpers::logTimeStamp();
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
        // The text is a local that ends with this call, so a listener that needs it later must
        // keep its own copy.
        mpListener->debugReturn(debugLevel, text);
    }

    // Measures the text in UTF-8 bytes, not characters: a lone U+00E9 padded to 5 gets three
    // spaces, because it already counts as two.
    JString Logger::padString(JString const& text, unsigned int width)
    {
        unsigned int bytes = 0;
        // Counting stops once the width is reached, as the exact size of a longer text does not
        // matter.
        for (unsigned int i = 0; i < text.length() && bytes < width; ++i)
        {
            // With 16-bit units a character outside the basic plane is a pair: 4 bytes, not 3 + 3.
            if (sizeof(wchar_t) == 2 && i + 1 < text.length() && (text[i] & 0xFC00) == 0xD800 &&
                (text[i + 1] & 0xFC00) == 0xDC00)
            {
                bytes += 4;
                ++i;
                continue;
            }
            bytes += utf8Size(text[i]);
        }
        if (bytes >= width)
            return text;
        static constexpr wchar_t spaces[] = L"                                                                ";
        // The number of spaces in the literal, without its terminator.
        constexpr unsigned int chunk = sizeof spaces / sizeof spaces[0] - 1;
        JString result(text);
        // Adds at most one chunk per pass, so a width greater than the literal's length works too.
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
        // Listeners are compared by address, so two loggers with separate but equal listeners
        // differ.
        return mDebugOutputLevel == other.mDebugOutputLevel && mpListener == other.mpListener &&
               mFormatOptions == other.mFormatOptions;
    }

    // Appends to retStr without clearing it and returns the same object. The listener does not
    // appear in the text, although operator== compares it.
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
